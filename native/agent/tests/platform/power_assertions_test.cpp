// The in-memory sleep assertions: what they hold, the refusal switch, and a record of calls that
// stays the same size however often keep-awake switches.
#include "platform/power_assertions.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::platform {
namespace {

using Held = StandinPowerAssertions::Held;

// Takes two assertions of different types, then gives one back three ways: properly, twice, and
// under an id that was not handed out. The map of held assertions is compared whole, so a leftover
// or a lost entry fails as surely as a wrong one.
TEST(StandinPowerAssertions, HoldsWhatWasTakenUntilItIsReleased) {
    StandinPowerAssertions assertions;
    auto idle = assertions.create(kPreventUserIdleSystemSleep, "why");
    auto system = assertions.create(kPreventSystemSleep, "why");
    ASSERT_TRUE(idle.ok() && system.ok());
    // The ids must differ, because a release names an assertion by its id alone.
    EXPECT_NE(*idle, 0u);
    EXPECT_NE(*system, *idle);
    EXPECT_EQ(assertions.held(), (std::map<std::uint32_t, Held>{{*idle, {std::string(kPreventUserIdleSystemSleep), "why"}},
                                                                 {*system, {std::string(kPreventSystemSleep), "why"}}}));
    assertions.release(*idle);
    assertions.release(*idle);  // already given up: ignored
    assertions.release(12345);  // never handed out: ignored
    EXPECT_EQ(assertions.held(), (std::map<std::uint32_t, Held>{{*system, {std::string(kPreventSystemSleep), "why"}}}));
    // Five calls that changed or tried to change something leave three entries: the repeated
    // release and the release of 12345 are not recorded. A release is recorded under the type, so
    // the id must still be known when the entry is written.
    EXPECT_EQ(assertions.calls(), (std::vector<std::string>{"create PreventUserIdleSystemSleep",
                                                            "create PreventSystemSleep",
                                                            "release PreventUserIdleSystemSleep"}));
}

TEST(StandinPowerAssertions, ARefusedTypeFailsWithItsCodeUntilAllowedAgain) {
    StandinPowerAssertions assertions;
    // The refusal is per type and carries the code to hand back, here 7, which create then returns
    // as its error.
    assertions.refuse(kPreventSystemSleep, 7);
    auto refused = assertions.create(kPreventSystemSleep, "why");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), 7);
    // A refused create must leave nothing behind, or the assertion would count as held with no id
    // to release it by.
    EXPECT_TRUE(assertions.held().empty());
    assertions.allow(kPreventSystemSleep);
    EXPECT_TRUE(assertions.create(kPreventSystemSleep, "why").ok());
    // Both attempts are on record, with the refused one told apart by its first word. The calls to
    // refuse and allow leave no entries.
    EXPECT_EQ(assertions.calls(), (std::vector<std::string>{"refused PreventSystemSleep", "create PreventSystemSleep"}));
}

TEST(StandinPowerAssertions, OnlyTheLatestCallsAreKept) {
    StandinPowerAssertions assertions;
    // Keep-awake switched on and off many times, as over a long life of the agent.
    for (int i = 0; i < 10'000; ++i) {
        // Each round adds two entries, so the loop alone makes 20,000 calls, which the record must
        // cut down to its fixed size.
        auto id = assertions.create(kPreventSystemSleep, "why");
        ASSERT_TRUE(id.ok());
        assertions.release(*id);
    }
    // One refused call at the end gives the newest entry a text of its own. The last three entries
    // must then read create, release, refused, which shows that the oldest entries are dropped and
    // the order is kept.
    assertions.refuse(kPreventUserIdleSystemSleep);
    (void)assertions.create(kPreventUserIdleSystemSleep, "why");
    const auto calls = assertions.calls();
    ASSERT_EQ(calls.size(), StandinPowerAssertions::kRecentCalls);
    EXPECT_EQ(calls.back(), "refused PreventUserIdleSystemSleep");
    EXPECT_EQ(calls[calls.size() - 2], "release PreventSystemSleep");
    EXPECT_EQ(calls[calls.size() - 3], "create PreventSystemSleep");
    EXPECT_TRUE(assertions.held().empty());
}

}  // namespace
}  // namespace quorvale::agent::platform
