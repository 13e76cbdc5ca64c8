// readiness_probe.hpp: proof that a freshly bound listener really serves the gateway: a complete
// authenticated "system.hello" over WebSocket, within two seconds.
// Nothing less counts: a port that accepts connections but answers wrongly is not ready.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "listener/transport_types.hpp"

namespace quorvale::agent::listener::restart {

namespace net = boost::asio;

inline constexpr std::chrono::milliseconds kReadinessLimit{2000};
inline constexpr std::string_view kReadinessClientName = "quorvale-agent-readiness";

// Probes ws://{address}/rpc (an unspecified address as the loopback of its family) with the agent
// token as bearer; the error's text says why the listener is not ready.
net::awaitable<Result<void, Error>> probe_readiness(SocketAddress address, std::string agent_token,
                                                    std::chrono::milliseconds limit = kReadinessLimit);

}  // namespace quorvale::agent::listener::restart
