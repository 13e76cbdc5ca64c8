// task_events.cpp: the task-event fan-out.
// Events are made under the state mutex and sent after it is released, by the one fan-out task of
// the hub, in the order they were made: a consumer always sees a task's Started before its
// Completed, and a reader of the tables never waits behind a send.
#include "task_events/task_events.hpp"

#include <unordered_set>
#include <utility>

#include "base/log.hpp"

namespace quorvale::agent::task_events {

namespace {

namespace net = boost::asio;
using protocol::DaemonEvent;
using protocol::WsServerMsg;
namespace status = protocol::task_status;

constexpr log::Logger kLog("quorvale_agent::task_events");

constexpr std::string_view kDeletedMessage = "deleted";
constexpr std::int32_t kSeeding = 1;

// Decides whether a task may keep an entry in `speeds`. Seeding counts on its own, so a completed
// task that is still uploading stays active.
bool is_active(std::int32_t task_status, std::int32_t seeding_status) {
    return task_status == status::kDownloading || task_status == status::kPreparing || seeding_status == kSeeding;
}

// A finished task has already had its closing event, so its later disappearance is not announced
// as Removed.
bool is_finished(std::int32_t task_status) {
    return task_status == status::kCompleted || task_status == status::kError;
}

// A status 4 with this message is how the daemon reports a deleted task: the task is gone, not failed.
bool reports_deletion(std::int32_t task_status, const std::string& error_message) {
    return task_status == status::kError && error_message == kDeletedMessage;
}

// Drops all that is held about a task. Removed comes back only for a task that was known and
// unfinished, so an unknown id, or the same id deleted twice, yields nothing.
std::optional<TaskEvent> forget(TaskEventState& state, const std::string& task_id) {
    state.speeds.erase(task_id);
    const auto found = state.statuses.find(task_id);
    if (found == state.statuses.end()) return std::nullopt;
    const bool finished = is_finished(found->second);
    state.statuses.erase(found);
    if (finished) return std::nullopt;
    return TaskEvent{task_id, TaskEventKind::Removed};
}

void push(std::vector<TaskEvent>& events, std::optional<TaskEvent> event) {
    if (event) events.push_back(std::move(*event));
}

std::vector<TaskEvent> on_progress(TaskEventState& state, const WsServerMsg::TaskProgress& progress) {
    if (is_active(progress.status, progress.seeding_status)) {
        // Negative speeds are stored as 0: a report of -1 down and 500 up is kept as 0 and 500.
        state.speeds[progress.task_id] = TaskSpeeds{std::max<std::int64_t>(progress.speed, 0),
                                                    std::max<std::int64_t>(progress.upload_speed, 0)};
    } else {
        state.speeds.erase(progress.task_id);
    }
    std::vector<TaskEvent> events;
    // A deletion report must not reach `record_status`, which would turn it into Failed. The
    // stored status stays as it was, so a later `forget` or `reconcile` can still see an
    // unfinished task and report Removed.
    if (!reports_deletion(progress.status, progress.error_message)) {
        push(events, record_status(state.statuses, progress.task_id, progress.status));
    }
    return events;
}

// The events of one daemon event that needs only the task-event state.
std::vector<TaskEvent> on_daemon_event(TaskEventState& state, const DaemonEvent& event) {
    std::vector<TaskEvent> events;
    if (const auto* task = std::get_if<protocol::TaskDto>(&event.payload)) {
        push(events, apply_task(state, *task));
    } else if (const auto* tasks = std::get_if<std::vector<protocol::TaskDto>>(&event.payload)) {
        // A list here is a set of updates: tasks it does not name are left alone. A TasksSnapshot
        // below is taken as complete, and `reconcile` drops whatever it lacks.
        for (const auto& one : *tasks) push(events, apply_task(state, one));
    } else if (const auto* deleted = std::get_if<DaemonEvent::TaskDeleted>(&event.payload)) {
        push(events, forget(state, deleted->task_id));
    } else if (const auto* many = std::get_if<DaemonEvent::TasksDeleted>(&event.payload)) {
        for (const auto& id : many->task_ids) push(events, forget(state, id));
    } else if (const auto* engine = std::get_if<WsServerMsg>(&event.payload)) {
        if (const auto* progress = std::get_if<WsServerMsg::TaskProgress>(&engine->message)) {
            events = on_progress(state, *progress);
        } else if (const auto* snapshot = std::get_if<WsServerMsg::TasksSnapshot>(&engine->message)) {
            events = reconcile(state, snapshot->tasks);
        }
    }
    return events;
}

// What a frame asks of the fan-out.
enum class Resync { none, keep_speeds, clear_speeds };

// Sorts out the frames after which single updates are not enough and the state must be matched
// against the hub's whole task table. A reload that leaves the tasks alone asks for nothing.
Resync resync_of(const protocol::AgentEvent& event) {
    if (event.kind() == protocol::AgentEventKind::daemon_snapshot_replaced) return Resync::clear_speeds;
    const DaemonEvent* daemon = event.get_if<protocol::AgentEventKind::daemon>();
    if (daemon == nullptr) return Resync::none;
    if (std::holds_alternative<protocol::Box<protocol::DaemonSnapshot>>(daemon->payload)) return Resync::clear_speeds;
    if (const auto* reloading = std::get_if<DaemonEvent::TablesReloading>(&daemon->payload)) {
        return reloading->tasks ? Resync::keep_speeds : Resync::none;
    }
    return Resync::none;
}

}  // namespace

// Stores the new status and derives the event from the step between old and new. A task seen for
// the first time gives an event only if it is already downloading; one first seen as completed or
// paused is recorded silently.
std::optional<TaskEvent> record_status(StatusMap& statuses, const std::string& task_id, std::int32_t new_status) {
    auto [entry, inserted] = statuses.try_emplace(task_id, new_status);
    if (inserted) {
        if (new_status == status::kDownloading) return TaskEvent{task_id, TaskEventKind::Started};
        return std::nullopt;
    }
    // The new status is stored before any return, so silent steps count too: paused to pending
    // gives no event, but the following pending to downloading is judged from pending and gives
    // Started.
    const std::int32_t previous = std::exchange(entry->second, new_status);
    // Repeated reports of one status, such as a run of progress messages, give one event at most.
    if (previous == new_status) return std::nullopt;
    switch (new_status) {
        case status::kDownloading:
            // A finished task that runs again (a restart, seeding) is no new start.
            if (is_finished(previous)) return std::nullopt;
            if (previous == status::kPending || previous == status::kPaused || previous == status::kPreparing) {
                return TaskEvent{task_id, TaskEventKind::Started};
            }
            return std::nullopt;
        case status::kPaused: return TaskEvent{task_id, TaskEventKind::Paused};
        case status::kCompleted: return TaskEvent{task_id, TaskEventKind::Completed};
        case status::kError: return TaskEvent{task_id, TaskEventKind::Failed};
        default: return std::nullopt;
    }
}

// Speeds are only ever removed here; new figures come from progress messages, so an active task
// keeps its last ones.
std::optional<TaskEvent> apply_task(TaskEventState& state, const protocol::TaskDto& task) {
    if (!is_active(task.status, task.seeding_status)) state.speeds.erase(task.task_id);
    if (reports_deletion(task.status, task.error_message)) return std::nullopt;
    return record_status(state.statuses, task.task_id, task.status);
}

// Matches the state against a complete task list. Tasks missing from it lose their speeds and
// status, with Removed for the unfinished ones; an empty list therefore clears everything.
std::vector<TaskEvent> reconcile(TaskEventState& state, const std::vector<protocol::TaskDto>& tasks) {
    // The views point into the ids held by `tasks`, so that vector must stay unchanged while the
    // set is in use.
    std::unordered_set<std::string_view> listed;
    listed.reserve(tasks.size());
    for (const auto& task : tasks) listed.insert(task.task_id);

    std::erase_if(state.speeds, [&](const auto& entry) { return !listed.contains(entry.first); });
    std::vector<TaskEvent> events;
    for (auto it = state.statuses.begin(); it != state.statuses.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        if (!is_finished(it->second)) events.push_back(TaskEvent{it->first, TaskEventKind::Removed});
        // `erase` returns the next entry, which keeps the loop valid. The event has to be made
        // first, since it copies the id out of the entry being erased.
        it = state.statuses.erase(it);
    }
    // Adds unknown tasks without events, so tasks already running at start-up are not announced as
    // Started. Known ones keep their stored status: if downloading is stored and the list says
    // completed, the next update for that task still gives Completed.
    for (const auto& task : tasks) state.statuses.try_emplace(task.task_id, task.status);
    return events;
}

void send(async::BroadcastSender<TaskEvent>& sender, std::vector<TaskEvent> events) {
    // With no receivers the batch is dropped; events are not kept for later subscribers.
    if (events.empty() || sender.receiver_count() == 0) return;
    for (auto& event : events) {
        if (sender.send(std::move(event)) == 0) {
            kLog.trace("last task event subscriber disconnected");
            return;
        }
    }
}

// Returns a copy of the number, so the caller holds nothing that points into the map.
std::optional<std::int32_t> TaskEventHub::status_of(const std::string& task_id) const {
    return with_state([&](const TaskEventState& state) -> std::optional<std::int32_t> {
        const auto found = state.statuses.find(task_id);
        if (found == state.statuses.end()) return std::nullopt;
        return found->second;
    });
}

TaskEventHub TaskEventHub::create() {
    auto channel = async::broadcast<TaskEvent>(kTaskEventCapacity);
    // The state and the sender live in one shared object, so the copy of the hub given to
    // `fan_out` works on the same state as the one returned to the caller.
    return TaskEventHub(std::make_shared<Shared>(std::move(channel.first)));
}

TaskEventHub start(const async::Executor& executor, event_hub::EventHub hub) {
    TaskEventHub events = TaskEventHub::create();
    // Subscribing before the copy: whatever is published after the copy reaches the receiver.
    event_hub::EventReceiver receiver = hub.subscribe();
    const protocol::Snapshot snapshot = hub.snapshot();
    if (const auto* agent = std::get_if<protocol::Box<protocol::AgentSnapshot>>(&snapshot.body.snapshot)) {
        std::lock_guard lock(events.shared_->mutex);
        // The result can be ignored: the state is still empty, so there is nothing to remove and
        // no event is made. The call only fills in the statuses to compare later updates with.
        reconcile(events.shared_->state, (*agent)->daemon.tasks);
    }
    // The snapshot's sequence tells `fan_out` which queued frames the copy already contains. With
    // a snapshot at 40, frames 39 and 40 are skipped and 41 is the first one applied.
    async::spawn_detached(executor, fan_out(std::move(receiver), std::move(hub), events, snapshot.sequence));
    return events;
}

net::awaitable<void> fan_out(event_hub::EventReceiver receiver, event_hub::EventHub hub, TaskEventHub events,
                             std::uint64_t start_sequence) {
    // `events` is a coroutine parameter and lives in the coroutine frame, so this reference stays
    // valid across each `co_await`.
    TaskEventHub::Shared& shared = *events.shared_;
    async::BroadcastSender<TaskEvent> sender = shared.sender;
    for (;;) {
        auto received = co_await receiver.recv();
        if (!received.ok()) {
            // Lagging is the one receive error that can be made good; any other ends the fan-out.
            if (received.error().kind != async::ChannelErrc::lagged) co_return;
            // Transitions inside the lost frames are gone; the tables tell which tasks exist now.
            std::vector<protocol::TaskDto> tasks = hub.lock().tables().daemon().tasks;
            std::vector<TaskEvent> events_made;
            {
                std::lock_guard lock(shared.mutex);
                events_made = reconcile(shared.state, tasks);
            }
            send(sender, std::move(events_made));
            continue;
        }
        const protocol::EventFrame& frame = **received;
        const auto* agent = std::get_if<protocol::AgentEvent>(&frame.event.event);
        if (frame.sequence <= start_sequence || agent == nullptr) continue;
        const Resync resync = resync_of(*agent);
        std::vector<TaskEvent> events_made;
        if (resync != Resync::none) {
            // Here both locks are held, the hub's first, because `reconcile` reads the table in
            // place. Code that needs both must take them in this order, or two threads could block
            // each other.
            auto guard = hub.lock();
            std::lock_guard lock(shared.mutex);
            // Cleared before `reconcile`, which by itself would keep the speeds of tasks that are
            // still listed.
            if (resync == Resync::clear_speeds) shared.state.speeds.clear();
            events_made = reconcile(shared.state, guard.tables().daemon().tasks);
        } else if (const DaemonEvent* daemon = agent->get_if<protocol::AgentEventKind::daemon>()) {
            std::lock_guard lock(shared.mutex);
            events_made = on_daemon_event(shared.state, *daemon);
        }
        send(sender, std::move(events_made));
    }
}

}  // namespace quorvale::agent::task_events
