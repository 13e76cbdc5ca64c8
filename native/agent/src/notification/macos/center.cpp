// center.cpp: bundle check, delegate, settings, permission and posting of native notifications.
// Completion handlers hand their result over through a one-value slot that the caller reads with
// a deadline; a handler that comes after the caller gave up only logs.
#include "notification/macos/center.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::notification::macos {

namespace {

// Posts completion notifications and routes the clicks on them back to the file actions.
// install_delegate must run first, on the main thread; post then runs on another thread, because
// it blocks while it reads the settings, asks for permission if needed and submits the request.
// Each of these steps starts an asynchronous framework call and waits on a CallbackSlot of its
// own. The identifier prefix, category and path key that post puts into a request are what the
// delegate's route later demands before it accepts a click.
constexpr log::Logger kLog("quorvale_agent::notification::macos");

constexpr std::string_view kTimedOut = "timed out waiting on channel";
constexpr std::string_view kSenderClosed = "channel is empty and sending half is closed";
constexpr std::string_view kReceiverGone = "sending on a disconnected channel";

// One value from a completion handler to a waiting caller.
template <typename T>
struct CallbackSlot {
    // Guards the value and both flags; the two ends touch them only while holding it.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    // Set when the handler's end is destroyed, after a value as well as without one, so a reader
    // must look at the value first.
    bool sender_gone = false;
    bool receiver_gone = false;
};

// The handler's end: dropping it unsent closes the slot, so the caller stops waiting.
template <typename T>
class CallbackSender {
public:
    explicit CallbackSender(std::shared_ptr<CallbackSlot<T>> slot) : slot_(std::move(slot)) {}
    // Not copyable, because the destructor closes the slot: a discarded copy would end the wait
    // too early. Handlers share one sender through a shared_ptr instead, which also keeps their
    // closures copyable for std::function.
    CallbackSender(const CallbackSender&) = delete;
    CallbackSender& operator=(const CallbackSender&) = delete;
    ~CallbackSender() {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_gone = true;
        slot_->changed.notify_all();
    }

    // The first value wins. A second one, or one that comes after the caller gave up, is logged
    // and dropped.
    void send(T value) {
        std::lock_guard lock(slot_->mutex);
        if (slot_->receiver_gone || slot_->value) {
            kLog.debug("notification callback receiver is no longer waiting", {{"error", kReceiverGone}});
            return;
        }
        slot_->value = std::move(value);
        slot_->changed.notify_all();
    }

private:
    std::shared_ptr<CallbackSlot<T>> slot_;
};

// Returns the value, or one of two errors: the handler was dropped without sending, or the limit
// passed. The predicate is tested before sleeping, so a handler that ran before the wait began
// isn't missed.
template <typename T>
Result<T, std::string> wait_for(CallbackSlot<T>& slot, std::chrono::milliseconds limit) {
    std::unique_lock lock(slot.mutex);
    slot.changed.wait_for(lock, limit, [&] { return slot.value.has_value() || slot.sender_gone; });
    // Set under the same lock that send takes, so a late handler sees that nobody will read its
    // value.
    slot.receiver_gone = true;
    if (slot.value) return std::move(*slot.value);
    return Err(std::string(slot.sender_gone ? kSenderClosed : kTimedOut));
}

// Path components without empty and "." ones; whether the path is rooted comes first.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // The first entry keeps "/a" and "a" apart. "/Applications/./X.app/" gives "/",
    // "Applications", "X.app"; ".." is kept as it stands and not resolved.
    parts.push_back(path.starts_with('/') ? "/" : "");
    std::size_t start = 0;
    while (start <= path.size()) {
        // With no further slash the part runs to the end of the path; `start` then lands one past
        // the size and the loop stops.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

std::string join(std::string_view base, std::string_view tail) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += tail;
    return joined;
}

bool has_app_extension(std::string_view bundle_path) {
    const auto parts = components(bundle_path);
    // The first entry is only the root marker, so fewer than two means that the path names
    // nothing.
    if (parts.size() < 2) return false;
    const std::string_view name = parts.back();
    if (name == "..") return false;
    const std::size_t dot = name.rfind('.');
    // A name such as ".app" is a hidden file without an extension and doesn't count.
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "app";
}

std::string bundle_error() {
    return "native notifications require the " + std::string(kBundleIdentifier) +
           " agent .app bundle; bare executables run outside the app bundle are unsupported";
}

// The button identifiers given here come back in the response when a button is clicked, where
// route compares them.
platform::NotificationCategorySpec completion_category(const NotificationActions& actions) {
    return {std::string(kCompletionCategory),
            {{std::string(kOpenFileButton), actions.open_file_title, platform::kActionForeground},
             {std::string(kOpenFolderButton), actions.open_folder_title, platform::kActionForeground}},
            {},
            0};
}

}  // namespace

std::string new_request_identifier() { return std::string(kRequestPrefix) + Uuid::new_v4().hyphenated(); }

// Demands three things: the expected identifier, a folder with the app extension, and an
// executable at the fixed place inside it. Paths are compared by components, so doubled or
// trailing slashes make no difference. The same error text serves all three.
Result<void, std::string> check_bundle(const platform::BundleInfo& bundle) {
    const bool identifier_ok = bundle.identifier && *bundle.identifier == kBundleIdentifier;
    const bool executable_ok =
        bundle.executable_path &&
        components(*bundle.executable_path) == components(join(bundle.bundle_path, kExecutableInBundle));
    if (!identifier_ok || !has_app_extension(bundle.bundle_path) || !executable_ok) return Err(bundle_error());
    return {};
}

void NotificationDelegate::will_present(const platform::NotificationRequestSpec&,
                                        std::function<void(std::uint64_t)> completion) {
    // Shown while the agent is frontmost too: as a banner and in the list, silently, no badge.
    completion(platform::kPresentationAlert | platform::kPresentationList | platform::kPresentationBanner);
}

// Returns nothing for any response that isn't a click on a completion notification posted here.
// The tests run from the button to the request's prefix and category and then to the path, and
// only a bad path is logged.
std::optional<actions::NotificationAction> NotificationDelegate::route(const platform::NotificationResponseSpec& response) {
    std::string action;
    if (response.action_identifier == platform::kDefaultActionIdentifier) {
        action = std::string(actions::kDefaultAction);
    } else if (response.action_identifier == kOpenFileButton || response.action_identifier == kOpenFolderButton) {
        // The button identifier is passed on unchanged, so it must equal the action name that
        // actions::run compares with.
        action = response.action_identifier;
    } else {
        return std::nullopt;
    }
    const auto& request = response.request;
    if (!request.identifier.starts_with(kRequestPrefix)) return std::nullopt;
    if (request.content.category_identifier != kCompletionCategory) return std::nullopt;
    if (!request.content.user_info) return std::nullopt;
    const auto found = request.content.user_info->find(std::string(kCompletionPathKey));
    if (found == request.content.user_info->end()) return std::nullopt;
    // The stored value can be of several types; only a string counts as a path.
    const auto* path = std::get_if<std::string>(&found->second);
    if (path == nullptr) return std::nullopt;
    if (!text::is_valid_utf8(*path) || !is_valid_action_path(*path)) {
        kLog.warn("rejected invalid macOS notification action path");
        return std::nullopt;
    }
    return actions::NotificationAction{std::move(action), *path};
}

void NotificationDelegate::did_receive(const platform::NotificationResponseSpec& response, std::function<void()> completion) {
    // The response is read completely before the framework is answered, and the answer is given
    // for rejected responses too.
    auto action = route(response);
    // The framework gets its answer before any file work starts.
    completion();
    if (action) start_action_(std::move(*action));
}

MacNotifications::MacNotifications(platform::UserNotificationFramework& framework)
    : MacNotifications(framework, Options{}) {}

MacNotifications::MacNotifications(platform::UserNotificationFramework& framework, Options options)
    : framework_(framework), options_(std::move(options)) {
    // Must be filled in before install_delegate, which hands this function to the delegate.
    if (!options_.start_action) options_.start_action = &actions::start;
}

bool MacNotifications::on_main_thread() const {
    return options_.is_main_thread ? options_.is_main_thread() : platform::is_main_thread();
}

// Checks the bundle before it touches the framework. A second call sets the same delegate again
// and doesn't build another.
Result<void, std::string> MacNotifications::install_delegate() {
    if (!on_main_thread()) return Err(std::string("notification delegate must be initialized on the main thread before the event loop"));
    auto center = bundle_center();
    if (!center) return Err(std::move(center).error());
    if (!delegate_) delegate_ = std::make_shared<NotificationDelegate>(options_.start_action);
    (*center)->set_delegate(delegate_);
    // Set last, so a posting thread that sees the flag finds the delegate in place.
    installed_.store(true);
    return {};
}

Result<platform::UserNotificationFramework*, std::string> MacNotifications::bundle_center() {
    if (auto checked = check_bundle(framework_.main_bundle()); !checked) return Err(std::move(checked).error());
    return &framework_;
}

Result<platform::UserNotificationFramework*, std::string> MacNotifications::center() {
    // The reverse of install_delegate's rule: waiting for a completion handler here would hold up
    // the main thread for as long as the deadline allows.
    if (on_main_thread()) return Err(std::string("blocking notification operations must run off the main thread"));
    if (!installed_.load()) return Err(std::string("native notification delegate has not been initialized"));
    return bundle_center();
}

// The slot is shared and not a local object, because the handler may still run after this function
// has timed out and returned.
Result<NotificationSettings, std::string> MacNotifications::read_settings(platform::UserNotificationFramework& center) {
    auto slot = std::make_shared<CallbackSlot<NotificationSettings>>();
    auto sender = std::make_shared<CallbackSender<NotificationSettings>>(slot);
    center.get_notification_settings([sender](NotificationSettings values) { sender->send(values); });
    // Leaves the handler as the only owner of the sender. If the framework drops it uncalled, the
    // slot closes and the wait ends at once; with this reference still held, it would last the
    // full limit.
    sender.reset();
    auto values = wait_for(*slot, options_.timeouts.settings);
    if (!values) return Err("could not read macOS notification settings: " + values.error());
    return *values;
}

// Success means that the framework accepted the request, not that the user saw it. Everything that
// can fail without the framework's answer is checked first, so a bad path never leads to a
// permission question.
Result<void, std::string> MacNotifications::post(const std::string& title, const std::string& body,
                                                 const std::optional<NotificationActions>& actions) {
    auto centre = center();
    if (!centre) return Err(std::move(centre).error());
    platform::UserNotificationFramework& framework = **centre;

    platform::NotificationContentSpec content{title, body, std::nullopt, std::nullopt};
    if (actions) {
        // The same path test as in route, so a notification isn't shown with buttons whose click
        // would be rejected later.
        if (!text::is_valid_utf8(actions->path) || !is_valid_action_path(actions->path)) {
            return Err(std::string("notification action requires an absolute UTF-8 filesystem path, not a URI"));
        }
        // The whole set is replaced on every post, so the button titles follow the current language.
        framework.set_notification_categories({completion_category(*actions)});
        content.category_identifier = std::string(kCompletionCategory);
        content.user_info = std::map<std::string, platform::UserInfoValue>{{std::string(kCompletionPathKey), actions->path}};
    }

    auto settings = read_settings(framework);
    if (!settings) return Err(std::move(settings).error());
    // Status 2, 3 or 4 goes straight on to posting, 0 asks for permission first, and any other
    // value ends in an error without asking.
    switch (settings->authorization_status) {
        case 2:
        case 3:
        case 4: break;
        case 0: {
            using Answer = std::pair<bool, std::optional<platform::FrameworkError>>;
            auto slot = std::make_shared<CallbackSlot<Answer>>();
            auto sender = std::make_shared<CallbackSender<Answer>>(slot);
            framework.request_authorization(platform::kAuthorizationAlert,
                                            [sender](bool granted, std::optional<platform::FrameworkError> error) {
                                                sender->send(Answer{granted, std::move(error)});
                                            });
            sender.reset();
            auto answer = wait_for(*slot, options_.timeouts.permission);
            if (!answer) return Err("macOS notification permission request did not complete: " + answer.error());
            // An error outranks the granted flag, and its text is the one reported.
            if (answer->second) return Err(answer->second->localized_description);
            if (!answer->first) return Err(std::string("macOS notification permission was not granted"));
            break;
        }
        default: return Err(std::string("macOS notification permission is denied or unsupported"));
    }

    platform::NotificationRequestSpec request{new_request_identifier(), std::move(content), false};
    using Outcome = std::optional<platform::FrameworkError>;
    auto slot = std::make_shared<CallbackSlot<Outcome>>();
    auto sender = std::make_shared<CallbackSender<Outcome>>(slot);
    // The handler is called with an empty optional when the request was accepted, so `submitted`
    // holds two levels: whether an answer came, and whether that answer is an error.
    framework.add_notification_request(std::move(request), [sender](Outcome error) { sender->send(std::move(error)); });
    sender.reset();
    auto submitted = wait_for(*slot, options_.timeouts.submission);
    // Giving up doesn't withdraw the request, so a caller that posts again could show the
    // notification twice.
    if (!submitted) return Err("macOS notification submission did not complete (delivery is unknown): " + submitted.error());
    if (*submitted) return Err((*submitted)->localized_description);
    return {};
}

MacNotifications& default_notifications() {
    // Declared first because `notifications` is built on it; function statics are created on first
    // use and destroyed in reverse order, so the framework goes last.
    static platform::StandinNotificationCenter framework;
    static MacNotifications notifications(framework);
    return notifications;
}

}  // namespace quorvale::agent::notification::macos
