#include "async/broadcast.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;


TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
    auto [tx, rx] = broadcast<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);

    auto lagged = rx.try_recv();
    ASSERT_FALSE(lagged.ok());
    EXPECT_EQ(lagged.error().kind, ChannelErrc::lagged);
    EXPECT_EQ(lagged.error().missed, 6u);
    EXPECT_EQ(lagged.error().display(), "channel lagged by 6");

    // It goes on from the oldest value still held.
    for (int expected = 6; expected < 10; ++expected) EXPECT_EQ(*rx.try_recv(), expected);
    EXPECT_EQ(rx.try_recv().error().kind, ChannelErrc::empty);

    // Every receiver lags on its own account.
    EXPECT_EQ(fast.try_recv().error().missed, 6u);
}

TEST(Broadcast, ReceiverSeesOnlyWhatIsSentAfterSubscribing) {
    auto [tx, rx] = broadcast<std::string>(8);
    tx.send("before");
    auto late = tx.subscribe();
    tx.send("after");
    EXPECT_EQ(*rx.try_recv(), "before");
    EXPECT_EQ(*late.try_recv(), "after");
    EXPECT_EQ(late.try_recv().error().kind, ChannelErrc::empty);
}

TEST(Broadcast, SendWithoutReceiversIsNoError) {
    auto [tx, rx] = broadcast<int>(2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, WaitingReceiversWakeAndCloseAfterTheLastSender) {
    auto runtime = make_runtime();
    auto [tx, rx] = broadcast<int>(16);
    std::vector<JoinHandle<std::vector<int>>> readers;
    for (int r = 0; r < 3; ++r) {
        readers.push_back(spawn(runtime->executor(), [receiver = tx.subscribe()]() mutable -> net::awaitable<std::vector<int>> {
            std::vector<int> seen;
            for (;;) {
                auto item = co_await receiver.recv();
                if (!item.ok()) {
                    EXPECT_EQ(item.error().kind, ChannelErrc::closed);
                    co_return seen;
                }
                seen.push_back(*item);
            }
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 5; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    for (auto& reader : readers) {
        auto seen = reader.join_blocking();
        ASSERT_TRUE(seen.ok());
        EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2, 3, 4}));
    }
}

// Waiting until a value is there takes nothing, so a wait that loses a race loses no value.
TEST(Broadcast, ReadableWaitsForAValueWithoutTakingIt) {
    auto runtime = make_runtime();
    auto [tx, rx] = broadcast<int>(4);
    auto waiting = spawn(runtime->executor(), [&rx]() -> net::awaitable<void> { co_await rx.readable(); });
    tx.send(7);
    ASSERT_TRUE(waiting.join_blocking().ok());
    // Already readable: the wait ends at once, and the value is still there to take.
    auto again = spawn(runtime->executor(), [&rx]() -> net::awaitable<void> { co_await rx.readable(); });
    ASSERT_TRUE(again.join_blocking().ok());
    EXPECT_EQ(*rx.try_recv(), 7);
    // With every sender gone the wait ends too, and recv says why.
    { auto gone = std::move(tx); }
    auto closed = spawn(runtime->executor(), [&rx]() -> net::awaitable<void> { co_await rx.readable(); });
    ASSERT_TRUE(closed.join_blocking().ok());
    EXPECT_EQ(rx.try_recv().error().kind, ChannelErrc::closed);
}

// A value is released once every receiver has read it: the ring does not keep frames alive
// that nobody will read again.
TEST(Broadcast, AValueIsReleasedOnceEveryReceiverHasReadIt) {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(16);
    auto second = tx.subscribe();
    auto value = std::make_shared<int>(7);
    tx.send(value);
    EXPECT_EQ(value.use_count(), 2) << "held for the two receivers";
    ASSERT_TRUE(rx.try_recv().ok());
    EXPECT_EQ(value.use_count(), 2) << "the second receiver has not read it yet";
    {
        auto last = second.try_recv();
        ASSERT_TRUE(last.ok());
        EXPECT_EQ(value.use_count(), 2) << "only the test and the value just read hold it";
    }
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, ADroppedReceiverNoLongerHoldsWhatItDidNotRead) {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(16);
    auto value = std::make_shared<int>(1);
    tx.send(value);
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
    // Nobody listens: nothing is kept.
    tx.send(value);
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, AResubscribedReceiverReadsWhatTheFirstHadStillToRead) {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(16);
    auto value = std::make_shared<int>(3);
    tx.send(value);
    auto copy = rx.resubscribe();
    ASSERT_TRUE(rx.try_recv().ok());
    EXPECT_EQ(value.use_count(), 2) << "the copy has still to read it";
    {
        auto read = copy.try_recv();
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read.value(), 3);
    }
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, ALaggingReceiverStillReleasesWhatItSkipped) {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(2);
    std::vector<std::weak_ptr<int>> sent;
    for (int i = 0; i < 5; ++i) {
        auto value = std::make_shared<int>(i);
        sent.push_back(value);
        tx.send(std::move(value));
    }
    auto lagged = rx.try_recv();
    ASSERT_FALSE(lagged.ok());
    EXPECT_EQ(lagged.error().kind, ChannelErrc::lagged);
    EXPECT_TRUE(sent[2].expired());
    for (int i = 3; i < 5; ++i) {
        auto read = rx.try_recv();
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read.value(), i);
    }
    EXPECT_TRUE(sent[3].expired());
    EXPECT_TRUE(sent[4].expired());
}

}  // namespace
}  // namespace quorvale::async
