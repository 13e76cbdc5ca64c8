// coalescer.cpp: coalescing of one session's pending frames, and the coalescer's task.
// Entries keep absolute indices (base + position) so the maps stay valid while the pump takes
// entries off the front; a removed frame leaves an empty entry instead of shifting the rest.
#include "event_pump/coalescer.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace quorvale::agent::event_pump {

namespace {

namespace net = boost::asio;
using protocol::DaemonEvent;
using protocol::EventFrame;
using protocol::WsServerMsg;

// Has to agree, with the message below, with what the engine sends for a task it removed. If
// either missed, the removal would be classed as a progress sample, which a later sample could
// replace.
constexpr std::int32_t kErrorStatus = 4;
constexpr std::string_view kDeletedMessage = "deleted";

// The sequence a frame follows when nothing was dropped before it.
std::uint64_t predecessor(std::uint64_t sequence) { return sequence == 0 ? 0 : sequence - 1; }

const protocol::AgentEvent* agent_event_of(const EventFrame& frame) {
    return std::get_if<protocol::AgentEvent>(&frame.event.event);
}

// Null both for a frame that is no agent event and for an agent event of another kind, so callers
// need one test.
const DaemonEvent* daemon_event_of(const EventFrame& frame) {
    const auto* agent = agent_event_of(frame);
    return agent != nullptr ? agent->get_if<protocol::AgentEventKind::daemon>() : nullptr;
}

// The writable form is for the private copy made in `rewritten`; queued frames are shared and must
// not be changed.
DaemonEvent* daemon_event_of(EventFrame& frame) {
    auto* agent = std::get_if<protocol::AgentEvent>(&frame.event.event);
    return agent != nullptr ? agent->get_if<protocol::AgentEventKind::daemon>() : nullptr;
}

const WsServerMsg* engine_of(const DaemonEvent* event) {
    return event != nullptr ? std::get_if<WsServerMsg>(&event->payload) : nullptr;
}

template <typename T>
const T* engine_message(const DaemonEvent* event) {
    const WsServerMsg* engine = engine_of(event);
    return engine != nullptr ? std::get_if<T>(&engine->message) : nullptr;
}

// The classification walks the frame and tells a sink what it finds, with the ids as views into
// the frame: the queue classifies every frame for every session and copies no id to do it.
// A sink has barrier(), keyed(kind, id), touching() (once, then touch(id) for each task named).
template <typename Sink>
void touch_all(Sink& sink, std::initializer_list<std::string_view> ids) {
    sink.touching();
    for (std::string_view id : ids) sink.touch(id);
}

// A message type not listed here is plain: it is queued as it comes, is not replaced, and does not
// stop other frames from being replaced.
template <typename Sink>
void classify_engine(const WsServerMsg& engine, Sink& sink) {
    using M = WsServerMsg;
    std::visit(
        [&sink](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::TaskProgress>) {
                // A progress report of a deleted task is the task's removal, not a sample.
                if (m.status == kErrorStatus && m.error_message == kDeletedMessage) {
                    // Touching instead of keyed, so the removal itself cannot be replaced and no
                    // sample sent before it is replaced by one sent after it.
                    touch_all(sink, {m.task_id});
                } else {
                    sink.keyed(KeyKind::task_progress, m.task_id);
                }
            } else if constexpr (std::is_same_v<T, M::TasksSnapshot>) {
                // A new task table is a fixed point in the stream: samples from before it must not
                // be folded into samples that follow it.
                sink.barrier();
            } else if constexpr (std::is_same_v<T, M::SegmentProgress>) {
                sink.keyed(KeyKind::segment_progress, m.task_id);
            } else if constexpr (std::is_same_v<T, M::QueuePositionsChanged> || std::is_same_v<T, M::QueueOrderChanged>) {
                // The full list and the patch share one key, so a patch can be merged into the
                // list before it. The order belongs to the whole session, hence the empty id.
                sink.keyed(KeyKind::queue_order, {});
            } else if constexpr (std::is_same_v<T, M::SegmentSplit> || std::is_same_v<T, M::TaskCdnEvent> ||
                                 std::is_same_v<T, M::TaskMetaProbed> || std::is_same_v<T, M::TaskQueueChanged> ||
                                 std::is_same_v<T, M::TaskRouteChanged> || std::is_same_v<T, M::HlsSelectionRequest> ||
                                 std::is_same_v<T, M::BtSelectionRequest> ||
                                 std::is_same_v<T, M::ResolveVariantRequest> ||
                                 std::is_same_v<T, M::PluginHookActivity>) {
                touch_all(sink, {m.task_id});
            } else if constexpr (std::is_same_v<T, M::FileMissingChanged>) {
                sink.touching();
                for (const auto& update : m.updates) sink.touch(update.task_id);
            } else if constexpr (std::is_same_v<T, M::DuplicateTorrent>) {
                // Both tasks are named, so samples of either one are held in place around this
                // message.
                touch_all(sink, {m.task_id, m.existing_task_id});
            }
        },
        engine.message);
}

template <typename Sink>
void classify_daemon(const DaemonEvent& event, Sink& sink) {
    std::visit(
        [&sink](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, protocol::Box<protocol::DaemonSnapshot>>) {
                sink.barrier();
            } else if constexpr (std::is_same_v<T, DaemonEvent::TablesReloading>) {
                // Reloading the task table cuts the stream as a snapshot does. Without it the
                // event concerns the queue order, where it can take the place of earlier order
                // frames.
                if (e.tasks) {
                    sink.barrier();
                } else {
                    sink.keyed(KeyKind::queue_order, {});
                }
            } else if constexpr (std::is_same_v<T, WsServerMsg>) {
                classify_engine(e, sink);
            } else if constexpr (std::is_same_v<T, protocol::TaskRuntimeDto>) {
                sink.keyed(KeyKind::task_runtime, e.task_id);
            } else if constexpr (std::is_same_v<T, protocol::DaemonRuntimeStatsDto>) {
                sink.keyed(KeyKind::runtime_stats, {});
            } else if constexpr (std::is_same_v<T, protocol::TaskDto>) {
                touch_all(sink, {e.task_id});
            } else if constexpr (std::is_same_v<T, std::vector<protocol::TaskDto>>) {
                // touching() comes first because it sets the class; a frame with an empty list is
                // then still classed as touching.
                sink.touching();
                for (const auto& task : e) sink.touch(task.task_id);
            } else if constexpr (std::is_same_v<T, DaemonEvent::TaskDeleted>) {
                touch_all(sink, {e.task_id});
            } else if constexpr (std::is_same_v<T, DaemonEvent::TasksDeleted>) {
                sink.touching();
                for (const auto& id : e.task_ids) sink.touch(id);
            }
        },
        event.payload);
}

// Frames that are not the agent's daemon events are plain: the sink hears nothing.
template <typename Sink>
void classify_into(const EventFrame& frame, Sink& sink) {
    const auto* agent = agent_event_of(frame);
    if (agent == nullptr) return;
    switch (agent->kind()) {
        case protocol::AgentEventKind::daemon_snapshot_replaced:
        // Both change what the daemon tables stand for, so no frame after them may replace one
        // from before.
        case protocol::AgentEventKind::daemon_connection_changed: sink.barrier(); break;
        case protocol::AgentEventKind::daemon:
            classify_daemon(*agent->get_if<protocol::AgentEventKind::daemon>(), sink);
            break;
        case protocol::AgentEventKind::pending_captures_changed: sink.keyed(KeyKind::pending_captures, {}); break;
        case protocol::AgentEventKind::remote_tasks_changed: sink.keyed(KeyKind::remote_tasks, {}); break;
        default: break;
    }
}

// The classification as a FrameClass value, for callers outside the queue.
struct FrameClassSink {
    // A frame the sink hears nothing about keeps the default class. Ids are copied into strings
    // here, so the result may outlive the frame, unlike the views the queue works with.
    FrameClass cls;
    void barrier() { cls.kind = FrameClass::Kind::barrier; }
    void keyed(KeyKind kind, std::string_view task_id) {
        cls.kind = FrameClass::Kind::keyed;
        cls.key = CoalescingKey{kind, std::string(task_id)};
    }
    void touching() { cls.kind = FrameClass::Kind::touching; }
    void touch(std::string_view task_id) { cls.touched.emplace_back(task_id); }
};

// The newer frame with its daemon event changed by `change`; frames are shared, so this is a copy.
template <typename F>
SharedEventFrame rewritten(const SharedEventFrame& frame, F change) {
    auto copy = std::make_shared<EventFrame>(*frame);
    // The daemon event is dereferenced unchecked: pass only frames in which one has already been
    // found. The copy keeps the newer frame's sequence.
    change(*daemon_event_of(*copy));
    return copy;
}

// std::get throws if the payload is not an engine message, so callers must have established that
// first.
WsServerMsg& engine_mut(DaemonEvent& event) { return std::get<WsServerMsg>(event.payload); }

// A queue order change that does in one step what `earlier` then `newer` do.
WsServerMsg::QueueOrderChanged merged_order(const WsServerMsg::QueueOrderChanged& earlier,
                                            const WsServerMsg::QueueOrderChanged& newer) {
    // Collects each task the newer change speaks of; for those its word is final. If the earlier
    // change removes x and adds y, and the newer removes y and adds x, the result is just the
    // newer one: y removed, x added.
    std::unordered_map<std::string_view, bool> mentioned;
    for (const auto& id : newer.removed) mentioned.emplace(id, true);
    for (const auto& entry : newer.added) mentioned.emplace(entry.task_id, true);
    WsServerMsg::QueueOrderChanged merged = newer;
    for (const auto& id : earlier.removed) {
        // A removal of a task the newer change does not mention must survive, or the client would
        // keep an entry that the earlier frame took out.
        if (!mentioned.contains(id)) merged.removed.push_back(id);
    }
    // The earlier entries go after the newer ones: among entries with equal order the later one is
    // placed first, which puts a newer entry behind an earlier one, as applying both in turn does.
    for (const auto& entry : earlier.added) {
        if (!mentioned.contains(entry.task_id)) merged.added.push_back(entry);
    }
    return merged;
}

// Returns the one frame that can stand for both, or nothing when both must be delivered. The newer
// frame is passed on without a copy when it already says everything.
std::optional<SharedEventFrame> replace_engine(const WsServerMsg& earlier, const SharedEventFrame& newer_frame,
                                               const WsServerMsg& newer) {
    using M = WsServerMsg;
    if (const auto* b = std::get_if<M::TaskProgress>(&newer.message)) {
        const auto* a = std::get_if<M::TaskProgress>(&earlier.message);
        // A change of status is an event of its own: between two frames with different statuses
        // both are sent, so the client sees each step.
        if (a == nullptr || a->status != b->status) return std::nullopt;
        if (!b->file_name.empty() && !b->save_dir.empty() && !b->url.empty()) return newer_frame;
        // Empty names in a progress report mean unchanged. If the earlier frame says file_name
        // "a.bin" and the newer leaves it empty, dropping the earlier would lose the name, so it
        // is filled in here.
        return rewritten(newer_frame, [a](DaemonEvent& event) {
            auto& progress = std::get<M::TaskProgress>(engine_mut(event).message);
            if (progress.file_name.empty()) progress.file_name = a->file_name;
            if (progress.save_dir.empty()) progress.save_dir = a->save_dir;
            if (progress.url.empty()) progress.url = a->url;
        });
    }
    if (std::holds_alternative<M::SegmentProgress>(newer.message)) {
        if (std::holds_alternative<M::SegmentProgress>(earlier.message)) return newer_frame;
        return std::nullopt;
    }
    if (std::holds_alternative<M::QueuePositionsChanged>(newer.message)) {
        // A full list makes both an earlier list and an earlier patch pointless, as it states the
        // final order.
        if (std::holds_alternative<M::QueuePositionsChanged>(earlier.message) ||
            std::holds_alternative<M::QueueOrderChanged>(earlier.message)) {
            return newer_frame;
        }
        return std::nullopt;
    }
    if (const auto* b = std::get_if<M::QueueOrderChanged>(&newer.message)) {
        // A patch after a full list becomes a full list: the earlier positions are copied, the
        // patch applied, and the message type switched. `b` points into the original newer frame,
        // so it stays readable while the copy's message is overwritten.
        if (const auto* a = std::get_if<M::QueuePositionsChanged>(&earlier.message)) {
            return rewritten(newer_frame, [a, b](DaemonEvent& event) {
                M::QueuePositionsChanged positions{a->positions};
                protocol::QueuePositionDto::apply_order_change(positions.positions, b->removed, b->added);
                engine_mut(event).message = std::move(positions);
            });
        }
        if (const auto* a = std::get_if<M::QueueOrderChanged>(&earlier.message)) {
            return rewritten(newer_frame, [a, b](DaemonEvent& event) {
                engine_mut(event).message = merged_order(*a, *b);
            });
        }
    }
    return std::nullopt;
}

bool is_queue_order(const DaemonEvent& event) {
    if (const auto* reloading = std::get_if<DaemonEvent::TablesReloading>(&event.payload)) return !reloading->tasks;
    return engine_message<WsServerMsg::QueuePositionsChanged>(&event) != nullptr ||
           engine_message<WsServerMsg::QueueOrderChanged>(&event) != nullptr;
}

}  // namespace

FrameClass classify(const EventFrame& frame) {
    FrameClassSink sink;
    classify_into(frame, sink);
    return std::move(sink.cls);
}

// Says whether `newer` can stand for both frames. It compares payload types but not task ids, so
// the caller must pass two frames of the same key, with nothing between them that forbids the
// swap.
std::optional<SharedEventFrame> replacement(const EventFrame& earlier, const SharedEventFrame& newer) {
    const auto* agent_a = agent_event_of(earlier);
    const auto* agent_b = agent_event_of(*newer);
    if (agent_a != nullptr && agent_b != nullptr &&
        (agent_b->kind() == protocol::AgentEventKind::pending_captures_changed ||
         agent_b->kind() == protocol::AgentEventKind::remote_tasks_changed)) {
        // The newer list is the whole list as it now stands.
        if (agent_a->kind() == agent_b->kind()) return newer;
        return std::nullopt;
    }
    const DaemonEvent* a = daemon_event_of(earlier);
    const DaemonEvent* b = daemon_event_of(*newer);
    if (a == nullptr || b == nullptr) return std::nullopt;

    if (const auto* rb = std::get_if<protocol::TaskRuntimeDto>(&b->payload)) {
        const auto* ra = std::get_if<protocol::TaskRuntimeDto>(&a->payload);
        // A sample without segments, or one the engine did not number, may carry what the newer
        // one lacks; only a strictly later full sample makes the earlier one obsolete.
        if (ra != nullptr && !rb->segments.empty() && ra->sample_sequence != 0 &&
            rb->sample_sequence > ra->sample_sequence) {
            // With an earlier sample 7, a full sample 9 replaces it, while a second 7 does not. An
            // earlier sample numbered 0 is kept whatever follows.
            return newer;
        }
        return std::nullopt;
    }
    if (std::holds_alternative<protocol::DaemonRuntimeStatsDto>(b->payload)) {
        if (std::holds_alternative<protocol::DaemonRuntimeStatsDto>(a->payload)) return newer;
        return std::nullopt;
    }
    if (const auto* reloading = std::get_if<DaemonEvent::TablesReloading>(&b->payload)) {
        // The client reloads the whole queue order anyway.
        if (!reloading->tasks && is_queue_order(*a)) return newer;
        return std::nullopt;
    }
    const WsServerMsg* ea = engine_of(a);
    const WsServerMsg* eb = engine_of(b);
    // A queue reload followed by a list or patch ends here: the reload is no engine message, so
    // both frames are delivered.
    if (ea == nullptr || eb == nullptr) return std::nullopt;
    return replace_engine(*ea, newer, *eb);
}

// CoalescingIndex

namespace {
// Must be a power of two. The table doubles from here and probe turns a hash into a position with
// size - 1 as a bit mask.
constexpr std::size_t kFirstSlots = 64;
// Slots the index keeps across clear(): a larger table, left by a burst, is given back rather
// than kept for the life of the session.
constexpr std::size_t kRetainedSlots = 1024;
}  // namespace

// Returns the slot that holds the id, or else the free slot where it belongs. Slots store the
// entry number plus one, with 0 for free. With 64 slots a hash of 130 starts at slot 2 and walks
// on from there. The table must not be empty, and the walk ends because marks keeps at least half
// the slots free.
std::size_t CoalescingIndex::probe(std::string_view task_id, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        const Entry& entry = entries_[slots_[at] - 1];
        // The stored hash is compared first, which spares most string comparisons while walking
        // past other ids.
        if (entry.hash == hash && entry.id == task_id) break;
    }
    return at;
}

// Rebuilds just the slot table; the entries stay where they are and learn their new slot. Their
// ids are distinct, so each takes the first free slot without comparing names.
void CoalescingIndex::grow() {
    slots_.assign(std::max(kFirstSlots, slots_.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t n = 0; n < count_; ++n) {
        std::size_t at = entries_[n].hash & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = static_cast<std::uint32_t>(n + 1);
        entries_[n].slot = static_cast<std::uint32_t>(at);
    }
}

// Finds the task's marks or adds fresh ones. The reference is good until another id is added,
// because the entry list may then move.
CoalescingIndex::Marks& CoalescingIndex::marks(std::string_view task_id) {
    const std::size_t hash = std::hash<std::string_view>()(task_id);
    if (slots_.empty()) grow();
    std::size_t at = probe(task_id, hash);
    if (slots_[at] != 0) return entries_[slots_[at] - 1].marks;
    // Keeps the table at most half full: with 64 slots the 32nd id still fits, and the 33rd gives
    // 66 > 64 and doubles the table first.
    if ((count_ + 1) * 2 > slots_.size()) {
        grow();
        // The mask has changed with the size, so the slot found before growing is no longer the
        // right one.
        at = probe(task_id, hash);
    }
    // After clear() the list may hold more entries than are in use; those are taken up again
    // before new ones are added.
    if (count_ == entries_.size()) entries_.emplace_back();
    Entry& entry = entries_[count_];
    entry.hash = hash;
    entry.slot = static_cast<std::uint32_t>(at);
    entry.id.assign(task_id);  // reuses the storage of the id the entry held before
    // A reused entry still carries the marks of its former task, with indices that would be read
    // as this task's.
    entry.marks = Marks{};
    slots_[at] = static_cast<std::uint32_t>(++count_);
    return entry.marks;
}

const CoalescingIndex::Marks* CoalescingIndex::find(std::string_view task_id) const {
    // probe must not run on an empty table, where it would read a slot that does not exist.
    if (slots_.empty()) return nullptr;
    const std::size_t at = probe(task_id, std::hash<std::string_view>()(task_id));
    return slots_[at] != 0 ? &entries_[slots_[at] - 1].marks : nullptr;
}

void CoalescingIndex::clear() {
    if (slots_.size() > kRetainedSlots) {
        // Swapping with an empty vector gives the memory back, which clear() on the vector would
        // not do.
        std::vector<std::uint32_t>().swap(slots_);
        std::vector<Entry>().swap(entries_);
        count_ = 0;
        return;
    }
    // Frees just the slots in use, found through the slot each entry remembers, so the cost
    // follows the number of ids and not the table size. The entries keep their strings for reuse.
    for (std::size_t n = 0; n < count_; ++n) slots_[entries_[n].slot] = 0;
    count_ = 0;
}

// EventPumpQueue

EventPumpQueue::Batch::~Batch() {
    // Unlock comes before the wake, so a pump that wakes at once does not run into the mutex this
    // batch still holds. However many frames the batch took, there is one wake.
    lock_.unlock();
    queue_.wake();
}

// Takes one receive result into the queue, under the lock the batch holds. False means the queue
// has ended and the caller should stop feeding it.
bool EventPumpQueue::Batch::take(Result<SharedEventFrame, async::RecvError> received, std::size_t limit) {
    EventPumpQueue& q = queue_;
    // The first end stays: nothing is queued after it and no later reason replaces it.
    if (q.end_) return false;
    if (!received.ok()) {
        const async::RecvError& error = received.error();
        // A lag keeps the number of missed frames; any other receive error counts as closed.
        // Frames still waiting are not handed out any more, since the take functions look at the
        // end first.
        q.end_ = error.kind == async::ChannelErrc::lagged ? PumpEnd{PumpEnd::Kind::lagged, error.missed}
                                                          : PumpEnd{PumpEnd::Kind::closed, 0};
        return false;
    }
    q.push(std::move(received).value());
    if (q.live_ > limit) {
        // Read before clear(), which sets the count to 0. With a limit of 1000, the frame that
        // makes 1001 live ones ends the queue and reports 1001.
        const std::uint64_t waiting = q.live_;
        q.clear();
        q.end_ = PumpEnd{PumpEnd::Kind::overloaded, waiting};
        return false;
    }
    return true;
}

namespace {

// Where the queue's push hears the classification of one frame.
struct PushSink {
    // A keyed frame is just noted here and handled after the walk, because push_keyed must read
    // the task's old marks before it changes them. A touch is written at once.
    std::optional<std::pair<KeyKind, std::string_view>> keyed_as;
    bool is_barrier = false;
    CoalescingIndex& tasks;
    std::uint64_t index;

    void barrier() { is_barrier = true; }
    void keyed(KeyKind kind, std::string_view task_id) { keyed_as.emplace(kind, task_id); }
    void touching() {}
    // Notes the newest frame that speaks of the task, which is what keeps push_keyed from
    // replacing a sample across it.
    void touch(std::string_view task_id) { tasks.marks(task_id).named = index; }
};

// The per-task kinds index a task's marks; the session-wide ones follow them.
static_assert(static_cast<std::size_t>(KeyKind::segment_progress) + 1 == CoalescingIndex::kTaskKinds &&
              static_cast<std::size_t>(KeyKind::remote_tasks) == CoalescingIndex::kTaskKinds + 3);
bool is_per_task(KeyKind kind) { return static_cast<std::size_t>(kind) < CoalescingIndex::kTaskKinds; }

}  // namespace

void EventPumpQueue::push(SharedEventFrame frame) {
    // Fixed by the first frame queued, since that one may be replaced before it is sent. If frame
    // 10 is replaced by 11, the client must still be told that 11 follows 9.
    if (!last_sent_ && !first_previous_) first_previous_ = frame->previous.value_or(predecessor(frame->sequence));
    // The index counts from the start of the queue's numbering, not from its front: with base 5
    // and three pending entries the new frame is 8.
    const std::uint64_t index = base_ + pending_.size();
    PushSink sink{.tasks = tasks_, .index = index};
    classify_into(*frame, sink);
    if (sink.is_barrier) {
        // Set one past this frame, so neither the barrier nor anything before it can be replaced.
        // The marks all point below it now, which is why they can be dropped.
        barrier_ = index + 1;
        tasks_.clear();
        session_keyed_.fill(CoalescingIndex::kNone);
    } else if (sink.keyed_as) {
        push_keyed(frame, sink.keyed_as->first, sink.keyed_as->second, index);
    }
    // Any frame, merged or not, goes to the end: content folded out of an earlier frame moves to
    // the newer one's place.
    pending_.push_back(std::move(frame));
    ++live_;
}

bool EventPumpQueue::is_replaceable(std::uint64_t index) const {
    // The tests run in this order for a reason: once the index is known to be at or above the
    // base, the subtraction cannot wrap. The last test rejects an entry already emptied by a
    // replacement.
    return index != CoalescingIndex::kNone && index >= base_ && index >= barrier_ && pending_[index - base_] != nullptr;
}

// `task_id` points into `frame`; it is not read once the frame may have been replaced.
void EventPumpQueue::push_keyed(SharedEventFrame& frame, KeyKind kind, std::string_view task_id, std::uint64_t index) {
    // Will point to the mark that holds the newest frame of this key; at the end it is set to this
    // frame, whether or not a replacement took place.
    std::uint64_t* newest = nullptr;
    bool candidate = false;
    if (is_per_task(kind)) {
        CoalescingIndex::Marks& marks = tasks_.marks(task_id);
        newest = &marks.keyed[static_cast<std::size_t>(kind)];
        // A frame naming the task since then keeps the earlier one.
        candidate = is_replaceable(*newest) && marks.named == *newest;
        // A sample names its task as well, so it also blocks samples of another kind. Progress 4,
        // segments 5, progress 6: the task was last named at 5, not 4, so 4 stays and the order of
        // the three is kept.
        marks.named = index;
    } else {
        // Session-wide kinds have no task that could be named in between, so here just a barrier
        // or delivery of the earlier frame rules out a replacement.
        newest = &session_keyed_[static_cast<std::size_t>(kind) - CoalescingIndex::kTaskKinds];
        candidate = is_replaceable(*newest);
    }
    if (candidate) {
        SharedEventFrame& earlier = pending_[*newest - base_];
        if (auto replaced = replacement(*earlier, frame)) {
            // The emptied entry stays in the deque so that later indices hold. live_ drops by one
            // here and push adds one for the new frame, so a replacement leaves the count
            // unchanged.
            earlier.reset();
            --live_;
            frame = std::move(*replaced);
        }
    }
    *newest = index;
}

// Restarts the numbering too, which is sound because the frames and every mark that refers to them
// go at the same time. The mutex must be held.
void EventPumpQueue::clear() {
    pending_.clear();
    tasks_.clear();
    session_keyed_.fill(CoalescingIndex::kNone);
    base_ = 0;
    barrier_ = 0;
    live_ = 0;
    last_sent_.reset();
    first_previous_.reset();
}

std::optional<Delivery> EventPumpQueue::take_next() {
    SharedEventFrame frame;
    while (!frame && !pending_.empty()) {
        frame = std::move(pending_.front());
        pending_.pop_front();
        // Counts emptied entries as well, or base plus position would no longer give the index the
        // marks hold.
        ++base_;
    }
    if (!frame) return std::nullopt;
    --live_;
    // Works out which sequence the client saw last. If 5 was sent and 6 was replaced by 7, then 7
    // follows 5 instead of 6, so the delivery states previous = 5; an 8 sent next needs no such
    // note.
    const std::uint64_t follows = last_sent_      ? *last_sent_
                                  : first_previous_ ? *first_previous_
                                  : frame->previous ? *frame->previous
                                                    : predecessor(frame->sequence);
    // Read before the frame is moved into the delivery below.
    const std::uint64_t sequence = frame->sequence;
    Delivery delivery{std::move(frame), std::nullopt};
    if (follows != predecessor(sequence)) delivery.previous = follows;
    last_sent_ = sequence;
    if (live_ == 0) {
        // With no live frame left, what remains are emptied entries. They are dropped, and the
        // base moves past them: base 10 with two left over becomes 12, so new indices stay above
        // the old ones.
        base_ += pending_.size();
        pending_.clear();
        // Every index the coalescing marks hold now lies below the base and can never match
        // again: forgetting them costs only the names they hold.
        tasks_.clear();
        session_keyed_.fill(CoalescingIndex::kNone);
    }
    return delivery;
}

std::optional<std::variant<Delivery, PumpEnd>> EventPumpQueue::take() {
    std::lock_guard lock(mutex_);
    // The end is looked at before the frames, so a lagged or closed queue reports its end at once,
    // even with frames waiting. An empty result means there is nothing to send yet.
    if (end_) return *end_;
    if (auto delivery = take_next()) return std::move(*delivery);
    return std::nullopt;
}

std::optional<PumpEnd> EventPumpQueue::take_some(std::vector<Delivery>& out, std::size_t limit) {
    std::lock_guard lock(mutex_);
    // Appends to `out` without clearing it and takes the lock once for the whole group. An end is
    // reported with nothing appended; otherwise the caller tells from `out` whether there was
    // anything.
    if (end_) return end_;
    for (std::size_t taken = 0; taken < limit; ++taken) {
        auto delivery = take_next();
        if (!delivery) break;
        out.push_back(std::move(*delivery));
    }
    return std::nullopt;
}

void EventPumpQueue::end_stalled() {
    {
        // The inner block ends the lock before wake(), in the same order as the batch's
        // destructor.
        std::lock_guard lock(mutex_);
        // An end already recorded keeps its reason, and no second wake is sent.
        if (end_) return;
        clear();
        end_ = PumpEnd{PumpEnd::Kind::stalled, 0};
    }
    wake();
}

std::size_t EventPumpQueue::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

bool EventPumpQueue::claim_coalescer() {
    std::lock_guard lock(mutex_);
    // Tests and sets in one step under the lock, so of two callers at the same time one gets true
    // and the other false.
    return !std::exchange(coalescer_claimed_, true);
}

// Coalescer

CoalescerGuard& CoalescerGuard::operator=(CoalescerGuard&& other) noexcept {
    // Without this test a self-assignment would abort the very task it is meant to keep.
    if (this != &other) {
        // The task held so far loses its owner here, so it is stopped rather than left running.
        if (task_.valid()) task_.abort();
        task_ = std::move(other.task_);
        // The source must let go of the task, or its destructor would abort the one just handed
        // over.
        other.task_ = {};
    }
    return *this;
}

CoalescerGuard::~CoalescerGuard() {
    // Ties the coalescer's life to the guard: dropping the guard aborts the task if one is held.
    if (task_.valid()) task_.abort();
}

// Moves frames from the session's receiver into its queue until the queue ends. Each round waits
// for one frame, gathers what else is ready, and queues the lot in one batch.
net::awaitable<void> coalesce(EventReceiver receiver, std::shared_ptr<EventPumpQueue> queue, std::size_t limit) {
    std::vector<SharedEventFrame> more;
    more.reserve(kBatchLimit);
    for (;;) {
        // The wait happens while no batch is open. A batch holds the queue's mutex, and keeping
        // that over a suspension would block the pump for as long as no frame comes.
        auto received = co_await receiver.recv();
        // What else is ready comes out of the broadcast in one hold of its lock, which the
        // publisher and every other session's coalescer share.
        more.clear();
        std::optional<async::RecvError> stopped;
        // One less than the batch limit, since the frame received above belongs to the batch too.
        // After a failed receive there is nothing more to fetch.
        if (received.ok()) stopped = receiver.try_recv_some(more, kBatchLimit - 1);
        // Lives to the end of the round; its destructor then unlocks the queue and wakes the pump,
        // also when the coroutine returns below.
        auto batch = queue->batch();
        // An error goes through take as well, which records it as the queue's end.
        bool going = batch.take(std::move(received), limit);
        for (auto& frame : more) {
            if (!going) break;
            going = batch.take(std::move(frame), limit);
        }
        // Comes after the gathered frames, so those received before the error are queued first.
        // Finding the channel empty is the normal case and just leads to the next wait.
        if (going && stopped && stopped->kind != async::ChannelErrc::empty) going = batch.take(Err(*stopped), limit);
        if (!going) co_return;
    }
}

CoalescerGuard start(const async::Executor& executor, EventReceiver receiver, std::shared_ptr<EventPumpQueue> queue) {
    // The empty guard owns no task, so a second start on the same queue launches nothing and
    // dropping its result does not stop the first coalescer.
    if (!queue->claim_coalescer()) return CoalescerGuard();
    return CoalescerGuard(async::spawn(executor, coalesce(std::move(receiver), std::move(queue), kLiveLimit)));
}

}  // namespace quorvale::agent::event_pump
