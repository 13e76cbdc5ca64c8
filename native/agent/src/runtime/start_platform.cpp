// start_platform.cpp: the desktop actions and the legacy login-item move.
#include "runtime/start_platform.hpp"

#include <exception>
#include <string>
#include <utility>

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "base/log.hpp"
#include "platform/platform_error.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

// Creates the shared desktop platform object and uses it to retarget a legacy login item on the
// blocking pool. The migration can succeed, report a failure, throw or be cancelled; each of the
// last three is turned into a log line instead of an error for the caller.
std::shared_ptr<OwnedDesktopPlatform> start_platform(const Environment& env, platform::ProcessRunner& runner,
                                                     const std::filesystem::path& agent_dir) {
    return std::make_shared<OwnedDesktopPlatform>(env, runner, agent_dir / "launch-services.json");
}

boost::asio::awaitable<void> migrate_legacy_autostart(std::shared_ptr<OwnedDesktopPlatform> platform) {
    Result<void, platform::PlatformError> migrated = Result<void, platform::PlatformError>{};
    bool migration_panicked = false;
    bool migration_cancelled = false;
    std::string panic_text;
    try {
        // The job holds its own reference, so the platform stays alive even if the wait is
        // cancelled while the job is still running.
        auto migrate_job = [platform] { return platform->autostart().retarget_legacy_entry(); };
        migrated = co_await async::run_blocking(std::move(migrate_job));
    } catch (...) {
        // The wait ends cancelled when the runtime shuts down; anything else the job threw is a panic.
        if (async::is_cancellation(std::current_exception())) {
            migration_cancelled = true;
        } else {
            migration_panicked = true;
            try {
                // Rethrowing gives the exception a type to catch. Its text is copied out because
                // the log line is written after the handlers have ended.
                throw;
            } catch (const std::exception& error) {
                panic_text = error.what();
            } catch (...) {
                panic_text = "unknown panic";
            }
        }
    }
    // After a cancellation or an exception, migrated still holds its initial success value, so the
    // flags are needed to tell these cases from a real success.
    if (migration_cancelled) {
        kLog.debug("legacy autostart migration task cancelled during shutdown");
    } else if (migration_panicked) {
        kLog.error("legacy autostart migration task panicked", {{"error", panic_text}});
    } else if (!migrated.ok()) {
        kLog.warn("could not migrate legacy autostart entry", {{"error", migrated.error()}});
    }
}

}  // namespace quorvale::agent::runtime
