// plugin_revocation_test.cpp: the plugin check on a manual clock against a fake daemon: the first
// pass after 120 s, then daily; the market only for ordinary plugins; an unsupported list ends it.
#include <gtest/gtest.h>

#include "../gateway/gateway_test_support.hpp"
#include "plugin_revocation/plugin_revocation.hpp"

namespace quorvale::agent::plugin_revocation {
namespace {

namespace json = boost::json;
using gateway::testing::eventually;
using agent::testing::FakeEngine;
using protocol::RpcErrorCode;
using namespace std::chrono_literals;
namespace json = boost::json;

// An installed plugin as the daemon lists it: the members every record carries.
json::value listed_plugin(std::string_view identity, bool dev_mode) {
    // The identity doubles as the name, and devMode is the one flag the tests vary, since it
    // decides whether the market is asked.
    return json::object{{"identity", identity}, {"name", identity},      {"version", "1.0.0"},
                        {"enabled", true},      {"devMode", dev_mode},   {"disabledReason", ""},
                        {"settings", json::array{}}, {"settingsValues", json::object{}}};
}

class PluginCheckTest : public ::testing::Test {
protected:
    // The task works with the daemon, clock and token held by this fixture, so it has to finish
    // before those members are destroyed. A test that already called stopped() has no task left to
    // wait for.
    ~PluginCheckTest() override {
        shutdown_.cancel();
        if (task_) {
            EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
        }
    }

    // The handler keeps its own copy of the list and gives the same answer on every pass.
    void answer_plugins(json::value plugins) {
        daemon_->on("daemon.plugin.list", [plugins](const std::optional<json::value>&) -> Result<json::value, protocol::RpcErrorData> {
            return plugins;
        });
    }
    // The task takes the daemon that daemon_ points to at this moment, so a test that swaps in a
    // new engine must do so before starting.
    void start() { task_.emplace(async::spawn(runtime_->executor(), run(daemon_, clock_, shutdown_))); }
    // Waits until the task sleeps on the clock again, so the next advance is seen.
    bool asleep() { return eventually([&] { return clock_.sleepers() == 1; }); }
    // A new task on a new token, run up to the end of its first pass.
    bool first_pass_done() {
        // stopped() leaves the old token cancelled, and a task started on it would end at once
        // instead of waiting for its first pass.
        shutdown_ = async::ShutdownToken();
        start();
        if (!asleep()) return false;
        clock_.advance(kFirstWait);
        // The count must go from 0 to 1, so each case needs a fresh engine. Seeing the task asleep
        // again shows that the pass is over and that a market call, if there was one, has been
        // made.
        return eventually([&] { return lists() == 1; }) && asleep();
    }
    // Dropping the finished handle lets the next case start a new task and leaves the destructor
    // nothing to wait for.
    bool stopped() {
        shutdown_.cancel();
        const bool finished = eventually([&] { return task_->is_finished(); });
        task_.reset();
        return finished;
    }
    std::size_t lists() { return daemon_->calls_of("daemon.plugin.list").size(); }
    std::size_t markets() { return daemon_->calls_of("daemon.plugin.marketList").size(); }

    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    async::ManualClock clock_;
    async::ShutdownToken shutdown_;
    std::unique_ptr<async::Runtime> runtime_ = gateway::testing::make_runtime();
    std::optional<async::JoinHandle<void>> task_;
};

TEST_F(PluginCheckTest, FirstPassAfterTwoMinutesThenDaily) {
    answer_plugins(json::array{listed_plugin("a", false)});
    daemon_->on("daemon.plugin.marketList", [](const std::optional<json::value>&) -> Result<json::value, protocol::RpcErrorData> {
        return json::value(json::array{});
    });
    start();
    ASSERT_TRUE(asleep());
    // One second short of the 120 s first wait: the task must still be asleep with no call made,
    // and the single second added below then starts the pass.
    clock_.advance(119s);
    ASSERT_TRUE(asleep());
    EXPECT_EQ(lists(), 0u);

    clock_.advance(1s);
    // The market call follows the list call within a pass, so waiting for it means the list call
    // is already counted.
    ASSERT_TRUE(eventually([&] { return markets() == 1; }));
    ASSERT_TRUE(asleep());
    EXPECT_EQ(lists(), 1u);
    // The calls carry no parameters.
    EXPECT_FALSE(daemon_->calls_of("daemon.plugin.list")[0].params.has_value());
    EXPECT_FALSE(daemon_->calls_of("daemon.plugin.marketList")[0].params.has_value());

    // Stops one second before the second pass is due, so a wait that is too short would show up as
    // an extra list call.
    clock_.advance(kWaitBetweenPasses - 1s);
    ASSERT_TRUE(asleep());
    EXPECT_EQ(lists(), 1u);
    clock_.advance(1s);
    ASSERT_TRUE(eventually([&] { return markets() == 2; }));
    EXPECT_EQ(lists(), 2u);
}

TEST_F(PluginCheckTest, MarketOnlyForOrdinaryPlugins) {
    const struct {
        const char* name;
        json::value plugins;
        std::size_t markets;
    } cases[] = {
        {"none installed", json::array{}, 0},
        {"developer plugins only", json::array{listed_plugin("a", true), listed_plugin("b", true)}, 0},
        {"one ordinary among developer plugins", json::array{listed_plugin("a", true), listed_plugin("b", false)}, 1},
        // A list that does not read tells nothing about the plugins: no market call on a guess.
        {"a record without its flag", json::array{json::object{{"identity", "x"}}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine starts with no recorded calls, so the counts of one case do not leak into
        // the next.
        daemon_ = std::make_shared<FakeEngine>();
        answer_plugins(c.plugins);
        daemon_->on("daemon.plugin.marketList", [](const std::optional<json::value>&) -> Result<json::value, protocol::RpcErrorData> {
            // The market call fails on purpose: first_pass_done() still requires the task to go
            // back to sleep, so a market failure must not end the check.
            return Err(gateway::testing::error_data(RpcErrorCode::timeout));
        });
        ASSERT_TRUE(first_pass_done());
        EXPECT_EQ(markets(), c.markets);
        ASSERT_TRUE(stopped());
    }
}

TEST_F(PluginCheckTest, UnsupportedListEndsTheCheckForGood) {
    // FakeEngine answers unsupported for a method it has no handler for.
    start();
    ASSERT_TRUE(asleep());
    clock_.advance(kFirstWait);
    ASSERT_TRUE(eventually([&] { return task_->is_finished(); }));
    EXPECT_EQ(lists(), 1u);
    // Three more intervals pass on the clock. A task that was still waiting would list again, so
    // an unchanged count shows that it ended for good.
    clock_.advance(kWaitBetweenPasses * 3);
    EXPECT_EQ(lists(), 1u);
    EXPECT_EQ(markets(), 0u);
}

TEST_F(PluginCheckTest, OtherFailuresAreRetriedNextPass) {
    // Unlike an unsupported method, these failures may pass, so the task must stay alive and ask
    // again one interval later.
    const struct {
        const char* name;
        std::function<Result<json::value, protocol::RpcErrorData>()> answer;
    } cases[] = {
        {"daemon not connected", [] { return Result<json::value, protocol::RpcErrorData>(Err(gateway::testing::error_data(RpcErrorCode::unavailable, true))); }},
        {"undecodable list", [] { return Result<json::value, protocol::RpcErrorData>(json::value(json::array{1, 2})); }},
        {"not a list", [] { return Result<json::value, protocol::RpcErrorData>(json::value("plugins")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_ = std::make_shared<FakeEngine>();
        daemon_->on("daemon.plugin.list", [answer = c.answer](const std::optional<json::value>&) { return answer(); });
        ASSERT_TRUE(first_pass_done());
        clock_.advance(kWaitBetweenPasses);
        ASSERT_TRUE(eventually([&] { return lists() == 2; }));
        // Neither pass got a readable list, so neither may go on to the market.
        EXPECT_EQ(markets(), 0u);
        ASSERT_TRUE(stopped());
    }
}

TEST_F(PluginCheckTest, ShutdownBeforeTheFirstPassCallsNothing) {
    start();
    ASSERT_TRUE(asleep());
    clock_.advance(60s);
    ASSERT_TRUE(asleep());
    shutdown_.cancel();
    // The task must end while the clock stands still at 60 s, which shows that the token wakes it
    // from its sleep.
    ASSERT_TRUE(eventually([&] { return task_->is_finished(); }));
    clock_.advance(kFirstWait);
    EXPECT_TRUE(daemon_->calls().empty());
}

}  // namespace
}  // namespace quorvale::agent::plugin_revocation
