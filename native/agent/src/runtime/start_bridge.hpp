// start_bridge.hpp: the browser bridge's start and the two tasks that run it: its socket service,
// awaited at shutdown, and the detached check of the relay registration once the socket is ready.
// Neither is ever restarted; their failures are logged and never reach the run's result.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/platform_actions.hpp"
#include "runtime/shutdown_order.hpp"
#include "capture/capture_service.hpp"
#include "ports/nmh_bridge.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

// Runs the bridge's socket service once; always ends with nothing.
net::awaitable<void> run_nmh_ipc_service(std::shared_ptr<ports::NmhBridge> bridge, ports::NmhReadySender ready,
                                         async::ShutdownToken shutdown);

// Waits for the ready signal (fired or closed), checks the registration once and logs the outcome.
net::awaitable<void> run_nmh_registration(std::shared_ptr<ports::NmhBridge> bridge,
                                          ports::NmhReadyReceiver ready);

struct BridgeStart {
    std::shared_ptr<daemon_client::EngineClient> daemon;
    std::shared_ptr<capture::CaptureService> capture;
    event_hub::EventHub hub;
    std::shared_ptr<ports::PlatformActions> platform;
    std::filesystem::path agent_dir;
    const Environment& env;
    async::ShutdownToken shutdown;
};

// Makes the bridge and starts the socket service and the registration check side by side; the
// service goes to the shutdown's bridge slot.
void start_bridge(const async::Executor& executor, BridgeStart start, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
