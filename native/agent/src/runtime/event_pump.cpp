// event_pump.cpp: coalescing of one session's pending frames and the session's writer task.
// Entries keep absolute indices (base + position) so the maps stay valid while the pump takes
// entries off the front; a removed frame leaves an empty entry instead of shifting the rest.
#include "runtime/event_pump.hpp"

#include <functional>
#include <utility>

#include "base/log.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::event_pump {

namespace {

namespace net = boost::asio;
using protocol::DaemonEvent;
using protocol::EventFrame;
using protocol::WsServerMsg;

// Shrinks a session's backlog of broadcast frames and writes the rest to its socket along with the
// session's own messages. The coalesce task receives frames and feeds them through a Batch, which
// holds the queue's mutex, into push; push classifies a frame and may drop an older pending one
// that the new one makes obsolete. The session_pump task drains the outgoing channel and the queue
// through take_ready and sleeps on the queue when both are empty. Once the queue has an end
// recorded, take reports that end instead of frames, and the pump finishes, with a gap close
// unless the broadcast simply closed.
constexpr log::Logger kLog("quorvale_agent::event_pump");

// This status marks a deletion only together with the message text below; an error report with
// another message stays an ordinary progress sample.
constexpr std::int32_t kErrorStatus = 4;
// Names of delivered frames the coalescing maps may keep before they are emptied.
constexpr std::size_t kStaleIndexLimit = 256;
constexpr std::string_view kDeletedMessage = "deleted";

// The sequence a frame follows when nothing was dropped before it.
std::uint64_t predecessor(std::uint64_t sequence) { return sequence == 0 ? 0 : sequence - 1; }

const protocol::AgentEvent* agent_event_of(const EventFrame& frame) {
    return std::get_if<protocol::AgentEvent>(&frame.event.event);
}

// Null means the frame carries something other than a daemon event. The helpers below pass null
// through, so callers can chain them and test once at the end.
const DaemonEvent* daemon_event_of(const EventFrame& frame) {
    const auto* agent = agent_event_of(frame);
    return agent != nullptr ? agent->get_if<protocol::AgentEventKind::daemon>() : nullptr;
}

// The mutable overload is for a private copy of a frame, as made in rewritten; pending frames are
// shared and must not be changed in place.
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

// Nothing pending at or before a barrier may be replaced by a frame that comes after it, because
// push raises barrier_ past it and empties both maps.
FrameClass barrier() { return {.kind = FrameClass::Kind::barrier}; }
FrameClass keyed(KeyKind kind, std::string task_id = {}) {
    return {.kind = FrameClass::Kind::keyed, .key = {kind, std::move(task_id)}};
}
// A touching frame is never dropped itself. It records that its tasks were mentioned, which stops
// later per-task samples from replacing ones that lie before it.
FrameClass touching(std::vector<std::string> ids) {
    return {.kind = FrameClass::Kind::touching, .touched = std::move(ids)};
}

FrameClass classify_engine(const WsServerMsg& engine) {
    using M = WsServerMsg;
    return std::visit(
        [](const auto& m) -> FrameClass {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::TaskProgress>) {
                // A progress report of a deleted task is the task's removal, not a sample.
                if (m.status == kErrorStatus && m.error_message == kDeletedMessage) return touching({m.task_id});
                // The status is not part of the key, so a sample with a new status still finds the
                // old one; replace_engine then refuses the pair and both go out.
                return keyed(KeyKind::task_progress, m.task_id);
            } else if constexpr (std::is_same_v<T, M::TasksSnapshot>) {
                return barrier();
            } else if constexpr (std::is_same_v<T, M::SegmentProgress>) {
                return keyed(KeyKind::segment_progress, m.task_id);
            } else if constexpr (std::is_same_v<T, M::QueuePositionsChanged> || std::is_same_v<T, M::QueueOrderChanged>) {
                // Full positions and incremental changes share one key with no task id, so that
                // either kind can find the other and be merged with it in replace_engine.
                return keyed(KeyKind::queue_order);
            } else if constexpr (std::is_same_v<T, M::SegmentSplit> || std::is_same_v<T, M::TaskCdnEvent> ||
                                 std::is_same_v<T, M::TaskMetaProbed> || std::is_same_v<T, M::TaskQueueChanged> ||
                                 std::is_same_v<T, M::TaskRouteChanged> || std::is_same_v<T, M::HlsSelectionRequest> ||
                                 std::is_same_v<T, M::BtSelectionRequest> ||
                                 std::is_same_v<T, M::ResolveVariantRequest> ||
                                 std::is_same_v<T, M::PluginHookActivity>) {
                return touching({m.task_id});
            } else if constexpr (std::is_same_v<T, M::FileMissingChanged>) {
                std::vector<std::string> ids;
                for (const auto& update : m.updates) ids.push_back(update.task_id);
                // An empty list is harmless and a repeated id just writes the same index twice in
                // push.
                return touching(std::move(ids));
            } else if constexpr (std::is_same_v<T, M::DuplicateTorrent>) {
                // Both tasks are named, so a later sample of either one cannot replace a sample
                // that was queued before this frame.
                return touching({m.task_id, m.existing_task_id});
            } else {
                return {};
            }
        },
        engine.message);
}

FrameClass classify_daemon(const DaemonEvent& event) {
    return std::visit(
        [](const auto& e) -> FrameClass {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, protocol::Box<protocol::DaemonSnapshot>>) {
                return barrier();
            } else if constexpr (std::is_same_v<T, DaemonEvent::TablesReloading>) {
                // A reload that includes tasks makes earlier task frames incomparable with later
                // ones, hence a barrier. Without tasks it concerns the queue order and competes
                // with the other queue order frames.
                return e.tasks ? barrier() : keyed(KeyKind::queue_order);
            } else if constexpr (std::is_same_v<T, WsServerMsg>) {
                return classify_engine(e);
            } else if constexpr (std::is_same_v<T, protocol::TaskRuntimeDto>) {
                return keyed(KeyKind::task_runtime, e.task_id);
            } else if constexpr (std::is_same_v<T, protocol::DaemonRuntimeStatsDto>) {
                return keyed(KeyKind::runtime_stats);
            } else if constexpr (std::is_same_v<T, protocol::TaskDto>) {
                return touching({e.task_id});
            } else if constexpr (std::is_same_v<T, std::vector<protocol::TaskDto>>) {
                std::vector<std::string> ids;
                for (const auto& task : e) ids.push_back(task.task_id);
                return touching(std::move(ids));
            } else if constexpr (std::is_same_v<T, DaemonEvent::TaskDeleted>) {
                return touching({e.task_id});
            } else if constexpr (std::is_same_v<T, DaemonEvent::TasksDeleted>) {
                return touching(e.task_ids);
            } else {
                return {};
            }
        },
        event.payload);
}

// The newer frame with its daemon event changed by `change`; frames are shared, so this is a copy.
template <typename F>
SharedEventFrame rewritten(const SharedEventFrame& frame, F change) {
    // The frame must hold a daemon event, since the result of daemon_event_of is dereferenced
    // unchecked; replacement has established that before any call gets here. The copy keeps the
    // newer frame's sequence.
    auto copy = std::make_shared<EventFrame>(*frame);
    change(*daemon_event_of(*copy));
    return copy;
}

// std::get throws if the payload is not an engine message, so this is for frames whose payload has
// already been matched as one.
WsServerMsg& engine_mut(DaemonEvent& event) { return std::get<WsServerMsg>(event.payload); }

// A queue order change that does in one step what `earlier` then `newer` do.
WsServerMsg::QueueOrderChanged merged_order(const WsServerMsg::QueueOrderChanged& earlier,
                                            const WsServerMsg::QueueOrderChanged& newer) {
    // Ids the newer change mentions win over the earlier change. The views borrow from newer, not
    // from merged, so growing merged below cannot invalidate them.
    std::unordered_map<std::string_view, bool> mentioned;
    for (const auto& id : newer.removed) mentioned.emplace(id, true);
    for (const auto& entry : newer.added) mentioned.emplace(entry.task_id, true);
    WsServerMsg::QueueOrderChanged merged = newer;
    for (const auto& id : earlier.removed) {
        // With earlier removing A and adding B, and newer removing B and adding C, the result
        // removes B and A and adds C: the earlier entry for B is dropped because newer mentions
        // it.
        if (!mentioned.contains(id)) merged.removed.push_back(id);
    }
    // The earlier entries go after the newer ones: among entries with equal order the later one is
    // placed first, which puts a newer entry behind an earlier one, as applying both in turn does.
    for (const auto& entry : earlier.added) {
        if (!mentioned.contains(entry.task_id)) merged.added.push_back(entry);
    }
    return merged;
}

// An empty result means the two frames must both be delivered. Otherwise the result is the one
// frame that stands for both, either the newer frame itself or a changed copy of it.
std::optional<SharedEventFrame> replace_engine(const WsServerMsg& earlier, const SharedEventFrame& newer_frame,
                                               const WsServerMsg& newer) {
    using M = WsServerMsg;
    if (const auto* b = std::get_if<M::TaskProgress>(&newer.message)) {
        const auto* a = std::get_if<M::TaskProgress>(&earlier.message);
        // A change of status has to reach the client as its own frame, so only samples with equal
        // status collapse into one.
        if (a == nullptr || a->status != b->status) return std::nullopt;
        // With all three texts present the newer sample needs nothing from the earlier one, and
        // the shared frame can be used without a copy.
        if (!b->file_name.empty() && !b->save_dir.empty() && !b->url.empty()) return newer_frame;
        // Empty texts are filled from the earlier sample, which is about to be dropped and may be
        // the last frame that carries them. The pointer stays valid because push releases the
        // earlier frame only after replacement returns.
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
        // Full positions state the whole order, so they supersede earlier positions as well as an
        // earlier incremental change.
        if (std::holds_alternative<M::QueuePositionsChanged>(earlier.message) ||
            std::holds_alternative<M::QueueOrderChanged>(earlier.message)) {
            return newer_frame;
        }
        return std::nullopt;
    }
    if (const auto* b = std::get_if<M::QueueOrderChanged>(&newer.message)) {
        if (const auto* a = std::get_if<M::QueuePositionsChanged>(&earlier.message)) {
            // Positions followed by a change become positions with that change applied, so the
            // result is of the earlier kind but has the newer sequence. Here b points into the
            // original newer frame, not the copy, and so survives the assignment to the copy's
            // message.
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

// A reload without tasks counts as queue order too, so of two such reloads in a row only the
// second is sent.
bool is_queue_order(const DaemonEvent& event) {
    if (const auto* reloading = std::get_if<DaemonEvent::TablesReloading>(&event.payload)) return !reloading->tasks;
    return engine_message<WsServerMsg::QueuePositionsChanged>(&event) != nullptr ||
           engine_message<WsServerMsg::QueueOrderChanged>(&event) != nullptr;
}

}  // namespace

// The kind is mixed in so that different kinds of sample for one task get different hashes;
// unsigned overflow in the multiplication merely wraps.
std::size_t CoalescingKeyHash::operator()(const CoalescingKey& key) const noexcept {
    return std::hash<std::string>()(key.task_id) * 31 + static_cast<std::size_t>(key.kind);
}

FrameClass classify(const EventFrame& frame) {
    const auto* agent = agent_event_of(frame);
    if (agent == nullptr) return {};
    switch (agent->kind()) {
        case protocol::AgentEventKind::daemon_snapshot_replaced:
        // A replaced snapshot or a changed connection alters what later events refer to, so
        // samples are not merged across it.
        case protocol::AgentEventKind::daemon_connection_changed: return barrier();
        case protocol::AgentEventKind::daemon: return classify_daemon(*agent->get_if<protocol::AgentEventKind::daemon>());
        default: return {};
    }
}

// Decides on content alone whether newer may stand for earlier; that no conflicting frame lies
// between them is checked by push beforehand. An empty result keeps both.
std::optional<SharedEventFrame> replacement(const EventFrame& earlier, const SharedEventFrame& newer) {
    const DaemonEvent* a = daemon_event_of(earlier);
    const DaemonEvent* b = daemon_event_of(*newer);
    if (a == nullptr || b == nullptr) return std::nullopt;

    // Sample 7 followed by a sample 8 with segments drops 7. A second sample 8, a sample 8 without
    // segments, or an earlier sample numbered 0 leaves both in place.
    if (const auto* rb = std::get_if<protocol::TaskRuntimeDto>(&b->payload)) {
        const auto* ra = std::get_if<protocol::TaskRuntimeDto>(&a->payload);
        // A sample without segments, or one the engine did not number, may carry what the newer
        // one lacks; only a strictly later full sample makes the earlier one obsolete.
        if (ra != nullptr && !rb->segments.empty() && ra->sample_sequence != 0 &&
            rb->sample_sequence > ra->sample_sequence) {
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
    // A reload has no engine message, so a queue order change that follows one ends here and both
    // are delivered, the reload first.
    if (ea == nullptr || eb == nullptr) return std::nullopt;
    return replace_engine(*ea, newer, *eb);
}

// EventPumpQueue

EventPumpQueue::Batch::~Batch() {
    // The mutex is released before the wake, so the pump does not wake up just to block on it.
    // There is one wake for a whole batch rather than one for each frame.
    lock_.unlock();
    queue_.wake();
}

// Returns false once the queue has ended, which tells coalesce to stop. The first end recorded
// stays: later results are ignored.
bool EventPumpQueue::Batch::take(Result<SharedEventFrame, async::RecvError> received, std::size_t limit) {
    EventPumpQueue& q = queue_;
    if (q.end_) return false;
    if (!received.ok()) {
        const async::RecvError& error = received.error();
        // Any error but a lag is recorded as a closed broadcast, which is why coalesce must filter
        // out the empty result of try_recv before calling this.
        q.end_ = error.kind == async::ChannelErrc::lagged ? PumpEnd{PumpEnd::Kind::lagged, error.missed}
                                                          : PumpEnd{PumpEnd::Kind::closed, 0};
        return false;
    }
    q.push(std::move(received).value());
    // The check follows the push, so a frame that replaces a pending one does not count against
    // the limit. With a limit of 100, a backlog of 100 is accepted and 101 ends the session's
    // queue.
    if (q.live_ > limit) {
        // The count has to be read before clear sets it to zero, as it goes into the log line of
        // the close.
        const std::uint64_t waiting = q.live_;
        q.clear();
        q.end_ = PumpEnd{PumpEnd::Kind::overloaded, waiting};
        return false;
    }
    return true;
}

// The caller must hold the queue's mutex, as Batch does. The frame is appended at the back even
// when it replaces an older one, so delivery stays in rising order of arrival.
void EventPumpQueue::push(SharedEventFrame frame) {
    // Remembered before any coalescing, because the first frame may itself be replaced. If frame
    // 10 is replaced by 12 before anything was sent, the client must still learn that 12 follows
    // 9.
    if (!last_sent_ && !first_previous_) first_previous_ = frame->previous.value_or(predecessor(frame->sequence));
    FrameClass cls = classify(*frame);
    // With a base of 5 and 3 entries pending the new frame gets index 8, and it keeps that number
    // however many entries are taken off the front later.
    const std::uint64_t index = base_ + pending_.size();
    switch (cls.kind) {
        case FrameClass::Kind::plain: break;
        case FrameClass::Kind::barrier:
            // One past the barrier's own index, so that the test against barrier_ below rejects
            // the barrier and whatever precedes it.
            barrier_ = index + 1;
            key_index_.clear();
            task_index_.clear();
            break;
        case FrameClass::Kind::touching:
            for (auto& id : cls.touched) task_index_[std::move(id)] = index;
            break;
        case FrameClass::Kind::keyed: {
            const CoalescingKey& key = cls.key;
            if (auto found = key_index_.find(key); found != key_index_.end()) {
                const std::uint64_t j = found->second;
                // The indexed entry may already have been delivered, lie before a barrier or have
                // been emptied by an earlier replacement; none of these can be replaced. The test
                // against base_ comes first because the subtraction would otherwise wrap.
                bool candidate = j >= base_ && j >= barrier_ && pending_[j - base_] != nullptr;
                if (candidate && key.per_task()) {
                    const auto task = task_index_.find(key.task_id);
                    // The older sample must also be the last pending mention of its task.
                    // Replacing it moves the information to the back, which would otherwise carry
                    // it past another frame about the same task.
                    candidate = task != task_index_.end() && task->second == j;
                }
                if (candidate) {
                    if (auto replaced = replacement(*pending_[j - base_], frame)) {
                        // The slot stays as an empty entry so the indices behind it remain right.
                        // Only live_ is lowered, and take skips the slot.
                        pending_[j - base_].reset();
                        --live_;
                        frame = std::move(*replaced);
                    }
                }
            }
            // The index is recorded whether or not something was replaced, so the next sample of
            // this key is compared with the latest one.
            key_index_[key] = index;
            if (key.per_task()) task_index_[key.task_id] = index;
            break;
        }
    }
    pending_.push_back(std::move(frame));
    ++live_;
}

// Leaves end_ and the coalescer claim alone. Batch::take sets an end straight after calling this,
// so no further frame is numbered from the reset base.
void EventPumpQueue::clear() {
    pending_.clear();
    key_index_.clear();
    task_index_.clear();
    base_ = 0;
    barrier_ = 0;
    live_ = 0;
    last_sent_.reset();
    first_previous_.reset();
}

std::optional<std::variant<Delivery, PumpEnd>> EventPumpQueue::take() {
    std::lock_guard lock(mutex_);
    // The end takes precedence over pending frames and is returned again on later calls; frames
    // still waiting at that point are not delivered.
    if (end_) return *end_;
    SharedEventFrame frame;
    while (!frame && !pending_.empty()) {
        frame = std::move(pending_.front());
        pending_.pop_front();
        ++base_;
    }
    if (!frame) return std::nullopt;
    --live_;
    // What the client saw last: the last frame sent, or before the first delivery the predecessor
    // remembered by push.
    const std::uint64_t follows = last_sent_      ? *last_sent_
                                  : first_previous_ ? *first_previous_
                                  : frame->previous ? *frame->previous
                                                    : predecessor(frame->sequence);
    Delivery delivery{frame, std::nullopt};
    // The field is set only when frames are missing in between. After 9, frame 10 goes out without
    // it and frame 12 goes out with 9.
    if (follows != predecessor(frame->sequence)) delivery.previous = follows;
    last_sent_ = frame->sequence;
    if (live_ == 0) {
        // The base moves past whatever slots are left, so that their indices are not given out
        // again and stale map entries cannot match a new frame.
        base_ += pending_.size();
        pending_.clear();
        // The maps now name only delivered frames, whose indices lie below the base and never
        // match again. Emptying them costs their whole bucket array, which a session that keeps up
        // would pay for nearly every frame: they are emptied only once they hold many names.
        if (key_index_.size() + task_index_.size() > kStaleIndexLimit) {
            key_index_.clear();
            task_index_.clear();
        }
    }
    return delivery;
}

std::size_t EventPumpQueue::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

bool EventPumpQueue::claim_coalescer() {
    std::lock_guard lock(mutex_);
    // The exchange returns the old value, so the first caller gets true and later callers get
    // false. The claim is not given back here.
    return !std::exchange(coalescer_claimed_, true);
}

// OutgoingSender

OutgoingSender& OutgoingSender::operator=(OutgoingSender other) noexcept {
    // The parameter is taken by value and leaves with this object's old channel and queue, so its
    // destructor closes that handle and wakes that pump.
    std::swap(sender_, other.sender_);
    std::swap(queue_, other.queue_);
    return *this;
}

OutgoingSender::~OutgoingSender() {
    if (!queue_) return;
    // Let go of the channel first, so the pump that wakes sees it closed if this was the last sender.
    { async::Sender<OutgoingMessage> gone(std::move(sender_)); }
    queue_->wake();
}

net::awaitable<Result<void, async::SendError<OutgoingMessage>>> OutgoingSender::send(OutgoingMessage message) {
    // The wait for room in the channel happens here, so this sender must outlive the call. The
    // wake comes after it, when the message can be found.
    auto sent = co_await sender_.send(std::move(message));
    queue_->wake();
    co_return sent;
}

Result<void, async::SendError<OutgoingMessage>> OutgoingSender::try_send(OutgoingMessage message) {
    auto sent = sender_.try_send(std::move(message));
    if (sent.ok()) queue_->wake();
    return sent;
}

// The sender shares the event queue because the pump sleeps on that queue alone. The same queue
// must be given to session_pump, or a message would not wake it.
Outgoing outgoing_channel(std::shared_ptr<EventPumpQueue> queue, std::size_t capacity) {
    auto [sender, receiver] = async::channel<OutgoingMessage>(capacity);
    return Outgoing{OutgoingSender(std::move(sender), std::move(queue)), std::move(receiver)};
}

// Coalescer

CoalescerGuard& CoalescerGuard::operator=(CoalescerGuard&& other) noexcept {
    if (this != &other) {
        // The task held so far is aborted before its handle is overwritten. The other guard's
        // handle is then cleared, so that its destructor does not abort the task that has just
        // moved here.
        if (task_.valid()) task_.abort();
        task_ = std::move(other.task_);
        other.task_ = {};
    }
    return *this;
}

CoalescerGuard::~CoalescerGuard() {
    if (task_.valid()) task_.abort();
}

// Runs until the queue has ended, whether by a lag, a closed broadcast or an overload.
net::awaitable<void> coalesce(EventReceiver receiver, std::shared_ptr<EventPumpQueue> queue, std::size_t limit) {
    for (;;) {
        // The wait for a frame comes before the batch is opened, so the queue's mutex is not held
        // while the coroutine is suspended.
        auto received = co_await receiver.recv();
        auto batch = queue->batch();
        bool going = batch.take(std::move(received), limit);
        // Counting starts at 1 for the frame already taken. The bound keeps a steady stream of
        // frames from holding the mutex, and so the pump, for too long.
        for (std::size_t taken = 1; going && taken < kBatchLimit; ++taken) {
            auto more = receiver.try_recv();
            // Empty just means that the burst is over. Other errors are passed on to take, which
            // records them as the end.
            if (!more.ok() && more.error().kind == async::ChannelErrc::empty) break;
            going = batch.take(std::move(more), limit);
        }
        if (!going) co_return;
    }
}

CoalescerGuard start(const async::Executor& executor, EventReceiver receiver, std::shared_ptr<EventPumpQueue> queue) {
    // One queue gets one coalescer: a second call returns an empty guard, whose destructor has no
    // task to abort.
    if (!queue->claim_coalescer()) return CoalescerGuard();
    return CoalescerGuard(async::spawn(executor, coalesce(std::move(receiver), std::move(queue), kLiveLimit)));
}

// Session pump

std::string notification_text(const EventFrame& frame, std::optional<std::uint64_t> previous) {
    namespace w = protocol::json_writer;
    // Every session sends the same event text: it is written once per frame.
    const std::string& event = frame.event_text.get([&frame](std::string& out) { frame.event.write_json(out); });
    std::string text;
    text.reserve(128 + frame.epoch.size() + event.size());
    text += '{';
    w::field_name(text, "jsonrpc");
    w::string(text, protocol::kJsonRpcVersion);
    w::field_name(text, "method");
    w::string(text, protocol::kEventMethod);
    w::field_name(text, "params");
    text += '{';
    w::field_name(text, "epoch");
    w::string(text, frame.epoch);
    w::field_name(text, "sequence");
    w::u64(text, frame.sequence);
    if (previous) {
        w::field_name(text, "previous");
        w::u64(text, *previous);
    }
    w::field_name(text, "event");
    // The event is already JSON text and is inserted as it is; passing it through the string
    // writer would quote it.
    text += event;
    text += "}}";
    return text;
}

namespace {

// Meant for a lagged or overloaded end; session_pump returns quietly for a closed broadcast and
// does not call this.
net::awaitable<void> close_for_gap(SessionWriter& writer, const PumpEnd& end) {
    if (end.kind == PumpEnd::Kind::lagged) {
        kLog.warn("event subscriber fell behind the broadcast; closing with 4009 event-gap", {{"skipped", end.count}});
    } else {
        kLog.warn("event subscriber is too slow to drain coalesced frames; closing with 4009 event-gap",
                  {{"pending", end.count}, {"limit", kLiveLimit}});
    }
    auto written = co_await writer.write(OutgoingMessage::close(kEventGapCode, std::string(kEventGapReason)));
    if (!written.ok()) {
        kLog.debug("event-gap close frame was not delivered", {{"error", written.error()}, {"close_code", kEventGapCode}});
    }
}

}  // namespace

net::awaitable<Result<void, Error>> SessionWriter::write_texts(std::vector<std::string> texts) {
    // Messages go out one at a time and in order. The first failure is returned and the remaining
    // texts are dropped.
    for (auto& text : texts) {
        OutgoingMessage message = OutgoingMessage::text(std::move(text));
        auto written = co_await write(std::move(message));
        if (!written.ok()) co_return written;
    }
    co_return Result<void, Error>{};
}

namespace {

// What the pump found ready, in the order it must go out: texts (replies and notifications),
// then at most one message that ends the run of texts.
struct ReadyMessages {
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    std::optional<OutgoingMessage> control;  // a ping, pong or close, written after the texts
    std::optional<PumpEnd> end;
    bool outgoing_closed = false;

    // Tested before a message is taken, so a batch may exceed the byte limit by its last message,
    // and a single large message still goes out.
    bool full() const { return texts.size() >= kWriteBatchMessages || bytes >= kWriteBatchBytes; }
    void add(std::string text) {
        bytes += text.size();
        texts.push_back(std::move(text));
    }
};

// Takes what is ready without waiting. The session's own messages go first each time: a reply
// never waits behind a backlog of events.
ReadyMessages take_ready(async::Receiver<OutgoingMessage>& outgoing, EventPumpQueue& queue) {
    ReadyMessages ready;
    while (!ready.full()) {
        auto message = outgoing.try_recv();
        if (message.ok()) {
            // A control message ends the run, so texts queued after it stay in the channel and go
            // out after it.
            if (message->kind != OutgoingMessage::Kind::text) {
                ready.control.emplace(std::move(message).value());
                break;
            }
            ready.add(std::move(message->payload));
            continue;
        }
        // With the channel closed the session is over, and pending events are not collected any
        // more.
        if (message.error() == async::ChannelErrc::closed) {
            ready.outgoing_closed = true;
            break;
        }
        // Reached only when the channel is empty. One event is taken, then the channel is looked
        // at again.
        auto next = queue.take();
        if (!next) break;
        if (auto* delivery = std::get_if<Delivery>(&*next)) {
            ready.add(notification_text(*delivery->frame, delivery->previous));
            continue;
        }
        ready.end = std::get<PumpEnd>(*next);
        break;
    }
    return ready;
}

}  // namespace

net::awaitable<void> session_pump(std::unique_ptr<SessionWriter> writer, async::Receiver<OutgoingMessage> outgoing,
                                  std::shared_ptr<EventPumpQueue> queue) {
    for (;;) {
        ReadyMessages ready = take_ready(outgoing, *queue);
        // Worked out before the texts are moved into the writer, after which their vector could no
        // longer tell whether there had been any.
        const bool idle = ready.texts.empty() && !ready.control && !ready.end && !ready.outgoing_closed;
        if (!ready.texts.empty()) {
            auto written = co_await writer->write_texts(std::move(ready.texts));
            if (!written.ok()) co_return;
        }
        if (ready.control) {
            // Read before the message is moved into the write. After a close the pump returns even
            // if the write succeeded.
            const bool closing = ready.control->kind == OutgoingMessage::Kind::close;
            auto written = co_await writer->write(std::move(*ready.control));
            if (!written.ok() || closing) co_return;
        }
        if (ready.outgoing_closed) co_return;
        if (ready.end) {
            if (ready.end->kind != PumpEnd::Kind::closed) co_await close_for_gap(*writer, *ready.end);
            co_return;
        }
        // Waits only if the last look found nothing. After any write the loop looks again at once,
        // since more may have arrived meanwhile.
        if (idle) co_await queue->wait();
    }
}

net::awaitable<void> close_and_join(OutgoingSender sender, async::JoinHandle<void> pump, async::Clock& clock) {
    { OutgoingSender gone(std::move(sender)); }
    // The pump ends by itself once it sees the channel closed, which needs the sender dropped
    // above to be the last one. If the time limit passes first, the pump is aborted.
    auto joined = co_await async::with_timeout(clock, kCloseJoinLimit, pump.join());
    if (!joined) pump.abort();
}

}  // namespace quorvale::agent::event_pump
