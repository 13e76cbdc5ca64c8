// actions.cpp: opening or revealing the file of a clicked completion notification.
// "open-file" never falls back to the folder: opening a folder is not what the button says.
#include "notification/actions.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::notification::actions {

namespace {

// Acts on a click by handing a path to the platform opener. start moves the action to a detached
// thread, run_and_log calls run there, and run picks between opening and revealing by the action's
// name and by what still exists on disk. Errors travel up as text and end in the log, since nobody
// waits for the thread.
constexpr log::Logger kLog("quorvale_agent::notification::actions");

// Despite the name this tests existence: stat needs no read permission on the file itself. It
// follows links, so a dangling link counts as gone.
bool status_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_path(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, std::string> open_with(const platform::Opener& opener, const std::filesystem::path& path, bool reveal) {
    auto opened = opener.open_path(path, reveal);
    if (!opened) return Err(opened.error().display());
    return {};
}

}  // namespace

Result<void, std::string> run(const NotificationAction& action, const platform::Opener& opener) {
    if (action.path.empty() || action.path.front() != '/') return Err(std::string("notification file path must be absolute"));
    if (action.action == kOpenFileAction) {
        if (!status_readable(action.path)) return Err(std::string("notification file no longer exists"));
        return open_with(opener, action.path, false);
    }
    if (action.action == kDefaultAction || action.action == kOpenFolderAction) {
        // Revealing needs the file itself. Once it is gone, the parent is opened as an ordinary
        // folder, with reveal off.
        if (status_readable(action.path)) return open_with(opener, action.path, true);
        const std::filesystem::path parent = std::filesystem::path(action.path).parent_path();
        if (!parent.empty() && is_directory_path(parent)) return open_with(opener, parent, false);
        return Err(std::string("notification file and containing folder no longer exist"));
    }
    return Err(std::string("unknown notification action"));
}

void run_and_log(const NotificationAction& action, const platform::Opener& opener) {
    if (auto done = run(action, opener); !done) {
        kLog.warn("notification file action failed", {{"error", done.error()}, {"action", action.action}});
    }
}

void start(NotificationAction action) {
    try {
        // The closure owns the action because the thread outlives this call. The constructor
        // throws when no thread can be created, hence the try.
        std::thread([action = std::move(action)] {
            platform::set_current_thread_name("notification-action");
            run_and_log(action, platform::Opener(platform::system_process_runner()));
        }).detach();
    } catch (const std::system_error& e) {
        kLog.warn("could not start notification action", {{"error", e.code()}});
    }
}

}  // namespace quorvale::agent::notification::actions
