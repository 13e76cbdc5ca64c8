// Tests of the session event pump: coalescing and the `previous` rule on the queue directly, the
// writer task against a recording writer, and the whole pump fed by a real event hub.
#include "event_pump/event_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "async/notify.hpp"
#include "base/log_capture.hpp"
#include "../runtime/runtime_test_support.hpp"

namespace quorvale::agent::event_pump {
namespace {

using namespace std::chrono_literals;
using namespace agent::testing;
using protocol::AgentEvent;
using protocol::DaemonEvent;
using protocol::EventFrame;
using protocol::WsServerMsg;
namespace status = protocol::task_status;

// A connection change is classified as a barrier, so the tests use it for frames that must neither
// be merged nor be merged across.
AgentEvent connection(bool up) { return AgentEvent::daemon_connection_changed(up); }
// Classified as plain: it is delivered as it is, and it does not stop frames on its two sides from
// replacing one another.
AgentEvent plain_event() { return AgentEvent::capture_tasks_started({"t"}); }

AgentEvent runtime_stats() { return daemon_event(protocol::DaemonRuntimeStatsDto{}); }
AgentEvent tasks_snapshot() { return engine_event(WsServerMsg::TasksSnapshot{}); }
// Unlike a progress frame, a change of the task touches it: a progress before it and one after it
// both stay in the queue.
AgentEvent task_changed(std::string id, std::int32_t s) { return daemon_event(task(std::move(id), s)); }

// The segments are default-built because the tests depend on how many there are, not on their
// contents. A sample number of 0 stands for an unnumbered sample, which a later one does not
// replace.
AgentEvent runtime_sample(std::string id, std::uint64_t sample, std::size_t segments) {
    protocol::TaskRuntimeDto r;
    r.task_id = std::move(id);
    r.sample_sequence = sample;
    r.segments.resize(segments);
    return daemon_event(std::move(r));
}

protocol::QueuePositionDto position(std::string id, std::int32_t pos, std::int64_t order) {
    return protocol::QueuePositionDto{std::move(id), pos, order};
}

AgentEvent positions_changed(std::vector<protocol::QueuePositionDto> positions) {
    return engine_event(WsServerMsg::QueuePositionsChanged{std::move(positions)});
}

// Entries in `added` carry an order rather than a position; positions come from sorting by that
// order when the change is applied.
AgentEvent order_changed(std::vector<std::string> removed, std::vector<protocol::QueueOrderEntryDto> added) {
    return engine_event(WsServerMsg::QueueOrderChanged{std::move(removed), std::move(added)});
}

// The message "deleted" together with the error status moves this progress from the keyed class to
// the touching one. An error with another message, such as "disk full", stays keyed and can be
// replaced.
AgentEvent deleted_progress(std::string id) {
    auto p = progress(std::move(id), status::kError);
    p.error_message = "deleted";
    return engine(std::move(p));
}

// Leaving `tasks` empty is what makes this frame replaceable under the queue-order key. The same
// event with `tasks` set is a barrier.
AgentEvent queue_reloading() { return daemon_event(DaemonEvent::TablesReloading{.tasks = std::nullopt, .queue = 9}); }

// The entries are default-built, as the queue tests look at which list survives and not at what it
// holds.
AgentEvent pending_list(std::size_t entries) {
    return AgentEvent::pending_captures_changed(std::vector<protocol::PendingCaptureDto>(entries));
}

AgentEvent remote_list(std::size_t entries) {
    return AgentEvent::remote_tasks_changed(std::vector<protocol::RemoteTaskDto>(entries));
}

// What the client receives: a frame's sequence and its `previous`, if written.
struct Seen {
    std::uint64_t sequence;
    // Set when frames just before this one were dropped, and then names the sequence the client
    // should have seen last. Without a value the frame follows its predecessor directly.
    std::optional<std::uint64_t> previous;
    bool operator==(const Seen&) const = default;
};

// Lets GoogleTest print a readable pair when a comparison of drained frames fails, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << seen.sequence;
    if (seen.previous) out << " (previous " << *seen.previous << ")";
    return out;
}

// One queue, fed and drained directly; what the pump would deliver.
class QueueTest : public ::testing::Test {
protected:
    // Opens a batch for this one frame and ends it with the statement, so each push is a batch of
    // its own. A failed assertion returns from this helper but does not stop the calling test.
    void push(std::uint64_t sequence, AgentEvent event) {
        ASSERT_TRUE(queue_->batch().take(frame(sequence, std::move(event))));
    }
    // Takes until the queue is empty or yields its end. An end met here is consumed and not
    // reported, so tests about the end call `take` themselves. Frames are kept in `frames_` so
    // that `last_frame` can still read their contents afterwards.
    std::vector<Seen> drain() {
        std::vector<Seen> out;
        while (auto next = queue_->take()) {
            auto* delivery = std::get_if<Delivery>(&*next);
            if (delivery == nullptr) break;
            out.push_back({delivery->frame->sequence, delivery->previous});
            frames_.push_back(delivery->frame);
        }
        return out;
    }
    // Needs at least one drained frame, since `back` on an empty vector is undefined; callers
    // first assert the size or contents of the drain.
    const EventFrame& last_frame() const { return *frames_.back(); }

    std::shared_ptr<EventPumpQueue> queue_ = EventPumpQueue::create();
    std::vector<SharedEventFrame> frames_;
};

TEST_F(QueueTest, FirstFrameGoesOutWithoutPreviousAndAReplacementNamesTheOneBeforeTheFirst) {
    push(7, engine(progress("x", status::kDownloading)));
    EXPECT_EQ(drain(), (std::vector<Seen>{{7, std::nullopt}}));

    auto fresh = EventPumpQueue::create();
    // A new queue is needed because the first one has already delivered frame 7, and a delivered
    // frame can't be replaced.
    queue_ = fresh;
    push(7, engine(progress("x", status::kDownloading)));
    push(8, engine(progress("x", status::kDownloading)));
    // With nothing delivered yet, `previous` is counted back from the first dropped frame: 7 - 1 =
    // 6.
    EXPECT_EQ(drain(), (std::vector<Seen>{{8, 6}})) << "frame 7 was dropped, so 8 follows 6";
}

TEST_F(QueueTest, TenProgressFramesOfOneTaskArriveAsTheLastWithTheFrameBeforeThemAsPrevious) {
    push(1, plain_event());
    EXPECT_EQ(drain(), (std::vector<Seen>{{1, std::nullopt}}));
    // The third argument is the speed, here equal to the sequence, so the ten frames differ in
    // content but share task and status.
    for (std::uint64_t s = 2; s <= 11; ++s) push(s, engine(progress("x", status::kDownloading, s)));
    // Replaced frames do not count as live: ten were taken and one is pending.
    EXPECT_EQ(queue_->live(), 1u);
    // Frames 2 to 10 were dropped, so 11 names 1, the sequence before the first dropped one.
    EXPECT_EQ(drain(), (std::vector<Seen>{{11, 1}}));
    push(12, plain_event());
    EXPECT_EQ(drain(), (std::vector<Seen>{{12, std::nullopt}})) << "nothing dropped before 12";
}

TEST_F(QueueTest, FramesOfTasksWhoseFramesWereDeliveredAreNeverMergedIntoThem) {
    // Rounds over more tasks than the coalescing maps keep names of, each drained before the next:
    // a new frame of a task is never taken for a replacement of one already delivered.
    constexpr int kTasks = 300;
    // Runs on across the rounds because the same queue is used throughout, and `previous` is
    // derived from neighbouring sequences.
    std::uint64_t sequence = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<Seen> expected;
        for (int t = 0; t < kTasks; ++t) {
            ++sequence;
            push(sequence, engine(progress("task-" + std::to_string(t), status::kDownloading, sequence)));
            // No task repeats within this loop, so nothing may be dropped and no frame may carry a
            // `previous`. A merge into a frame delivered in an earlier round would show up as one.
            expected.push_back({sequence, std::nullopt});
        }
        EXPECT_EQ(drain(), expected) << "round " << round;
        // Within the round, a second progress of a task still replaces its pending first one.
        for (int twice = 0; twice < 2; ++twice) {
            ++sequence;
            push(sequence, engine(progress("task-0", status::kDownloading, sequence)));
        }
        // In the first round the drain ends at 300, then 301 and 302 are pushed. 302 replaces 301
        // and names 300, which is `sequence - 2`.
        EXPECT_EQ(drain(), (std::vector<Seen>{{sequence, sequence - 2}})) << "round " << round;
        // A frame after the merged one must again come without `previous`: the gap was reported
        // once and does not carry over to 303.
        push(++sequence, plain_event());
        EXPECT_EQ(drain(), (std::vector<Seen>{{sequence, std::nullopt}})) << "round " << round;
    }
}

TEST_F(QueueTest, CoalescingKeepsWhatStructuralFramesAndBarriersSeparate) {
    // Events get the sequences 1, 2, 3 and so on in list order; `delivered` holds the sequences
    // that survive coalescing.
    struct Row {
        const char* name;
        std::vector<AgentEvent> events;
        std::vector<std::uint64_t> delivered;
    };
    // The later frame of a pair survives, at its own place. In the row with three pending lists, 4
    // replaces 1 and 5 replaces 4, while the plain event and the task change stay, which leaves 2,
    // 3 and 5. Rows that expect all sequences name a reason to keep the earlier frame: a touched
    // task, a barrier, another status, another key or an unsuitable sample.
    const Row rows[] = {
        {"progress, change of the task, progress: all kept",
         {engine(progress("x", 1)), task_changed("x", 1), engine(progress("x", 1))},
         {1, 2, 3}},
        {"progress of another task in between does not protect",
         {engine(progress("x", 1)), engine(progress("y", 1)), engine(progress("x", 1))},
         {2, 3}},
        {"a progress with another status keeps the earlier one",
         {engine(progress("x", 1)), engine(progress("x", 2))},
         {1, 2}},
        {"a deleted task's progress is structural",
         {engine(progress("x", 1)), deleted_progress("x"), engine(progress("x", 1))},
         {1, 2, 3}},
        {"runtime statistics replace each other", {runtime_stats(), plain_event(), runtime_stats()}, {2, 3}},
        {"a task snapshot between runtime statistics keeps both", {runtime_stats(), tasks_snapshot(), runtime_stats()},
         {1, 2, 3}},
        {"a connection change is a barrier", {runtime_stats(), connection(true), runtime_stats()}, {1, 2, 3}},
        {"a later runtime sample with segments replaces", {runtime_sample("x", 3, 2), runtime_sample("x", 4, 2)}, {2}},
        {"a sample without segments does not", {runtime_sample("x", 3, 2), runtime_sample("x", 4, 0)}, {1, 2}},
        {"an unnumbered earlier sample is kept", {runtime_sample("x", 0, 2), runtime_sample("x", 4, 2)}, {1, 2}},
        {"an older newer sample is kept", {runtime_sample("x", 5, 2), runtime_sample("x", 5, 2)}, {1, 2}},
        {"a runtime sample of the task protects its progress",
         {engine(progress("x", 1)), runtime_sample("x", 3, 2), engine(progress("x", 1))},
         {1, 2, 3}},
        {"queue reloading replaces a pending position list", {positions_changed({}), queue_reloading()}, {2}},
        {"positions do not replace a pending reloading", {queue_reloading(), positions_changed({})}, {1, 2}},
        {"segment progress replaces", {engine_event(WsServerMsg::SegmentProgress{.task_id = "x"}),
                                       engine_event(WsServerMsg::SegmentProgress{.task_id = "x"})},
         {2}},
        {"a pending list replaces the one still waiting, whatever lies between",
         {pending_list(1), plain_event(), task_changed("x", 1), pending_list(2), pending_list(3)},
         {2, 3, 5}},
        {"a barrier keeps the pending list before it", {pending_list(1), connection(true), pending_list(2)}, {1, 2, 3}},
        {"a pending list does not replace runtime statistics", {runtime_stats(), pending_list(1), runtime_stats()},
         {2, 3}},
        {"a remote task list replaces the one still waiting",
         {remote_list(1), plain_event(), remote_list(2), pending_list(1), remote_list(3)},
         {2, 4, 5}},
        {"a remote task list and a pending list keep each other", {remote_list(1), pending_list(1)}, {1, 2}},
        {"a barrier keeps the remote task list before it", {remote_list(1), connection(true), remote_list(2)}, {1, 2, 3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Sequences restart at 1 in each row, so pending frames and the last delivered sequence of
        // the row before must not remain.
        queue_ = EventPumpQueue::create();
        frames_.clear();
        std::uint64_t sequence = 0;
        for (const auto& event : row.events) push(++sequence, event);
        std::vector<std::uint64_t> delivered;
        // Compares sequences alone; the `previous` values are covered by the tests above.
        for (const auto& seen : drain()) delivered.push_back(seen.sequence);
        EXPECT_EQ(delivered, row.delivered);
    }
}

TEST_F(QueueTest, ProgressTakingThePlaceOfAnotherKeepsItsNamesWhenItHasNone) {
    auto earlier = progress("x", 1);
    auto newer = progress("x", 1, 900);
    // Name and URL are cleared to stand for a progress without them, while the save directory is
    // set to a new value. The merge must fill the empty ones from the earlier frame and leave the
    // set one as it is.
    newer.file_name.clear();
    newer.url.clear();
    newer.save_dir = "/elsewhere";
    push(1, engine(earlier));
    push(2, engine(newer));
    // One frame must remain; with two, `last_frame` would show the newer progress unmerged.
    ASSERT_EQ(drain().size(), 1u);
    const auto* daemon = std::get<AgentEvent>(last_frame().event.event).get_if<protocol::AgentEventKind::daemon>();
    ASSERT_NE(daemon, nullptr);
    // `std::get` throws if the payload is of another kind, so a wrong message type fails the test
    // here.
    const auto& delivered = std::get<WsServerMsg::TaskProgress>(std::get<WsServerMsg>(daemon->payload).message);
    EXPECT_EQ(delivered.file_name, earlier.file_name);
    EXPECT_EQ(delivered.url, earlier.url);
    EXPECT_EQ(delivered.save_dir, "/elsewhere");
    EXPECT_EQ(delivered.speed, 900);
}

// The positions the client ends with after applying the engine message of `frame` to `positions`.
void apply(std::vector<protocol::QueuePositionDto>& positions, const EventFrame& frame) {
    // Works for the two queue messages alone: the event must be a daemon event carrying a position
    // list or an order change. The pointer is used unchecked, and the second `std::get` throws on
    // another message.
    const auto* daemon = std::get<AgentEvent>(frame.event.event).get_if<protocol::AgentEventKind::daemon>();
    const auto& message = std::get<WsServerMsg>(daemon->payload).message;
    if (const auto* all = std::get_if<WsServerMsg::QueuePositionsChanged>(&message)) {
        // A full list overwrites whatever the client had, so earlier positions do not matter.
        positions = all->positions;
    } else {
        const auto& change = std::get<WsServerMsg::QueueOrderChanged>(message);
        // An order change edits the list in place, so its result depends on the positions it
        // starts from.
        protocol::QueuePositionDto::apply_order_change(positions, change.removed, change.added);
    }
}

TEST_F(QueueTest, PositionsFollowedByAnOrderChangeArriveAsOnePositionListWithTheChangeApplied) {
    const std::vector<protocol::QueuePositionDto> start = {position("a", 1, 10), position("b", 2, 20),
                                                           position("c", 3, 30)};
    push(1, positions_changed(start));
    // Removing a leaves b at 20 and c at 30. Then d enters at 25 and b moves from 20 to 35, which
    // gives the orders d 25, c 30, b 35 and the new positions 1, 2, 3.
    push(2, order_changed({"a"}, {{"d", 25}, {"b", 35}}));
    // Frame 1 was merged into 2 and nothing was delivered before it, so `previous` is 1 - 1 = 0.
    ASSERT_EQ(drain(), (std::vector<Seen>{{2, 0}}));
    const auto* daemon = std::get<AgentEvent>(last_frame().event.event).get_if<protocol::AgentEventKind::daemon>();
    // The result has to be a full list: the client never received frame 1, so a bare order change
    // would be applied to positions it does not have.
    const auto* all = std::get_if<WsServerMsg::QueuePositionsChanged>(&std::get<WsServerMsg>(daemon->payload).message);
    ASSERT_NE(all, nullptr) << "delivered as a position list";
    EXPECT_EQ(all->positions, (std::vector<protocol::QueuePositionDto>{position("d", 1, 25), position("c", 2, 30),
                                                                       position("b", 3, 35)}));
}

TEST_F(QueueTest, TwoOrderChangesMergeIntoOneThatEndsWhereBothDo) {
    const std::vector<protocol::QueuePositionDto> start = {position("a", 1, 10), position("b", 2, 20),
                                                           position("c", 3, 30), position("e", 4, 40)};
    struct Row {
        const char* name;
        AgentEvent first;
        AgentEvent second;
    };
    // The rows cover the ways two changes can meet on one task. In the second, x enters at 15,
    // between a and b, and then moves to 45, behind e, so the merged change must place it at 45
    // and nowhere else. In the last, b, x and y all have order 20, and the merge must leave them
    // in the order that two separate changes give.
    const Row rows[] = {
        {"disjoint tasks", order_changed({"a"}, {{"x", 15}}), order_changed({"c"}, {{"y", 35}})},
        {"the second moves what the first added", order_changed({}, {{"x", 15}}), order_changed({}, {{"x", 45}})},
        {"the second removes what the first added", order_changed({}, {{"x", 15}}), order_changed({"x"}, {})},
        {"the second adds back what the first removed", order_changed({"b"}, {}), order_changed({}, {{"b", 5}})},
        {"equal orders keep the first change's entry ahead",
         order_changed({}, {{"x", 20}}), order_changed({}, {{"y", 20}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected result comes from applying the two changes one after the other, with the
        // same code that later applies the merged one. What is compared is therefore the merging,
        // not how a change is applied.
        std::vector<protocol::QueuePositionDto> stepwise = start;
        apply(stepwise, *frame(1, row.first));
        apply(stepwise, *frame(2, row.second));

        queue_ = EventPumpQueue::create();
        frames_.clear();
        push(1, row.first);
        push(2, row.second);
        // If the changes came out as two frames, applying the last one alone would lose the first.
        ASSERT_EQ(drain().size(), 1u);
        std::vector<protocol::QueuePositionDto> merged = start;
        // Starts from the untouched `start`, as a client would that received neither of the
        // original frames.
        apply(merged, last_frame());
        EXPECT_EQ(merged, stepwise);
    }
}

TEST_F(QueueTest, TheLiveFrameOverTheLimitEndsTheQueueAsOverloaded) {
    std::size_t accepted = 0;
    {
        // One batch takes all the frames; the enclosing block ends it before the queue is read.
        auto batch = queue_->batch();
        // Goes one past the limit. Plain events do not coalesce, so each accepted frame adds one
        // live frame and the last must be refused.
        for (std::uint64_t s = 1; s <= kLiveLimit + 1; ++s) {
            if (!batch.take(frame(s, plain_event()))) break;
            ++accepted;
        }
    }
    EXPECT_EQ(accepted, kLiveLimit);
    auto end = queue_->take();
    ASSERT_TRUE(end.has_value());
    // The count includes the refused frame: with a limit of 16384 it is 16385.
    EXPECT_EQ(std::get<PumpEnd>(*end), (PumpEnd{PumpEnd::Kind::overloaded, kLiveLimit + 1}));
    EXPECT_EQ(queue_->live(), 0u) << "the pending frames are dropped";
}

TEST_F(QueueTest, LagAndEndOfStreamEndTheQueue) {
    push(1, plain_event());
    // `take` returns false once the queue has ended, which tells the feeder to stop.
    EXPECT_FALSE(queue_->batch().take(Err(async::RecvError{async::ChannelErrc::lagged, 12})));
    auto end = queue_->take();
    ASSERT_TRUE(end.has_value());
    // The end comes out although frame 1 was still pending, so a lag discards what waits. The
    // number is the count of skipped frames carried by the error.
    EXPECT_EQ(std::get<PumpEnd>(*end), (PumpEnd{PumpEnd::Kind::lagged, 12}));
    EXPECT_FALSE(queue_->batch().take(frame(2, plain_event()))) << "an ended queue takes nothing more";

    auto closed = EventPumpQueue::create();
    EXPECT_FALSE(closed->batch().take(Err(async::RecvError{async::ChannelErrc::closed})));
    // End of stream has no count to report, hence 0.
    EXPECT_EQ(std::get<PumpEnd>(*closed->take()), (PumpEnd{PumpEnd::Kind::closed, 0}));
}

// The index against a plain map of the same names: after every step each name reads the same.
class CoalescingIndexTest : public ::testing::Test {
protected:
    using Marks = CoalescingIndex::Marks;

    // Writes the same marks to the index and to the model. Changing just one of them would make
    // `expect_same` fail for reasons unrelated to the index.
    void set(const std::string& id, std::uint64_t named, std::size_t kind, std::uint64_t keyed) {
        Marks& marks = index_.marks(id);
        marks.named = named;
        marks.keyed[kind] = keyed;
        Marks& expected = model_[id];
        expected.named = named;
        expected.keyed[kind] = keyed;
    }
    // Both sides are cleared together, as `expect_same` compares their sizes.
    void clear() {
        index_.clear();
        model_.clear();
    }
    // Every name the model holds reads as the model has it, and `absent` are not held.
    void expect_same(const std::vector<std::string>& absent = {}) {
        // The size check finds extra names in the index, which looking up the model's names would
        // miss.
        EXPECT_EQ(index_.size(), model_.size());
        for (const auto& [id, expected] : model_) {
            // Uses `find`, which returns null for a name that is not held; `marks` would add it
            // and hide the difference.
            const Marks* found = index_.find(id);
            ASSERT_NE(found, nullptr) << id;
            EXPECT_EQ(*found, expected) << id;
        }
        for (const auto& id : absent) EXPECT_EQ(index_.find(id), nullptr) << id;
    }

    CoalescingIndex index_;
    std::map<std::string, Marks> model_;
};

TEST_F(CoalescingIndexTest, NamesReadBackWhatWasSetAndNothingElse) {
    const std::string long_id = "0b6f3a52-8c1d-4e7a-9f20-5d4c3b2a1f0e";  // longer than a short string holds
    struct Row {
        const char* name;
        std::vector<std::string> ids;
        std::vector<std::string> absent;
    };
    // Each row pairs held names with near misses: a shorter prefix, one more character, another
    // last character. The names with a NUL are built with an explicit length of 3, because from
    // the literal alone the string would end at the NUL and equal "a", which the row holds as a
    // separate name.
    const Row rows[] = {
        {"one name", {"x"}, {"y", "", "xx"}},
        {"the empty name is a name", {"", "x"}, {"y"}},
        {"names that differ in one character", {"task-1", "task-2", "task-10"}, {"task-3", "task-"}},
        {"an id of a real task", {long_id}, {long_id.substr(0, 35), long_id + "0"}},
        {"a name with a NUL inside", {std::string("a\0b", 3), "a"}, {std::string("a\0c", 3), "ab"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear();
        // The model is empty here, so this checks that none of the row's names is held before it
        // is set, including those left from an earlier row.
        expect_same(row.ids);
        std::uint64_t n = 0;
        for (const auto& id : row.ids) {
            // Counting from 1 gives each name its own values, and the offset of 100 keeps `keyed`
            // apart from `named`, so mixed-up names or fields are noticed.
            ++n;
            set(id, n, n % CoalescingIndex::kTaskKinds, 100 + n);
        }
        expect_same(row.absent);
        // Asking again finds the same marks, not new ones.
        for (const auto& id : row.ids) EXPECT_EQ(index_.marks(id), model_[id]) << id;
        // An unchanged size shows that asking for a held name added no second entry.
        EXPECT_EQ(index_.size(), row.ids.size());
    }
}

TEST_F(CoalescingIndexTest, AnAddedNameHasNoMarksSet) {
    // Asking for an unknown name adds it, and its marks must start as "none" rather than as
    // whatever the slot held before.
    const Marks& fresh = index_.marks("x");
    EXPECT_EQ(fresh.named, CoalescingIndex::kNone);
    for (std::uint64_t keyed : fresh.keyed) EXPECT_EQ(keyed, CoalescingIndex::kNone);
}

TEST_F(CoalescingIndexTest, ManyNamesSurviveTheTableGrowingAndClearingForgetsThemAll) {
    // Rounds of a few names and of many (past the size the index keeps across a clear), each
    // cleared in turn: a slot reused after a clear never shows the marks of its earlier name.
    for (const std::size_t names : {10u, 5000u, 40u, 3000u, 1u}) {
        SCOPED_TRACE(names);
        // Copied before `clear` empties the model, which is the one place that knows the names of
        // the last round.
        std::vector<std::string> previous_round;
        for (const auto& [id, marks] : model_) previous_round.push_back(id);
        clear();
        expect_same(previous_round);
        // The suffix i * 7 + names leaves a different remainder by 7 in each round (3, 2, 5, 4 and
        // 1), so no name comes back in a later round. The names of the previous round must
        // therefore all stay unknown.
        for (std::size_t i = 0; i < names; ++i) {
            set("task-" + std::to_string(i * 7 + names), i, i % CoalescingIndex::kTaskKinds, i + 1);
        }
        // Marks changed after the table grew stay changed.
        for (std::size_t i = 0; i < names; i += 3) set("task-" + std::to_string(i * 7 + names), i + 2, 0, i + 3);
        // Every third name was set a second time. Its `named` is now i + 2 and its first kind i +
        // 3, while a mark of another kind from the first pass must still read i + 1.
        expect_same({"task-x"});
        // Checked once more now that the slots have been filled again: an old name must not be
        // found through the entry of a new one.
        for (const auto& id : previous_round) {
            if (model_.count(id) == 0) {
                EXPECT_EQ(index_.find(id), nullptr) << id;
            }
        }
    }
}

TEST(ClassifyTest, EventsFallIntoTheirClasses) {
    using K = FrameClass::Kind;
    struct Row {
        const char* name;
        AgentEvent event;
        K kind;
        // The ids of the tasks whose pending frames this event protects from being replaced; empty
        // for the other kinds.
        std::vector<std::string> touched;
        // Without a value the key is not compared, because it matters for the keyed kind alone.
        std::optional<CoalescingKey> key;
    };
    // Two pairs of rows show that the class can depend on content and not just on the event type:
    // a table reload is a barrier with `tasks` set but keyed for the queue alone, and a failed
    // progress is touching when deleted but keyed with another error. Keys that concern no single
    // task have an empty id.
    const Row rows[] = {
        {"connection change", connection(false), K::barrier, {}, {}},
        {"snapshot replaced", AgentEvent::daemon_snapshot_replaced({}), K::barrier, {}, {}},
        {"other agent event", plain_event(), K::plain, {}, {}},
        {"daemon snapshot replaced", daemon_event(protocol::Box<protocol::DaemonSnapshot>()), K::barrier, {}, {}},
        {"task table reloading", daemon_event(DaemonEvent::TablesReloading{.tasks = 3}), K::barrier, {}, {}},
        {"queue reloading", queue_reloading(), K::keyed, {}, CoalescingKey{KeyKind::queue_order, ""}},
        {"progress", engine(progress("x", 1)), K::keyed, {}, CoalescingKey{KeyKind::task_progress, "x"}},
        {"progress of a deleted task", deleted_progress("x"), K::touching, {"x"}, {}},
        {"progress that failed otherwise", engine([] {
             // Status and message must both match for a progress to count as deleted; this one has
             // an error message but not that one.
             auto p = progress("x", 4);
             p.error_message = "disk full";
             return p;
         }()),
         K::keyed, {}, CoalescingKey{KeyKind::task_progress, "x"}},
        {"tasks changed", daemon_event(std::vector<protocol::TaskDto>{task("a", 1), task("b", 2)}), K::touching,
         {"a", "b"}, {}},
        {"tasks deleted", daemon_event(DaemonEvent::TasksDeleted{{"a", "b"}}), K::touching, {"a", "b"}, {}},
        {"duplicate torrent", engine_event(WsServerMsg::DuplicateTorrent{.task_id = "new", .existing_task_id = "old"}),
         K::touching, {"new", "old"}, {}},
        {"file missing", engine_event(WsServerMsg::FileMissingChanged{{{"a", true}, {"b", false}}}), K::touching,
         {"a", "b"}, {}},
        {"queue list", engine_event(WsServerMsg::QueuesChanged{}), K::plain, {}, {}},
        {"pending captures", pending_list(2), K::keyed, {}, CoalescingKey{KeyKind::pending_captures, ""}},
        {"remote tasks", remote_list(2), K::keyed, {}, CoalescingKey{KeyKind::remote_tasks, ""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const FrameClass cls = classify(*frame(1, row.event));
        EXPECT_EQ(cls.kind, row.kind);
        EXPECT_EQ(cls.touched, row.touched);
        if (row.key) {
            EXPECT_EQ(cls.key, *row.key);
        }
    }
}

// A session writer that records what it is given; it can hold writes until released, or fail.
class RecordingWriter final : public SessionWriter {
public:
    // The writer itself is moved into the pump, so the test keeps this shared part to steer and
    // inspect it. The mutex guards the two vectors, and the rest is atomic or made for signalling,
    // because the pump runs on the runtime while the test thread reads.
    struct State {
        std::mutex mutex;
        std::vector<OutgoingMessage> written;
        std::vector<std::size_t> batches;
        // Read at the start of each write. A write that is already parked stays so until `release`
        // is notified, even if this is cleared.
        std::atomic<bool> hold{false};
        std::atomic<bool> fail{false};
        // Lets a test wait until a write is really parked, so that what it does next happens
        // during that write.
        std::atomic<int> waiting{0};
        // Counts writes that fail or hang as well, which `written` does not show.
        std::atomic<int> attempts{0};
        async::Notify release;
    };

    explicit RecordingWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

    net::awaitable<Result<void, Error>> write(OutgoingMessage message) override {
        // Counted before holding and failing, so every call is included whatever comes of it.
        ++state_->attempts;
        if (state_->hold) {
            ++state_->waiting;
            // No lock is held while suspended; otherwise the test could not read the state, and
            // another write could not record.
            co_await state_->release.notified();
            --state_->waiting;
        }
        if (state_->fail) co_return Err(Error::message("connection reset"));
        std::lock_guard lock(state_->mutex);
        state_->written.push_back(std::move(message));
        co_return Result<void, Error>{};
    }

    // Records how the texts came in batches, then writes them one by one as a plain writer does.
    net::awaitable<Result<void, Error>> write_texts(std::vector<std::string> texts) override {
        {
            // The inner block releases the mutex before the base class calls `write`, which locks
            // it again. A `std::mutex` is not recursive, so holding it here would block that call.
            std::lock_guard lock(state_->mutex);
            state_->batches.push_back(texts.size());
        }
        co_return co_await SessionWriter::write_texts(std::move(texts));
    }

private:
    std::shared_ptr<State> state_;
};

class PumpTest : public ::testing::Test {
protected:
    // Stops the tasks while the fixture is still whole. Members are destroyed in reverse order, so
    // the channel, queue and writer state would otherwise go before the runtime.
    void TearDown() override { runtime_->shutdown(); }

    // Returns a copy made under the lock, since the pump may append while the test compares.
    std::vector<OutgoingMessage> written() {
        std::lock_guard lock(writer_->mutex);
        return writer_->written;
    }
    // Moves the receiver out of `outgoing_`, so one channel serves one pump. A test that starts a
    // second pump builds a new queue and channel first.
    async::JoinHandle<void> spawn_pump() {
        return async::spawn(runtime_->executor(),
                            session_pump(std::make_unique<RecordingWriter>(writer_), std::move(outgoing_.receiver), queue_));
    }
    // Expects an ordinary end. A pump that was cancelled has to be joined directly, as its join
    // returns an error.
    void join(async::JoinHandle<void>& handle) {
        auto joined = run(*runtime_, handle.join());
        EXPECT_TRUE(joined.ok()) << joined.error().display();
    }
    // Uses the epoch "3f1c", which `notification` writes into the expected text.
    void push(std::uint64_t sequence, AgentEvent event) {
        ASSERT_TRUE(queue_->batch().take(frame(sequence, std::move(event), "3f1c")));
    }
    // An error ends the queue, so `take` has to return false here.
    void end_with(async::RecvError error) { ASSERT_FALSE(queue_->batch().take(Err(error))); }

    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
    std::shared_ptr<RecordingWriter::State> writer_ = std::make_shared<RecordingWriter::State>();
    std::shared_ptr<EventPumpQueue> queue_ = EventPumpQueue::create();
    // Built from `queue_` and therefore declared after it. A test that replaces the queue must
    // rebuild the channel too, or the pump would get a channel tied to the old queue.
    Outgoing outgoing_ = outgoing_channel(queue_);
};

const std::string kConnected = R"({"type":"daemonConnectionChanged","data":true})";

// Puts the expected text together by hand, so a change in member order or spacing of the real
// output is noticed. `previous` sits between `sequence` and `event` and is left out, not written
// as null, when there is none.
std::string notification(std::uint64_t sequence, std::optional<std::uint64_t> previous, const std::string& event) {
    std::string text = R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"3f1c","sequence":)" +
                       std::to_string(sequence);
    if (previous) text += ",\"previous\":" + std::to_string(*previous);
    return text + R"(,"event":{"service":"agent","event":)" + event + "}}}";
}

TEST_F(PumpTest, NotificationTextIsTheCompactFrameWithMembersInOrder) {
    const auto f = frame(41, connection(true), "3f1c");
    EXPECT_EQ(notification_text(*f, std::nullopt),
              R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"3f1c","sequence":41,)"
              R"("event":{"service":"agent","event":{"type":"daemonConnectionChanged","data":true}}}})");
    // The same frame gives different text depending on `previous`, which belongs to the delivery
    // and not to the frame.
    EXPECT_EQ(notification_text(*f, 39), notification(41, 39, kConnected));
}

TEST_F(PumpTest, RepliesGoFirstThenFramesAndAFinalCloseFrameEndsThePump) {
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply-1")).ok());
    push(41, connection(true));
    push(42, engine(progress("x", 1)));
    push(43, engine(progress("x", 1)));
    auto pump = spawn_pump();
    // The close is sent after these three are written. Sent earlier, it could go out ahead of the
    // frames, since replies come first.
    ASSERT_TRUE(eventually([&] { return written().size() == 3; }));
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::close(1001, "agent-shutdown")).ok());
    push(44, connection(false));
    // The sender is still alive, so it is the close message and not a closed channel that ends the
    // pump.
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], OutgoingMessage::text("reply-1"));
    EXPECT_EQ(out[1], OutgoingMessage::text(notification(41, std::nullopt, kConnected)));
    EXPECT_EQ(out[2].kind, OutgoingMessage::Kind::text);
    // Frame 43 replaced 42, so it names 41. Just the head is compared, as the progress body is of
    // no interest here.
    EXPECT_TRUE(out[2].payload.starts_with(
        R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"3f1c","sequence":43,"previous":41,)"))
        << out[2].payload;
    EXPECT_EQ(out[3], OutgoingMessage::close(1001, "agent-shutdown")) << "frame 44 is never written";
}

TEST_F(PumpTest, ReadyMessagesGoToTheWriterInBoundedBatchesInTheirOrder) {
    constexpr std::uint64_t kFrames = 100;
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply-1")).ok());
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply-2")).ok());
    // Connection frames are never coalesced: every one is delivered.
    for (std::uint64_t s = 1; s <= kFrames; ++s) push(s, connection(s % 2 == 0));
    auto pump = spawn_pump();
    // The writer must have received all 102 messages before the sender is dropped, because the
    // dropped sender ends the pump.
    ASSERT_TRUE(eventually([&] { return written().size() == kFrames + 2; }));
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), kFrames + 2);
    EXPECT_EQ(out[0], OutgoingMessage::text("reply-1"));
    EXPECT_EQ(out[1], OutgoingMessage::text("reply-2"));
    for (std::uint64_t s = 1; s <= kFrames; ++s) {
        const std::string event = s % 2 == 0 ? kConnected : R"({"type":"daemonConnectionChanged","data":false})";
        // The two replies take indexes 0 and 1 and frames count from 1, so frame 1 is at index 2.
        EXPECT_EQ(out[s + 1], OutgoingMessage::text(notification(s, std::nullopt, event))) << "frame " << s;
    }
    std::lock_guard lock(writer_->mutex);
    // Replies count towards the batch as well. Two batches cover the 102 messages, the first
    // filled to the limit and the second with the rest, which holds for a limit between 51 and
    // 101.
    EXPECT_EQ(writer_->batches, (std::vector<std::size_t>{kWriteBatchMessages, kFrames + 2 - kWriteBatchMessages}));
}

TEST_F(PumpTest, ABatchFullOnBytesLeavesTheRestOfItsFramesBehindAReplyThatCameMeanwhile) {
    // Ten frames of about 57 KiB: the fifth fills a batch's bytes.
    constexpr std::uint64_t kFrames = 10;
    // An id takes 13 characters in JSON with its quotes and comma, so 4500 of them make 58,500
    // bytes, about 57 KiB. Four frames come to some 228 KiB and five to some 286 KiB.
    const std::vector<std::string> ids(4500, "0123456789");
    for (std::uint64_t s = 1; s <= kFrames; ++s) push(s, AgentEvent::capture_tasks_started(ids));
    // Set before the pump starts, so that its first batch is certain to park.
    writer_->hold = true;
    auto pump = spawn_pump();
    // The first batch has left the queue at this point, so the reply sent next can't join it.
    ASSERT_TRUE(eventually([&] { return writer_->waiting.load() == 1; }));
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply")).ok());
    // Cleared before the notification: the first write resumes on the signal, and the writes after
    // it must find the hold gone.
    writer_->hold = false;
    writer_->release.notify_one();
    ASSERT_TRUE(eventually([&] { return written().size() == kFrames + 1; }));
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), kFrames + 1);
    std::vector<std::string> order;
    for (const auto& message : out) {
        // The searched text is 11 characters long, so two characters from there give "1," for a
        // one-digit sequence and "10" for ten. A reply has no sequence and is kept whole.
        const auto at = message.payload.find(R"("sequence":)");
        order.push_back(at == std::string::npos ? message.payload : message.payload.substr(at + 11, 2));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1,", "2,", "3,", "4,", "5,", "reply", "6,", "7,", "8,", "9,", "10"}));
    std::lock_guard lock(writer_->mutex);
    // Five frames fill the first batch; the second has the reply followed by the other five.
    EXPECT_EQ(writer_->batches, (std::vector<std::size_t>{5, 6}));
}

TEST_F(PumpTest, AnIdlePumpWakesForFramesAndRepliesAndEndsWhenTheChannelCloses) {
    auto pump = spawn_pump();
    push(1, connection(true));
    // Waiting after each step lets the pump run dry again, so the reply has to wake it separately
    // from the frame.
    ASSERT_TRUE(eventually([&] { return written().size() == 1; }));
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply")).ok());
    ASSERT_TRUE(eventually([&] { return written().size() == 2; }));
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);
    EXPECT_EQ(written().back(), OutgoingMessage::text("reply"));
}

TEST_F(PumpTest, EventGapsCloseWith4009AndDropThePendingFrames) {
    struct Row {
        const char* name;
        std::function<void()> fill;
        const char* warning;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // The lambdas capture `this` and look up `queue_` when called, so they fill the queue that the
    // loop has just made for their row.
    const Row rows[] = {
        {"hub lag of twelve frames",
         [this] {
             push(1, plain_event());
             end_with({async::ChannelErrc::lagged, 12});
         },
         "event subscriber fell behind the broadcast; closing with 4009 event-gap",
         {{"skipped", "12"}}},
        {"16,385 live frames",
         [this] {
             auto batch = queue_->batch();
             // The last `take` returns false because it ends the queue; the result is dropped, as
             // the limit itself has its own test.
             for (std::uint64_t s = 1; s <= kLiveLimit + 1; ++s) (void)batch.take(frame(s, plain_event()));
         },
         "event subscriber is too slow to drain coalesced frames; closing with 4009 event-gap",
         {{"pending", "16385"}, {"limit", "16384"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writer_ = std::make_shared<RecordingWriter::State>();
        queue_ = EventPumpQueue::create();
        // Must come after the new queue, which it is built from.
        outgoing_ = outgoing_channel(queue_);
        log::ScopedCapture capture;
        // The queue has ended before the pump starts, so the first thing the pump can take is the
        // end and not a frame.
        row.fill();
        auto pump = spawn_pump();
        join(pump);
        // The close frame is the whole output: the frames that were pending are not written before
        // it.
        EXPECT_EQ(written(), (std::vector<OutgoingMessage>{OutgoingMessage::close(4009, "event-gap")}));
        ASSERT_EQ(capture.count(row.warning), 1u);
        for (const auto& record : capture.records()) {
            if (record.message != row.warning) continue;
            EXPECT_EQ(record.level, log::Level::warn);
            for (const auto& [name, value] : row.fields) EXPECT_EQ(record.field(name), value) << name;
        }
    }
}

TEST_F(PumpTest, UndeliveredGapCloseFrameIsLoggedAtDebug) {
    // The close frame itself is then the write that fails.
    writer_->fail = true;
    end_with({async::ChannelErrc::lagged, 3});
    log::ScopedCapture capture;
    auto pump = spawn_pump();
    // A close frame that can't be delivered is logged, but the pump still has to end normally,
    // which `join` checks.
    join(pump);
    ASSERT_EQ(capture.count("event-gap close frame was not delivered"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "event-gap close frame was not delivered") continue;
        EXPECT_EQ(record.level, log::Level::debug);
        EXPECT_EQ(record.field("close_code"), "4009");
        EXPECT_EQ(record.field("error"), "connection reset");
    }
}

TEST_F(PumpTest, HubGoneOrFailedWriteEndsThePumpWithoutCloseFrame) {
    push(1, plain_event());
    // With the hub gone there is no gap to report, so neither the pending frame nor a close frame
    // is written.
    end_with({async::ChannelErrc::closed});
    auto ended = spawn_pump();
    join(ended);
    EXPECT_TRUE(written().empty());

    queue_ = EventPumpQueue::create();
    outgoing_ = outgoing_channel(queue_);
    // The writer state is reused. The first pump wrote nothing, so `attempts` is still 0 and the
    // final count belongs to the second pump alone.
    writer_->fail = true;
    push(1, plain_event());
    push(2, plain_event());
    auto failed = spawn_pump();
    join(failed);
    EXPECT_TRUE(written().empty());
    // Both frames went to the writer in one batch; nothing is tried after the write that failed.
    EXPECT_EQ(writer_->attempts.load(), 1) << "the pump stopped at the failed write";
}

TEST_F(PumpTest, CloseAndJoinAbortsAPumpStuckInAWriteAfterTwoSeconds) {
    writer_->hold = true;
    push(1, plain_event());
    auto pump = spawn_pump();
    // Ensures that the pump is inside the write, where it can't react to the closed channel,
    // before closing begins.
    ASSERT_TRUE(eventually([&] { return writer_->waiting.load() == 1; }));

    async::ManualClock clock;
    auto closing = async::spawn(runtime_->executor(), close_and_join(std::move(outgoing_.sender), pump, clock));
    // The clock may move only after the time limit has been registered as a sleeper; an earlier
    // advance would not count towards it.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    // One millisecond short of two seconds, so the next advance reaches the limit exactly.
    clock.advance(1999ms);
    EXPECT_FALSE(closing.is_finished());
    clock.advance(1ms);
    join(closing);
    // Joined directly rather than through the helper, because here the cancellation error is the
    // expected outcome.
    auto joined = run(*runtime_, pump.join());
    ASSERT_FALSE(joined.ok());
    EXPECT_TRUE(joined.error().is_cancelled());
}

TEST_F(PumpTest, CloseAndJoinWaitsForAPumpThatEndsByItself) {
    auto pump = spawn_pump();
    async::ManualClock clock;
    // The clock is never advanced, so a return at all shows that the pump ended through the closed
    // channel and not through the time limit.
    run(*runtime_, close_and_join(std::move(outgoing_.sender), pump, clock));
    EXPECT_TRUE(pump.is_finished());
}

TEST_F(PumpTest, SessionFedByTheHubGetsOnlyTheNewestProgressOfFramesThatArriveFasterThanItWrites) {
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    // Everything is published before the coalescer runs, so it takes all of it in one batch
    // before the pump can take anything: a client that could not keep up.
    event_hub::EventReceiver receiver = hub.subscribe();
    hub.publish(plain_event());
    // The plain event is frame 1 and these are frames 2 to 11, with speeds 0 to 9.
    for (int i = 0; i < 10; ++i) hub.publish(engine(progress("x", 1, i)));

    CoalescerGuard coalescer = start(runtime_->executor(), std::move(receiver), queue_);
    EXPECT_TRUE(coalescer.is_running());
    EXPECT_EQ(hub.subscriber_count(), 1u);
    // The queue already has a coalescer, so the second call gives back a guard that runs nothing.
    EXPECT_FALSE(start(runtime_->executor(), hub.subscribe(), queue_).is_running()) << "one coalescer per session";
    EXPECT_EQ(hub.subscriber_count(), 1u) << "the second receiver is dropped at once";

    auto pump = spawn_pump();
    ASSERT_TRUE(eventually([&] { return written().size() >= 2; }));
    // Replacing the guard with an empty one drops the running one, which must also give up the
    // subscription to the hub.
    coalescer = CoalescerGuard();
    EXPECT_TRUE(eventually([&] { return hub.subscriber_count() == 0; })) << "dropping the guard ends the coalescer";
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), 2u);
    // `event` right after the sequence shows that frame 1 has no `previous`.
    EXPECT_NE(out[0].payload.find(R"("sequence":1,"event")"), std::string::npos) << out[0].payload;
    // Frames 2 to 10 were replaced by 11, which therefore names 1.
    EXPECT_NE(out[1].payload.find(R"("sequence":11,"previous":1,)"), std::string::npos) << out[1].payload;
    EXPECT_NE(out[1].payload.find(R"("speed":9,)"), std::string::npos) << "the newest sample arrives";
}

}  // namespace
}  // namespace quorvale::agent::event_pump
