// notification_center.cpp: the recording notification framework of this build.
// Delayed completions run on threads of their own, joined when the stand-in goes away, as the
// framework's queue would call them after the caller may have stopped waiting.
#include "platform/notification_center.hpp"

#include "platform/executable.hpp"

namespace quorvale::agent::platform {

// Plays the part of a notification framework: it keeps settings, prepared answers and submitted
// requests in memory and calls back as configured. A method that takes a completion copies its
// answer and timing under mutex_, releases the lock and hands the bound completion to complete(),
// which runs it at once, runs it later on a new thread, or only stores it. The lock has to be
// released first because complete() may take it and a completion may call back in. present() and
// respond() go the other way and call the delegate. Without a known executable path the
// constructor leaves bundle_ as it was initialised.
StandinNotificationCenter::StandinNotificationCenter() {
    // A bare executable of this build: the main bundle is its folder, with no identifier.
    auto exe = current_executable();
    if (exe) {
        bundle_.bundle_path = exe->parent_path().string();
        bundle_.executable_path = exe->string();
    }
}

StandinNotificationCenter::~StandinNotificationCenter() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined outside it: a completion still running may call a
        // method that locks mutex_, and joining while holding it would deadlock.
        threads.swap(framework_threads_);
    }
    // Waits until the delayed completions have run, so destruction can take as long as the longest
    // remaining delay. Destroying a joinable thread would end the process.
    for (auto& thread : threads) thread.join();
}

BundleInfo StandinNotificationCenter::main_bundle() {
    std::lock_guard lock(mutex_);
    return bundle_;
}

void StandinNotificationCenter::set_delegate(std::weak_ptr<NotificationDelegateHooks> delegate) {
    std::lock_guard lock(mutex_);
    // Held weakly: the caller must keep the delegate alive.
    delegate_ = std::move(delegate);
}

void StandinNotificationCenter::complete(Timing timing, std::function<void()> completion) {
    switch (timing.kind) {
        // Runs on the caller's thread, before the method that was asked returns.
        case Timing::Kind::immediate: completion(); return;
        case Timing::Kind::never: {
            std::lock_guard lock(mutex_);
            // Stored rather than dropped, so that what the completion captured is not released at
            // this point.
            never_called_.push_back(std::move(completion));
            return;
        }
        case Timing::Kind::delayed: {
            std::lock_guard lock(mutex_);
            // Delay and completion are captured by value because this call returns before the
            // thread is done. Finished threads stay in the list until the destructor joins them.
            framework_threads_.emplace_back([delay = timing.delay, completion = std::move(completion)] {
                std::this_thread::sleep_for(delay);
                completion();
            });
            return;
        }
    }
}

void StandinNotificationCenter::get_notification_settings(std::function<void(NotificationSettingsValues)> completion) {
    NotificationSettingsValues values;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        // Counts the request itself, even when its completion is never called.
        ++settings_reads_;
        values = settings_;
        timing = settings_timing_;
    }
    complete(timing, [completion = std::move(completion), values] { completion(values); });
}

void StandinNotificationCenter::request_authorization(
    std::uint64_t options, std::function<void(bool granted, std::optional<FrameworkError>)> completion) {
    bool grant = false;
    std::optional<FrameworkError> error;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        // Recorded whatever the answer. Without an error the stored status becomes 2 for a grant
        // and 1 for a refusal, before the completion runs and even if it never does; an error
        // leaves the status alone.
        authorization_requests_.push_back(options);
        grant = grant_;
        error = permission_error_;
        timing = authorization_timing_;
        // The user's choice is remembered by the system.
        if (!error) settings_.authorization_status = grant ? 2 : 1;
    }
    complete(timing, [completion = std::move(completion), grant, error] { completion(grant, error); });
}

void StandinNotificationCenter::set_notification_categories(std::vector<NotificationCategorySpec> categories) {
    std::lock_guard lock(mutex_);
    category_sets_.push_back(std::move(categories));
}

void StandinNotificationCenter::add_notification_request(NotificationRequestSpec request,
                                                         std::function<void(std::optional<FrameworkError>)> completion) {
    std::optional<FrameworkError> error;
    Timing timing;
    {
        std::lock_guard lock(mutex_);
        error = submission_error_;
        timing = submission_timing_;
        // A request is kept before its completion runs, so requests() can show it while the caller
        // still waits; a refused one is not kept.
        if (!error) requests_.push_back(std::move(request));
    }
    complete(timing, [completion = std::move(completion), error] { completion(error); });
}

void StandinNotificationCenter::set_bundle(BundleInfo bundle) {
    std::lock_guard lock(mutex_);
    bundle_ = std::move(bundle);
}

void StandinNotificationCenter::set_settings(NotificationSettingsValues settings) {
    std::lock_guard lock(mutex_);
    // Replaces everything, including an authorization status left by an earlier
    // request_authorization().
    settings_ = settings;
}

void StandinNotificationCenter::set_permission_answer(bool grant, std::optional<FrameworkError> error) {
    std::lock_guard lock(mutex_);
    grant_ = grant;
    permission_error_ = std::move(error);
}

void StandinNotificationCenter::set_submission_error(std::optional<FrameworkError> error) {
    std::lock_guard lock(mutex_);
    submission_error_ = std::move(error);
}

void StandinNotificationCenter::set_settings_timing(Timing timing) {
    std::lock_guard lock(mutex_);
    settings_timing_ = timing;
}

void StandinNotificationCenter::set_authorization_timing(Timing timing) {
    std::lock_guard lock(mutex_);
    authorization_timing_ = timing;
}

void StandinNotificationCenter::set_submission_timing(Timing timing) {
    std::lock_guard lock(mutex_);
    submission_timing_ = timing;
}

std::optional<std::uint64_t> StandinNotificationCenter::present(const NotificationRequestSpec& request) {
    std::shared_ptr<NotificationDelegateHooks> delegate;
    {
        std::lock_guard lock(mutex_);
        // The shared pointer keeps the delegate alive through the call below, which runs without
        // the lock so that the hook may use this object.
        delegate = delegate_.lock();
    }
    if (!delegate) return std::nullopt;
    std::optional<std::uint64_t> options;
    // The callback writes to a local, so the delegate must call it before will_present returns. If
    // it does not call it, the answer is nullopt, the same as with no delegate.
    delegate->will_present(request, [&](std::uint64_t chosen) { options = chosen; });
    return options;
}

bool StandinNotificationCenter::respond(const NotificationResponseSpec& response) {
    std::shared_ptr<NotificationDelegateHooks> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate) return false;
    bool completed = false;
    // Here too the callback refers to a local and must run before did_receive returns; false means
    // it was not called.
    delegate->did_receive(response, [&] { completed = true; });
    return completed;
}

std::vector<NotificationRequestSpec> StandinNotificationCenter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::vector<NotificationCategorySpec>> StandinNotificationCenter::category_sets() const {
    std::lock_guard lock(mutex_);
    return category_sets_;
}

std::vector<std::uint64_t> StandinNotificationCenter::authorization_requests() const {
    std::lock_guard lock(mutex_);
    return authorization_requests_;
}

int StandinNotificationCenter::settings_reads() const {
    std::lock_guard lock(mutex_);
    return settings_reads_;
}

bool StandinNotificationCenter::has_delegate() const {
    std::lock_guard lock(mutex_);
    // Turns false once the delegate's last owner is gone, without another set_delegate().
    return !delegate_.expired();
}

}  // namespace quorvale::agent::platform
