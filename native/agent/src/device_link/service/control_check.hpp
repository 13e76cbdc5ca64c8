// control_check.hpp: whether a token presented at /rpc, or as a bearer in server mode, is the
// control credential of a linked device this agent lets control it; and the gateway's view of
// the device link that asks it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "listener/transport_types.hpp"
#include "ports/link_service.hpp"
#include "link/manager/manager.hpp"
#include "device_link/service/service_state.hpp"

namespace quorvale::agent::device_link::service {

// The gateway's credential checks over whatever engine runs at the moment of each check.
class ControlCredentialEngine final : public ports::LinkServiceEngine {
public:
    using EngineSource = std::function<std::shared_ptr<quorvale::link::LinkManager>()>;

    explicit ControlCredentialEngine(EngineSource engine) : engine_(std::move(engine)) {}

    // The engine's check of the credential; none without a running engine.
    net::awaitable<std::optional<std::string>> verify_control_credential(std::string credential) override;
    // Nothing to do: the gateway's device-link service re-announces the link after a port change,
    // once; doing it here as well would move the advertisement twice.
    net::awaitable<Result<void, Error>> refresh_endpoint(listener::SocketAddress address) override;

private:
    EngineSource engine_;
};

}  // namespace quorvale::agent::device_link::service
