/*
 * Runs the agent's blocking entry point and its signal watch against real process signals, with
 * fake start coroutines standing in for the agent. In the signal tests that use a fake start, the
 * coroutine parks on the root token while the test thread raises SIGTERM or SIGINT until that
 * token is cancelled; the returned result and the captured log are checked afterwards. Failed
 * registrations are injected as error codes, so the fallback paths can be reached on a healthy
 * system. The two tests at the end raise no signal and check how an error or an exception from the
 * start reaches the caller.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log_capture.hpp"

namespace quorvale::agent::runtime {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Signals raised before the watch listens must not kill the test process, so the tests start
// from "ignored" and keep raising until the watch has reacted.
class RuntimeSignals : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    }
};

// A start that waits for the root token and then reports how it ended.
struct FakeStart {
    std::atomic<bool> started{false};
    // Set by the coroutine and polled from the test thread, so it has to be atomic.
    std::atomic<bool> saw_cancel{false};
    // Set this before the run begins, because the coroutine reads it on another thread without a
    // lock. Left alone it means success.
    Result<void, Error> outcome;

    AgentStart fn() {
        // The coroutine reaches this object through the lambda's capture, so both the FakeStart
        // and the AgentStart must stay alive until the run has ended.
        return [this](std::optional<server_mode::ServerModeOptions> server, RuntimeLaunch launch,
                      ShutdownToken root) -> net::awaitable<Result<void, Error>> {
            EXPECT_FALSE(server.has_value());
            EXPECT_TRUE(launch.autostart);
            started = true;
            co_await root.cancelled();
            saw_cancel = true;
            // A second signal during the ordered shutdown must be swallowed, not end the process.
            co_await async::system_clock().sleep_for(30ms);
            co_return outcome;
        };
    }
};

// Raises `signal_number` every few milliseconds until `done` holds (or five seconds pass).
template <typename F>
bool raise_until(int signal_number, F done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        std::raise(signal_number);
        std::this_thread::sleep_for(5ms);
    }
    // Asking once more lets a condition that came true during the last sleep still count.
    return done();
}

TEST_F(RuntimeSignals, SigtermEndsTheRunWithTheStartsResult) {
    FakeStart start;
    start.outcome = Err(Error::message("gateway listener failed"));
    Result<void, Error> result;
    // block_on_agent holds its caller until the run is over, so it gets its own thread. The result
    // is written there and read only after the join.
    std::thread runtime_thread([&] { result = block_on_agent({.autostart = true}, start.fn()); });
    ASSERT_TRUE(raise_until(SIGTERM, [&] { return start.saw_cancel.load(); }));
    std::raise(SIGTERM);
    runtime_thread.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "gateway listener failed");
}

TEST_F(RuntimeSignals, CtrlCAloneStopsTheAgentWhenSigtermCannotBeRegistered) {
    log::ScopedCapture capture;
    FakeStart start;
    // Starts as an error, so a successful result at the end can only have come from
    // block_on_agent.
    Result<void, Error> result = Err(Error::message("not run"));
    std::thread runtime_thread([&] {
        result = block_on_agent({.autostart = true}, start.fn(),
                                {.sigterm = std::make_error_code(std::errc::invalid_argument)});
    });
    ASSERT_TRUE(raise_until(SIGINT, [&] { return start.saw_cancel.load(); }));
    runtime_thread.join();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(capture.count("could not register SIGTERM handler; falling back to Ctrl-C"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "could not register SIGTERM handler; falling back to Ctrl-C") {
            EXPECT_EQ(record.level, log::Level::warn);
            EXPECT_EQ(record.target, "quorvale_agent::runtime");
            EXPECT_FALSE(record.field("error").empty());
        }
    }
}

TEST_F(RuntimeSignals, SigtermAloneWhenCtrlCCannotBeRegistered) {
    log::ScopedCapture capture;
    auto runtime = async::Runtime::create({.worker_threads = 2}).value();
    async::ShutdownToken root;
    // The returned handle is dropped, yet the watch has to go on running for the later SIGTERM to
    // cancel the root.
    async::spawn(runtime->executor(),
                 signal_watch_task(root, {.sigint = std::make_error_code(std::errc::invalid_argument)}));
    // Ctrl-C is not listened for, and it is ignored in this test process.
    for (int i = 0; i < 20; ++i) {
        std::raise(SIGINT);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_TRUE(raise_until(SIGTERM, [&] { return root.is_cancelled(); }));
    EXPECT_EQ(capture.count("could not wait for Ctrl-C; waiting for SIGTERM"), 1u);
}

TEST_F(RuntimeSignals, WithNoSignalAtAllTheWaitNeverCompletes) {
    log::ScopedCapture capture;
    auto runtime = async::Runtime::create({.worker_threads = 2}).value();
    const auto error = std::make_error_code(std::errc::invalid_argument);
    auto waited = runtime->block_on(async::with_timeout(async::system_clock(), 50ms,
                                                        wait_for_shutdown_signal({.sigterm = error, .sigint = error})));
    // ok() covers the run itself; the inner value is false because the 50 ms passed before the
    // wait completed.
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(*waited);
    EXPECT_EQ(capture.count("could not wait for shutdown signals"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "could not wait for shutdown signals") {
            EXPECT_EQ(record.level, log::Level::error);
        }
    }
}

TEST(Runtime, StartErrorIsReturnedWithoutAnySignal) {
    AgentStart failing = [](std::optional<server_mode::ServerModeOptions>, RuntimeLaunch,
                            ShutdownToken root) -> net::awaitable<Result<void, Error>> {
        EXPECT_FALSE(root.is_cancelled());
        co_return Err(Error::message("another quorvale-agent owns the data directory"));
    };
    auto result = block_on_agent({}, failing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "another quorvale-agent owns the data directory");
}

TEST(Runtime, PanickingStartBecomesTheRuntimeThreadError) {
    log::ScopedCapture capture;
    AgentStart panicking = [](std::optional<server_mode::ServerModeOptions>, RuntimeLaunch,
                              ShutdownToken) -> net::awaitable<Result<void, Error>> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the plain call instead of the awaited body.
        throw std::logic_error("hub epoch missing");
        co_return Result<void, Error>{};
    };
    auto result = block_on_agent({}, panicking);
    ASSERT_FALSE(result.ok());
    // The caller gets a fixed text; the exception's own message is found only in the log record.
    EXPECT_EQ(result.error().display(), "quorvale-agent runtime thread panicked");
    ASSERT_EQ(capture.count("quorvale-agent runtime panicked"), 1u);
    EXPECT_EQ(capture.records().back().field("error"), "hub epoch missing");
}

}  // namespace
}  // namespace quorvale::agent::runtime
