// notification.cpp: the platform-neutral side of native notifications.
// The path rule runs twice: when a completion notification is posted and when its button is pressed.
#include "notification/notification.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "notification/macos/center.hpp"
#include "notification/log_target.hpp"

namespace quorvale::agent::notification {

// Decides which paths a notification may act on, and passes notifications to a MacNotifications
// object. The other functions come in pairs: the short overload picks the process-wide object and
// forwards to the one that takes it as an argument. That one turns a failed result into a single
// warning, so callers get no error back. The path check is a pure text test and never looks at the
// file system.
bool is_valid_action_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.starts_with("//")) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.find("://") != std::string_view::npos) return false;
    std::string_view last;
    std::size_t start = 0;
    // The bound is inclusive so the empty piece after a trailing slash is still a valid substr.
    // For "/a/b" start runs 0, 1, 3, 5 and the components are "", "a" and "b".
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") return false;
        last = component;
    }
    // "/" and "/./" have no named component, so last stays empty and they are refused.
    return !last.empty();
}

void install() { install(macos::default_notifications()); }

void install(macos::MacNotifications& notifications) {
    if (auto installed = notifications.install_delegate(); !installed) {
        kLog.warn("native notification initialization unavailable", {{"error", installed.error()}});
    }
}

void show_completion(const std::string& title, const std::string& body, const std::optional<NotificationActions>& actions) {
    show_completion(macos::default_notifications(), title, body, actions);
}

void show_completion(macos::MacNotifications& notifications, const std::string& title, const std::string& body,
                     const std::optional<NotificationActions>& actions) {
    if (auto posted = notifications.post(title, body, actions); !posted) {
        kLog.warn("could not show completion notification", {{"error", posted.error()}});
    }
}

void show_system(const std::string& title, const std::string& body) {
    show_system(macos::default_notifications(), title, body);
}

void show_system(macos::MacNotifications& notifications, const std::string& title, const std::string& body) {
    // The empty actions value is what makes this a notification without buttons.
    if (auto posted = notifications.post(title, body, std::nullopt); !posted) {
        kLog.warn("could not show system notification", {{"error", posted.error()}});
    }
}

}  // namespace quorvale::agent::notification
