// startup_failure.hpp: runs the agent's start and serving, recording a start that failed.
// Returns when the root token is cancelled and the services have stopped, or when the start fails.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "runtime/launch.hpp"
#include "server_mode/options.hpp"

namespace quorvale::agent::startup_failure {

boost::asio::awaitable<Result<void, Error>> run_recorded(std::optional<server_mode::ServerModeOptions> server,
                                                         runtime::RuntimeLaunch launch, async::ShutdownToken root);

}  // namespace quorvale::agent::startup_failure
