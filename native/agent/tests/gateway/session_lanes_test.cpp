/*
 * Drives GatewayRequestLanes with a fake dispatcher and a recording sink to check order,
 * concurrency, refusal, failure and closing. A test sets its gates, starts the lanes and routes
 * requests; route() returns nothing for an accepted request and a ready reply for a refused one.
 * An accepted request runs in the dispatcher, waits at the gate of its method if there is one, and
 * its reply then reaches the sink. Dispatcher and sink each bump a counter after changing their
 * state, and tests wait on those counters instead of sleeping.
 */
#include "gateway/lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "async/watch.hpp"
#include "base/log_capture.hpp"
#include "transport_test_support.hpp"

namespace quorvale::agent::gateway {
namespace {

using namespace testing;

// A gate that requests wait at until the test opens it.
class Gate {
public:
    // The gate stays open: the value remains true, so requests that arrive later pass without
    // waiting. There is no way to close it again.
    void open() { sender_.send(true); }
    // Checks the value before waiting, so a pass after open() returns at once, and checks again
    // after each wake.
    net::awaitable<void> pass() {
        auto receiver = sender_.subscribe();
        while (!receiver.borrow()) (void)co_await receiver.changed();
    }

private:
    async::WatchSender<bool> sender_ = async::watch<bool>(false).first;
};

// Waits until `ready` holds, re-checking whenever `changes` moves.
template <typename F>
net::awaitable<void> wait_until(const async::WatchSender<int>& changes, F ready) {
    // Subscribes before the first check, so that a change between the check and the wait is not
    // missed. Writers must update the state that `ready` reads before they move the counter, or a
    // waiter could check too early and sleep on. The counter is held by reference and must outlive
    // the wait.
    auto receiver = changes.subscribe();
    while (!ready()) (void)co_await receiver.changed();
}

// Answers every method with its name; methods given a gate wait there; params "throw" make the
// handler throw, method "fail" returns error data.
class FakeDispatcher {
public:
    // Set before the lanes start; read-only afterwards.
    std::map<std::string, std::shared_ptr<Gate>> gates;
    // Counts the handlers that have been entered and not yet left, including those held at a gate.
    std::atomic<int> running{0};
    // The highest value `running` has reached; it never goes down, so it can still be checked
    // after the requests have finished.
    std::atomic<int> most_running{0};
    // Guards `started`; tests take it too when they read the list while lanes may be running.
    std::mutex mutex;
    std::vector<std::string> started;
    // The number itself means nothing; what matters is that it moves whenever `running` does.
    async::WatchSender<int> changed = async::watch<int>(0).first;

    // The lambda keeps a pointer to this object, so the dispatcher must outlive the lanes. It is
    // not a coroutine itself: it hands the request by value to run(), which owns it across its
    // waits.
    Dispatcher bind() {
        return [this](protocol::RpcRequest request, const GatewayCallContext&) { return run(std::move(request)); };
    }

    // Waits for exactly n, not at least n. The requests counted must be held at gates, or the
    // number could pass through n before it is seen.
    net::awaitable<void> until_running(int n) {
        return wait_until(changed, [this, n] { return running.load() == n; });
    }

    net::awaitable<RpcOutcome> run(protocol::RpcRequest request) {
        {
            // The block ends before the first suspension, so the lock is never held across a
            // co_await.
            std::lock_guard lock(mutex);
            started.push_back(request.method);
        }
        const int now = ++running;
        int seen = most_running.load();
        // Raises the maximum without a lock. With now = 3 and seen = 2 it tries to store 3; if
        // another handler has stored 4 first, the failed exchange loads 4 into seen and the loop
        // ends with the larger value kept.
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        // The comma expression adds one and returns true, which reports the value as modified and
        // wakes the waiters.
        changed.send_if_modified([](int& n) { return ++n, true; });
        // A destructor does the counting down, so `running` is also corrected when the handler
        // throws or returns early. It has to exist before the first wait or throw below.
        struct Leave {
            FakeDispatcher& self;
            ~Leave() {
                --self.running;
                self.changed.send_if_modified([](int& n) { return ++n, true; });
            }
        } leave{*this};
        // The gate comes before the throw and the failure, so a request can be held first and made
        // to fail later.
        if (auto it = gates.find(request.method); it != gates.end()) co_await it->second->pass();
        if (request.params && request.params->is_string() && request.params->as_string() == "throw") {
            throw std::runtime_error("handler exploded");
        }
        if (request.method == "fail") {
            protocol::RpcErrorData data;
            data.code = protocol::RpcErrorCode::not_found;
            co_return Err(data);
        }
        co_return json::value(request.method);
    }
};

// Collects the replies and lane ends the lanes hand back.
class RecordingSink final : public LaneSink {
public:
    // Set to false, it makes deliver() turn replies away unrecorded, as a session that no longer
    // takes them would.
    std::atomic<bool> accepting{true};

    // Stores the serialized text, so tests compare what a client would read. The entry is added
    // before the counter moves, which wait_until relies on.
    net::awaitable<bool> deliver(GatewayReply reply) override {
        if (!accepting) co_return false;
        {
            std::lock_guard lock(mutex_);
            replies_.push_back(serialize_reply(reply));
        }
        changed_.send_if_modified([](int& n) { return ++n, true; });
        co_return true;
    }
    net::awaitable<void> lane_ended(LaneEnd end) override {
        {
            std::lock_guard lock(mutex_);
            ends_.push_back(std::move(end));
        }
        changed_.send_if_modified([](int& n) { return ++n, true; });
        co_return;
    }

    // Returns a copy made under the lock, so the caller can look through it while lanes keep
    // adding replies.
    std::vector<std::string> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::vector<LaneEnd> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    // `ready` may call replies() or ends(), which lock the mutex; no lock is held here while it
    // runs.
    template <typename F>
    net::awaitable<void> until(F ready) {
        return wait_until(changed_, std::move(ready));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> replies_;
    std::vector<LaneEnd> ends_;
    async::WatchSender<int> changed_ = async::watch<int>(0).first;
};

protocol::RpcRequest request(std::int64_t id, std::string method, std::optional<json::value> params = std::nullopt) {
    protocol::RpcRequest out;
    out.id = protocol::RequestId(id);
    out.method = std::move(method);
    out.params = std::move(params);
    return out;
}

// Joins the parts without escaping, so the method must not contain quotes or backslashes. For 2
// and "daemon.task.list" it gives {"jsonrpc":"2.0","id":2,"result":"daemon.task.list"}.
std::string result_reply(std::int64_t id, std::string_view method) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")" + std::string(method) + R"("})";
}

// Holds the runtime, dispatcher and sink that the lanes of one test use. The lanes are a local
// variable of the test, so they are destroyed before the dispatcher they point to.
class RequestLanesTest : public ::testing::Test {
protected:
    RequestLanesTest() : sink(std::make_shared<RecordingSink>()) {}

    // Call gate() first for each method to be held: running handlers read the gate map without a
    // lock.
    std::unique_ptr<GatewayRequestLanes> start() {
        return std::make_unique<GatewayRequestLanes>(rt.executor(), dispatcher.bind(), GatewayCallContext{}, sink);
    }
    // The map and the test share the gate. A second call for the same method replaces the entry,
    // and requests arriving afterwards wait at the new gate.
    std::shared_ptr<Gate> gate(const std::string& method) {
        auto g = std::make_shared<Gate>();
        dispatcher.gates[method] = g;
        return g;
    }
    // Returns at n or more replies, so a test that needs an exact number has to check the size
    // itself.
    void wait_for_replies(std::size_t n) {
        rt.run(sink->until([&] { return sink->replies().size() >= n; }));
    }
    bool has_reply(const std::string& text) {
        auto all = sink->replies();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    TestRuntime rt;
    FakeDispatcher dispatcher;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(RequestLanesTest, SlowPluginInstallDoesNotDelayTaskList) {
    auto install = gate("daemon.plugin.install");
    auto lanes = start();
    EXPECT_FALSE(lanes->route(request(1, "daemon.plugin.install")));
    EXPECT_FALSE(lanes->route(request(2, "daemon.task.list")));
    wait_for_replies(1);
    // The install was routed first but is still at its gate, so a lone reply with id 2 shows that
    // the two methods do not share a queue.
    EXPECT_EQ(sink->replies(), std::vector<std::string>{result_reply(2, "daemon.task.list")});
    install->open();
    wait_for_replies(2);
}

TEST_F(RequestLanesTest, OneLaneAnswersInRequestOrderOneAtATime) {
    auto first = gate("daemon.task.create");
    auto lanes = start();
    EXPECT_FALSE(lanes->route(request(1, "daemon.task.create")));
    EXPECT_FALSE(lanes->route(request(2, "daemon.task.create")));
    // Makes sure the first request is inside its handler before the test looks at what the second
    // one does.
    rt.run(dispatcher.until_running(1));
    // Another lane answers while lane 1 holds its second request back.
    EXPECT_FALSE(lanes->route(request(3, "fail")));
    wait_for_replies(1);
    EXPECT_EQ(sink->replies()[0],
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"agent RPC failed","data":{"code":"notFound","retryable":false}}})");
    {
        std::lock_guard lock(dispatcher.mutex);
        // Two requests were accepted but one handler was entered: the second stays in the queue
        // until the first has been answered.
        EXPECT_EQ(std::count(dispatcher.started.begin(), dispatcher.started.end(), "daemon.task.create"), 1);
    }
    first->open();
    wait_for_replies(3);
    EXPECT_EQ(sink->replies()[1], result_reply(1, "daemon.task.create"));
    EXPECT_EQ(sink->replies()[2], result_reply(2, "daemon.task.create"));
}

TEST_F(RequestLanesTest, AFullLaneRefusesAtOnceWhileOthersServe) {
    log::ScopedCapture capture;
    auto sync = gate("agent.sync.push");
    auto lanes = start();
    ASSERT_FALSE(lanes->route(request(0, "agent.sync.push")));
    // The first request must have left the queue before it is filled. Otherwise it could still
    // take up a place, and the last of the kLaneCapacity requests below would be refused.
    rt.run(dispatcher.until_running(1));
    for (int i = 1; i <= static_cast<int>(kLaneCapacity); ++i) ASSERT_FALSE(lanes->route(request(i, "agent.sync.push")));
    // A different method that belongs to the same lane, so the limit applies to the lane and not
    // to each method.
    auto refused = lanes->route(request(999, "agent.sync.pull"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(serialize_reply(*refused),
              R"({"jsonrpc":"2.0","id":999,"error":{"code":-32000,"message":"agent RPC failed","data":{"code":"unavailable","retryable":true}}})");
    EXPECT_EQ(capture.count("RPC request lane rejected a request"), 1u);
    EXPECT_EQ(capture.records().back().field("error"), "no available capacity");

    EXPECT_FALSE(lanes->route(request(1000, "system.ping")));
    wait_for_replies(1);
    EXPECT_EQ(sink->replies()[0], result_reply(1000, "system.ping"));
    sync->open();
    // One reply to the ping, one to the request that was running and kLaneCapacity to the queued
    // ones. The refused request 999 is not among them, as its reply came straight from route().
    wait_for_replies(1 + 1 + kLaneCapacity);
}

TEST_F(RequestLanesTest, PreviewsAndSlowDaemonCallsRunConcurrently) {
    auto preview = gate("agent.capture.preview");
    auto probe = gate("daemon.diagnostics.probe");
    auto lanes = start();
    EXPECT_FALSE(lanes->route(request(1, "agent.capture.preview")));
    EXPECT_FALSE(lanes->route(request(2, "agent.capture.preview")));
    EXPECT_FALSE(lanes->route(request(3, "daemon.diagnostics.probe")));
    // Reaching three proves that the lane overlaps requests, even two of the same method; a
    // sequential lane would stop at one.
    rt.run(dispatcher.until_running(3));
    probe->open();
    wait_for_replies(1);
    // The request routed last answers first, so replies of this lane follow completion and not
    // arrival.
    EXPECT_EQ(sink->replies()[0], result_reply(3, "daemon.diagnostics.probe"));
    preview->open();
    wait_for_replies(3);
}

TEST_F(RequestLanesTest, TheConcurrentLaneRunsABoundedNumberAndRefusesPastItsQueue) {
    auto probe = gate("daemon.link.probe");
    auto lanes = start();
    const int limit = static_cast<int>(kConcurrentLimit);
    const int held = limit + static_cast<int>(kLaneCapacity);
    for (int i = 0; i < limit; ++i) ASSERT_FALSE(lanes->route(request(i, "daemon.link.probe"))) << "request " << i;
    // Each running place must be taken before the queue is filled, or requests would still be
    // moving out of it and the refusal point would be unclear.
    rt.run(dispatcher.until_running(limit));
    for (int i = limit; i < held; ++i) ASSERT_FALSE(lanes->route(request(i, "daemon.link.probe"))) << "request " << i;
    // The running requests hold every place, so the rest wait: the one at the head of the queue
    // may already have been taken out to wait for a place, which leaves room for one more.
    int accepted = held;
    std::optional<GatewayReply> refused;
    // Tries at most two more requests. If the first is refused, accepted stays at held; if the
    // second is, accepted is held + 1. Were both accepted, the loop would end with refused empty
    // and the assertion below would fail.
    while (accepted <= held + 1) {
        refused = lanes->route(request(accepted, "daemon.link.probe"));
        if (refused) break;
        ++accepted;
    }
    ASSERT_TRUE(refused.has_value()) << "accepted " << accepted << " with " << limit << " running";
    EXPECT_LE(accepted, held + 1);
    EXPECT_NE(serialize_reply(*refused).find(R"("code":"unavailable","retryable":true)"), std::string::npos);
    EXPECT_EQ(dispatcher.most_running.load(), static_cast<int>(kConcurrentLimit));
    EXPECT_TRUE(sink->replies().empty());
    probe->open();
    // Waits for exactly the accepted requests: ids start at 0, so the id of the refused one equals
    // their number.
    wait_for_replies(static_cast<std::size_t>(accepted));
    EXPECT_EQ(sink->replies().size(), static_cast<std::size_t>(accepted)) << "the refused request gets no second reply";
    // Checked again after the queue has drained, since a limit that held at first could still be
    // exceeded while waiting requests move up.
    EXPECT_EQ(dispatcher.most_running.load(), static_cast<int>(kConcurrentLimit));
}

TEST_F(RequestLanesTest, AFailingRequestEndsASequentialLaneButOnlyItselfOnTheConcurrentLane) {
    log::ScopedCapture capture;
    auto lanes = start();
    EXPECT_FALSE(lanes->route(request(1, "daemon.task.list", json::value("throw"))));
    // The failed request never gets a reply, so the end of its lane is the event to wait for.
    rt.run(sink->until([&] { return !sink->ends().empty(); }));
    ASSERT_EQ(sink->ends().size(), 1u);
    EXPECT_EQ(sink->ends()[0].lane, 1u);
    EXPECT_TRUE(sink->ends()[0].failed);
    EXPECT_EQ(sink->ends()[0].error, "task panicked: handler exploded");
    EXPECT_TRUE(sink->replies().empty()) << "the failed request gets no reply";
    // A queue with nothing left to serve it must refuse at once instead of accepting requests that
    // would never be answered.
    EXPECT_TRUE(lanes->route(request(2, "daemon.task.list")).has_value()) << "its lane is gone";

    // The same failure on the concurrent lane: request 4 is still accepted and answered, and no
    // second lane end is recorded.
    EXPECT_FALSE(lanes->route(request(3, "daemon.plugin.install", json::value("throw"))));
    EXPECT_FALSE(lanes->route(request(4, "daemon.plugin.install")));
    wait_for_replies(1);
    EXPECT_TRUE(has_reply(result_reply(4, "daemon.plugin.install")));
    // The failed request and request 4 run independently, so the log event may come after the
    // reply and has to be polled for.
    EXPECT_TRUE(eventually([&] { return capture.count("concurrent gateway request panicked") == 1; }));
    EXPECT_EQ(sink->ends().size(), 1u) << "the concurrent lane goes on";

    // The session takes the lane that ended from the lanes' record once; then nothing is left.
    const auto taken = lanes->take_end();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->lane, 1u);
    EXPECT_TRUE(taken->failed);
    EXPECT_FALSE(lanes->take_end().has_value());
}

// What the session logs of a lane task's end: a failure, an end of its own, or lanes found gone.
TEST(LaneEndLog, EachEndIsLoggedAsTheSessionSeesIt) {
    struct Row {
        const char* name;
        std::optional<LaneEnd> end;
        log::Level level;
        const char* message;
        std::string error;
    };
    const Row rows[] = {
        {"failed", LaneEnd{1, true, "task panicked: boom"}, log::Level::error, "gateway request lane panicked",
         "task panicked: boom"},
        {"ended by itself", LaneEnd{4, false, {}}, log::Level::warn, "gateway request lane stopped unexpectedly", ""},
        {"none left", std::nullopt, log::Level::warn, "gateway request lanes disappeared", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        // An empty optional is valid input and means that no end was left to take; it gets its own
        // message at warning level. A failed lane is logged as an error, one that stopped by
        // itself as a warning.
        log_lane_end(row.end);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        const auto& record = records.front();
        EXPECT_EQ(record.level, row.level);
        EXPECT_EQ(record.message, row.message);
        EXPECT_EQ(record.target, "quorvale_agent::gateway");
        EXPECT_EQ(record.field("error"), row.error);
    }
}

TEST_F(RequestLanesTest, ClosingLetsRunningRequestsFinishAndDropsTheirReplies) {
    auto slow = gate("agent.link.pair");
    auto install = gate("daemon.plugin.install");
    auto lanes = start();
    EXPECT_FALSE(lanes->route(request(1, "agent.link.pair")));
    EXPECT_FALSE(lanes->route(request(2, "agent.link.pair")));
    EXPECT_FALSE(lanes->route(request(3, "daemon.plugin.install")));
    // Two of the three are running: the first pairing and the install. The second pairing waits
    // behind the first in its sequential lane.
    rt.run(dispatcher.until_running(2));
    // Replies are turned away and the lanes closed before the gates open. With the gates opened
    // first, the second pairing could start or a reply could be recorded before the close took
    // effect.
    sink->accepting = false;
    lanes->close();
    slow->open();
    install->open();
    const auto ends = rt.run(lanes->join());
    // There is one end for each lane, including those that never had a request, and closing does
    // not count as a failure.
    EXPECT_EQ(ends.size(), kLaneCount);
    EXPECT_TRUE(std::none_of(ends.begin(), ends.end(), [](const LaneEnd& e) { return e.failed; }));
    EXPECT_TRUE(sink->replies().empty());
    // The sequential lane stopped after the request it was running; the concurrent one ran its own.
    std::lock_guard lock(dispatcher.mutex);
    // The queued pairing was accepted but is dropped by the close, so its handler is never
    // entered.
    EXPECT_EQ(std::count(dispatcher.started.begin(), dispatcher.started.end(), "agent.link.pair"), 1);
    EXPECT_EQ(lanes->route(request(4, "system.ping")).has_value(), true) << "closed lanes refuse";
}

}  // namespace
}  // namespace quorvale::agent::gateway
