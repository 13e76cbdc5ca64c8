// actions.hpp: what a click on a completion notification does: open the file, or reveal it
// (falling back to opening its folder when the file is gone).
// Runs on a short-lived thread of its own; failures are only logged, the user sees no message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/opener.hpp"

namespace quorvale::agent::notification::actions {

inline constexpr std::string_view kDefaultAction = "default";
inline constexpr std::string_view kOpenFileAction = "open-file";
inline constexpr std::string_view kOpenFolderAction = "open-folder";

// NotificationAction: the routed response: "default", "open-file" or "open-folder", and the path.
struct NotificationAction {
    std::string action;
    std::string path;

    bool operator==(const NotificationAction&) const = default;
};

// Carries out one action; the error is a text for the log.
[[nodiscard]] Result<void, std::string> run(const NotificationAction& action, const platform::Opener& opener);

// Runs the action and logs a failure (WARN "notification file action failed").
void run_and_log(const NotificationAction& action, const platform::Opener& opener);

// Starts a detached thread "notification-action" that runs and logs the action with the
// process's opener; a thread that cannot start is logged and the action dropped.
void start(NotificationAction action);

}  // namespace quorvale::agent::notification::actions
