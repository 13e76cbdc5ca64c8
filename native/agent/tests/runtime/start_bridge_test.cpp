// start_bridge_test.cpp: the browser bridge's service and registration tasks against a scripted
// bridge: how each way the service ends is logged, how the ready signal couples the two tasks,
// and the registration outcomes.
#include "runtime/start_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/task.hpp"
#include "base/log_capture.hpp"
#include "runtime_test_support.hpp"

namespace quorvale::agent::runtime {
namespace {

using agent::testing::eventually;
using agent::testing::make_runtime;
using ports::RegistrationOutcome;

// Firing means sending the ready signal that the registration task waits for.
enum class Serve {
    until_cancelled,   // fires, serves until shutdown, ends with nothing
    fails_at_start,    // ends with an error before firing
    fires_then_fails,  // fires, then ends with an error
    ends_early,        // fires, then ends with nothing while the agent runs on
    fails_at_shutdown  // fires, serves until shutdown, then ends with an error
};

class FakeBridge final : public ports::NmhBridge {
public:
    // Set the plain fields before spawning a task on this bridge, since the coroutines read them
    // without a lock. The counters are atomic because the test thread reads them while a task may
    // be running.
    Serve serve = Serve::until_cancelled;
    RegistrationOutcome outcome = ports::RegistrationUpToDate{};
    std::atomic<int> serve_calls{0};
    std::atomic<int> registrations{0};
    std::atomic<int> socket_ready{-1};  // -1: not asked yet

    net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken shutdown, ports::NmhReadySender ready) override {
        ++serve_calls;
        if (serve == Serve::fails_at_start) {
            // Returns without sending, so the sender is dropped unused. That still releases a
            // waiting registration, which is then told that the socket is not ready.
            co_return Err(Error::message("native messaging socket is already active"));
        }
        EXPECT_TRUE(ready.send(std::monostate{}).ok());
        switch (serve) {
            case Serve::fires_then_fails: co_return Err(Error::message("accept failed: too many open files"));
            case Serve::ends_early: co_return Result<void, Error>{};
            default: break;
        }
        // Reached by until_cancelled and fails_at_shutdown; both stay here until the test cancels
        // the token.
        co_await shutdown.cancelled();
        if (serve == Serve::fails_at_shutdown) co_return Err(Error::message("socket removal failed"));
        co_return Result<void, Error>{};
    }
    net::awaitable<RegistrationOutcome> ensure_registration(bool ready) override {
        // Stored before the counter goes up, so whoever sees the new count also finds this value
        // set.
        socket_ready = ready ? 1 : 0;
        ++registrations;
        co_return outcome;
    }
};

class BridgeServiceTest : public ::testing::Test {
public:
    std::size_t lines_at_info_or_above() {
        std::size_t n = 0;
        // More severe levels compare lower, so this counts info, warn and error records and leaves
        // out debug.
        for (const auto& record : logs.records()) n += record.level <= log::Level::info ? 1 : 0;
        return n;
    }

    log::ScopedCapture logs;
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    async::ShutdownToken shutdown;
    // Declared last and therefore destroyed first, so the runtime is gone before the bridge and
    // the log capture that its tasks use.
    std::unique_ptr<async::Runtime> rt = make_runtime();
};

// Expected when the service ends with an error, even during shutdown; kUnexpected is for one that
// ends without an error while the agent is still running.
const std::string kStopped = "NMH IPC service stopped; browser relay unavailable";
const std::string kUnexpected = "NMH IPC service stopped unexpectedly; browser relay unavailable";

TEST_F(BridgeServiceTest, EachWayTheServiceEndsIsLoggedOnceAndNeverRestarted) {
    struct Row {
        std::string name;
        Serve serve;
        bool shut_down;
        std::string message;  // empty: nothing at WARN
        std::string error;
    };
    const std::vector<Row> rows = {
        {"normal shutdown", Serve::until_cancelled, true, "", ""},
        {"socket already active", Serve::fails_at_start, false, kStopped,
         "native messaging socket is already active"},
        {"failure while serving", Serve::fires_then_fails, false, kStopped, "accept failed: too many open files"},
        {"ended early without error", Serve::ends_early, false, kUnexpected, ""},
        {"failure at the moment of shutdown", Serve::fails_at_shutdown, true, kStopped, "socket removal failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.sink().clear();
        bridge = std::make_shared<FakeBridge>();
        bridge->serve = row.serve;
        // The first row cancels its token. A new token and a new bridge for each row keep that
        // cancellation and the call counts from leaking into the next.
        shutdown = async::ShutdownToken();
        auto [sender, receiver] = ports::nmh_ready_signal();
        auto handle = async::spawn(rt->executor(), run_nmh_ipc_service(bridge, std::move(sender), shutdown));
        if (row.shut_down) {
            // Waits until the service has been entered, so that the cancel meets a started bridge
            // and not a task still queued. Rows that do not shut down end without help.
            ASSERT_TRUE(eventually([&] { return bridge->serve_calls.load() == 1; }));
            shutdown.cancel();
        }
        // The join also makes sure the task has written its log lines before they are read.
        auto joined = handle.join_blocking();
        ASSERT_TRUE(joined.ok()) << "the task always ends with nothing";
        // One call even after a failure shows that the service is not started again.
        EXPECT_EQ(bridge->serve_calls.load(), 1);

        std::vector<log::CapturedRecord> warnings;
        for (const auto& record : logs.records()) {
            if (record.level <= log::Level::warn) warnings.push_back(record);
        }
        if (row.message.empty()) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::warn);
        EXPECT_EQ(warnings[0].target, "quorvale_agent::runtime");
        EXPECT_EQ(warnings[0].message, row.message);
        EXPECT_EQ(warnings[0].field("error"), row.error);
    }
}

// What counts is whether the signal was sent, not whether the service is still healthy: a service
// that fires and then fails yields 1, one that fails before firing yields 0.
TEST_F(BridgeServiceTest, TheRegistrationIsToldWhetherTheSocketBecameReady) {
    struct Row {
        std::string name;
        Serve serve;
        int socket_ready;
    };
    const std::vector<Row> rows = {
        {"socket listening", Serve::until_cancelled, 1},
        {"service failed before listening", Serve::fails_at_start, 0},
        {"service failed after listening", Serve::fires_then_fails, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bridge = std::make_shared<FakeBridge>();
        bridge->serve = row.serve;
        shutdown = async::ShutdownToken();
        auto [sender, receiver] = ports::nmh_ready_signal();
        auto registration = async::spawn(rt->executor(), run_nmh_registration(bridge, std::move(receiver)));
        auto service = async::spawn(rt->executor(), run_nmh_ipc_service(bridge, std::move(sender), shutdown));
        // This join comes before the cancel, so the registration has to finish while the
        // until_cancelled service is still serving.
        ASSERT_TRUE(registration.join_blocking().ok());
        EXPECT_EQ(bridge->socket_ready.load(), row.socket_ready);
        EXPECT_EQ(bridge->registrations.load(), 1) << "checked once, never retried";
        // Needed to end the service in the first row; in the other two the service ends without
        // it.
        shutdown.cancel();
        ASSERT_TRUE(service.join_blocking().ok());
    }
}

TEST_F(BridgeServiceTest, TheRegistrationWaitsForTheSignal) {
    auto [sender, receiver] = ports::nmh_ready_signal();
    auto registration = async::spawn(rt->executor(), run_nmh_registration(bridge, std::move(receiver)));
    // Gives a registration that does not wait time to show itself. A slow machine can hide such a
    // mistake but cannot make a correct run fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(bridge->registrations.load(), 0) << "nothing is checked before the socket is ready";
    // No service runs in this test; the test sends the signal in its place.
    ASSERT_TRUE(sender.send(std::monostate{}).ok());
    ASSERT_TRUE(registration.join_blocking().ok());
    EXPECT_EQ(bridge->socket_ready.load(), 1);
}

TEST_F(BridgeServiceTest, EachRegistrationOutcomeHasItsLine) {
    struct Row {
        std::string name;
        RegistrationOutcome outcome;
        log::Level level;
        std::string message;
        std::string field;
        std::string value;
    };
    const std::vector<Row> rows = {
        {"up to date", ports::RegistrationUpToDate{}, log::Level::debug, "NMH registration up to date", "", ""},
        {"repaired", ports::RegistrationRepaired{"/Applications/Quorvale.app/Contents/MacOS/quorvale-relay"},
         log::Level::info, "NMH registration repaired", "relay", "/Applications/Quorvale.app/Contents/MacOS/quorvale-relay"},
        {"failed", Error::message("could not write the browser manifest: permission denied"), log::Level::warn,
         "NMH auto-registration failed", "error", "could not write the browser manifest: permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.sink().clear();
        bridge = std::make_shared<FakeBridge>();
        bridge->outcome = row.outcome;
        auto [sender, receiver] = ports::nmh_ready_signal();
        // Sent before the registration task exists, so the signal has to be kept until the
        // receiver is awaited.
        ASSERT_TRUE(sender.send(std::monostate{}).ok());
        auto registration = async::spawn(rt->executor(), run_nmh_registration(bridge, std::move(receiver)));
        ASSERT_TRUE(registration.join_blocking().ok());

        const auto records = logs.records();
        // Counts records of every level, so an extra line fails the test even at debug.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, row.level);
        EXPECT_EQ(records[0].message, row.message);
        EXPECT_EQ(records[0].target, "quorvale_agent::runtime");
        if (!row.field.empty()) {
            EXPECT_EQ(records[0].field(row.field), row.value);
        }
        // For "up to date" the single record is at debug, so the count at info or above has to be
        // 0: a start with nothing to repair stays quiet at those levels.
        if (row.level == log::Level::debug) {
            EXPECT_EQ(lines_at_info_or_above(), 0u);
        }
    }
}

}  // namespace
}  // namespace quorvale::agent::runtime
