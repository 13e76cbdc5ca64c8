// recent_links_test.cpp: the links the clipboard watch handed on lately, with time moved by hand:
// a claimed link is out until it is settled, a queued one for 30 minutes among the last 50, a
// released one at once.
#include "clipboard_watch/recent_links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvale::agent::clipboard_watch {
namespace {

using namespace std::chrono_literals;

TEST(ClipboardRecentLinks, AClaimedLinkIsOutUntilSettled) {
    async::ManualClock clock;
    RecentLinks recent(clock);
    ASSERT_TRUE(recent.claim("https://a.example/one.zip"));
    EXPECT_FALSE(recent.claim("https://a.example/one.zip")) << "being handed on";
    EXPECT_TRUE(recent.claim("https://a.example/two.zip"));

    recent.released("https://a.example/one.zip");
    EXPECT_TRUE(recent.claim("https://a.example/one.zip")) << "not queued: taken again";

    recent.queued("https://a.example/one.zip");
    EXPECT_FALSE(recent.claim("https://a.example/one.zip")) << "queued: out for the window";
}

TEST(ClipboardRecentLinks, AQueuedLinkIsOutForThirtyMinutesFromItsQueueing) {
    async::ManualClock clock;
    RecentLinks recent(clock);
    ASSERT_TRUE(recent.claim("https://a.example/one.zip"));
    clock.advance(10min);
    recent.queued("https://a.example/one.zip");
    clock.advance(30min - 1s);
    EXPECT_FALSE(recent.claim("https://a.example/one.zip"));
    clock.advance(1s);
    EXPECT_TRUE(recent.claim("https://a.example/one.zip"));
}

TEST(ClipboardRecentLinks, TheFiftyFirstQueuedLinkPushesOutTheOldest) {
    async::ManualClock clock;
    RecentLinks recent(clock);
    const auto link = [](int i) { return "https://a.example/f" + std::to_string(i) + ".zip"; };
    for (int i = 0; i <= 50; ++i) {
        ASSERT_TRUE(recent.claim(link(i)));
        recent.queued(link(i));
    }
    EXPECT_TRUE(recent.claim(link(0)));
    EXPECT_FALSE(recent.claim(link(1)));
    EXPECT_FALSE(recent.claim(link(50)));
}

}  // namespace
}  // namespace quorvale::agent::clipboard_watch
