// desktop.cpp: locating quorvale-desktop and the spawn-and-reap routine of its launches.
// The caller waits only for the spawn; the reaper thread alone waits for the child to exit.
#include "platform/desktop.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "platform/executable.hpp"
#include "platform/thread.hpp"
#include "platform/log_target.hpp"

namespace quorvale::agent::platform {

namespace {

namespace fs = std::filesystem;


// Finds the desktop program relative to the agent's path and starts it on a thread that outlives
// the launch call. An optional path, as desktop_executable returns it, goes to launch_desktop,
// which builds the command; spawn_and_reap then starts the thread and blocks on a SpawnReply until
// the spawn is reported. Both threads hold that reply through a shared_ptr, because the caller
// returns while the child may still run. The handler functions only choose and compare identifiers
// and touch no launch state.
bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_extension(const fs::path& path, std::string_view extension) { return path.extension() == extension; }

// The spawn result, from the reaper thread to the launching caller.
struct SpawnReply {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the spawn has been reported, then either success or the spawn error. The mutex
    // guards this and both flags.
    std::optional<Result<void, ProcessError>> result;
    bool sender_gone = false;
    bool caller_gone = false;
};

PlatformError action_failed(std::string text) { return PlatformError(PlatformErrc::action_failed, {std::move(text)}); }

std::string io_text(const ProcessError& error) {
    if (auto code = os_error(error)) return code->message();
    return format_error_chain(error);
}

void reaper_body(ProcessRunner& runner, const ProcessCommand& command, const std::shared_ptr<SpawnReply>& reply,
                 const std::function<void()>& on_exit) {
    auto spawned = runner.spawn(command);
    const bool ok = spawned.ok();
    {
        std::lock_guard lock(reply->mutex);
        reply->sender_gone = true;
        if (reply->caller_gone) {
            kLog.warn(ok ? "desktop launch caller disconnected; still reaping its child"
                         : "desktop launch caller disconnected before spawn failure");
        } else if (ok) {
            reply->result.emplace();
        } else {
            reply->result.emplace(Err(spawned.error()));
        }
        reply->changed.notify_all();
    }
    // Without a child there is nothing to wait for, and on_exit is skipped.
    if (!ok) return;
    // Waits with the mutex released: the launching caller needs it to wake up, so holding it here
    // would block the launch until the child exits.
    auto status = (*spawned)->wait();
    if (!status) {
        kLog.warn("failed to reap quorvale-desktop", {{"error", status.error()}});
    } else if (!status->success()) {
        kLog.warn("quorvale-desktop exited unsuccessfully", {{"status", status->describe()}});
    }
    // Also reached after a failed wait or an unsuccessful exit, and on_exit is not told which it
    // was.
    if (on_exit) on_exit();
}

}  // namespace

std::optional<fs::path> outer_bundle_macos_dir(const fs::path& executable) {
    // exe <- MacOS <- Contents <- Inner.app <- Helpers <- Contents <- Outer.app
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path inner = contents.parent_path();
    const fs::path helpers = inner.parent_path();
    const fs::path outer_contents = helpers.parent_path();
    const fs::path outer = outer_contents.parent_path();
    // Only names are compared, the file system is not read:
    // "/Apps/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/agent" gives
    // "/Apps/Outer.app/Contents/MacOS". A path with too few levels fails on one of the names.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || !has_extension(inner, ".app") ||
        helpers.filename() != "Helpers" || outer_contents.filename() != "Contents" || !has_extension(outer, ".app")) {
        return std::nullopt;
    }
    return outer_contents / "MacOS";
}

std::optional<fs::path> desktop_executable(const fs::path& agent_executable) {
    const fs::path dir = outer_bundle_macos_dir(agent_executable).value_or(agent_executable.parent_path());
    fs::path candidate = dir / kDesktopProgram;
    // The check uses stat, which follows symbolic links, so a link to a regular file passes.
    if (!is_regular(candidate)) return std::nullopt;
    return candidate;
}

std::optional<fs::path> desktop_executable() {
    auto exe = current_executable();
    if (!exe) return std::nullopt;
    return desktop_executable(*exe);
}

Result<void, PlatformError> spawn_and_reap(ProcessRunner& runner, ProcessCommand command, std::function<void()> on_exit) {
    auto reply = std::make_shared<SpawnReply>();
    try {
        // The runner is captured by reference and must outlive the detached thread, which uses it
        // after this function has returned. The command, the reply and on_exit belong to the
        // thread's own closure.
        std::thread([&runner, command = std::move(command), reply, on_exit = std::move(on_exit)] {
            set_current_thread_name("quorvale-desktop-reaper");
            reaper_body(runner, command, reply, on_exit);
        }).detach();
    } catch (const std::system_error& e) {
        return Err(action_failed(e.code().message()));
    }
    std::unique_lock lock(reply->mutex);
    // The predicate covers a reaper that reports before this wait begins, as well as spurious
    // wake-ups.
    reply->changed.wait(lock, [&] { return reply->result.has_value() || reply->sender_gone; });
    reply->caller_gone = true;
    if (!reply->result) return Err(action_failed("receiving on a closed channel"));
    if (!*reply->result) return Err(action_failed(io_text(reply->result->error())));
    return {};
}

std::optional<std::string> handler_bundle_identifier(std::optional<std::string> main_bundle_id, bool nested) {
    constexpr std::string_view kAgentSuffix = ".agent";
    if (!main_bundle_id || !nested) return main_bundle_id;
    // The size check turns away a bare ".agent", which would leave an empty identifier.
    // "org.sample.agent" has 16 characters and loses 6, giving "org.sample"; the suffix must match
    // in case.
    if (main_bundle_id->size() <= kAgentSuffix.size() || !main_bundle_id->ends_with(kAgentSuffix)) return std::nullopt;
    main_bundle_id->resize(main_bundle_id->size() - kAgentSuffix.size());
    return main_bundle_id;
}

bool same_handler_identifier(std::string_view a, std::string_view b) noexcept {
    return text::equals_ignoring_ascii_case(a, b);
}

std::optional<std::string> first_other_handler(std::vector<std::string> handlers, std::string_view own) {
    for (auto& handler : handlers) {
        if (!handler.empty() && !same_handler_identifier(handler, own)) return std::move(handler);
    }
    return std::nullopt;
}

Result<void, PlatformError> launch_desktop(ProcessRunner& runner, const std::optional<fs::path>& executable,
                                           std::vector<std::string> args, std::function<void()> on_exit) {
    // Fails before a thread is started, so on_exit is dropped without running.
    if (!executable) return Err(PlatformError(PlatformErrc::unsupported, {std::string(kDesktopMissing)}));
    return spawn_and_reap(runner,
                          ProcessCommand{.program = *executable,
                                         .args = std::move(args),
                                         .standard_input = Stdio::null(),
                                         .standard_output = Stdio::null(),
                                         .standard_error = Stdio::null()},
                          std::move(on_exit));
}

}  // namespace quorvale::agent::platform
