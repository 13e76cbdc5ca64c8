// run.hpp: the agent's start and serving, from the data directory to the ordered shutdown.
// Returns when the root token has been cancelled and every service has stopped.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "program/launch.hpp"
#include "server_mode/options.hpp"

namespace quorvale::agent::startup_failure {
struct StartupRecordSlot;
}

namespace quorvale::agent::runtime {

using program::RuntimeLaunch;
using program::TrayUnavailableReason;

// What the run reads of the world; tests replace the environment.
struct RunSeams {
    const Environment* env = &process_environment();
    platform::ProcessRunner* runner = &platform::system_process_runner();
};

boost::asio::awaitable<Result<void, Error>> run(std::optional<server_mode::ServerModeOptions> server,
                                                RuntimeLaunch launch, async::ShutdownToken root,
                                                startup_failure::StartupRecordSlot* slot);

// The same with the seams given.
boost::asio::awaitable<Result<void, Error>> run_with(std::optional<server_mode::ServerModeOptions> server,
                                                     RuntimeLaunch launch, async::ShutdownToken root,
                                                     startup_failure::StartupRecordSlot* slot, RunSeams seams);

}  // namespace quorvale::agent::runtime
