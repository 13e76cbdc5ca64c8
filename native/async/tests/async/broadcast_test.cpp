/*
 * Checks that a broadcast ring hands a sent value to its subscribed receivers, tells a slow
 * receiver how many values it lost, and lets go of values once they are read. Most tests call send
 * and try_recv from one thread, so their counts are exact; the two that wait spawn coroutines on a
 * runtime and join them. Release is observed through shared_ptr use counts or expired weak_ptrs.
 * To drop a sender or receiver in mid-test, it is moved into a local of a small block, which
 * destroys it at the closing brace.
 */
#include "async/broadcast.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;


TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
    auto [tx, rx] = broadcast<int>(4);
    auto fast = tx.subscribe();
    // send() answers with the number of receivers, here rx and fast. It neither waits nor fails
    // when the ring of 4 is full; it overwrites the oldest value.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);

    // Ten sends into four slots leave 6 to 9, so 0 to 5 are lost: six missed. The lag takes up one
    // call of its own and brings no value.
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

TEST(Broadcast, SendAllStoresEachValueInOrderAndCountsLagAsSendDoes) {
    auto [tx, rx] = broadcast<int>(4);
    auto other = tx.subscribe();
    // The result counts receivers, not values: three values stored, two receivers, so 2.
    EXPECT_EQ(tx.send_all({1, 2, 3}), 2u);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(*rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv().error().kind, ChannelErrc::empty);

    // A batch longer than the ring leaves only its last values, as single sends would.
    EXPECT_EQ(tx.send_all({4, 5, 6, 7, 8, 9}), 2u);
    // rx had read up to 3. Of 4 to 9 the ring keeps 6 to 9, so rx missed just 4 and 5.
    auto lagged = rx.try_recv();
    ASSERT_FALSE(lagged.ok());
    EXPECT_EQ(lagged.error().missed, 2u);
    for (int expected = 6; expected <= 9; ++expected) EXPECT_EQ(*rx.try_recv(), expected);
    EXPECT_EQ(other.try_recv().error().missed, 5u) << "1 to 5 are gone for the receiver that read nothing";
    // An empty batch still reports the two receivers but stores nothing, so rx stays empty.
    EXPECT_EQ(tx.send_all({}), 2u);
    EXPECT_EQ(rx.try_recv().error().kind, ChannelErrc::empty);
}

TEST(Broadcast, ReceiverSeesOnlyWhatIsSentAfterSubscribing) {
    auto [tx, rx] = broadcast<std::string>(8);
    tx.send("before");
    // A subscription starts at the current end of the stream, so "before" is not a lag for it.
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
        // The capture subscribes on the test's thread while the lambda is built, so the three
        // readers are in place before the first send, even if their coroutines start late.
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
    // Gives the readers time to block in recv(), so that the sends have waiters to wake. The
    // expected values do not depend on it: a ring of 16 holds all five for a reader that starts
    // late.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 5; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    // The readers loop until recv() fails, so the sender has to be gone before these joins or they
    // would block for good.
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
    auto waiting = spawn(runtime->executor(), [&rx = rx]() -> net::awaitable<void> { co_await rx.readable(); });
    // The send may come before or after the wait has begun; the wait must end in both cases.
    tx.send(7);
    ASSERT_TRUE(waiting.join_blocking().ok());
    // Already readable: the wait ends at once, and the value is still there to take.
    auto again = spawn(runtime->executor(), [&rx = rx]() -> net::awaitable<void> { co_await rx.readable(); });
    ASSERT_TRUE(again.join_blocking().ok());
    EXPECT_EQ(*rx.try_recv(), 7);
    // With every sender gone the wait ends too, and recv says why.
    { auto gone = std::move(tx); }
    // The 7 was taken above and the ring is empty, so only the missing sender can end this wait.
    auto closed = spawn(runtime->executor(), [&rx = rx]() -> net::awaitable<void> { co_await rx.readable(); });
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
    // One owner is the test, the other the ring, which keeps a single copy for both receivers.
    EXPECT_EQ(value.use_count(), 2) << "held for the two receivers";
    ASSERT_TRUE(rx.try_recv().ok());
    EXPECT_EQ(value.use_count(), 2) << "the second receiver has not read it yet";
    {
        auto last = second.try_recv();
        ASSERT_TRUE(last.ok());
        // The last reader gets the ring's own copy moved out. Had it been copied, the count would
        // be 3 here.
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
    // Unlike subscribe(), resubscribe() starts at the place rx has reached, so the value already
    // sent is still ahead of the copy.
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
    // Weak pointers see when a value is freed without keeping it alive; send() gets the test's
    // only strong one.
    std::vector<std::weak_ptr<int>> sent;
    for (int i = 0; i < 5; ++i) {
        auto value = std::make_shared<int>(i);
        sent.push_back(value);
        tx.send(std::move(value));
    }
    auto lagged = rx.try_recv();
    ASSERT_FALSE(lagged.ok());
    EXPECT_EQ(lagged.error().kind, ChannelErrc::lagged);
    // Two slots keep 3 and 4, so 2 is the last value overwritten, and it must be freed although rx
    // never read it.
    EXPECT_TRUE(sent[2].expired());
    for (int i = 3; i < 5; ++i) {
        auto read = rx.try_recv();
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read.value(), i);
    }
    EXPECT_TRUE(sent[3].expired());
    EXPECT_TRUE(sent[4].expired());
}

// Taking what is ready at once answers as try_recv does call by call: the values in order, then
// the first error, with the limit leaving the rest for the next call.
TEST(Broadcast, TakingSeveralAtOnceAnswersAsTakingThemOneByOne) {
    // `stop` is the error that ended the batch, or empty when the limit ended it. `missed` matters
    // in the lag row only: six sent into four slots lose two.
    struct Row {
        const char* name;
        std::size_t capacity;
        int sent;
        bool sender_gone;
        std::size_t limit;
        std::vector<int> values;
        std::optional<RecvError> stop;
    };
    const Row rows[] = {
        {"fewer than the limit", 8, 3, false, 10, {0, 1, 2}, RecvError{ChannelErrc::empty}},
        {"nothing sent", 8, 0, false, 10, {}, RecvError{ChannelErrc::empty}},
        {"the limit reached", 8, 5, false, 3, {0, 1, 2}, std::nullopt},
        {"a limit of none", 8, 5, false, 0, {}, std::nullopt},
        {"the sender gone after its values", 8, 2, true, 10, {0, 1}, RecvError{ChannelErrc::closed}},
        {"a lag comes first, with no value", 4, 6, false, 10, {}, RecvError{ChannelErrc::lagged, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = broadcast<int>(row.capacity);
        auto one_by_one = tx.subscribe();
        for (int i = 0; i < row.sent; ++i) tx.send(i);
        if (row.sender_gone) {
            auto gone = std::move(tx);
        }

        std::vector<int> values;
        const std::optional<RecvError> stop = rx.try_recv_some(values, row.limit);
        EXPECT_EQ(values, row.values);
        ASSERT_EQ(stop.has_value(), row.stop.has_value());
        if (stop) {
            EXPECT_EQ(stop->kind, row.stop->kind);
            EXPECT_EQ(stop->missed, row.stop->missed);
        }
        for (int expected : row.values) EXPECT_EQ(*one_by_one.try_recv(), expected);
        // Without a stop, another try_recv() would take a value and move this receiver past rx,
        // spoiling the comparison below.
        if (row.stop) {
            EXPECT_EQ(one_by_one.try_recv().error().kind, row.stop->kind);
        }
        // Both now stand at the same place: what one reads next, the other does too.
        auto next = rx.try_recv();
        // After the limit of 3 both read 3 next; after the lag both go on with 2, the oldest value
        // held.
        auto other = one_by_one.try_recv();
        ASSERT_EQ(next.ok(), other.ok());
        if (next.ok()) {
            EXPECT_EQ(*next, *other);
        } else {
            EXPECT_EQ(next.error().kind, other.error().kind);
        }
    }
}

TEST(Broadcast, ValuesTakenSeveralAtOnceAreReleasedByTheLastReader) {
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(16);
    auto second = tx.subscribe();
    auto value = std::make_shared<int>(5);
    tx.send(value);
    tx.send(value);
    std::vector<std::shared_ptr<int>> first_read;
    // The limit of 10 exceeds the two values sent, so the batch ends with an error and the
    // optional can be dereferenced.
    EXPECT_EQ(rx.try_recv_some(first_read, 10)->kind, ChannelErrc::empty);
    EXPECT_EQ(value.use_count(), 5) << "the test, two values read, two held for the second receiver";
    {
        std::vector<std::shared_ptr<int>> last_read;
        EXPECT_EQ(second.try_recv_some(last_read, 10)->kind, ChannelErrc::empty);
        // One in the test, two in first_read and two in last_read. Copies left in the ring would
        // make it 7.
        EXPECT_EQ(value.use_count(), 5) << "the last reader took the values out of the ring";
    }
    first_read.clear();
    EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace quorvale::async
