// event_hub.cpp: publishing under the hub mutex, the broadcast form of events, and the snapshot.
// Lock order is the hub mutex, then the broadcast's own lock; nothing here waits while holding either.
#include "event_hub/event_hub.hpp"

#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/random.hpp"
#include "event_hub/log_target.hpp"

namespace quorvale::agent::event_hub {

namespace {

using protocol::AgentEvent;
using protocol::AgentEventKind;

// Drops the row lists of a snapshot the hub owns, counting them in the totals.
void strip_table_rows(protocol::DaemonSnapshot& snapshot) {
    // Counted before the swaps below empty both lists.
    count_table_rows(snapshot, snapshot.tasks.size(), snapshot.queue_positions.size());
    // Swapping with a temporary releases the row storage at once, where clear() would keep the
    // capacity for as long as the broadcast holds the frame.
    std::vector<protocol::TaskDto>().swap(snapshot.tasks);
    std::vector<protocol::QueuePositionDto>().swap(snapshot.queue_positions);
}

protocol::DaemonEvent tables_reloading(std::optional<std::uint64_t> tasks, std::optional<std::uint64_t> queue) {
    return protocol::DaemonEvent{protocol::DaemonEvent::TablesReloading{.tasks = tasks, .queue = queue}};
}

// The daemon event as broadcast; nullopt when it goes out unchanged.
std::optional<protocol::DaemonEvent> reduce_daemon_event(protocol::DaemonEvent& event) {
    // The rows are removed in place, so null here means that no replacement event is needed, not
    // that the snapshot kept its rows.
    if (auto* snapshot = std::get_if<protocol::Box<protocol::DaemonSnapshot>>(&event.payload)) {
        strip_table_rows(**snapshot);
        return std::nullopt;
    }
    auto* engine = std::get_if<protocol::WsServerMsg>(&event.payload);
    if (engine == nullptr) return std::nullopt;
    if (const auto* tasks = std::get_if<protocol::WsServerMsg::TasksSnapshot>(&engine->message)) {
        // The limit itself still passes: 2000 tasks go out in full, while 2001 become a notice
        // with tasks = 2001 and a null queue count.
        if (tasks->tasks.size() > kBroadcastListLimit) return tables_reloading(tasks->tasks.size(), std::nullopt);
    } else if (const auto* positions = std::get_if<protocol::WsServerMsg::QueuePositionsChanged>(&engine->message)) {
        if (positions->positions.size() > kBroadcastListLimit) {
            return tables_reloading(std::nullopt, positions->positions.size());
        }
    }
    return std::nullopt;
}

}  // namespace

AgentEvent reduce_for_broadcast(AgentEvent event) {
    if (auto* snapshot = event.get_if<AgentEventKind::daemon_snapshot_replaced>()) {
        strip_table_rows(**snapshot);
    } else if (auto* daemon = event.get_if<AgentEventKind::daemon>()) {
        if (auto reduced = reduce_daemon_event(*daemon)) *daemon = std::move(*reduced);
    }
    return event;
}

protocol::DaemonSnapshot without_table_rows(const protocol::DaemonSnapshot& snapshot) {
    // Member by member, so the row lists are never copied only to be dropped.
    protocol::DaemonSnapshot out;
    // A member added to DaemonSnapshot must be copied here too, or it silently keeps its default
    // value in the result.
    out.task_runtime = snapshot.task_runtime;
    // Rows win over the stored total when there are any: 3 rows with a total of 10 give 3, while
    // no rows with a total of 10 keep 10. A snapshot stripped earlier thus does not lose its
    // counts.
    out.task_total = snapshot.tasks.empty() ? snapshot.task_total : std::optional<std::uint64_t>(snapshot.tasks.size());
    out.queue_total = snapshot.queue_positions.empty() ? snapshot.queue_total
                                                       : std::optional<std::uint64_t>(snapshot.queue_positions.size());
    out.queues = snapshot.queues;
    out.groups = snapshot.groups;
    out.config = snapshot.config;
    out.rss_sources = snapshot.rss_sources;
    out.rss_item_revisions = snapshot.rss_item_revisions;
    out.plugins = snapshot.plugins;
    out.components = snapshot.components;
    out.webhook_deliveries = snapshot.webhook_deliveries;
    out.priority = snapshot.priority;
    out.runtime_stats = snapshot.runtime_stats;
    out.pending_selections = snapshot.pending_selections;
    return out;
}

struct EventHub::Shared {
    Shared(AgentStateTables tables, std::uint64_t sequence)
        : state{std::move(tables), Uuid::new_v4().hyphenated(), sequence},
          sender(async::broadcast<SharedEventFrame>(kEventBroadcastCapacity).first) {}

    mutable std::mutex mutex;
    EventHubState state;
    async::BroadcastSender<SharedEventFrame> sender;
};

EventHub::EventHub(AgentStateTables initial) : EventHub(std::move(initial), 0) {}

EventHub::EventHub(AgentStateTables initial, std::uint64_t sequence)
    : shared_(std::make_shared<Shared>(std::move(initial), sequence)) {}

namespace {

// Applies `event` to the tables and stamps its frame; the hub's lock is held.
SharedEventFrame stamp_hub_frame(EventHubState& state, AgentEvent event) {
    // The tables must take the event first, with all its rows, because building the frame below
    // moves the event away and strips them.
    state.tables.take_event(event);
    // Saturating: a wrapped sequence would make clients take new frames for old ones.
    if (state.sequence != std::numeric_limits<std::uint64_t>::max()) ++state.sequence;
    // The number is raised before stamping, so a new hub's first frame carries 1 and a snapshot
    // with sequence n already contains frame n.
    return std::make_shared<const protocol::EventFrame>(protocol::EventFrame{
        .epoch = state.epoch,
        .sequence = state.sequence,
        .previous = std::nullopt,
        .event = protocol::ServiceEvent{reduce_for_broadcast(std::move(event))},
    });
}

}  // namespace

SharedEventFrame EventHub::publish(AgentEvent event) {
    auto& shared = *shared_;
    // Held until the send is done: if it were released after stamping, two publishers could send
    // their frames out of sequence order.
    std::lock_guard lock(shared.mutex);
    auto frame = stamp_hub_frame(shared.state, std::move(event));
    if (shared.sender.receiver_count() == 0) return frame;
    if (shared.sender.send(frame) == 0) {
        kLog.trace("last agent event subscriber disconnected", {{"sequence", shared.state.sequence}});
    }
    return frame;
}

void EventHub::publish_all(std::vector<AgentEvent> events) {
    auto& shared = *shared_;
    std::lock_guard lock(shared.mutex);
    std::vector<SharedEventFrame> frames;
    frames.reserve(events.size());
    // All frames are stamped before the first is sent. Starting from sequence 5, three events
    // become 6, 7 and 8, and the tables take all three even when nobody listens.
    for (auto& event : events) frames.push_back(stamp_hub_frame(shared.state, std::move(event)));
    if (shared.sender.receiver_count() == 0) return;
    if (shared.sender.send_all(std::move(frames)) == 0) {
        kLog.trace("last agent event subscriber disconnected", {{"sequence", shared.state.sequence}});
    }
}

EventReceiver EventHub::subscribe() const {
    // A frame may be both in this receiver and in a snapshot taken afterwards: with a snapshot at
    // sequence 7, frames up to 7 are already contained and the state continues at 8.
    return shared_->sender.subscribe();
}

protocol::Snapshot EventHub::snapshot() const {
    protocol::Snapshot out;
    // One guard covers all three reads; with separate locks an event could land between them and
    // the sequence would no longer match the tables.
    auto guard = lock();
    out.epoch = guard.epoch();
    out.sequence = guard.sequence();
    out.body.snapshot.emplace<protocol::Box<protocol::AgentSnapshot>>(guard.tables().view());
    return out;
}

EventHubGuard EventHub::lock() const {
    // The mutex is not recursive: a thread that still has a guard and calls publish, snapshot or
    // lock again blocks on itself. The same holds for callbacks run under the guard.
    return EventHubGuard(shared_, std::unique_lock(shared_->mutex), shared_->state);
}

const std::string& EventHub::epoch() const noexcept {
    return shared_->state.epoch;
}

std::size_t EventHub::subscriber_count() const {
    return shared_->sender.receiver_count();
}

void EventHub::read_preferences(const std::function<void(const hotkey::PreferenceValues&)>& read) {
    auto guard = lock();
    read(guard.tables().view().preferences.values);
}

void EventHub::update_shell(
    const std::function<std::optional<protocol::ShellStatusDto>(const protocol::ShellStatusDto&)>& decide) {
    std::optional<protocol::ShellStatusDto> next;
    {
        // This scope releases the lock before publish below takes the same mutex. A null answer
        // publishes nothing and leaves the sequence as it is.
        auto guard = lock();
        next = decide(guard.tables().view().shell);
    }
    if (next) publish(AgentEvent::shell_changed(std::move(*next)));
}

}  // namespace quorvale::agent::event_hub
