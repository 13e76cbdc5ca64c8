// shutdown_order_test.cpp: which failure becomes the run's result at the end of a run, what is
// logged for each way a task can end, and that the named tasks are awaited in their fixed order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "async/shutdown_token.hpp"
#include "base/log_capture.hpp"
#include "runtime/shutdown_order.hpp"
#include "runtime_test_support.hpp"

namespace quorvale::agent::runtime {
namespace {

using agent::testing::make_runtime;
namespace net = boost::asio;

net::awaitable<void> ends_at_once() { co_return; }
// The text is taken by value so that it lives in the coroutine frame until the task runs. The
// unreachable co_return makes this a coroutine, so the throw happens inside the spawned task and
// not in the test that calls it.
net::awaitable<void> panics(std::string text) {
    throw std::runtime_error(text);
    co_return;
}
net::awaitable<Result<void, Error>> readiness_ok() { co_return Result<void, Error>{}; }
net::awaitable<Result<void, Error>> readiness_fails(std::string text) { co_return Err(Error::message(text)); }
net::awaitable<Result<void, Error>> readiness_panics() {
    throw std::runtime_error("readiness exploded");
    co_return Result<void, Error>{};
}

// Returns copies in the order they were captured, which the list-order test relies on.
std::vector<log::CapturedRecord> records_with(const log::ScopedCapture& capture, std::string_view message) {
    std::vector<log::CapturedRecord> out;
    for (auto& record : capture.records()) {
        if (record.message == message) out.push_back(record);
    }
    return out;
}

class ShutdownOrderTest : public ::testing::Test {
protected:
    std::unique_ptr<async::Runtime> runtime = make_runtime();
    log::ScopedCapture capture;

    // Blocks the test thread until the whole shutdown is over. The task handles are moved in, so a
    // test cannot join them itself afterwards.
    Result<void, Error> finish(Result<void, Error> serving, ShutdownTasks tasks) {
        return agent::testing::run(*runtime, ordered_shutdown(std::move(serving), std::move(tasks)));
    }
    async::Executor executor() { return runtime->executor(); }
};

// Both sides fail here: the serving error is returned, and the readiness error, which would
// otherwise be lost, goes to the log.
TEST_F(ShutdownOrderTest, ServingErrorWinsAndReadinessErrorIsLogged) {
    ShutdownTasks tasks;
    tasks.readiness = async::spawn(executor(), readiness_fails("daemon never came"));
    auto result = finish(Err(Error::message("listener failed")), std::move(tasks));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "listener failed");
    auto logged = records_with(capture, "daemon readiness failed during shutdown");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::error);
    EXPECT_EQ(logged[0].field("error"), "daemon never came");
}

TEST_F(ShutdownOrderTest, ReadinessErrorBecomesTheResultWithoutALogLine) {
    ShutdownTasks tasks;
    tasks.readiness = async::spawn(executor(), readiness_fails("daemon never came"));
    // The empty braces stand for a serving phase that ended well, which leaves the result open to
    // the readiness error.
    auto result = finish({}, std::move(tasks));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "daemon never came");
    EXPECT_TRUE(records_with(capture, "daemon readiness failed during shutdown").empty());
}

// Unlike a plain readiness error, a panic is logged even when it also becomes the result. The
// background panic is logged too but does not replace it.
TEST_F(ShutdownOrderTest, ReadinessPanicIsLoggedAndOutranksBackgroundPanics) {
    ShutdownTasks tasks;
    tasks.readiness = async::spawn(executor(), readiness_panics());
    tasks.background.emplace_back("sound", async::spawn(executor(), panics("sound exploded")));
    auto result = finish({}, std::move(tasks));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().display().find("readiness exploded"), std::string::npos);
    ASSERT_EQ(records_with(capture, "daemon readiness task panicked").size(), 1u);
    ASSERT_EQ(records_with(capture, "agent background task panicked").size(), 1u);
}

// Tasks are added as power, shell, sound. The result carries the panic of sound, and the log shows
// sound first and power second; shell ends normally and adds no panic line.
TEST_F(ShutdownOrderTest, FirstPanicInListOrderWinsWhateverTheOrderOfAdding) {
    ShutdownTasks tasks;
    tasks.readiness = async::spawn(executor(), readiness_ok());
    // Added in reverse: "sound" comes before "power" in the shutdown's list.
    tasks.background.emplace_back("power", async::spawn(executor(), panics("power exploded")));
    tasks.background.emplace_back("shell", async::spawn(executor(), ends_at_once()));
    tasks.background.emplace_back("sound", async::spawn(executor(), panics("sound exploded")));
    auto result = finish({}, std::move(tasks));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().display().find("sound exploded"), std::string::npos);
    auto logged = records_with(capture, "agent background task panicked");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].field("task"), "sound");
    EXPECT_EQ(logged[1].field("task"), "power");
    EXPECT_NE(logged[1].field("error").find("power exploded"), std::string::npos);
}

TEST_F(ShutdownOrderTest, AbortedTaskIsLoggedAtDebugAndLeavesTheResult) {
    // Nothing cancels this token, so the task waiting on it can end only through the abort below.
    async::ShutdownToken never;
    ShutdownTasks tasks;
    auto analytics = async::spawn(executor(), never.cancelled());
    analytics.abort();
    tasks.background.emplace_back("analytics", std::move(analytics));
    auto result = finish({}, std::move(tasks));
    EXPECT_TRUE(result.ok());
    auto logged = records_with(capture, "agent background task cancelled during shutdown");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::debug);
    EXPECT_EQ(logged[0].field("task"), "analytics");
}

TEST_F(ShutdownOrderTest, BridgePlaceholderIsAbortedAndItsCancellationLogged) {
    ShutdownTasks tasks;
    tasks.bridge = async::spawn(executor(), pending_forever());
    // The placeholder never finishes by itself, so without this flag the shutdown would wait for
    // it forever.
    tasks.abort_bridge = true;
    auto result = finish({}, std::move(tasks));
    EXPECT_TRUE(result.ok());
    ASSERT_EQ(records_with(capture, "NMH task cancelled during shutdown").size(), 1u);
}

// With serving successful the result contains "bridge exploded"; with serving failed it contains
// "listener failed" although the bridge panicked as well.
TEST_F(ShutdownOrderTest, BridgePanicCountsOnlyWhenNothingEarlierFailed) {
    struct Case {
        const char* name;
        bool serving_fails;
        const char* expected;
    };
    for (const Case& c : {Case{"bridge panic is the result", false, "bridge exploded"},
                          Case{"serving error outranks it", true, "listener failed"}}) {
        SCOPED_TRACE(c.name);
        ShutdownTasks tasks;
        tasks.bridge = async::spawn(executor(), panics("bridge exploded"));
        Result<void, Error> serving;
        if (c.serving_fails) serving = Err(Error::message("listener failed"));
        auto result = finish(std::move(serving), std::move(tasks));
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().display().find(c.expected), std::string::npos);
    }
    // The capture is not cleared between the cases, so two records mean one from each: the panic
    // is logged even when the serving error outranks it.
    EXPECT_EQ(records_with(capture, "NMH task panicked").size(), 2u);
}

// A task that ignores the token holds the shutdown at its place: later tasks are not joined yet.
TEST_F(ShutdownOrderTest, LaterTasksWaitForAnEarlierSlowTask) {
    async::ShutdownToken release;
    ShutdownTasks tasks;
    tasks.background.emplace_back("sound", async::spawn(executor(), release.cancelled()));
    tasks.background.emplace_back("power", async::spawn(executor(), panics("power exploded")));
    // Shared ownership keeps the flag alive for as long as either the test or the coroutine still
    // needs it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine frame, so the coroutine does not depend on the lambda object.
    auto shutdown = [](ShutdownTasks t, std::shared_ptr<std::atomic<bool>> done) -> net::awaitable<Result<void, Error>> {
        auto result = co_await ordered_shutdown(Result<void, Error>{}, std::move(t));
        done->store(true);
        co_return result;
    };
    // Spawned instead of run through finish(), because the test thread must stay free to release
    // the slow task.
    auto handle = async::spawn(executor(), shutdown(std::move(tasks), finished));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished->load());
    // The power task needs no release and has had 100 ms to panic, yet nothing is logged: a panic
    // is reported when the shutdown reaches that task in its order, not when it happens.
    EXPECT_TRUE(records_with(capture, "agent background task panicked").empty());
    release.cancel();
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined.ok());
    // The outer result says that the coroutine itself did not throw; the inner one is a failure
    // because the panic of power became the result once sound was released.
    EXPECT_FALSE(joined.value().ok());
    EXPECT_EQ(records_with(capture, "agent background task panicked").size(), 1u);
}

}  // namespace
}  // namespace quorvale::agent::runtime
