// The settings-sync task's decisions: the back-off ladder and its reset, the device limit, the
// stream's lines and framing, and one connection run on a manual clock (idle limit, the pause
// before a cycle asked for by a local change, a sign-out ending the stream).
#include "sync/task.hpp"
#include "cloud/stream_flood.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "async/channel.hpp"
#include "cloud/event_stream.hpp"
#include "event_hub/event_hub.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::sync {
namespace {

using std::chrono::seconds;
using Reason = protocol::ErrorReason;

// Checks the sync task from its single decisions up to a running connection. The first tests call
// plan_backoff, read_line and EventLineBuffer directly with fixed input. The SyncConnection tests
// then drive run_connection through ConnectionRig: text sent into a channel comes out as stream
// chunks, cycles are counted instead of run, and time moves when a test advances the manual clock.
// Such a test starts the rig, waits until the connection sleeps, causes an event, and reads the
// result from finish() or the cycle count.
TEST(SyncBackoff, LadderResetAndDeviceLimit) {
    struct Row {
        const char* name;
        std::optional<Reason> reason;
        std::uint64_t failures;
        std::optional<seconds> connected_for;
        BackoffPlan plan;
    };
    // Delays climb 5, 15, 60 and 300 s for 0, 1, 2 and 3 or more earlier failures. A stream of at
    // least 60 s clears the count first, so 3 failures then plan 5 s and leave 1. The device limit
    // leaves the count at 2 instead of making it 3, and an untrusted device keeps its 2 even after
    // 90 s connected.
    const Row rows[] = {
        {"first failure", std::nullopt, 0, std::nullopt, {false, seconds(5), false, 1}},
        {"second", Reason::cloud_unreachable, 1, std::nullopt, {false, seconds(15), false, 2}},
        {"third", std::nullopt, 2, std::nullopt, {false, seconds(60), false, 3}},
        {"fourth", std::nullopt, 3, std::nullopt, {false, seconds(300), false, 4}},
        {"tenth stays at the top", std::nullopt, 9, std::nullopt, {false, seconds(300), false, 10}},
        {"a stream that lasted 60 s starts afresh", std::nullopt, 3, seconds(60), {false, seconds(5), false, 1}},
        {"a stream of 59 s does not", std::nullopt, 3, seconds(59), {false, seconds(300), false, 4}},
        {"device limit waits 30 s without counting", Reason::online_device_limit, 2, std::nullopt, {false, seconds(30), true, 2}},
        {"device limit after a long stream resets the count", Reason::online_device_limit, 2, seconds(61),
         {false, seconds(30), true, 0}},
        {"untrusted device goes on at once", Reason::device_untrusted, 2, seconds(90), {true, seconds(0), false, 2}},
        {"the count saturates", std::nullopt, UINT64_MAX, std::nullopt, {false, seconds(300), false, UINT64_MAX}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::chrono::steady_clock::duration> connected;
        if (row.connected_for) connected = *row.connected_for;
        const BackoffPlan plan = plan_backoff(row.reason, row.failures, connected);
        EXPECT_EQ(plan.immediate, row.plan.immediate);
        EXPECT_EQ(plan.delay, row.plan.delay);
        EXPECT_EQ(plan.until_cloud_connected, row.plan.until_cloud_connected);
        // UINT64_MAX has to stay as it is: wrapping to 0 would put the next failure back at 5 s.
        EXPECT_EQ(plan.failures_after, row.plan.failures_after);
    }
}

TEST(SyncStreamLines, WhatEachLineAsksFor) {
    struct Row {
        const char* line;
        LineAction action;
        std::uint64_t revision = 0;
    };
    // Spaces around the line, a missing space after the colon and a CR are tolerated. A revision
    // has to be a non-negative integer: 0 counts, while -1 and 1.5 are skipped rather than
    // reported as errors. The cdn_config line is skipped although it carries revision 12, and
    // resync wins over the revision 3 beside it. Byte 0xff cannot occur in UTF-8, so that line has
    // an action of its own.
    const Row rows[] = {
        {"data: {\"revision\": 12}\n", LineAction::revision, 12},
        {"  data:{\"revision\":0}  \r\n", LineAction::revision, 0},
        {"data: {\"kind\": \"cdn_config\", \"revision\": 12}\n", LineAction::skip},
        {"data: {\"type\": \"resync\", \"revision\": 3}\n", LineAction::resync},
        {"data: {\"revision\": -1}\n", LineAction::skip},
        {"data: {\"revision\": 1.5}\n", LineAction::skip},
        {"data: [1]\n", LineAction::skip},
        {"data: {oops\n", LineAction::not_json},
        {": keep-alive\n", LineAction::skip},
        {"event: sync\n", LineAction::skip},
        {"\n", LineAction::skip},
        {"data\n", LineAction::skip},
        {"data: \xff\n", LineAction::not_utf8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const auto meaning = read_line(row.line);
        EXPECT_EQ(meaning.action, row.action);
        if (row.action == LineAction::revision) {
            EXPECT_EQ(meaning.revision, row.revision);
        }
        if (row.action == LineAction::not_json) {
            EXPECT_FALSE(meaning.error.empty());
        }
    }
}

TEST(SyncStreamLines, AMebibyteWithoutLineFeedIsTheLimit) {
    cloud::EventLineBuffer lines;
    // 1,048,575 bytes plus one make exactly 1 MiB, which is still accepted; the byte after that is
    // refused.
    EXPECT_TRUE(lines.append(std::string(1024 * 1024 - 1, 'x')));
    EXPECT_TRUE(lines.append("x"));
    EXPECT_FALSE(lines.next_line());
    EXPECT_FALSE(lines.append("y"));

    cloud::EventLineBuffer split;
    // The tail "data" has no line feed, so it is held until the next append completes it to "data:
    // 2". Lines come out with their line feed, and a blank line comes out as a lone one.
    EXPECT_TRUE(split.append("data: 1\ndata"));
    EXPECT_EQ(split.next_line(), "data: 1\n");
    EXPECT_FALSE(split.next_line());
    EXPECT_TRUE(split.append(": 2\n\n"));
    EXPECT_EQ(split.next_line(), "data: 2\n");
    EXPECT_EQ(split.next_line(), "\n");
    EXPECT_FALSE(split.next_line());
    // A long line that has its line feed is no reason to end.
    cloud::EventLineBuffer long_line;
    EXPECT_TRUE(long_line.append(std::string(2 * 1024 * 1024, 'x') + "\n"));
}

// One connection over fakes: the chunks come from a channel the test feeds, cycles are counted.
struct ConnectionRig {
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    async::ManualClock clock;
    // Declared before events, whose initializer subscribes to it. Subscribing here, ahead of
    // start(), lets the connection see what a test publishes afterwards.
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    event_hub::EventReceiver events = hub.subscribe();
    WakeSignal wake;
    async::ShutdownToken shutdown;
    std::pair<async::Sender<std::string>, async::Receiver<std::string>> chunks = async::channel<std::string>(16);
    // Moved out of chunks, so it has to be declared after it. As an optional it can be reset to
    // close the channel, which the connection sees as the end of the body.
    std::optional<async::Sender<std::string>> sender{std::move(chunks.first)};
    std::atomic<int> cycles{0};
    // The fake cycle leaves this alone, so revision 5 stays the stored one however many cycles
    // have run.
    std::atomic<std::uint64_t> stored{5};
    ConnectionPorts ports;
    std::optional<async::JoinHandle<ConnectionEnd>> running;

    ConnectionRig() {
        // The ports capture this, so the rig has to stay in place while the connection runs; its
        // atomic members already rule out copying and moving.
        ports.next_chunk = [this]() -> net::awaitable<Result<std::optional<std::string>, std::string>> {
            co_return co_await chunks.second.recv();
        };
        ports.run_cycle = [this]() -> net::awaitable<Result<void, SyncError>> {
            ++cycles;
            co_return Result<void, SyncError>{};
        };
        ports.may_sync_now = []() -> net::awaitable<bool> { co_return true; };
        ports.check_session = []() -> net::awaitable<Result<void, SyncError>> { co_return Result<void, SyncError>{}; };
        ports.stored_revision = [this]() -> net::awaitable<std::uint64_t> { co_return stored.load(); };
        ports.is_signed_in = []() -> net::awaitable<bool> { co_return true; };
    }
    void start() {
        running.emplace(async::spawn(runtime->executor(),
                                     run_connection(ports, clock, events, wake, shutdown, std::string("u-1"))));
    }
    // try_send does not wait, so a channel already holding 16 chunks fails the test.
    void send(std::string chunk) {
        ASSERT_TRUE(sender->try_send(std::move(chunk)));
    }
    // The clock's sleepers once the connection waits again.
    bool waiting(std::size_t sleepers) {
        // Polls, because the connection reaches its sleep on the runtime. Advancing the clock
        // earlier would let the deadline be counted from the later time.
        return agent::testing::eventually([&] { return clock.sleepers() >= sleepers; });
    }
    // Blocks until the connection has ended, so a test has to cause an end first. Returning a
    // value rules out the ASSERT macros here; a failed task is therefore recorded with ADD_FAILURE
    // and an empty result.
    ConnectionEnd finish() {
        auto joined = agent::testing::run(*runtime, running->join());
        if (!joined) {
            ADD_FAILURE() << "the connection task failed";
            return {};
        }
        return std::move(joined).value();
    }
};

TEST(SyncConnection, NoChunkForSeventyFiveSecondsEndsIt) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.waiting(1));
    rig.clock.advance(seconds(74));
    rig.send(": ping\n");
    // The chunk moved the deadline: 74 s more are not enough, 75 are.
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.clock.next_deadline() == rig.clock.now() + seconds(75); }));
    // Now 148 s, one short of the moved deadline at 149 s. Without the wait above, this advance
    // could pass the old deadline at 75 s before the ping was read.
    rig.clock.advance(seconds(74));
    EXPECT_FALSE(rig.running->is_finished());
    rig.clock.advance(seconds(1));
    const auto end = rig.finish();
    ASSERT_EQ(end.kind, ConnectionEnd::Kind::error);
    EXPECT_EQ(end.error->display(), "sync protocol error: sync SSE idle timeout");
    EXPECT_EQ(rig.cycles.load(), 0);
}

TEST(SyncConnection, ALocalChangeRunsACycleAfterAPause) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.waiting(1));
    rig.wake.raise();
    // The pause is the one sleep now.
    ASSERT_TRUE(agent::testing::eventually(
        [&] { return rig.clock.next_deadline() == rig.clock.now() + std::chrono::milliseconds(600); }));
    // The wait above shows that the wake was taken up; until then the next deadline is the idle
    // one at 75 s, and advancing would start the pause late.
    rig.clock.advance(std::chrono::milliseconds(599));
    EXPECT_EQ(rig.cycles.load(), 0);
    rig.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.cycles.load() == 1; }));
    // Lines: the stored revision runs nothing, another one (even lower) a cycle, resync ends it.
    rig.send("data: {\"revision\": 5}\ndata: {\"revision\": 4}\n");
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.cycles.load() == 2; }));
    rig.send("data: {\"type\": \"resync\"}\n");
    // Joining first makes the count below final: no cycle can start after the connection has
    // ended.
    const auto end = rig.finish();
    EXPECT_EQ(end.kind, ConnectionEnd::Kind::resync);
    EXPECT_EQ(rig.cycles.load(), 2);
}

TEST(SyncConnection, RevisionLinesOfAChunkBringOneCycle) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.waiting(1));
    std::string burst;
    // The 100 revisions, 10 to 109, all differ from the stored 5, so each would be worth a cycle
    // if it came alone.
    for (int revision = 10; revision < 110; ++revision) burst += "data: {\"revision\": " + std::to_string(revision) + "}\n\n";
    rig.send(burst);
    // Equality holds as soon as the first cycle is counted; the check at the end of the test
    // catches a second one that comes later.
    ASSERT_TRUE(agent::testing::eventually([&] { return rig.cycles.load() == 1; }));
    // Only the stored revision: nothing to pull.
    rig.send("data: {\"revision\": 5}\n\ndata: {\"revision\": 5}\n");
    rig.send(": ping\n");
    ASSERT_TRUE(rig.waiting(1));
    rig.shutdown.cancel();
    EXPECT_EQ(rig.finish().kind, ConnectionEnd::Kind::stop);
    EXPECT_EQ(rig.cycles.load(), 1);
}

TEST(SyncConnection, MoreLinesThanTheBudgetOfASecondEndTheConnection) {
    struct Row {
        const char* name;
        std::size_t junk;  // lines before one revision line
        bool ends;
    };
    // The revision line counts too: the budget less one in junk lines, plus it, make exactly the
    // budget and pass, and one more junk line exceeds it. The manual clock is not advanced, so all
    // lines fall in the same second.
    const Row rows[] = {
        {"the budget", cloud::kStreamFloodLines - 1, false},
        {"one line more", cloud::kStreamFloodLines, true},
        {"a flood", 100'000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectionRig rig;
        rig.start();
        ASSERT_TRUE(rig.waiting(1));
        std::string lines;
        for (std::size_t i = 0; i < row.junk; ++i) lines += "junk\n";
        lines += "data: {\"revision\": 6}\n";
        rig.send(lines);
        if (!row.ends) {
            // Every line was read, the revision line's cycle ran, and the connection goes on.
            ASSERT_TRUE(agent::testing::eventually([&] { return rig.cycles.load() == 1; }));
            EXPECT_FALSE(rig.running->is_finished());
            rig.shutdown.cancel();
            EXPECT_EQ(rig.finish().kind, ConnectionEnd::Kind::stop);
            continue;
        }
        const auto end = rig.finish();
        ASSERT_EQ(end.kind, ConnectionEnd::Kind::error);
        EXPECT_EQ(end.error->display(),
                  fmt::format("sync protocol error: sync SSE flood: more than {} lines a second", cloud::kStreamFloodLines));
        // The revision line comes last in the chunk, and the flood ends the connection before its
        // cycle.
        EXPECT_EQ(rig.cycles.load(), 0);
    }
}

TEST(SyncConnection, SignOutAndEndOfBodyEndTheConnection) {
    {
        ConnectionRig rig;
        rig.start();
        ASSERT_TRUE(rig.waiting(1));
        rig.hub.publish(protocol::AgentEvent::session_changed(std::nullopt));
        EXPECT_EQ(rig.finish().kind, ConnectionEnd::Kind::recheck);
    }
    {
        ConnectionRig rig;
        rig.start();
        ASSERT_TRUE(rig.waiting(1));
        // Dropping the one sender closes the channel, so next_chunk yields an empty optional.
        rig.sender.reset();
        const auto end = rig.finish();
        ASSERT_EQ(end.kind, ConnectionEnd::Kind::error);
        EXPECT_EQ(end.error->display(), "sync protocol error: sync SSE disconnected");
    }
    {
        ConnectionRig rig;
        rig.start();
        ASSERT_TRUE(rig.waiting(1));
        // One byte over 1 MiB without a line feed, the amount EventLineBuffer refuses to take.
        rig.send(std::string(1024 * 1024 + 1, 'x'));
        const auto end = rig.finish();
        ASSERT_EQ(end.kind, ConnectionEnd::Kind::error);
        EXPECT_EQ(end.error->display(), "sync protocol error: sync SSE line too long");
    }
}

}  // namespace
}  // namespace quorvale::agent::sync
