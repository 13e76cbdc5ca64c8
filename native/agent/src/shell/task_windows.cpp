// task_windows.cpp: the task-window intent queue and its launches.
// Only the oldest id goes on the command line; the desktop UI gets all of them when it connects.
#include "shell/task_windows.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "shell/launcher.hpp"
#include "shell/log_target.hpp"

namespace quorvale::agent::shell {

namespace {

// Keeps the ids of tasks whose windows should open while no desktop UI can show them, and starts
// that UI to collect them. A new id is queued and a launch tried at once; the shell task tries
// again on its turns, and a connecting client empties the queue. The queue, attempt count and
// launch spacing sit in one record shared with the prompt launches, and whoever touches it must
// hold prompt_mutex, including callers of the functions that take the record by reference.
constexpr std::uint32_t kMaxTaskWindowAttempts = 3;

// Returns false and leaves `out` untouched when the setting is missing or not a bool.
bool bool_setting(const PreferenceValues& preferences, std::string_view key, bool& out) {
    auto it = preferences.find(std::string(key));
    if (it == preferences.end() || !it->second.is_bool()) return false;
    out = it->second.get_bool();
    return true;
}

// Called with prompt_mutex held, so the hub is read inside that lock; a hub read callback must
// therefore not take the mutex itself.
bool enabled_now(ShellContext& context) {
    bool enabled = true;
    context.hub.read_preferences([&](const PreferenceValues& preferences) { enabled = task_windows_enabled(preferences); });
    return enabled;
}

}  // namespace

// Windows are off only when both settings are present and false. With progress_window false and
// completion_window missing, the result is still true.
bool task_windows_enabled(const PreferenceValues& preferences) {
    if (preferences.empty()) return true;
    bool progress = true;
    if (!bool_setting(preferences, "desktop.progress_window", progress) || progress) return true;
    bool completion = true;
    if (!bool_setting(preferences, "desktop.completion_window", completion)) return true;
    return completion;
}

void log_omitted_task_window_intents(PromptLaunchState& state) {
    if (state.omitted_intents == 0) return;
    kLog.warn("old task-window intents omitted while desktop was unavailable", {{"count", state.omitted_intents}});
    state.omitted_intents = 0;
}

void clear_task_window_intents(PromptLaunchState& state) {
    // Comes first so that the number of ids lost to overflow is reported before the queue is
    // emptied.
    log_omitted_task_window_intents(state);
    state.intents.drop_all();
    state.task_window_attempts = 0;
}

void push_task_window_intent(const std::shared_ptr<ShellContext>& context, std::string task_id) {
    if (tray_never_usable(context->tray_unavailable_reason)) return;
    {
        std::lock_guard lock(context->prompt_mutex);
        PromptLaunchState& state = context->prompt_launch;
        if (!enabled_now(*context)) {
            clear_task_window_intents(state);
            return;
        }
        // A connected desktop UI opens the window itself.
        if (context->task_window_clients.load() > 0) return;
        // An empty queue starts a new batch with fresh attempts; ids added to a waiting batch
        // share its count.
        if (state.intents.empty()) state.task_window_attempts = 0;
        // A true result means the full queue gave up an older id. Only the first loss is logged
        // here; the total follows when the queue is cleared or taken over.
        if (state.intents.push_back(std::move(task_id))) {
            if (state.omitted_intents < UINT64_MAX) ++state.omitted_intents;
            if (state.omitted_intents == 1) {
                kLog.warn("pending task-window intents full; retaining newest task IDs",
                          {{"capacity", TaskWindowIntents::kCapacity}});
            }
        }
    }
    // Called after the lock's scope has ended, because it takes the same non-recursive mutex.
    launch_task_windows(context, context->clock.now());
    context->wake_up.notify_one();
}

void launch_task_windows(const std::shared_ptr<ShellContext>& context, Instant now) {
    if (context->desktop_clients.load() > 0 || tray_never_usable(context->tray_unavailable_reason)) return;
    std::string task_id;
    {
        std::lock_guard lock(context->prompt_mutex);
        PromptLaunchState& state = context->prompt_launch;
        if (!enabled_now(*context)) {
            clear_task_window_intents(state);
            return;
        }
        const bool allowed = !state.intents.empty() && state.launches_in_flight == 0 &&
                             state.task_window_attempts < kMaxTaskWindowAttempts &&
                             (!state.next_launch_at || *state.next_launch_at <= now);
        if (!allowed) return;
        // The id stays queued, so a failed launch loses nothing and the next attempt passes it
        // again.
        task_id = state.intents.oldest();
        ++state.task_window_attempts;
        state.launches_in_flight = 1;
        state.next_launch_at = later_of(state.next_launch_at, now + kLaunchSpacing);
    }
    std::vector<std::string> args;
    if (context->resident.load()) args.emplace_back("--capture");
    args.emplace_back("--progress-task");
    args.push_back(std::move(task_id));
    if (auto launched = launch_desktop_with_args(context, std::move(args)); !launched) {
        kLog.warn("could not launch desktop for task windows", {{"error", launched.error()}});
    }
}

void take_over_task_windows(const std::shared_ptr<ShellContext>& context,
                            const std::function<void(std::string task_id)>& publish) {
    std::lock_guard lock(context->prompt_mutex);
    PromptLaunchState& state = context->prompt_launch;
    // Raised under the lock, so a concurrent push either queues its id before the takeover below
    // or sees this client and queues nothing.
    ++context->task_window_clients;
    if (!enabled_now(*context)) {
        clear_task_window_intents(state);
        return;
    }
    log_omitted_task_window_intents(state);
    state.task_window_attempts = 0;
    for (auto& id : state.intents.take_all()) {
        if (publish) {
            // Called with prompt_mutex held, so the callback must not come back into a function
            // that locks it.
            publish(std::move(id));
        } else {
            context->hub.publish_capture_tasks_started({std::move(id)});
        }
    }
}

void desktop_client_left(const std::shared_ptr<ShellContext>& context, bool took_over_task_windows) {
    // The count falls and the guard second begins under one lock: a launcher that sees no desktop
    // client left takes this lock next, and by then the guard is in place.
    std::lock_guard lock(context->prompt_mutex);
    // Only a client that took over the queue was counted here, so only such a client is
    // subtracted.
    if (took_over_task_windows && context->task_window_clients.load() > 0) --context->task_window_clients;
    std::uint32_t clients = context->desktop_clients.load();
    // Lowers the count without going below zero; a failed exchange reloads `clients` and the test
    // is repeated.
    while (clients > 0 && !context->desktop_clients.compare_exchange_weak(clients, clients - 1)) {
    }
    // `clients` holds the count before the decrease: going from 2 to 1 sets no guard, going from 1
    // to 0 does.
    if (clients <= 1) {
        context->prompt_launch.next_launch_at = later_of(context->prompt_launch.next_launch_at, context->clock.now() + kLaunchSpacing);
    }
}

}  // namespace quorvale::agent::shell
