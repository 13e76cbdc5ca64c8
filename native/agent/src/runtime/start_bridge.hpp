// bridge_service.hpp: the two tasks that run the browser bridge in tray mode: its socket service,
// awaited at shutdown, and the detached check of the relay registration once the socket is ready.
// Neither is ever restarted; their failures are logged and never reach the run's result.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "services/nmh_port.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

// Runs the bridge's socket service once; always ends with nothing.
net::awaitable<void> run_nmh_ipc_service(std::shared_ptr<services::NmhBridge> bridge, services::NmhReadySender ready,
                                         async::ShutdownToken shutdown);

// Waits for the ready signal (fired or closed), checks the registration once and logs the outcome.
net::awaitable<void> run_nmh_registration(std::shared_ptr<services::NmhBridge> bridge,
                                          services::NmhReadyReceiver ready);

}  // namespace quorvale::agent::runtime
