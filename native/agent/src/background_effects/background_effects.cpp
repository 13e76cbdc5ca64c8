// background_effects.cpp: the background-effects task.
// Per event the work is proportional to the ids it names; only snapshot-level events and a lagged
// receiver walk the whole task table. Keep-awake is evaluated after updates only when the active
// count crosses zero, so a stream of progress messages never reaches the power assertions.
#include "background_effects/background_effects.hpp"

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "background_effects/keep_awake.hpp"
#include "background_effects/log_target.hpp"
#include "background_effects/task_status.hpp"
#include "event_hub/preferences.hpp"

namespace quorvale::agent::background_effects {

namespace {

namespace net = boost::asio;
using protocol::DaemonEvent;
using protocol::WsServerMsg;

// Follows the hub's events and turns them into completion notifications, RSS notices and sleep
// assertions. Each frame is classified into an EffectStep, which is applied to the status map
// while the hub is locked; the results go to the completion batch and to keep-awake after the lock
// is released. The run loop flushes the batch once its flush time has come. The map, the batch and
// the keep-awake state belong to one EffectsTask coroutine and need no lock of their own.
// Notifications leave through a Notifier, whose native form posts them as detached jobs.
class NativeNotifier final : public Notifier {
public:
    explicit NativeNotifier(net::any_io_executor executor) : executor_(std::move(executor)) {}

    void completion(std::string title, std::string body, std::optional<notification::NotificationActions> actions) override {
        // The job outlives this call, so it owns its texts by move; nothing awaits it, and the
        // effects loop goes on at once.
        async::spawn_detached(executor_, async::run_blocking([title = std::move(title), body = std::move(body),
                                                             actions = std::move(actions)] {
                                  notification::show_completion(title, body, actions);
                              }));
    }

    void plain(std::string title, std::string body) override {
        async::spawn_detached(executor_, async::run_blocking([title = std::move(title), body = std::move(body)] {
                                  notification::show_system(title, body);
                              }));
    }

private:
    net::any_io_executor executor_;
};

// What one envelope asks of the task.
struct EffectStep {
    // An update and a progress step both name ids to look up, but a progress step is first checked
    // against the recorded status and is mostly worth nothing beyond that check when the status is
    // the same.
    enum class Kind { ignore, rebuild, update, progress, rss, preferences };
    Kind kind = Kind::ignore;
    std::vector<std::string> ids;
    // Only compared with the recorded status; the status that gets stored comes from the hub's
    // row.
    std::int32_t progress_status = 0;
    bool progress_deleted = false;
    std::size_t rss_count = 0;
    std::string rss_first_title;
};

EffectStep update_step(std::vector<std::string> ids) {
    return EffectStep{.kind = EffectStep::Kind::update, .ids = std::move(ids)};
}

EffectStep classify_engine(const WsServerMsg& message, bool direct) {
    if (std::holds_alternative<WsServerMsg::TasksSnapshot>(message.message)) return {.kind = EffectStep::Kind::rebuild};
    if (const auto* progress = std::get_if<WsServerMsg::TaskProgress>(&message.message)) {
        // The "deleted" mark matters for a task already recorded with the error status: its status
        // number does not change, so without the mark the step would be dropped as no news and the
        // id would not be looked up again.
        return EffectStep{.kind = EffectStep::Kind::progress,
                          .ids = {progress->task_id},
                          .progress_status = progress->status,
                          .progress_deleted = progress->status == protocol::task_status::kError &&
                                              progress->error_message == "deleted"};
    }
    // Only a daemon event sent as such carries the RSS notice; one wrapped as an agent event does not.
    if (const auto* rss = std::get_if<WsServerMsg::RssItemsChanged>(&message.message); rss != nullptr && direct) {
        // Without titles there is nothing to announce, and front() below needs at least one.
        if (rss->notify_titles.empty()) return {};
        return EffectStep{.kind = EffectStep::Kind::rss,
                          .rss_count = rss->notify_titles.size(),
                          .rss_first_title = rss->notify_titles.front()};
    }
    return {};
}

// Picks the step by the payload's type at compile time; a type not named here falls to the last
// branch and is ignored.
EffectStep classify_daemon(const DaemonEvent& event, bool direct) {
    return std::visit(
        [direct](const auto& payload) -> EffectStep {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, protocol::Box<protocol::DaemonSnapshot>>) {
                return {.kind = EffectStep::Kind::rebuild};
            } else if constexpr (std::is_same_v<T, DaemonEvent::TablesReloading>) {
                // A reload that leaves the tasks alone cannot change a status, so it costs no walk
                // over the table.
                return payload.tasks ? EffectStep{.kind = EffectStep::Kind::rebuild} : EffectStep{};
            } else if constexpr (std::is_same_v<T, WsServerMsg>) {
                return classify_engine(payload, direct);
            } else if constexpr (std::is_same_v<T, protocol::TaskDto>) {
                return update_step({payload.task_id});
            } else if constexpr (std::is_same_v<T, std::vector<protocol::TaskDto>>) {
                std::vector<std::string> ids;
                ids.reserve(payload.size());
                for (const auto& task : payload) ids.push_back(task.task_id);
                // Only the ids are kept. The rows are looked up in the hub when the step is
                // handled, so the map follows the hub's current table and not the copy in the
                // event.
                return update_step(std::move(ids));
            } else if constexpr (std::is_same_v<T, DaemonEvent::TaskDeleted>) {
                // A deletion needs no kind of its own: the update finds no row for the id and
                // drops it from the map.
                return update_step({payload.task_id});
            } else if constexpr (std::is_same_v<T, DaemonEvent::TasksDeleted>) {
                return update_step(payload.task_ids);
            } else {
                return {};
            }
        },
        event.payload);
}

EffectStep classify(const protocol::EventFrame& frame) {
    if (const auto* daemon = std::get_if<DaemonEvent>(&frame.event.event)) return classify_daemon(*daemon, true);
    const auto& agent = std::get<protocol::AgentEvent>(frame.event.event);
    // A daemon event wrapped as an agent event gives the same steps as a direct one, except for
    // the RSS notice, which `direct` switches off.
    if (const auto* daemon = agent.get_if<protocol::AgentEventKind::daemon>()) return classify_daemon(*daemon, false);
    if (agent.kind() == protocol::AgentEventKind::daemon_snapshot_replaced) return {.kind = EffectStep::Kind::rebuild};
    if (agent.kind() == protocol::AgentEventKind::preferences_changed) return {.kind = EffectStep::Kind::preferences};
    return {};
}

class EffectsTask {
public:
    // keep_awake_ reads the member effects_, since the parameter has been moved from by then. This
    // relies on effects_ being declared before keep_awake_.
    explicit EffectsTask(BackgroundEffects effects)
        : effects_(std::move(effects)), keep_awake_{.assertions = effects_.assertions} {}

    net::awaitable<void> run(async::ShutdownToken shutdown) {
        // The receiver exists before the first rebuild, so a change made while that rebuild runs
        // still arrives as an event afterwards.
        auto receiver = effects_.events ? std::move(*effects_.events) : effects_.hub.subscribe();
        effects_.events.reset();
        // Steps are named before they are awaited on: g++ 12 destroys a temporary in a co_await
        // expression twice.
        const EffectStep rebuild{.kind = EffectStep::Kind::rebuild};
        // The map is still empty here, so this records the present statuses without announcing
        // downloads that were already completed, and settles keep-awake for the first time.
        co_await handle(rebuild);
        for (;;) {
            std::optional<Result<event_hub::SharedEventFrame, async::RecvError>> received;
            // The token, the flush time (while one is set) and the hub, checked from a place drawn
            // each round so that none starves the others. The wait takes nothing from the hub.
            constexpr std::size_t kTokenCancelled = 0;
            // The numbers follow the order of the sources: token 0, hub 1, and the flush time
            // after them. The wait without a flush time has only the first two.
            constexpr std::size_t kFlushDue = 2;
            std::size_t woke = kFlushDue;
            if (batch_.flush_at) {
                woke = co_await async::wait_any_until_from(async::random_first(3), *effects_.clock, *batch_.flush_at,
                                                           shutdown.cancelled_source(), receiver.readable_source());
            } else {
                woke = co_await async::wait_any_from(async::random_first(2), shutdown.cancelled_source(),
                                                     receiver.readable_source());
            }
            if (woke == kTokenCancelled) break;
            if (woke == kFlushDue) {
                // This also clears flush_at, so the next round waits without a deadline; a time
                // left in the past would wake the loop again at once.
                flush();
                continue;
            }
            received.emplace(receiver.try_recv());
            // A wake-up does not promise a frame, so an empty hub just means another wait.
            if (!*received && received->error().kind == async::ChannelErrc::empty) continue;
            if (!*received) {
                // A closed hub ends the task as a cancellation does. After a lag the rebuild
                // compares the recorded statuses with the whole table, so a completion whose event
                // was lost is still found.
                if (received->error().kind == async::ChannelErrc::closed) break;
                co_await handle(rebuild);  // lagged: events were lost
                continue;
            }
            // The three stars open the optional, the Result and the shared frame.
            const EffectStep step = classify(***received);
            co_await handle(step);
        }
        // Leaving: the waiting batch is dropped unseen and the assertions are given up.
        batch_ = CompletionBatch{};
        co_await apply(keep_awake_, false);
    }

private:
    // Applies one step. The decisions are made under the hub's lock and carried out of the block
    // in the three locals, because the co_await at the end must not run with the lock held.
    net::awaitable<void> handle(const EffectStep& step) {
        if (step.kind == EffectStep::Kind::ignore) co_return;
        if (step.kind == EffectStep::Kind::rss) {
            show_rss(step);
            co_return;
        }
        std::vector<CompletedDownload> completions;
        std::optional<std::string> locale;
        std::optional<bool> desired;
        {
            auto guard = effects_.hub.lock();
            auto& tables = guard.tables();
            const auto& values = tables.view().preferences.values;
            const bool notify = event_hub::preferences::notify_on_complete(values);
            const std::uint64_t active_before = statuses_.active();
            // Starts true for a rebuild and for changed preferences; the latter leaves the map
            // alone and only decides keep-awake again.
            bool evaluate = step.kind != EffectStep::Kind::update && step.kind != EffectStep::Kind::progress;
            if (step.kind == EffectStep::Kind::rebuild) {
                statuses_.rebuild(tables.daemon().tasks, notify, completions);
            } else if (step.kind == EffectStep::Kind::update || step.kind == EffectStep::Kind::progress) {
                // Most of the saving for progress messages is here: one that brings no new status
                // ends before the row is looked up, and the return releases the lock.
                if (step.kind == EffectStep::Kind::progress && !progress_changes_status(step)) co_return;
                for (const auto& id : step.ids) statuses_.update(id, tables.find_task(id), notify, completions);
                // True only when the count leaves or reaches zero: going from 2 to 1 changes
                // nothing, from 1 to 0 it does.
                evaluate = (active_before == 0) != (statuses_.active() == 0);
            }
            if (!completions.empty()) locale = event_hub::preferences::locale_setting(values);
            // When this is skipped, `desired` stays empty and the assertions are left as they are,
            // which differs from false, which releases them.
            if (evaluate) desired = event_hub::preferences::keep_awake(values) && statuses_.active() > 0;
        }
        kLog.trace("task events applied",
                   {{"active", statuses_.active()}, {"keepAwake", !desired ? "unchanged" : *desired ? "on" : "off"}});
        if (!completions.empty()) batch_.add(std::move(completions), std::move(locale), effects_.clock->now());
        // Taking the assertions may wait for the blocking pool; events that arrive meanwhile stay
        // with the receiver until the loop reads on.
        if (desired) co_await apply(keep_awake_, *desired);
    }

    // Tells whether a progress message is worth an update. An id that is not recorded gives false,
    // so progress alone does not add a task to the map.
    bool progress_changes_status(const EffectStep& step) const {
        if (statuses_.empty()) return false;
        const auto recorded = statuses_.status_of(step.ids.front());
        return recorded && (*recorded != step.progress_status || step.progress_deleted);
    }

    void flush() {
        // The batch is taken out before the checks, so it is gone even when nothing is shown.
        CompletionBatch batch = std::exchange(batch_, CompletionBatch{});
        // The preference is read again because it may have been switched off while the batch was
        // waiting.
        if (batch.empty() || !event_hub::preferences::notify_on_complete(effects_.hub)) return;
        auto& translator = effects_.translator;
        (void)translator.resolve(batch.locale);
        std::string open_file = translator.text("openFile", batch.locale);
        std::string open_folder = translator.text("openFolder", batch.locale);
        const std::size_t count = batch.names.size();
        std::string title;
        // The name added last leads, matching the path the batch keeps. With names a, b and c the
        // title counts 3, the body starts with c, and the rest is counted as 2 more.
        std::string body = batch.names.back();
        if (count == 1) {
            title = translator.text("downloadCompleted", batch.locale);
        } else {
            title = translator.count_text("batchDownloadCompleted", count);
            body += ' ';
            body += translator.count_text("andMoreFiles", count - 1);
        }
        std::optional<notification::NotificationActions> actions;
        // Without a path there is nothing to open, so the notification goes out without actions.
        if (batch.path) {
            actions = notification::NotificationActions{
                .path = std::move(*batch.path), .open_file_title = std::move(open_file), .open_folder_title = std::move(open_folder)};
        }
        effects_.notifier->completion(std::move(title), std::move(body), std::move(actions));
    }

    // Shown at once and not batched. The locale is copied out under the lock, and the text is
    // built after its release. With three titles the notice counts 3 and its body is the first
    // title.
    void show_rss(const EffectStep& step) {
        std::optional<std::string> locale;
        {
            auto guard = effects_.hub.lock();
            const auto& values = guard.tables().view().preferences.values;
            if (!event_hub::preferences::notify_on_complete(values)) return;
            locale = event_hub::preferences::locale_setting(values);
        }
        (void)effects_.translator.resolve(locale);
        effects_.notifier->plain(effects_.translator.count_and_n_text("rssAutoDownloadedToast", step.rss_count),
                                 step.rss_first_title);
    }

    BackgroundEffects effects_;
    TaskStatusMap statuses_;
    CompletionBatch batch_;
    KeepAwakeState keep_awake_;
};

}  // namespace

std::shared_ptr<Notifier> native_notifier(net::any_io_executor executor) {
    return std::make_shared<NativeNotifier>(std::move(executor));
}

net::awaitable<void> run(BackgroundEffects effects, async::ShutdownToken shutdown) {
    // The task lives in this coroutine's frame, so it outlasts the member coroutine that works on
    // it.
    EffectsTask task(std::move(effects));
    co_await task.run(std::move(shutdown));
}

}  // namespace quorvale::agent::background_effects
