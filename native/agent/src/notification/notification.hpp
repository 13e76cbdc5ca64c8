// notification.hpp: native notifications as the rest of the agent uses them: the delegate installed
// by main, completion and system notifications that log their failures, and the action-path rule.
// show_* block for up to about 70 s and refuse the main thread: run them on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvale::agent::notification {

namespace macos {
class MacNotifications;
}

// NotificationActions: the buttons of a completion notification and the file they act on.
struct NotificationActions {
    std::string path;               // the completed file: absolute, UTF-8, passing is_valid_action_path
    std::string open_file_title;    // the "open-file" button
    std::string open_folder_title;  // the "open-folder" button

    bool operator==(const NotificationActions&) const = default;
};

// Whether a path may be carried by a completion notification and acted on when clicked: an
// absolute local path ("/..." but not "//..."), no NUL, no "://", no ".." component, and a last
// component that is a normal name. "." components and trailing slashes are ignored.
bool is_valid_action_path(std::string_view path);

// Installs the notification delegate; main calls it once, on the main thread, before the event
// loop. A failure is logged and start-up goes on without native notifications.
void install();
void install(macos::MacNotifications& notifications);

// Posts a completion notification (with buttons when `actions` is given); failures are logged.
void show_completion(const std::string& title, const std::string& body, const std::optional<NotificationActions>& actions);
void show_completion(macos::MacNotifications& notifications, const std::string& title, const std::string& body,
                     const std::optional<NotificationActions>& actions);

// Posts a notification without buttons; failures are logged.
void show_system(const std::string& title, const std::string& body);
void show_system(macos::MacNotifications& notifications, const std::string& title, const std::string& body);

}  // namespace quorvale::agent::notification
