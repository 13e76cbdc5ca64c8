// Tests of the coalescer: coalescing and the `previous` rule on the queue directly, the index of
// the queue's tasks against a plain map, and the classes of the events.
#include "event_pump/coalescer.hpp"

#include <gtest/gtest.h>

#include <map>

#include "pump_test_support.hpp"
#include "../runtime/runtime_test_support.hpp"

namespace quorvale::agent::event_pump {
namespace {

using namespace agent::testing;
using namespace event_pump::test_events;
using protocol::AgentEvent;
using protocol::DaemonEvent;
using protocol::EventFrame;
using protocol::WsServerMsg;
namespace status = protocol::task_status;

AgentEvent runtime_stats() { return daemon_event(protocol::DaemonRuntimeStatsDto{}); }
// The empty list is enough, because the coalescing tests depend on the kind of the message and not
// on its rows.
AgentEvent tasks_snapshot() { return engine_event(WsServerMsg::TasksSnapshot{}); }
AgentEvent task_changed(std::string id, std::int32_t s) { return daemon_event(task(std::move(id), s)); }

// Sample number and segment count are the two values that decide in these tests whether a later
// sample may replace an earlier one, so both are arguments; the segments themselves keep their
// default values.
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

AgentEvent order_changed(std::vector<std::string> removed, std::vector<protocol::QueueOrderEntryDto> added) {
    return engine_event(WsServerMsg::QueueOrderChanged{std::move(removed), std::move(added)});
}

// By type this is a progress message, but the error status together with the text "deleted" makes
// it a touching frame: it is not merged, and it keeps the progress before and after it apart.
AgentEvent deleted_progress(std::string id) {
    auto p = progress(std::move(id), status::kError);
    p.error_message = "deleted";
    return engine(std::move(p));
}

// Names the queue table only, which makes the event keyed. The same event with a task count is a
// barrier, as ClassifyTest shows.
AgentEvent queue_reloading() { return daemon_event(DaemonEvent::TablesReloading{.tasks = std::nullopt, .queue = 9}); }

// The entries are default values; only their number tells one list from another.
AgentEvent pending_list(std::size_t entries) {
    return AgentEvent::pending_captures_changed(std::vector<protocol::PendingCaptureDto>(entries));
}

AgentEvent remote_list(std::size_t entries) {
    return AgentEvent::remote_tasks_changed(std::vector<protocol::RemoteTaskDto>(entries));
}

// What the client receives: a frame's sequence and its `previous`, if written.
struct Seen {
    std::uint64_t sequence;
    std::optional<std::uint64_t> previous;
    bool operator==(const Seen&) const = default;
};

// GoogleTest picks this operator up when a comparison fails, so the message shows sequences
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << seen.sequence;
    if (seen.previous) out << " (previous " << *seen.previous << ")";
    return out;
}

// One queue, fed and drained directly; what the pump would deliver.
class QueueTest : public ::testing::Test {
protected:
    // The batch is a temporary that ends with the statement, before a drain begins. A failed
    // ASSERT_TRUE returns from this helper only: the test is marked as failed but runs on.
    void push(std::uint64_t sequence, AgentEvent event) {
        ASSERT_TRUE(queue_->batch().take(frame(sequence, std::move(event))));
    }
    // Takes until nothing is ready or a PumpEnd comes out. The end is discarded here, so the tests
    // about ending a queue call take themselves. Delivered frames are also kept in frames_, across
    // several drains, for tests that look at their content.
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
    // Needs at least one delivered frame, since back() on an empty vector is undefined. The
    // callers assert the result of drain() first.
    const EventFrame& last_frame() const { return *frames_.back(); }

    // A test that starts over assigns a new queue, and the pending frames and delivery state go
    // with the old one. The frames_ list is separate and has to be cleared by hand.
    std::shared_ptr<EventPumpQueue> queue_ = EventPumpQueue::create();
    std::vector<SharedEventFrame> frames_;
};

// The value of `previous` is the sequence before the first dropped frame. With 7 dropped that is 7
// - 1 = 6, although this queue never saw a frame 6.
TEST_F(QueueTest, FirstFrameGoesOutWithoutPreviousAndAReplacementNamesTheOneBeforeTheFirst) {
    push(7, engine(progress("x", status::kDownloading)));
    EXPECT_EQ(drain(), (std::vector<Seen>{{7, std::nullopt}}));

    // The first queue has already delivered its frame 7 and has nothing left to replace, so the
    // second case needs a new one.
    auto fresh = EventPumpQueue::create();
    queue_ = fresh;
    push(7, engine(progress("x", status::kDownloading)));
    push(8, engine(progress("x", status::kDownloading)));
    EXPECT_EQ(drain(), (std::vector<Seen>{{8, 6}})) << "frame 7 was dropped, so 8 follows 6";
}

// Each of the frames 2 to 11 takes the place of the pending one, so a single frame stays live. The
// first one dropped is 2, which gives 2 - 1 = 1 as `previous`. Frame 12 follows 11 directly and
// names nothing.
TEST_F(QueueTest, TenProgressFramesOfOneTaskArriveAsTheLastWithTheFrameBeforeThemAsPrevious) {
    push(1, plain_event());
    EXPECT_EQ(drain(), (std::vector<Seen>{{1, std::nullopt}}));
    for (std::uint64_t s = 2; s <= 11; ++s) push(s, engine(progress("x", status::kDownloading, s)));
    EXPECT_EQ(queue_->live(), 1u);
    EXPECT_EQ(drain(), (std::vector<Seen>{{11, 1}}));
    push(12, plain_event());
    EXPECT_EQ(drain(), (std::vector<Seen>{{12, std::nullopt}})) << "nothing dropped before 12";
}

TEST_F(QueueTest, FramesOfTasksWhoseFramesWereDeliveredAreNeverMergedIntoThem) {
    // Rounds over more tasks than the coalescing maps keep names of, each drained before the next:
    // a new frame of a task is never taken for a replacement of one already delivered.
    constexpr int kTasks = 300;
    // One queue serves all rounds and the sequence never restarts. Each round uses 300 + 2 + 1 =
    // 303 numbers.
    std::uint64_t sequence = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<Seen> expected;
        for (int t = 0; t < kTasks; ++t) {
            ++sequence;
            push(sequence, engine(progress("task-" + std::to_string(t), status::kDownloading, sequence)));
            expected.push_back({sequence, std::nullopt});
        }
        EXPECT_EQ(drain(), expected) << "round " << round;
        // Within the round, a second progress of a task still replaces its pending first one.
        for (int twice = 0; twice < 2; ++twice) {
            ++sequence;
            push(sequence, engine(progress("task-0", status::kDownloading, sequence)));
        }
        // The first of the two frames is dropped, so `previous` lies two below the survivor: in
        // round 0 frame 302 arrives and names 300.
        EXPECT_EQ(drain(), (std::vector<Seen>{{sequence, sequence - 2}})) << "round " << round;
        // A plain frame right after the merged one has no gap before it, so a `previous` here
        // would mean that the earlier drop was counted twice.
        push(++sequence, plain_event());
        EXPECT_EQ(drain(), (std::vector<Seen>{{sequence, std::nullopt}})) << "round " << round;
    }
}

// Events are numbered from 1 in the order listed, so `delivered` holds the places of the events
// that survive. In a merge the later frame survives under its own number and the earlier one
// disappears.
TEST_F(QueueTest, CoalescingKeepsWhatStructuralFramesAndBarriersSeparate) {
    struct Row {
        const char* name;
        std::vector<AgentEvent> events;
        std::vector<std::uint64_t> delivered;
    };
    // A barrier separates the frames on both sides of it, while a touching frame protects only the
    // tasks it names. In the second row y says nothing about x, so 3 replaces 1 and {2, 3} is
    // left. Other rows depend on the pair itself: status for progress, sample number and segments
    // for runtime samples.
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
        queue_ = EventPumpQueue::create();
        frames_.clear();
        std::uint64_t sequence = 0;
        for (const auto& event : row.events) push(++sequence, event);
        std::vector<std::uint64_t> delivered;
        // Only the sequences are compared here; the tests above cover `previous`.
        for (const auto& seen : drain()) delivered.push_back(seen.sequence);
        EXPECT_EQ(delivered, row.delivered);
    }
}

// A replacing frame is not always delivered as it was sent. File name and url were cleared in the
// newer progress, so they come from the dropped one, while the folder and the speed it does carry
// win.
TEST_F(QueueTest, ProgressTakingThePlaceOfAnotherKeepsItsNamesWhenItHasNone) {
    auto earlier = progress("x", 1);
    auto newer = progress("x", 1, 900);
    newer.file_name.clear();
    newer.url.clear();
    newer.save_dir = "/elsewhere";
    push(1, engine(earlier));
    push(2, engine(newer));
    ASSERT_EQ(drain().size(), 1u);
    // The progress sits several layers deep: frame, agent event, daemon event, engine message.
    // Here get_if returns null for another kind of agent event, while std::get throws if a variant
    // holds another alternative.
    const auto* daemon = std::get<AgentEvent>(last_frame().event.event).get_if<protocol::AgentEventKind::daemon>();
    ASSERT_NE(daemon, nullptr);
    const auto& delivered = std::get<WsServerMsg::TaskProgress>(std::get<WsServerMsg>(daemon->payload).message);
    EXPECT_EQ(delivered.file_name, earlier.file_name);
    EXPECT_EQ(delivered.url, earlier.url);
    EXPECT_EQ(delivered.save_dir, "/elsewhere");
    EXPECT_EQ(delivered.speed, 900);
}

// The positions the client ends with after applying the engine message of `frame` to `positions`.
void apply(std::vector<protocol::QueuePositionDto>& positions, const EventFrame& frame) {
    // Plays the part of the client. A position list replaces everything, and a change is applied
    // to what is already there. The frame must hold an engine message of one of these two types;
    // with another one the last std::get throws and the test fails.
    const auto* daemon = std::get<AgentEvent>(frame.event.event).get_if<protocol::AgentEventKind::daemon>();
    const auto& message = std::get<WsServerMsg>(daemon->payload).message;
    if (const auto* all = std::get_if<WsServerMsg::QueuePositionsChanged>(&message)) {
        positions = all->positions;
    } else {
        const auto& change = std::get<WsServerMsg::QueueOrderChanged>(message);
        protocol::QueuePositionDto::apply_order_change(positions, change.removed, change.added);
    }
}

// The start is a at 10, b at 20 and c at 30. Removing a, adding d at 25 and moving b to 35 gives
// d, c, b, renumbered 1 to 3. An added entry for a known id moves it, so b need not be listed as
// removed.
TEST_F(QueueTest, PositionsFollowedByAnOrderChangeArriveAsOnePositionListWithTheChangeApplied) {
    const std::vector<protocol::QueuePositionDto> start = {position("a", 1, 10), position("b", 2, 20),
                                                           position("c", 3, 30)};
    push(1, positions_changed(start));
    push(2, order_changed({"a"}, {{"d", 25}, {"b", 35}}));
    // Frame 1 was never delivered, so the merged frame 2 names 1 - 1 = 0.
    ASSERT_EQ(drain(), (std::vector<Seen>{{2, 0}}));
    const auto* daemon = std::get<AgentEvent>(last_frame().event.event).get_if<protocol::AgentEventKind::daemon>();
    const auto* all = std::get_if<WsServerMsg::QueuePositionsChanged>(&std::get<WsServerMsg>(daemon->payload).message);
    ASSERT_NE(all, nullptr) << "delivered as a position list";
    EXPECT_EQ(all->positions, (std::vector<protocol::QueuePositionDto>{position("d", 1, 25), position("c", 2, 30),
                                                                       position("b", 3, 35)}));
}

// Compares where the client ends, not what the merged message looks like, so any form of merge
// passes that leaves the same positions as both changes applied in turn.
TEST_F(QueueTest, TwoOrderChangesMergeIntoOneThatEndsWhereBothDo) {
    const std::vector<protocol::QueuePositionDto> start = {position("a", 1, 10), position("b", 2, 20),
                                                           position("c", 3, 30), position("e", 4, 40)};
    struct Row {
        const char* name;
        AgentEvent first;
        AgentEvent second;
    };
    // Starting from a, b, c, e, the rows should end as x b y e; a b c e x; a b c e; b a c e; and a
    // b x y c e. In the last one x and y tie with b at 20 and line up behind it in order of
    // arrival.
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
        // The reference result: both changes are applied one after the other without passing
        // through the queue.
        std::vector<protocol::QueuePositionDto> stepwise = start;
        apply(stepwise, *frame(1, row.first));
        apply(stepwise, *frame(2, row.second));

        queue_ = EventPumpQueue::create();
        frames_.clear();
        push(1, row.first);
        push(2, row.second);
        ASSERT_EQ(drain().size(), 1u);
        std::vector<protocol::QueuePositionDto> merged = start;
        apply(merged, last_frame());
        EXPECT_EQ(merged, stepwise);
    }
}

// Plain events are not merged, so each one counts as live. The frame at the limit is still
// accepted and the next one is refused, and the end reports that refused frame too, hence
// kLiveLimit + 1.
TEST_F(QueueTest, TheLiveFrameOverTheLimitEndsTheQueueAsOverloaded) {
    std::size_t accepted = 0;
    {
        // One batch takes the whole run, and its block ends it before take() reads the queue.
        auto batch = queue_->batch();
        for (std::uint64_t s = 1; s <= kLiveLimit + 1; ++s) {
            if (!batch.take(frame(s, plain_event()))) break;
            ++accepted;
        }
    }
    EXPECT_EQ(accepted, kLiveLimit);
    auto end = queue_->take();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(std::get<PumpEnd>(*end), (PumpEnd{PumpEnd::Kind::overloaded, kLiveLimit + 1}));
    EXPECT_EQ(queue_->live(), 0u) << "the pending frames are dropped";
}

// Frame 1 is still pending when the lag arrives, yet the first take returns the end: a lag
// discards what was waiting. The 12 from the error is passed on, while a closed channel reports 0.
TEST_F(QueueTest, LagAndEndOfStreamEndTheQueue) {
    push(1, plain_event());
    EXPECT_FALSE(queue_->batch().take(Err(async::RecvError{async::ChannelErrc::lagged, 12})));
    auto end = queue_->take();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(std::get<PumpEnd>(*end), (PumpEnd{PumpEnd::Kind::lagged, 12}));
    EXPECT_FALSE(queue_->batch().take(frame(2, plain_event()))) << "an ended queue takes nothing more";

    auto closed = EventPumpQueue::create();
    EXPECT_FALSE(closed->batch().take(Err(async::RecvError{async::ChannelErrc::closed})));
    EXPECT_EQ(std::get<PumpEnd>(*closed->take()), (PumpEnd{PumpEnd::Kind::closed, 0}));
}

// The index against a plain map of the same names: after every step each name reads the same.
class CoalescingIndexTest : public ::testing::Test {
protected:
    using Marks = CoalescingIndex::Marks;

    // Writes the same marks to both sides, and marks() adds the name if it is missing. Only one
    // kind is written, so the values of the other kinds must survive on both sides. The reference
    // is used up before the index is called again.
    void set(const std::string& id, std::uint64_t named, std::size_t kind, std::uint64_t keyed) {
        Marks& marks = index_.marks(id);
        marks.named = named;
        marks.keyed[kind] = keyed;
        Marks& expected = model_[id];
        expected.named = named;
        expected.keyed[kind] = keyed;
    }
    void clear() {
        index_.clear();
        model_.clear();
    }
    // Every name the model holds reads as the model has it, and `absent` are not held.
    void expect_same(const std::vector<std::string>& absent = {}) {
        // The loop below walks only the model, so without the size check a surplus name in the
        // index would go unnoticed unless it is listed in `absent`.
        EXPECT_EQ(index_.size(), model_.size());
        for (const auto& [id, expected] : model_) {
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
    // The absent names are near misses: a prefix, one character more or fewer, or a difference
    // only behind a NUL. The length argument 3 keeps the bytes after the NUL; built from the bare
    // literal, the string would end at "a".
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
        // Nothing may be found yet. The name x occurs in two rows, so this also shows that clear()
        // removed it.
        expect_same(row.ids);
        std::uint64_t n = 0;
        for (const auto& id : row.ids) {
            // The counter gives each name its own values, n and 100 + n, so marks swapped between
            // names or between the two fields show up.
            ++n;
            set(id, n, n % CoalescingIndex::kTaskKinds, 100 + n);
        }
        expect_same(row.absent);
        // Asking again finds the same marks, not new ones.
        for (const auto& id : row.ids) EXPECT_EQ(index_.marks(id), model_[id]) << id;
        // The size is unchanged, so the repeated calls of marks() added no entries.
        EXPECT_EQ(index_.size(), row.ids.size());
    }
}

TEST_F(CoalescingIndexTest, AnAddedNameHasNoMarksSet) {
    // Asking for a name that is not held adds it, so reading before the first write shows the
    // starting values.
    const Marks& fresh = index_.marks("x");
    EXPECT_EQ(fresh.named, CoalescingIndex::kNone);
    for (std::uint64_t keyed : fresh.keyed) EXPECT_EQ(keyed, CoalescingIndex::kNone);
}

TEST_F(CoalescingIndexTest, ManyNamesSurviveTheTableGrowingAndClearingForgetsThemAll) {
    // Rounds of a few names and of many (past the size the index keeps across a clear), each
    // cleared in turn: a slot reused after a clear never shows the marks of its earlier name.
    for (const std::size_t names : {10u, 5000u, 40u, 3000u, 1u}) {
        SCOPED_TRACE(names);
        std::vector<std::string> previous_round;
        // The names of the finished round are saved before clear() empties the model, because they
        // are needed below as names that must be gone.
        for (const auto& [id, marks] : model_) previous_round.push_back(id);
        clear();
        expect_same(previous_round);
        // Ids lie 7 apart, offset by the count: the round of 10 runs from task-10 to task-73. The
        // five counts leave different remainders when divided by 7, so no two rounds share an id.
        for (std::size_t i = 0; i < names; ++i) {
            set("task-" + std::to_string(i * 7 + names), i, i % CoalescingIndex::kTaskKinds, i + 1);
        }
        // Marks changed after the table grew stay changed.
        for (std::size_t i = 0; i < names; i += 3) set("task-" + std::to_string(i * 7 + names), i + 2, 0, i + 3);
        expect_same({"task-x"});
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
        std::vector<std::string> touched;
        std::optional<CoalescingKey> key;
    };
    // The same type can fall into different classes by content: a reload is a barrier if it names
    // the tasks and keyed if it names only the queue. The order of `touched` counts as well, so a
    // duplicate torrent lists the new id before the existing one.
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
        // Rows without a key are the barrier, plain and touching ones; for them the key field is
        // left unchecked.
        if (row.key) {
            EXPECT_EQ(cls.key, *row.key);
        }
    }
}

}  // namespace
}  // namespace quorvale::agent::event_pump
