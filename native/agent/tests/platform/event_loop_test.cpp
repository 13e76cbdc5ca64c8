// The stand-in application event loop: delivery order, proxies across threads, deadlines on a
// manual clock, termination, and posts after the end.
#include "platform/event_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvale::agent::platform {
namespace {

using namespace std::chrono_literals;
using Loop = EventLoop<int>;

// The cases rely on the order of alternatives in LoopEvent, and the std::get indexes must follow
// the same order. An event carrying 7 reads "user 7". Anything past index 4 is taken for the final
// event.
std::string describe(const LoopEvent<int>& event) {
    switch (event.index()) {
        case 0: return "start";
        case 1: return "resume";
        case 2: return "user " + std::to_string(std::get<2>(event).event);
        case 3: return "open " + std::to_string(std::get<3>(event).urls.size());
        case 4: return std::get<4>(event).has_visible_windows ? "reopen visible" : "reopen";
        default: return "destroyed";
    }
}

TEST(EventLoop, DeliversEventsInOrderUntilTheHandlerExits) {
    Loop loop;
    auto proxy = loop.create_proxy();
    // Posting before the loop runs is allowed: the events are queued and arrive after the start
    // event, in posting order whatever their kind.
    ASSERT_TRUE(proxy.send_event(1).ok());
    loop.open_urls({"a", "b"});
    loop.reopen(true);
    ASSERT_TRUE(proxy.send_event(99).ok());
    std::vector<std::string> seen;
    loop.run_return([&](LoopEvent<int> event, ControlFlow& control) {
        seen.push_back(describe(event));
        // Asking to exit does not end the delivery at once; the handler still gets the final
        // "destroyed" event.
        if (std::holds_alternative<UserEvent<int>>(event) && std::get<UserEvent<int>>(event).event == 99) control.set_exit();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "user 1", "open 2", "reopen visible", "user 99", "destroyed"}));
    EXPECT_TRUE(loop.has_ended());
    // Four events were posted but only the two sent through the proxy count as wakeups.
    EXPECT_EQ(loop.wakeups(), 2u);
    // After the end a post hands the event back.
    auto refused = proxy.send_event(5);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), 5);
}

TEST(EventLoop, AProxyWakesTheLoopFromAnotherThread) {
    Loop loop;
    auto proxy = loop.create_proxy();
    // The thread gets its own copy of the proxy. The pause makes it likely that the loop is
    // already waiting, but the result is the same if the post comes first, since it is queued.
    std::thread poster([proxy] {
        std::this_thread::sleep_for(10ms);
        (void)proxy.send_event(7);
    });
    int got = 0;
    loop.run_return([&](LoopEvent<int> event, ControlFlow& control) {
        if (auto* user = std::get_if<UserEvent<int>>(&event)) {
            got = user->event;
            control.set_exit();
        }
    });
    poster.join();
    EXPECT_EQ(got, 7);
}

TEST(EventLoop, AWaitUntilDeadlineResumesTheHandler) {
    async::ManualClock clock;
    Loop loop(clock);
    // Fixed before the other thread can move the clock. Computed later, it could lie beyond the
    // advanced time and never be reached.
    const auto deadline = clock.now() + 2500ms;
    std::vector<std::string> seen;
    std::thread mover([&] {
        std::this_thread::sleep_for(5ms);
        clock.advance(2500ms);
        // Time on the manual clock moves only through advance(), so the loop is prodded to compare
        // its deadline again. The advance lands exactly on the deadline, which counts as reached.
        loop.poke();
    });
    loop.run_return([&](LoopEvent<int> event, ControlFlow& control) {
        seen.push_back(describe(event));
        if (std::holds_alternative<LoopStart>(event)) control.set_wait_until(deadline);
        if (std::holds_alternative<ResumeTimeReached>(event)) control.set_exit();
    });
    mover.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "resume", "destroyed"}));
}

TEST(EventLoop, TerminationEndsTheLoopWhateverTheHandlerWants) {
    Loop loop;
    auto proxy = loop.create_proxy();
    std::vector<std::string> seen;
    std::thread terminator([&] {
        std::this_thread::sleep_for(5ms);
        loop.terminate();
    });
    // The handler never touches its control argument, so terminate() alone ends this loop. The
    // final event is still delivered, and the proxy refuses posts afterwards.
    loop.run_return([&](LoopEvent<int> event, ControlFlow&) { seen.push_back(describe(event)); });
    terminator.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "destroyed"}));
    EXPECT_FALSE(proxy.send_event(1).ok());
}

}  // namespace
}  // namespace quorvale::agent::platform
