// center.hpp: the macOS side of native notifications: the app-bundle check, the delegate, the
// settings read, the lazy permission request and the post, over the user-notification framework.
// Every wait for a framework completion has a deadline; a completion that comes later is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "notification/actions.hpp"
#include "notification/notification.hpp"
#include "platform/notification_center.hpp"

namespace quorvale::agent::notification::macos {

inline constexpr std::string_view kBundleIdentifier = "com.quorvale.app.agent";
inline constexpr std::string_view kExecutableInBundle = "Contents/MacOS/quorvale-agent";
inline constexpr std::string_view kCompletionCategory = "quorvale.download-complete.v1";
inline constexpr std::string_view kOpenFileButton = "open-file";
inline constexpr std::string_view kOpenFolderButton = "open-folder";
inline constexpr std::string_view kCompletionPathKey = "quorvale.completion-path.v1";
inline constexpr std::string_view kRequestPrefix = "quorvale.notification.";

// NotificationSettings: the framework's settings values (0 not determined, 1 denied, 2
// authorized, 3 provisional, 4 ephemeral; the two settings 0 unsupported, 1 disabled, 2 enabled).
using NotificationSettings = platform::NotificationSettingsValues;

struct NotificationTimeouts {
    std::chrono::milliseconds settings{5'000};
    std::chrono::milliseconds permission{60'000};
    std::chrono::milliseconds submission{5'000};
};

// A new request identifier: the prefix and a random version-4 UUID (58 characters).
std::string new_request_identifier();

// The bundle check: whether the agent runs as "<bundle>.app/Contents/MacOS/quorvale-agent" of
// the bundle "com.quorvale.app.agent". The error text names the expected identifier.
[[nodiscard]] Result<void, std::string> check_bundle(const platform::BundleInfo& bundle);

class MacNotifications;

// NotificationDelegate: the framework's delegate: presents everything as banner and list, and
// routes clicks on completion notifications to the action executor.
class NotificationDelegate final : public platform::NotificationDelegateHooks {
public:
    using ActionStarter = std::function<void(actions::NotificationAction)>;

    explicit NotificationDelegate(ActionStarter start_action) : start_action_(std::move(start_action)) {}

    // NotificationDelegateHooks
    void will_present(const platform::NotificationRequestSpec& request, std::function<void(std::uint64_t)> completion) override;
    void did_receive(const platform::NotificationResponseSpec& response, std::function<void()> completion) override;

    // The action a response asks for; nothing when it is not one of the agent's completion notifications.
    static std::optional<actions::NotificationAction> route(const platform::NotificationResponseSpec& response);

private:
    ActionStarter start_action_;
};

class MacNotifications {
public:
    struct Options {
        NotificationTimeouts timeouts{};
        std::function<bool()> is_main_thread;                 // null: the real check
        NotificationDelegate::ActionStarter start_action;     // null: actions::start
    };

    explicit MacNotifications(platform::UserNotificationFramework& framework);
    MacNotifications(platform::UserNotificationFramework& framework, Options options);

    // Main thread only, before the event loop: bundle check, then the delegate.
    [[nodiscard]] Result<void, std::string> install_delegate();
    // The bundle check followed by the current centre.
    [[nodiscard]] Result<platform::UserNotificationFramework*, std::string> bundle_center();
    // Refuses the main thread and a process without the delegate; then the bundle check.
    [[nodiscard]] Result<platform::UserNotificationFramework*, std::string> center();
    [[nodiscard]] Result<NotificationSettings, std::string> read_settings(platform::UserNotificationFramework& center);
    [[nodiscard]] Result<void, std::string> post(const std::string& title, const std::string& body,
                                                 const std::optional<NotificationActions>& actions);

    bool delegate_installed() const noexcept { return installed_.load(); }

private:
    bool on_main_thread() const;

    platform::UserNotificationFramework& framework_;
    Options options_;
    std::shared_ptr<NotificationDelegate> delegate_;
    std::atomic<bool> installed_{false};
};

// The process's notifications, over this build's framework.
MacNotifications& default_notifications();

}  // namespace quorvale::agent::notification::macos
