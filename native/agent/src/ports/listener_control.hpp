// listener_control.hpp: the gateway settings change's way to the task that owns the listener:
// prepare a replacement on another port, commit it, or roll it back.
// The transport implements it over the listener owner's command channel; answers have no deadline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "base/result.hpp"
#include "protocol/gateway_results.hpp"
#include "state/gateway_endpoint.hpp"

namespace quorvale::agent::ports {

namespace net = boost::asio;

// The error of every listener change: "gateway bind failed: {}" or "gateway restart failed: {}".
using GatewayRestartError = protocol::GatewayListenerError;

// A bind failure that keeps the operating system's error, so "address in use" can be told apart.
GatewayRestartError bind_failure(std::error_code code);
// A restart failure with its text ("gateway has no running listener", "listener owner is
// unavailable", "listener owner stopped before acknowledging", a probe's text, ...).
GatewayRestartError restart_failure(std::string text);
// A bind failure whose system error is "address in use".
bool is_address_in_use(const GatewayRestartError& error);

// The answer to a successful prepare.
struct PrepareReply {
    // Where gateway-endpoint.json lives (the agent data directory when absent).
    std::optional<std::filesystem::path> endpoint_dir;
    state::ListenAddress previous;     // the listener serving now
    state::ListenAddress replacement;  // the prepared listener as bound (port 0 comes back chosen)
};

// One request to the listener owner with the sender of its answer. The agent context creates the
// channel these travel on; the listener owner reads them.
struct ListenerCommand {
    enum class Kind { prepare, commit, rollback };
    using PrepareAnswer = Result<PrepareReply, GatewayRestartError>;
    using DoneAnswer = Result<void, GatewayRestartError>;

    Kind kind = Kind::rollback;
    std::uint16_t port = 0;  // prepare only
    std::optional<async::OneshotSender<PrepareAnswer>> prepare_reply;
    std::optional<async::OneshotSender<DoneAnswer>> done_reply;
};
using ListenerCommandPtr = std::shared_ptr<ListenerCommand>;

class GatewayListenerControl {
public:
    virtual ~GatewayListenerControl() = default;

    // False when no listener owner serves (nothing can be prepared then).
    virtual bool is_running() const = 0;
    // Binds, serves and probes a listener on `port` beside the active one.
    virtual net::awaitable<Result<PrepareReply, GatewayRestartError>> prepare(std::uint16_t port) = 0;
    // Retires the active listener in favour of the prepared one.
    virtual net::awaitable<Result<void, GatewayRestartError>> commit() = 0;
    // Stops a prepared listener, if any. The owner itself never refuses; only the exchange can fail.
    virtual net::awaitable<Result<void, GatewayRestartError>> rollback() = 0;
};

}  // namespace quorvale::agent::ports
