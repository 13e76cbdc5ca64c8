// run.cpp: the agent's start and serving.
// The services are not started here yet: once the start is complete, the run lasts until the
// root token is cancelled.
#include "runtime/run.hpp"

#include "base/log.hpp"
#include "startup_failure/startup_failure.hpp"

namespace quorvale::agent::runtime {

namespace {
constexpr log::Logger kLog("quorvale_agent::runtime");
}

boost::asio::awaitable<Result<void, Error>> run(std::optional<server_mode::ServerModeOptions> server,
                                                RuntimeLaunch launch, async::ShutdownToken root,
                                                startup_failure::StartupRecordSlot* slot) {
    if (slot != nullptr) startup_failure::clear_previous(*slot);
    kLog.info("agent runtime started", {{"server", server.has_value()}, {"autostart", launch.autostart}});
    co_await root.cancelled();
    kLog.info("agent runtime stopping");
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::runtime
