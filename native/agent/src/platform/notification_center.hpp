// notification_center.hpp: the user-notification framework as the agent uses it: the main bundle's
// facts, the notification centre (settings, permission, categories, requests) and the delegate
// through which presentation and the user's responses come back.
// Completions arrive on framework threads. StandinNotificationCenter is this build's framework:
// it shows nothing, records what it was asked, answers as a test scripts it (or never), and
// lets tests deliver the user's response to the delegate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorvale::agent::platform {

struct BundleInfo {
    std::optional<std::string> identifier;
    std::string bundle_path;
    std::optional<std::string> executable_path;
};

// The settings object's three values, in the framework's own encoding.
struct NotificationSettingsValues {
    std::int64_t authorization_status = 0;
    std::int64_t alert_setting = 0;
    std::int64_t notification_center_setting = 0;
    bool operator==(const NotificationSettingsValues&) const = default;
};

// An error object of the framework, by its localised description.
struct FrameworkError {
    std::string localized_description;
    bool operator==(const FrameworkError&) const = default;
};

struct NotificationActionSpec {
    std::string identifier;
    std::string title;
    std::uint64_t options = 0;
    bool operator==(const NotificationActionSpec&) const = default;
};

struct NotificationCategorySpec {
    std::string identifier;
    std::vector<NotificationActionSpec> actions;
    std::vector<std::string> intent_identifiers;
    std::uint64_t options = 0;
    bool operator==(const NotificationCategorySpec&) const = default;
};

// A userInfo value: a string, or an object of another type (a number stands for all of them).
using UserInfoValue = std::variant<std::string, std::int64_t>;

struct NotificationContentSpec {
    std::string title;
    std::string body;
    std::optional<std::string> category_identifier;
    std::optional<std::map<std::string, UserInfoValue>> user_info;
    bool operator==(const NotificationContentSpec&) const = default;
};

struct NotificationRequestSpec {
    std::string identifier;
    NotificationContentSpec content;
    bool has_trigger = false;
    bool operator==(const NotificationRequestSpec&) const = default;
};

// The framework's identifiers of the two built-in responses.
inline constexpr std::string_view kDefaultActionIdentifier = "com.apple.UNNotificationDefaultActionIdentifier";
inline constexpr std::string_view kDismissActionIdentifier = "com.apple.UNNotificationDismissActionIdentifier";

// Presentation options of a notification shown while the application is frontmost.
inline constexpr std::uint64_t kPresentationBadge = 1;
inline constexpr std::uint64_t kPresentationSound = 2;
inline constexpr std::uint64_t kPresentationAlert = 4;
inline constexpr std::uint64_t kPresentationList = 8;
inline constexpr std::uint64_t kPresentationBanner = 16;

// Authorization options and action options.
inline constexpr std::uint64_t kAuthorizationAlert = 4;
inline constexpr std::uint64_t kActionForeground = 4;

struct NotificationResponseSpec {
    std::string action_identifier;
    NotificationRequestSpec request;
};

// NotificationDelegateHooks: what the framework calls on the installed delegate.
class NotificationDelegateHooks {
public:
    virtual ~NotificationDelegateHooks() = default;
    virtual void will_present(const NotificationRequestSpec& request, std::function<void(std::uint64_t)> completion) = 0;
    virtual void did_receive(const NotificationResponseSpec& response, std::function<void()> completion) = 0;
};

// UserNotificationFramework: the framework's calls. Completions may run on any thread, later.
class UserNotificationFramework {
public:
    virtual ~UserNotificationFramework() = default;
    virtual BundleInfo main_bundle() = 0;
    // The framework keeps the delegate weakly; the caller keeps it alive.
    virtual void set_delegate(std::weak_ptr<NotificationDelegateHooks> delegate) = 0;
    virtual void get_notification_settings(std::function<void(NotificationSettingsValues)> completion) = 0;
    virtual void request_authorization(std::uint64_t options,
                                       std::function<void(bool granted, std::optional<FrameworkError>)> completion) = 0;
    virtual void set_notification_categories(std::vector<NotificationCategorySpec> categories) = 0;
    virtual void add_notification_request(NotificationRequestSpec request,
                                          std::function<void(std::optional<FrameworkError>)> completion) = 0;
};

// StandinNotificationCenter: the framework of this build. Thread-safe.
class StandinNotificationCenter final : public UserNotificationFramework {
public:
    // How a completion is answered: at once, after a delay on a framework thread, or never.
    struct Timing {
        enum class Kind { immediate, delayed, never };
        Kind kind = Kind::immediate;
        std::chrono::milliseconds delay{0};
        static Timing immediate() { return {}; }
        static Timing never() { return {Kind::never, {}}; }
        static Timing after(std::chrono::milliseconds d) { return {Kind::delayed, d}; }
    };

    // Outside an application bundle, as a bare executable of this build runs.
    StandinNotificationCenter();
    ~StandinNotificationCenter() override;

    // UserNotificationFramework
    BundleInfo main_bundle() override;
    void set_delegate(std::weak_ptr<NotificationDelegateHooks> delegate) override;
    void get_notification_settings(std::function<void(NotificationSettingsValues)> completion) override;
    void request_authorization(std::uint64_t options,
                               std::function<void(bool granted, std::optional<FrameworkError>)> completion) override;
    void set_notification_categories(std::vector<NotificationCategorySpec> categories) override;
    void add_notification_request(NotificationRequestSpec request,
                                  std::function<void(std::optional<FrameworkError>)> completion) override;

    // The system it pretends to be.
    void set_bundle(BundleInfo bundle);
    void set_settings(NotificationSettingsValues settings);
    // The user's answer to the permission dialog (it also becomes the stored status: 2 or 1).
    void set_permission_answer(bool grant, std::optional<FrameworkError> error = std::nullopt);
    void set_submission_error(std::optional<FrameworkError> error);
    void set_settings_timing(Timing timing);
    void set_authorization_timing(Timing timing);
    void set_submission_timing(Timing timing);

    // What the user does: presentation while frontmost, and a response to a delivered notification.
    // Each returns whether the delegate called its completion handler.
    std::optional<std::uint64_t> present(const NotificationRequestSpec& request);
    bool respond(const NotificationResponseSpec& response);

    // What was asked.
    std::vector<NotificationRequestSpec> requests() const;
    std::vector<std::vector<NotificationCategorySpec>> category_sets() const;
    std::vector<std::uint64_t> authorization_requests() const;
    int settings_reads() const;
    bool has_delegate() const;

private:
    void complete(Timing timing, std::function<void()> completion);

    mutable std::mutex mutex_;
    BundleInfo bundle_;
    NotificationSettingsValues settings_{};
    bool grant_ = false;
    std::optional<FrameworkError> permission_error_;
    std::optional<FrameworkError> submission_error_;
    Timing settings_timing_{};
    Timing authorization_timing_{};
    Timing submission_timing_{};
    std::weak_ptr<NotificationDelegateHooks> delegate_;
    std::vector<NotificationRequestSpec> requests_;
    std::vector<std::vector<NotificationCategorySpec>> category_sets_;
    std::vector<std::uint64_t> authorization_requests_;
    int settings_reads_ = 0;
    std::vector<std::thread> framework_threads_;
    std::vector<std::function<void()>> never_called_;  // kept, so late-arriving tests can inspect nothing ran
};

}  // namespace quorvale::agent::platform
