// nmh_bridge.hpp: what the runtime uses of the browser bridge: its socket service and its check of
// the relay registration with the browsers. The bridge context stays inside the implementation.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "async/shutdown_token.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::ports {

namespace net = boost::asio;

// The one-shot ready signal: fired once the bridge socket is bound and listening; closed when the
// service ends before that.
using NmhReadySender = async::OneshotSender<std::monostate>;
using NmhReadyReceiver = async::OneshotReceiver<std::monostate>;

inline std::pair<NmhReadySender, NmhReadyReceiver> nmh_ready_signal() { return async::oneshot<std::monostate>(); }

// The outcome of the registration check.
struct RegistrationUpToDate {};
struct RegistrationRepaired {
    std::filesystem::path relay;  // the relay now registered
};
using RegistrationOutcome = std::variant<RegistrationUpToDate, RegistrationRepaired, Error>;

class NmhBridge {
public:
    virtual ~NmhBridge() = default;

    // Runs the per-user native-messaging socket service until `shutdown` is cancelled (then
    // nothing) or it fails (an I/O error). Fires `ready` once listening; dropping it unfired closes
    // the signal.
    virtual net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken shutdown, NmhReadySender ready) = 0;

    // Checks the relay registration of every supported browser and repairs it where needed.
    virtual net::awaitable<RegistrationOutcome> ensure_registration(bool socket_ready) = 0;
};

}  // namespace quorvale::agent::ports
