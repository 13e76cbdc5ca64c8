// coalescer.hpp: the frames waiting for one gateway session. The coalescer queues every frame the
// event hub broadcasts and drops pending ones a newer frame makes obsolete; the session pump
// (session_pump.hpp) takes them off the queue in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/task.hpp"
#include "base/result.hpp"
#include "protocol/snapshot.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::event_pump {

using event_hub::EventReceiver;
using event_hub::SharedEventFrame;

// Live pending frames a session may have before it is closed for an event gap.
inline constexpr std::size_t kLiveLimit = 16384;
// Frames the coalescer takes per hold of the queue's mutex, so the pump is never kept out long.
inline constexpr std::size_t kBatchLimit = 512;

// PumpEnd: why a session stops receiving frames.
struct PumpEnd {
    enum class Kind {
        lagged,      // the hub receiver lost `count` frames
        overloaded,  // `count` live frames were waiting for the client
        closed,      // the hub is gone
        stalled,     // the client stopped reading: a write moved no byte for the stall time
    };
    Kind kind;
    std::uint64_t count = 0;
    bool operator==(const PumpEnd&) const = default;
};

// A frame as the pump hands it to the client: `previous` is set only where it differs from
// sequence - 1, that is where frames before it were dropped.
struct Delivery {
    SharedEventFrame frame;
    std::optional<std::uint64_t> previous;
};

// The coalescing key of a frame: a kind, and the task id for the per-task kinds. The pending
// captures and the remote tasks are keyed too: every change carries the whole list, and a session
// that lags needs only the latest, however many lists came before it.
enum class KeyKind : std::uint8_t {
    task_progress,
    task_runtime,
    segment_progress,
    runtime_stats,
    queue_order,
    pending_captures,
    remote_tasks
};
struct CoalescingKey {
    KeyKind kind = KeyKind::runtime_stats;
    std::string task_id;  // empty for the session-wide kinds
    bool per_task() const noexcept {
        return kind == KeyKind::task_progress || kind == KeyKind::task_runtime || kind == KeyKind::segment_progress;
    }
    bool operator==(const CoalescingKey&) const = default;
};

// How the coalescer treats a frame: plain frames are only queued; a barrier keeps every earlier
// frame; a touching frame (a structural change of tasks) keeps the earlier frames of its tasks;
// a keyed frame may replace the newest pending frame of its key.
struct FrameClass {
    enum class Kind { plain, barrier, touching, keyed };
    Kind kind = Kind::plain;
    std::vector<std::string> touched;  // touching only
    CoalescingKey key{};               // keyed only
};
FrameClass classify(const protocol::EventFrame& frame);

// The frame to queue in place of `earlier` when `newer` makes it obsolete (`newer` itself, or a
// rewrite of it that carries what `earlier` still had to say); nothing when both must be delivered.
std::optional<SharedEventFrame> replacement(const protocol::EventFrame& earlier, const SharedEventFrame& newer);

// CoalescingIndex: for the frames waiting in one queue, where the newest frame naming each task
// stands, and the newest frame of each per-task key. Positions are the queue's absolute indices.
// A flat table that keeps its slots and their ids' storage across clear(), so a session that keeps
// up allocates nothing for it per frame; clear() costs the tasks held, not the table's size.
class CoalescingIndex {
public:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    // The per-task key kinds, which lead KeyKind.
    static constexpr std::size_t kTaskKinds = 3;
    struct Marks {
        std::uint64_t named = kNone;                                   // any frame naming the task
        std::array<std::uint64_t, kTaskKinds> keyed{kNone, kNone, kNone};  // by KeyKind
        bool operator==(const Marks&) const = default;
    };

    // The marks of `task_id`, added with none set when missing. Valid until the next marks() or clear().
    Marks& marks(std::string_view task_id);
    // The marks of `task_id`, or nullptr when it is not held.
    const Marks* find(std::string_view task_id) const;
    std::size_t size() const noexcept { return count_; }
    // Forgets every task.
    void clear();

private:
    // The names sit densely in the order they came, and a table of small numbers finds them: the
    // names of one round between clears reuse the same few entries, which stay in the cache with
    // many sessions where slots spread over a sparse table would not.
    struct Entry {
        std::size_t hash = 0;
        std::uint32_t slot = 0;  // its place in slots_
        std::string id;
        Marks marks;
    };
    // The slot naming `task_id`'s entry, or the free slot where it would go.
    std::size_t probe(std::string_view task_id, std::size_t hash) const;
    void grow();

    std::vector<std::uint32_t> slots_;  // entry number + 1, 0 when free; a power of two, at most half used
    std::vector<Entry> entries_;        // the first count_ are in use; the rest keep their ids' storage
    std::size_t count_ = 0;
};

// EventPumpQueue: the frames waiting for one session, shared by its coalescer and its pump. All
// members sit behind one plain mutex that neither side holds across a wait.
class EventPumpQueue {
public:
    static std::shared_ptr<EventPumpQueue> create() { return std::make_shared<EventPumpQueue>(); }

    // Coalescer side: takes one receive result under the held lock. False once the queue has
    // ended (lag, overload or end of stream): the coalescer then stops.
    class Batch {
    public:
        Batch(Batch&&) = delete;
        ~Batch();
        bool take(Result<SharedEventFrame, async::RecvError> received, std::size_t limit = kLiveLimit);

    private:
        friend class EventPumpQueue;
        explicit Batch(EventPumpQueue& queue) : queue_(queue), lock_(queue.mutex_) {}
        EventPumpQueue& queue_;
        std::unique_lock<std::mutex> lock_;
    };
    // Locks the queue for one batch; unlocking signals the pump.
    Batch batch() { return Batch(*this); }

    // Pump side: the end when one is set, else the next frame, else nothing (wait() then).
    std::optional<std::variant<Delivery, PumpEnd>> take();
    // As take() repeated up to `limit` times under one hold of the lock: appends the frames to
    // `out`; returns the end instead of frames when one is set.
    std::optional<PumpEnd> take_some(std::vector<Delivery>& out, std::size_t limit);
    // The client stopped reading: the pump ends with 4009 "event-gap" once its pending write is
    // taken, unless the queue has ended already.
    void end_stalled();
    // Completes at the next signal, or at once for one given while nobody waited.
    boost::asio::awaitable<void> wait() { return wake_.notified(); }
    // Signals the pump: new frames, an end, a message in the outgoing channel or its closing.
    void wake() { wake_.notify_one(); }

    // Frames waiting for the client (for tests and the benchmark).
    std::size_t live() const;

    // Claims the queue for a coalescer; false when one was started already.
    bool claim_coalescer();

private:
    void push(SharedEventFrame frame);
    void push_keyed(SharedEventFrame& frame, KeyKind kind, std::string_view task_id, std::uint64_t index);
    // Whether the frame at `index` is still waiting and lies after the last barrier.
    bool is_replaceable(std::uint64_t index) const;
    std::optional<Delivery> take_next();
    void clear();

    mutable std::mutex mutex_;
    std::optional<std::uint64_t> last_sent_;
    std::optional<std::uint64_t> first_previous_;
    std::deque<SharedEventFrame> pending_;  // null: a frame removed by coalescing
    std::uint64_t base_ = 0;
    std::uint64_t barrier_ = 0;
    std::size_t live_ = 0;
    CoalescingIndex tasks_;
    // The newest frame of each session-wide key (runtime_stats, queue_order, pending_captures).
    std::array<std::uint64_t, 4> session_keyed_{CoalescingIndex::kNone, CoalescingIndex::kNone, CoalescingIndex::kNone,
                                                CoalescingIndex::kNone};
    std::optional<PumpEnd> end_;
    bool coalescer_claimed_ = false;
    async::Notify wake_;
};

// CoalescerGuard: the session's hold on its coalescer; dropping it aborts the coalescer.
class CoalescerGuard {
public:
    CoalescerGuard() = default;
    explicit CoalescerGuard(async::JoinHandle<void> task) : task_(std::move(task)) {}
    CoalescerGuard(CoalescerGuard&&) noexcept = default;
    CoalescerGuard& operator=(CoalescerGuard&& other) noexcept;
    ~CoalescerGuard();
    bool is_running() const { return task_.valid() && !task_.is_finished(); }

private:
    async::JoinHandle<void> task_;
};

// The coalescer's loop: ends when it sets the queue's end.
boost::asio::awaitable<void> coalesce(EventReceiver receiver, std::shared_ptr<EventPumpQueue> queue,
                                      std::size_t limit = kLiveLimit);

// Spawns the session's one coalescer; a receiver handed in while one runs is dropped at once.
CoalescerGuard start(const async::Executor& executor, EventReceiver receiver, std::shared_ptr<EventPumpQueue> queue);

}  // namespace quorvale::agent::event_pump
