// startup_failure.cpp: runs the agent's start and serving, recording a start that failed.
// The services are not started here yet: the run lasts until the root token is cancelled.
#include "startup_failure/startup_failure.hpp"

#include "base/log.hpp"

namespace quorvale::agent::startup_failure {

namespace {
constexpr log::Logger kLog("quorvale_agent::startup_failure");
}

boost::asio::awaitable<Result<void, Error>> run_recorded(std::optional<server_mode::ServerModeOptions> server,
                                                         runtime::RuntimeLaunch launch, async::ShutdownToken root) {
    kLog.info("agent runtime started", {{"server", server.has_value()}, {"autostart", launch.autostart}});
    co_await root.cancelled();
    kLog.info("agent runtime stopping");
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::startup_failure
