/*
 * Checks a bounded channel from both ends: what happens when it is full, when the receiver closes
 * it or goes away, and when the last sender is gone. Senders that must wait run as spawned tasks
 * with a copy of the sender, while the test's own thread receives or drives a receiving coroutine
 * with run(). The channel counts as ended for the receiver only when no sender copy is left, so
 * tests that read to the end first drop their own or close the channel.
 */
#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;
using testing::run;

TEST(Channel, FullChannelMakesSendWaitAndTrySendFail) {
    auto runtime = make_runtime();
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.try_send(1).ok());
    ASSERT_TRUE(tx.try_send(2).ok());

    auto refused = tx.try_send(3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ChannelErrc::full);
    EXPECT_EQ(refused.error().display(), "no available capacity");
    // The refused value travels back inside the error, so the caller can try again with it.
    EXPECT_EQ(refused.error().value, 3);

    // A refused try_send() is not a waiting sender; only a blocked send() counts.
    EXPECT_FALSE(rx.sender_waiting());
    std::atomic<bool> sent{false};
    auto sender = spawn(runtime->executor(), [tx = tx, &sent]() mutable -> net::awaitable<bool> {
        auto result = co_await tx.send(3);
        sent = true;
        co_return result.ok();
    });
    auto received = run(*runtime, [](Receiver<int>& receiver, std::atomic<bool>& flag) -> net::awaitable<std::vector<int>> {
        // Gives the spawned sender time to block. If it starts late the flag is still false, so a
        // slow machine cannot fail this check.
        co_await system_clock().sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(flag.load()) << "send must wait while the channel is full";
        std::vector<int> values;
        // The first recv() frees a slot, which lets the waiting 3 in behind the 2.
        for (int i = 0; i < 3; ++i) values.push_back(*co_await receiver.recv());
        co_return values;
    }(rx, sent));
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
    auto joined = sender.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(*joined);
    EXPECT_FALSE(rx.sender_waiting());
}

TEST(Channel, AWaitingSenderIsSeenUntilThereIsRoom) {
    auto runtime = make_runtime();
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).ok());
    auto sender = spawn(runtime->executor(), [tx = tx]() mutable -> net::awaitable<bool> {
        co_return (co_await tx.send(2)).ok();
    });
    // The sender starts on another thread, so the test polls until it is seen waiting. The
    // deadline turns a missing wake-up into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rx.sender_waiting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(rx.sender_waiting());
    ASSERT_TRUE(rx.try_recv().ok());
    auto joined = sender.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(*joined);
    EXPECT_FALSE(rx.sender_waiting());
    // The value left is the 2, stored once the 1 had made room.
    EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, ClosedChannelRefusesSendsButKeepsBufferedValues) {
    auto runtime = make_runtime(1);
    auto [tx, rx] = channel<std::string>(4);
    ASSERT_TRUE(tx.try_send("a").ok());
    ASSERT_TRUE(tx.try_send("b").ok());
    rx.close();

    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "channel closed");
    EXPECT_TRUE(tx.is_closed());

    // tx is still alive, so it is close() that ends this loop: recv() gives "a" and "b", then an
    // empty optional.
    auto drained = run(*runtime, [](Receiver<std::string>& receiver) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> values;
        while (auto value = co_await receiver.recv()) values.push_back(*value);
        co_return values;
    }(rx));
    EXPECT_EQ(drained, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, LastSenderGoneEndsTheStreamAfterTheBuffer) {
    auto runtime = make_runtime(1);
    auto [tx, rx] = channel<int>(4);
    {
        // This copy dies at the end of the block, but tx remains, so the channel must stay open
        // for the 8.
        Sender<int> second = tx;
        ASSERT_TRUE(second.try_send(7).ok());
    }
    ASSERT_TRUE(tx.try_send(8).ok());
    { auto gone = std::move(tx); }
    EXPECT_EQ(*rx.try_recv(), 7);
    auto last = run(*runtime, [](Receiver<int>& receiver) -> net::awaitable<std::pair<int, bool>> {
        auto first = co_await receiver.recv();
        auto end = co_await receiver.recv();
        co_return std::pair{first.value_or(-1), end.has_value()};
    }(rx));
    EXPECT_EQ(last.first, 8);
    EXPECT_FALSE(last.second);
    EXPECT_EQ(rx.try_recv().error(), ChannelErrc::closed);
}

TEST(Channel, DroppedReceiverFailsWaitingSenders) {
    auto runtime = make_runtime(2);
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).ok());
    auto sender = spawn(runtime->executor(), [tx = tx]() mutable -> net::awaitable<std::string> {
        auto result = co_await tx.send(2);
        co_return result.ok() ? std::string("sent") : result.error().display();
    });
    // Lets the sender block on the full channel first. With the one slot taken, send(2) cannot
    // succeed however the threads are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    { auto gone = std::move(rx); }
    auto joined = sender.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, "channel closed");
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
    auto runtime = make_runtime(4);
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    constexpr int kProducers = 6;
    constexpr int kEach = 500;
    for (int p = 0; p < kProducers; ++p) {
        // The handles are dropped and the tasks run on by themselves. Their sender copies keep the
        // channel open, so once the test's tx is gone the stream ends with the last producer.
        spawn(runtime->executor(), [tx = tx, p]() mutable -> net::awaitable<void> {
            for (int i = 0; i < kEach; ++i) (void)co_await tx.send({p, i});
        });
    }
    { auto gone = std::move(tx); }
    auto ok = run(*runtime, [](Receiver<std::pair<int, int>>& receiver) -> net::awaitable<bool> {
        std::vector<int> next(kProducers, 0);
        int total = 0;
        while (auto item = co_await receiver.recv()) {
            // next[p] is the number expected from producer p. Producers may interleave freely, but
            // a gap, repeat or swap within one fails here; the total of 3000 catches values
            // missing at the end.
            if (item->second != next[item->first]++) co_return false;
            ++total;
        }
        co_return total == kProducers * kEach;
    }(rx));
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quorvale::async
