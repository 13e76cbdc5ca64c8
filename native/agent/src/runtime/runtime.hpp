// runtime.hpp: the agent's runtime thread body: the multi-threaded runtime, the root shutdown
// token and the watch that turns SIGTERM or Ctrl-C into its cancellation.
// block_on_agent occupies the calling thread until the agent's start and serving have ended.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "program/launch.hpp"
#include "server_mode/options.hpp"

namespace quorvale::agent::runtime {

using program::RuntimeLaunch;
using program::TrayUnavailableReason;

using async::ShutdownToken;

// The agent's start and serving: by default the recorded start of the agent.
using AgentStart = std::function<boost::asio::awaitable<Result<void, Error>>(
    std::optional<server_mode::ServerModeOptions>, RuntimeLaunch, ShutdownToken)>;

AgentStart default_agent_start();

// Registration failures to act out, so the fall-backs of the signal watch can be exercised.
struct SignalFaults {
    std::error_code sigterm;
    std::error_code sigint;
};

// Builds the runtime, runs top_level on it and shuts it down; the start's result, or the
// error that kept the runtime from being built.
Result<void, Error> block_on_agent(RuntimeLaunch launch, AgentStart start = default_agent_start(),
                                   SignalFaults faults = {});

// Creates the root token, starts the signal watch and awaits the agent's start.
boost::asio::awaitable<Result<void, Error>> top_level(RuntimeLaunch launch, AgentStart start, SignalFaults faults = {});

// Waits for a shutdown signal and cancels `root`. Signals that come later are swallowed, so a
// second SIGTERM cannot cut the ordered shutdown short.
boost::asio::awaitable<void> signal_watch_task(ShutdownToken root, SignalFaults faults = {});

// Completes when SIGTERM or Ctrl-C arrives; never completes when neither can be listened for.
boost::asio::awaitable<void> wait_for_shutdown_signal(SignalFaults faults = {});

// ShutdownSignalSource: SIGTERM and SIGINT listened for from its creation on, so that a signal
// arriving between two waits is kept for the next one instead of being lost.
class ShutdownSignalSource {
public:
    static std::shared_ptr<ShutdownSignalSource> listen(const boost::asio::any_io_executor& executor,
                                                        SignalFaults faults = {});
    virtual ~ShutdownSignalSource() = default;
    // Completes at the next shutdown signal.
    virtual boost::asio::awaitable<void> next() = 0;
};

}  // namespace quorvale::agent::runtime
