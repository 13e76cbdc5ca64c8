// The power-off switch over the event hub: it arms only while the engine has an active task, and
// the power status reaches the hub's tables and clients only when it changed.
#include <gtest/gtest.h>

#include "services/power.hpp"

namespace quorvale::agent::services::power {
namespace {

runtime::EventHub hub_with_active_tasks(std::uint32_t active) {
    protocol::AgentSnapshot snapshot;
    snapshot.daemon.runtime_stats.active_tasks = active;
    return runtime::EventHub(runtime::AgentStateTables(std::move(snapshot)));
}

std::optional<std::uint64_t> armed_delay(const runtime::EventHub& hub) {
    auto guard = hub.lock();
    return guard.tables().view().power.armed_delay_secs;
}

TEST(PowerSwitchTest, ArmsOnlyWhileATaskIsActive) {
    auto idle = create(hub_with_active_tasks(0));
    EXPECT_FALSE(arm(*idle, 60));
    EXPECT_FALSE(idle->armed.load());
    EXPECT_EQ(armed_delay(idle->hub), std::nullopt);

    auto busy = create(hub_with_active_tasks(2));
    EXPECT_TRUE(arm(*busy, 60));
    EXPECT_EQ(armed_delay(busy->hub), 60u);
    disarm(*busy);
    EXPECT_FALSE(busy->armed.load());
    EXPECT_EQ(armed_delay(busy->hub), std::nullopt);
}

TEST(PowerSwitchTest, PublishesOnlyAChangedStatus) {
    auto state = create(hub_with_active_tasks(1));
    const auto start = state->hub.lock().sequence();
    disarm(*state);  // already disarmed: nothing to tell
    EXPECT_EQ(state->hub.lock().sequence(), start);
    ASSERT_TRUE(arm(*state, 30));
    EXPECT_EQ(state->hub.lock().sequence(), start + 1);
    ASSERT_TRUE(arm(*state, 30));  // the same delay again
    EXPECT_EQ(state->hub.lock().sequence(), start + 1);
    ASSERT_TRUE(arm(*state, 90));
    EXPECT_EQ(state->hub.lock().sequence(), start + 2);
    EXPECT_EQ(armed_delay(state->hub), 90u);
}

}  // namespace
}  // namespace quorvale::agent::services::power
