// shell_task.cpp: the shell task's loop and the work of each turn.
// Every source (hub events, tray actions, hotkey messages, wake-ups) is read by a feeder task of
// its own into a one-value slot; the loop only waits for "something arrived", the token and the
// tick. So a value is never taken from a source and then lost when another branch wins the race.
#include "shell/shell_task.hpp"

#include <array>
#include <random>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/notify.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "hotkey/controller.hpp"
#include "hotkey/global_shortcuts.hpp"
#include "shell/actions.hpp"
#include "shell/launcher.hpp"
#include "shell/selection.hpp"
#include "shell/task_windows.hpp"
#include "shell/log_target.hpp"

namespace quorvale::agent::shell {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// Runs the shell's control loop: feeder coroutines move hub events, tray actions, hotkey messages
// and wake-ups into a shared inbox, and each turn handles one ready branch, then runs a common
// tail. The tail refreshes the status first, because the launches after it depend on the residency
// flags, and then updates labels and shortcuts. Prompt and update launches reserve their turn in
// the context's launch record under prompt_mutex, which the task-window launches use too, so they
// exclude one another. Hotkeys, the hub subscription and a first status refresh must be in place
// before the loop starts.
constexpr log::Logger kHotkeyLog("quorvale_agent::hotkey::controller");

using protocol::TrayUnavailableReason;

// A one-value mailbox between a feeder and the loop.
template <typename T>
class Slot {
public:
    explicit Slot(async::Notify& arrived) : arrived_(arrived) {}

    // Waits until the slot is free, then fills it and tells the loop.
    net::awaitable<void> put(T value) {
        // The slot is checked again after each wake-up, and the value is moved only once the slot
        // is found empty, so waiting never consumes it. The lock's scope ends before the co_await,
        // because a std::mutex must not stay locked while the coroutine is suspended.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!value_) {
                    value_.emplace(std::move(value));
                    break;
                }
            }
            co_await space_.notified();
        }
        arrived_.notify_one();
    }

    // Empties the slot and lets a waiting feeder go on; an empty slot gives nothing and wakes
    // nobody.
    std::optional<T> take() {
        std::optional<T> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(value_);
        }
        if (taken) space_.notify_one();
        return taken;
    }

    // A true answer stays true until take(), since feeders only fill an empty slot. The loop is
    // the only taker, so it can dereference take() after seeing its branch ready.
    bool ready() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    async::Notify& arrived_;
    mutable std::mutex mutex_;
    std::optional<T> value_;
    async::Notify space_;
};

struct Inbox {
    // Declared before the slots because each of them keeps a reference to it; one notification
    // serves all four, so the loop must look at the slots to learn which one was filled.
    async::Notify arrived;
    Slot<HubReceive> hub{arrived};
    // The optional is nested: take() returns an empty outer value for an empty slot and an empty
    // inner one for the end of the channel.
    Slot<std::optional<TrayAction>> action{arrived};  // nothing: the channel ended
    Slot<hotkey::HotkeyControllerMessage> hotkey{arrived};
    Slot<bool> wake{arrived};
};

// Reads the next event only after the previous one is in its slot. The closing event is delivered
// before the feeder ends, since that is how the loop learns that it must stop.
net::awaitable<void> feed_hub(std::shared_ptr<Inbox> inbox, std::unique_ptr<HubSubscription> subscription) {
    for (;;) {
        HubReceive received = co_await subscription->recv();
        const bool closed = received.kind == HubReceive::Kind::closed;
        co_await inbox->hub.put(received);
        if (closed) co_return;
    }
}

net::awaitable<void> feed_actions(std::shared_ptr<Inbox> inbox, TrayActionReceiver receiver) {
    for (;;) {
        auto action = co_await receiver.recv();
        const bool ended = !action;
        co_await inbox->action.put(std::move(action));
        if (ended) co_return;
    }
}

net::awaitable<void> feed_hotkeys(std::shared_ptr<Inbox> inbox, async::Receiver<hotkey::HotkeyControllerMessage> receiver) {
    for (;;) {
        auto message = co_await receiver.recv();
        // Unlike the tray's feeder, this one passes no end marker on: the hotkey branch just never
        // becomes ready again.
        if (!message) co_return;
        co_await inbox->hotkey.put(std::move(*message));
    }
}

// Has no end of its own, so run() must abort it before joining it. The value put in the slot
// carries no information.
net::awaitable<void> feed_wake_ups(std::shared_ptr<Inbox> inbox, std::shared_ptr<ShellContext> context) {
    for (;;) {
        co_await context->wake_up.notified();
        co_await inbox->wake.put(true);
    }
}

std::optional<TrayAction::Kind> action_of_hotkey(std::string_view name) {
    if (name == "show_window") return TrayAction::Kind::ShowWindow;
    if (name == "open_settings") return TrayAction::Kind::OpenSettings;
    if (name == "new_download") return TrayAction::Kind::NewDownload;
    if (name == "pause_all") return TrayAction::Kind::PauseAll;
    if (name == "resume_all") return TrayAction::Kind::ResumeAll;
    return std::nullopt;
}

// Only an explicit false turns this off; a missing setting or one of another type counts as true.
bool close_to_tray(const PreferenceValues& preferences) {
    auto it = preferences.find("close_to_tray");
    return it == preferences.end() || !it->second.is_bool() || it->second.get_bool();
}

// An unsigned integer setting; any other JSON type (floats and negative numbers included) is absent.
std::optional<std::uint64_t> unsigned_setting(const PreferenceValues& preferences, std::string_view key) {
    auto it = preferences.find(std::string(key));
    if (it == preferences.end()) return std::nullopt;
    if (it->second.is_uint64()) return it->second.get_uint64();
    // Boost.JSON parses integers that fit into int64 as int64 and uses uint64 only above that, so
    // both kinds must be accepted: 5000 read from text arrives here, not in the line before.
    if (it->second.is_int64() && it->second.get_int64() >= 0) return static_cast<std::uint64_t>(it->second.get_int64());
    return std::nullopt;
}

std::uint64_t unix_millis(async::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count; cast directly, -1 would become
    // 18446744073709551615 and make every reminder time look past.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Lets a prompt that has used up its attempts be launched again after the hub reports a change.
// The launch spacing is left alone, so repeated events cannot cause a burst of launches.
void reset_prompt_attempts(ShellContext& context) {
    std::lock_guard lock(context.prompt_mutex);
    context.prompt_launch.prompt_attempts = 0;
}

class ShellTask {
public:
    // environment() reads inputs_ while labels_ is being initialised, so inputs_ must stay
    // declared before labels_. The inputs are held by reference and must outlive this object.
    explicit ShellTask(ShellTaskInputs& inputs)
        : inputs_(inputs),
          context_(inputs.context),
          actions_{inputs.context, inputs.lifecycle, inputs.power, inputs.gateway, inputs.relaunch, inputs.agent_executable,
                   inputs.agent_args},
          labels_(inputs.handles.tray_model_sink, inputs.load_catalog, environment()),
          rng_(std::random_device{}()) {}

    net::awaitable<void> run() {
        auto executor = co_await net::this_coro::executor;
        auto inbox = std::make_shared<Inbox>();

        auto channel = hotkey::hotkey_channel();
        // Stored before set_up_hotkeys(), which hands it to the hotkey backend; the channel's
        // receiver goes to a feeder further down.
        reporter_ = channel.reporter;
        set_up_hotkeys();

        std::vector<async::JoinHandle<void>> feeders;
        // Subscribing comes before the first status refresh and the forced subscription update, so
        // the feeder can already collect events while those two are suspended.
        auto subscription = context_->hub.subscribe();
        feeders.push_back(async::spawn(executor, feed_hub(inbox, std::move(subscription))));
        feeders.push_back(async::spawn(executor, feed_hotkeys(inbox, std::move(channel.receiver))));
        feeders.push_back(async::spawn(executor, feed_wake_ups(inbox, context_)));
        // Without a tray channel no feeder is started, and the action branch is never ready.
        if (inputs_.handles.tray_actions) {
            feeders.push_back(async::spawn(executor, feed_actions(inbox, std::move(*inputs_.handles.tray_actions))));
            inputs_.handles.tray_actions.reset();
        }

        // Must come first: it sets resident_in_tray, which the subscription update reads to decide
        // what is wanted and start_at_login() reads to decide whether to open a window.
        co_await refresh_status(context_);
        co_await update_selection_subscription(context_, true);
        start_at_login();
        labels_.refresh(context_->hub);
        hotkey::global_shortcuts::parse_setting(controller_, context_->hub);

        async::Clock& clock = context_->clock;
        // The first tick is due at once, so the first tail does not have to wait for an event.
        Instant next_tick = clock.now();
        for (;;) {
            // Which branches are ready, in the order: token, hub, action, wake-up, hotkey, tick.
            const std::array<bool, 6> ready = {inputs_.shutdown.is_cancelled(), inbox->hub.ready(), inbox->action.ready(),
                                               inbox->wake.ready(), inbox->hotkey.ready(), clock.now() >= next_tick};
            // Why the wait ended does not matter: the loop goes round and works out all six flags
            // again.
            if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
                (void)co_await async::wait_any_until(clock, next_tick, inbox->arrived.notified_source(),
                                                     inputs_.shutdown.cancelled_source());
                continue;
            }
            // A random start among the ready branches, so none starves.
            const std::size_t start = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng_);
            std::size_t branch = 0;
            // Walks round the branches from the random start to the first ready one. With only hub
            // (1) and tick (5) ready, a start of 3 passes 3 and 4 and picks 5, while a start of 0
            // picks 1. At least one branch is ready here, so the walk always finds one.
            for (std::size_t i = 0; i < ready.size(); ++i) {
                branch = (start + i) % ready.size();
                if (ready[branch]) break;
            }
            bool end = false;
            switch (branch) {
                case 0: end = true; break;
                case 1: end = co_await on_hub(*inbox->hub.take()); break;
                case 2: co_await on_action(*inbox->action.take()); break;
                // A wake-up has no work of its own; emptying the slot is enough, because the tail
                // that follows does what was asked for.
                case 3: inbox->wake.take(); break;
                case 4: co_await on_hotkey(*inbox->hotkey.take()); break;
                default:
                    // Counted from now, not from the previous deadline, so a turn that took five
                    // seconds is followed by one tick instead of five.
                    next_tick = clock.now() + kShellTick;
                    idle_check();
                    break;
            }
            // Leaves before the tail, so nothing is launched once shutdown or the closing of the
            // hub has been seen.
            if (end) break;
            co_await tail();
        }

        {
            std::lock_guard lock(context_->prompt_mutex);
            clear_task_window_intents(context_->prompt_launch);
        }
        // All feeders are aborted before the first join, since a feeder may be waiting on a source
        // that never speaks again. Joining them lets their coroutines finish before the task's
        // members are destroyed.
        for (auto& feeder : feeders) feeder.abort();
        for (auto& feeder : feeders) (void)co_await feeder.join();
    }

private:
    const Environment& environment() const {
        return inputs_.environment != nullptr ? *inputs_.environment : process_environment();
    }

    // Gives up only for the two reasons that rule hotkeys out as well; with any other tray
    // failure, shortcuts are still set up.
    void set_up_hotkeys() {
        const auto& reason = context_->tray_unavailable_reason;
        if (reason == TrayUnavailableReason::not_built || reason == TrayUnavailableReason::no_display) return;
        if (!inputs_.handles.hotkey_launcher) {
            kHotkeyLog.warn("global hotkey backend unavailable", {{"detail", "no host event loop to run global hotkeys on"}});
            return;
        }
        // Set before the catalog is loaded, so missing translations cost only the labels and the
        // registrar stays in place.
        controller_.registrar = inputs_.handles.hotkey_launcher->start(reporter_);
        auto catalog = inputs_.load_catalog();
        if (!catalog) {
            kHotkeyLog.warn("hotkey translations unavailable", {{"error", catalog.error()}});
            return;
        }
        controller_.label_source =
            logging::texts_in_locale(std::move(catalog).value(), hotkey::label_keys(), inputs_.environment);
    }

    void start_at_login() {
        if (!inputs_.handles.started_at_login) return;
        if (context_->resident_in_tray.load()) {
            kLog.info("started at login; staying in the tray");
            return;
        }
        // Uses the launch without bookkeeping, so this start neither counts as in flight nor uses
        // up a prompt attempt.
        if (auto launched = launch_desktop(*context_, {"--minimized"}); !launched) {
            kLog.warn("could not launch desktop at login", {{"error", launched.error()}});
        }
    }

    // True when the hub's broadcast has closed.
    net::awaitable<bool> on_hub(HubReceive received) {
        switch (received.kind) {
            case HubReceive::Kind::closed: co_return true;
            // Events were missed, and any of them could have been one handled below, so the
            // strongest reaction is taken: fresh prompt attempts and a forced subscription.
            case HubReceive::Kind::lagged:
                reset_prompt_attempts(*context_);
                co_await update_selection_subscription(context_, true);
                co_return false;
            case HubReceive::Kind::event: break;
        }
        switch (received.event) {
            case HubEventKind::selection_changed:
            case HubEventKind::pending_captures_changed: reset_prompt_attempts(*context_); break;
            case HubEventKind::daemon_snapshot_replaced:
                reset_prompt_attempts(*context_);
                co_await update_selection_subscription(context_, true);
                break;
            // Forced because the recorded subscription may date from an earlier link to the
            // daemon, and an unforced call would then send nothing.
            case HubEventKind::daemon_connected: co_await update_selection_subscription(context_, true); break;
            case HubEventKind::other: break;
        }
        co_return false;
    }

    net::awaitable<void> on_action(std::optional<TrayAction> action) {
        // The end of the channel: the tray host is gone; shortcuts and prompts go on.
        if (!action) co_return;
        co_await handle_action(actions_, std::move(*action));
    }

    net::awaitable<void> on_hotkey(hotkey::HotkeyControllerMessage message) {
        if (auto* activation = std::get_if<hotkey::HotkeyActivation>(&message)) {
            // The activation carries only an id. An id the controller no longer knows and a name
            // without a tray action both end in the debug line below.
            const auto name = controller_.action_for_activation(activation->id);
            const auto kind = name ? action_of_hotkey(*name) : std::nullopt;
            if (!kind) {
                kHotkeyLog.debug("ignored stale or unknown hotkey activation", {{"id", activation->id}});
                co_return;
            }
            TrayAction action = TrayAction::of(*kind);
            co_await handle_action(actions_, std::move(action));
            co_return;
        }
        auto& report = std::get<hotkey::HotkeyReport>(message);
        if (!controller_.accept_report(std::move(report))) kHotkeyLog.debug("ignored stale hotkey backend report");
    }

    // Runs on ticks only and quits after an unbroken idle stretch. If the agent is first seen idle
    // at second 100, it quits at the first tick from 115 on; one busy tick at 110 clears the start
    // and the count begins again.
    void idle_check() {
        const Instant now = context_->clock.now();
        const bool candidate = context_->tray_unavailable_reason != TrayUnavailableReason::not_built &&
                               !context_->resident.load() && context_->desktop_clients.load() == 0;
        bool idle = false;
        if (candidate) {
            // An armed power action counts as work too, so the agent stays alive to carry it out.
            context_->hub.read_state([&](const HubState& state) {
                idle = state.runtime_stats.active_tasks == 0 && state.runtime_stats.pending_tasks == 0 &&
                       state.runtime_stats.retry_pending_tasks == 0 && state.pending_captures == 0 &&
                       state.pending_selections == 0 && !state.power.armed_delay_secs;
            });
        }
        if (!idle) {
            idle_since_.reset();
            return;
        }
        if (!idle_since_) idle_since_ = now;
        if (now - *idle_since_ >= kIdleQuitAfter) {
            kLog.info("no UI and no pending work outside tray residency: quitting");
            inputs_.lifecycle.request_full_quit();
        }
    }

    // The order of the launches is their priority: the first that goes ahead marks a launch in
    // flight and moves next_launch_at, so the later ones usually find their turn taken. Once a
    // quit is requested none is tried, but status and labels are still kept current.
    net::awaitable<void> tail() {
        co_await refresh_status(context_);
        if (!inputs_.lifecycle.quit_requested()) {
            launch_pending_prompt();
            launch_task_windows(context_, context_->clock.now());
            launch_update_prompt();
        }
        labels_.refresh(context_->hub);
        hotkey::global_shortcuts::parse_setting(controller_, context_->hub);
    }

    void launch_pending_prompt() {
        if (context_->desktop_clients.load() != 0) return;
        const Instant now = context_->clock.now();
        bool wanted = false;
        const bool in_tray = context_->resident_in_tray.load();
        context_->hub.read_state([&](const HubState& state) {
            // Pending selections count only in the tray: with no desktop client connected, that is
            // the only case in which the agent wants the daemon's selection questions.
            wanted = state.pending_captures > 0 || (in_tray && state.pending_selections > 0);
        });
        if (!wanted) return;
        {
            // The check and the reservation share one lock, so a task-window launch cannot slip in
            // between. The lock is released before the launch, which blocks until the process is
            // spawned.
            std::lock_guard lock(context_->prompt_mutex);
            PromptLaunchState& state = context_->prompt_launch;
            const bool allowed = state.launches_in_flight == 0 && state.prompt_attempts < kMaxPromptAttempts &&
                                 (!state.next_launch_at || *state.next_launch_at <= now);
            if (!allowed) return;
            // Counted before the launch, so failed starts use up attempts too. Counts 0, 1 and 2
            // pass; at 3 prompts stop until a hub event resets the count.
            ++state.prompt_attempts;
            state.launches_in_flight = 1;
            state.next_launch_at = later_of(state.next_launch_at, now + kLaunchSpacing);
        }
        std::vector<std::string> args;
        if (context_->resident.load()) args.emplace_back("--capture");
        if (auto launched = launch_desktop_with_args(context_, std::move(args)); !launched) {
            kLog.warn("could not launch desktop for pending prompt", {{"error", launched.error()}});
        }
    }

    void launch_update_prompt() {
        const Instant now = context_->clock.now();
        const std::uint64_t now_ms = unix_millis(context_->clock);
        std::optional<std::string> wanted;
        context_->hub.read_state([&](const HubState& state) {
            const auto& update = state.update;
            const bool phase = update.phase == UpdatePhase::available || update.phase == UpdatePhase::downloading ||
                               update.phase == UpdatePhase::ready;
            if (!phase || !update.has_update || update.latest_version.empty()) return;
            if (auto it = state.preferences.find("desktop.update_skipped_version");
                it != state.preferences.end() && it->second.is_string() && it->second.get_string() == update.latest_version) {
                return;
            }
            // A reminder time still ahead holds the prompt back; once the clock reaches it, the
            // prompt is allowed again.
            if (auto remind = unsigned_setting(state.preferences, "desktop.update_remind_after_ms"); remind && *remind > now_ms) {
                return;
            }
            wanted = update.latest_version;
        });
        {
            std::lock_guard lock(context_->prompt_mutex);
            PromptLaunchState& state = context_->prompt_launch;
            // When the update is gone, skipped or postponed, the record is cleared, so the same
            // version gets a full set of attempts when it is wanted again.
            if (!wanted) {
                state.update_prompt_version.reset();
                state.update_prompt_attempts = 0;
                return;
            }
            // Attempts are counted per version: 2.1 is tried up to three times and then left
            // alone, but when 2.2 appears the count starts again at 1.
            const bool same_version = state.update_prompt_version == *wanted;
            const bool allowed = context_->desktop_clients.load() == 0 && context_->resident_in_tray.load() &&
                                 (!same_version || state.update_prompt_attempts < kMaxPromptAttempts) &&
                                 state.launches_in_flight == 0 && (!state.next_launch_at || *state.next_launch_at <= now);
            if (!allowed) return;
            if (same_version) {
                if (state.update_prompt_attempts < UINT32_MAX) ++state.update_prompt_attempts;
            } else {
                state.update_prompt_version = *wanted;
                state.update_prompt_attempts = 1;
            }
            if (state.launches_in_flight < UINT32_MAX) ++state.launches_in_flight;
            state.next_launch_at = later_of(state.next_launch_at, now + kLaunchSpacing);
        }
        if (auto launched = launch_desktop_with_args(context_, {"--capture"}); !launched) {
            kLog.warn("could not launch desktop for update prompt", {{"error", launched.error()}});
        }
    }

    // Refers to the parameter of the free run() coroutine, whose frame keeps it alive.
    ShellTaskInputs& inputs_;
    std::shared_ptr<ShellContext> context_;
    ActionContext actions_;
    tray_model::TrayLabels labels_;
    hotkey::HotkeyController controller_;
    std::shared_ptr<hotkey::HotkeyReporter> reporter_;
    // Time of the first tick in the current idle stretch; empty while there is a UI, residency or
    // work.
    std::optional<Instant> idle_since_;
    std::minstd_rand rng_;
};

}  // namespace

net::awaitable<void> refresh_status(std::shared_ptr<ShellContext> context) {
    bool windows_enabled = true;
    context->hub.read_preferences([&](const PreferenceValues& preferences) { windows_enabled = task_windows_enabled(preferences); });
    if (!windows_enabled) {
        // Runs every turn, so switching both window settings off soon discards ids queued earlier.
        std::lock_guard lock(context->prompt_mutex);
        clear_task_window_intents(context->prompt_launch);
    }

    const auto& reason = context->tray_unavailable_reason;
    protocol::ShellStatusDto next;
    protocol::ShellStatusDto published;
    // The new and the published status come from the same read, so the comparison below does not
    // mix two states of the hub.
    context->hub.read_state([&](const HubState& state) {
        next.tray_available = !reason.has_value();
        next.tray_unavailable_reason = reason;
        // With a tray, the preference decides. Without one, only an agent built without tray
        // support counts as resident; no_display, for example, gives false and leaves the agent
        // open to the idle quit.
        next.resident = next.tray_available ? close_to_tray(state.preferences) : reason == TrayUnavailableReason::not_built;
        // Carried over unchanged, because the shortcuts' status is not decided here and publishing
        // must not overwrite it.
        next.global_shortcuts = state.shell.global_shortcuts;
        published = state.shell;
    });
    // Stored before the early return and before the subscription update, which reads
    // resident_in_tray; the flags are therefore current even when nothing is published.
    context->resident.store(next.resident);
    context->resident_in_tray.store(next.resident && next.tray_available);
    if (next == published) co_return;
    context->hub.publish_shell_changed(std::move(next));
    co_await update_selection_subscription(context, false);
}

net::awaitable<void> run(ShellTaskInputs inputs) {
    // The task refers to the inputs, which live in this coroutine's frame as a parameter and so
    // outlast it.
    ShellTask task(inputs);
    co_await task.run();
}

}  // namespace quorvale::agent::shell
