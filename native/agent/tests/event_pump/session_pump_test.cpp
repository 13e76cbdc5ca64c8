// Tests of the session pump: the writer task against a recording writer, and the whole pump fed by
// a real event hub through its coalescer.
#include "event_pump/session_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "async/notify.hpp"
#include "base/log_capture.hpp"
#include "pump_test_support.hpp"
#include "../runtime/runtime_test_support.hpp"

namespace quorvale::agent::event_pump {
namespace {

using namespace std::chrono_literals;
using namespace agent::testing;
using namespace event_pump::test_events;
using protocol::AgentEvent;

// A session writer that records what it is given; it can hold writes until released, or fail.
class RecordingWriter final : public SessionWriter {
public:
    // Held through a shared_ptr by both the fixture and the writer: the pump takes the writer as a
    // unique_ptr, so a test can still read what was recorded after the pump is done with it. The
    // mutex guards written and batches; the atomics are read without it.
    struct State {
        std::mutex mutex;
        std::vector<OutgoingMessage> written;
        // One entry per write_texts call, added before any text is written, so a batch counts even
        // if its first write fails. A message given straight to write() adds none.
        std::vector<std::size_t> batches;
        std::atomic<bool> hold{false};
        std::atomic<bool> fail{false};
        std::atomic<int> waiting{0};
        std::atomic<int> attempts{0};
        async::Notify release;
    };

    explicit RecordingWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

    net::awaitable<Result<void, Error>> write(OutgoingMessage message) override {
        // Counted before the hold and the failure, so attempts also covers writes that never reach
        // written.
        ++state_->attempts;
        if (state_->hold) {
            // Raised before the suspension, so a test that sees waiting at 1 knows that the pump
            // has handed over a message and is inside this write.
            ++state_->waiting;
            co_await state_->release.notified();
            --state_->waiting;
        }
        // Read after the hold, and before anything is recorded: written holds only messages whose
        // write succeeded.
        if (state_->fail) co_return Err(Error::message("connection reset"));
        // Locked after the last co_await, so the mutex is never held across a suspension.
        std::lock_guard lock(state_->mutex);
        state_->written.push_back(std::move(message));
        co_return Result<void, Error>{};
    }

    // Records how the texts came in batches, then writes them one by one as a plain writer does.
    net::awaitable<Result<void, Error>> write_texts(std::vector<std::string> texts) override {
        {
            // The inner block releases the lock before the texts are written, since write() takes
            // the same non-recursive mutex.
            std::lock_guard lock(state_->mutex);
            state_->batches.push_back(texts.size());
        }
        co_return co_await SessionWriter::write_texts(std::move(texts));
    }

private:
    std::shared_ptr<State> state_;
};

class PumpTest : public ::testing::Test {
protected:
    // Stops the runtime while the queue, channel and writer state still exist. Members are
    // destroyed in reverse order, so without this runtime_ would be the last to go.
    void TearDown() override { runtime_->shutdown(); }

    // Returns a copy made under the lock, as the pump may append while a test polls or compares.
    std::vector<OutgoingMessage> written() {
        std::lock_guard lock(writer_->mutex);
        return writer_->written;
    }
    // Moves the receiver out of outgoing_, so a test that wants a second pump must first build a
    // new channel.
    async::JoinHandle<void> spawn_pump() {
        return async::spawn(runtime_->executor(),
                            session_pump(std::make_unique<RecordingWriter>(writer_), std::move(outgoing_.receiver), queue_));
    }
    // Expects a normal end. A pump that is meant to be aborted has to be joined directly, as the
    // two-second test does.
    void join(async::JoinHandle<void>& handle) {
        auto joined = run(*runtime_, handle.join());
        EXPECT_TRUE(joined.ok()) << joined.error().display();
    }
    // Each call uses a batch of its own, gone at the end of the statement. A failed ASSERT here
    // leaves only this helper; the test itself goes on.
    void push(std::uint64_t sequence, AgentEvent event) {
        ASSERT_TRUE(queue_->batch().take(frame(sequence, std::move(event), "3f1c")));
    }
    // Ends the queue's input: take() returns false for an error. A lagged error leads to the 4009
    // close, a closed one to an end without a close frame.
    void end_with(async::RecvError error) { ASSERT_FALSE(queue_->batch().take(Err(error))); }

    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
    std::shared_ptr<RecordingWriter::State> writer_ = std::make_shared<RecordingWriter::State>();
    std::shared_ptr<EventPumpQueue> queue_ = EventPumpQueue::create();
    // Built from queue_, so it must be declared after it, and rebuilt whenever a test replaces the
    // queue.
    Outgoing outgoing_ = outgoing_channel(queue_);
};

const std::string kConnected = R"({"type":"daemonConnectionChanged","data":true})";

// Puts the expected text together by hand instead of calling notification_text, so the two can
// disagree. Without a previous number the member is left out altogether, not written as null.
std::string notification(std::uint64_t sequence, std::optional<std::uint64_t> previous, const std::string& event) {
    std::string text = R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"3f1c","sequence":)" +
                       std::to_string(sequence);
    if (previous) text += ",\"previous\":" + std::to_string(*previous);
    return text + R"(,"event":{"service":"agent","event":)" + event + "}}}";
}

TEST_F(PumpTest, NotificationTextIsTheCompactFrameWithMembersInOrder) {
    const auto f = frame(41, connection(true), "3f1c");
    EXPECT_EQ(notification_text(*f, std::nullopt),
              R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"3f1c","sequence":41,)"
              R"("event":{"service":"agent","event":{"type":"daemonConnectionChanged","data":true}}}})");
    EXPECT_EQ(notification_text(*f, 39), notification(41, 39, kConnected));
}

TEST_F(PumpTest, RepliesGoFirstThenFramesAndAFinalCloseFrameEndsThePump) {
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply-1")).ok());
    push(41, connection(true));
    // Both carry progress for the same item, so 43 replaces 42. The sequence then jumps from 41 to
    // 43, which is why the frame written for 43 names 41 as its previous.
    push(42, engine(progress("x", 1)));
    push(43, engine(progress("x", 1)));
    auto pump = spawn_pump();
    ASSERT_TRUE(eventually([&] { return written().size() == 3; }));
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::close(1001, "agent-shutdown")).ok());
    // It makes no difference whether the pump wakes before or after this push: the close message
    // goes ahead of frames and ends the pump.
    push(44, connection(false));
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], OutgoingMessage::text("reply-1"));
    EXPECT_EQ(out[1], OutgoingMessage::text(notification(41, std::nullopt, kConnected)));
    EXPECT_EQ(out[2].kind, OutgoingMessage::Kind::text);
    EXPECT_TRUE(out[2].payload.starts_with(
        R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"3f1c","sequence":43,"previous":41,)"))
        << out[2].payload;
    EXPECT_EQ(out[3], OutgoingMessage::close(1001, "agent-shutdown")) << "frame 44 is never written";
}

TEST_F(PumpTest, ReadyMessagesGoToTheWriterInBoundedBatchesInTheirOrder) {
    constexpr std::uint64_t kFrames = 100;
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply-1")).ok());
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply-2")).ok());
    // Connection frames are never coalesced: every one is delivered.
    for (std::uint64_t s = 1; s <= kFrames; ++s) push(s, connection(s % 2 == 0));
    // Everything is queued before the pump starts, which makes the batch sizes predictable.
    auto pump = spawn_pump();
    ASSERT_TRUE(eventually([&] { return written().size() == kFrames + 2; }));
    { OutgoingSender last(std::move(outgoing_.sender)); }
    // The block above destroyed the moved sender and so closed the channel. While the fixture
    // still held it, the idle pump would keep waiting and this join would not return.
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), kFrames + 2);
    EXPECT_EQ(out[0], OutgoingMessage::text("reply-1"));
    EXPECT_EQ(out[1], OutgoingMessage::text("reply-2"));
    for (std::uint64_t s = 1; s <= kFrames; ++s) {
        const std::string event = s % 2 == 0 ? kConnected : R"({"type":"daemonConnectionChanged","data":false})";
        // The two replies take indexes 0 and 1, so frame 1 is at index 2. No number is skipped,
        // hence no previous.
        EXPECT_EQ(out[s + 1], OutgoingMessage::text(notification(s, std::nullopt, event))) << "frame " << s;
    }
    std::lock_guard lock(writer_->mutex);
    // Two batches for 102 messages hold only while kWriteBatchMessages is between 51 and 101; a
    // limit outside that range needs another expectation.
    EXPECT_EQ(writer_->batches, (std::vector<std::size_t>{kWriteBatchMessages, kFrames + 2 - kWriteBatchMessages}));
}

TEST_F(PumpTest, ABatchFullOnBytesLeavesTheRestOfItsFramesBehindAReplyThatCameMeanwhile) {
    // Ten frames of about 57 KiB: the fifth fills a batch's bytes.
    constexpr std::uint64_t kFrames = 10;
    // Each id takes 13 bytes in the JSON with its quotes and comma: 4500 of them make 58,500
    // bytes, about 57 KiB.
    const std::vector<std::string> ids(4500, "0123456789");
    for (std::uint64_t s = 1; s <= kFrames; ++s) push(s, AgentEvent::capture_tasks_started(ids));
    writer_->hold = true;
    auto pump = spawn_pump();
    // The pump now sits in the first write of its first batch, with frames 6 to 10 still in the
    // queue when the reply is sent.
    ASSERT_TRUE(eventually([&] { return writer_->waiting.load() == 1; }));
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply")).ok());
    // Cleared before the release: otherwise the next message of the batch could stop at the hold
    // again, with nobody left to wake it.
    writer_->hold = false;
    writer_->release.notify_one();
    ASSERT_TRUE(eventually([&] { return written().size() == kFrames + 1; }));
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), kFrames + 1);
    std::vector<std::string> order;
    for (const auto& message : out) {
        const auto at = message.payload.find(R"("sequence":)");
        // The searched text is 11 characters long, so the two after it are "1," for frame 1 and
        // "10" for frame 10. The reply has no sequence and is kept whole.
        order.push_back(at == std::string::npos ? message.payload : message.payload.substr(at + 11, 2));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1,", "2,", "3,", "4,", "5,", "reply", "6,", "7,", "8,", "9,", "10"}));
    std::lock_guard lock(writer_->mutex);
    // Five frames, then the reply together with the other five.
    EXPECT_EQ(writer_->batches, (std::vector<std::size_t>{5, 6}));
}

TEST_F(PumpTest, AnIdlePumpWakesForFramesAndRepliesAndEndsWhenTheChannelCloses) {
    auto pump = spawn_pump();
    push(1, connection(true));
    ASSERT_TRUE(eventually([&] { return written().size() == 1; }));
    ASSERT_TRUE(outgoing_.sender.try_send(OutgoingMessage::text("reply")).ok());
    ASSERT_TRUE(eventually([&] { return written().size() == 2; }));
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);
    EXPECT_EQ(written().back(), OutgoingMessage::text("reply"));
}

TEST_F(PumpTest, EventGapsCloseWith4009AndDropThePendingFrames) {
    struct Row {
        const char* name;
        // Runs only after the loop has replaced queue_. It captures this rather than the queue, so
        // it fills the new one.
        std::function<void()> fill;
        const char* warning;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const Row rows[] = {
        {"hub lag of twelve frames",
         [this] {
             push(1, plain_event());
             end_with({async::ChannelErrc::lagged, 12});
         },
         "event subscriber fell behind the broadcast; closing with 4009 event-gap",
         {{"skipped", "12"}}},
        {"16,385 live frames",
         [this] {
             auto batch = queue_->batch();
             // Plain events do not merge, so each one counts as pending and the last goes one over
             // the limit.
             for (std::uint64_t s = 1; s <= kLiveLimit + 1; ++s) (void)batch.take(frame(s, plain_event()));
         },
         "event subscriber is too slow to drain coalesced frames; closing with 4009 event-gap",
         {{"pending", "16385"}, {"limit", "16384"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writer_ = std::make_shared<RecordingWriter::State>();
        queue_ = EventPumpQueue::create();
        outgoing_ = outgoing_channel(queue_);
        // Opened before fill, so the warning is caught whether it is logged while filling or by
        // the pump.
        log::ScopedCapture capture;
        row.fill();
        auto pump = spawn_pump();
        join(pump);
        EXPECT_EQ(written(), (std::vector<OutgoingMessage>{OutgoingMessage::close(4009, "event-gap")}));
        // Needed before the loop, which would pass without checking anything if the record were
        // absent.
        ASSERT_EQ(capture.count(row.warning), 1u);
        for (const auto& record : capture.records()) {
            if (record.message != row.warning) continue;
            EXPECT_EQ(record.level, log::Level::warn);
            for (const auto& [name, value] : row.fields) EXPECT_EQ(record.field(name), value) << name;
        }
    }
}

TEST_F(PumpTest, UndeliveredGapCloseFrameIsLoggedAtDebug) {
    writer_->fail = true;
    end_with({async::ChannelErrc::lagged, 3});
    log::ScopedCapture capture;
    auto pump = spawn_pump();
    // The failed write of the close frame still counts as a normal end of the pump.
    join(pump);
    ASSERT_EQ(capture.count("event-gap close frame was not delivered"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "event-gap close frame was not delivered") continue;
        EXPECT_EQ(record.level, log::Level::debug);
        EXPECT_EQ(record.field("close_code"), "4009");
        EXPECT_EQ(record.field("error"), "connection reset");
    }
}

TEST_F(PumpTest, HubGoneOrFailedWriteEndsThePumpWithoutCloseFrame) {
    push(1, plain_event());
    end_with({async::ChannelErrc::closed});
    auto ended = spawn_pump();
    join(ended);
    EXPECT_TRUE(written().empty());

    // The first pump used up the receiver, and its queue has ended. The writer state can stay:
    // that pump wrote nothing, so attempts is still 0.
    queue_ = EventPumpQueue::create();
    outgoing_ = outgoing_channel(queue_);
    writer_->fail = true;
    push(1, plain_event());
    push(2, plain_event());
    auto failed = spawn_pump();
    join(failed);
    EXPECT_TRUE(written().empty());
    // Both frames went to the writer in one batch; nothing is tried after the write that failed.
    EXPECT_EQ(writer_->attempts.load(), 1) << "the pump stopped at the failed write";
}

TEST_F(PumpTest, CloseAndJoinAbortsAPumpStuckInAWriteAfterTwoSeconds) {
    writer_->hold = true;
    push(1, plain_event());
    auto pump = spawn_pump();
    ASSERT_TRUE(eventually([&] { return writer_->waiting.load() == 1; }));

    async::ManualClock clock;
    auto closing = async::spawn(runtime_->executor(), close_and_join(std::move(outgoing_.sender), pump, clock));
    // Wait until close_and_join sleeps on the clock; advancing earlier would pass before its
    // deadline was set.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(1999ms);
    EXPECT_FALSE(closing.is_finished());
    // Brings the total to exactly 2000 ms, the moment the stuck pump is aborted.
    clock.advance(1ms);
    join(closing);
    auto joined = run(*runtime_, pump.join());
    ASSERT_FALSE(joined.ok());
    EXPECT_TRUE(joined.error().is_cancelled());
}

TEST_F(PumpTest, CloseAndJoinWaitsForAPumpThatEndsByItself) {
    auto pump = spawn_pump();
    async::ManualClock clock;
    // The clock is never advanced, so returning at all shows that the pump's own end was enough.
    run(*runtime_, close_and_join(std::move(outgoing_.sender), pump, clock));
    EXPECT_TRUE(pump.is_finished());
}

TEST_F(PumpTest, SessionFedByTheHubGetsOnlyTheNewestProgressOfFramesThatArriveFasterThanItWrites) {
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    // Everything is published before the coalescer runs, so it takes all of it in one batch
    // before the pump can take anything: a client that could not keep up.
    event_hub::EventReceiver receiver = hub.subscribe();
    hub.publish(plain_event());
    // The plain event has sequence 1 and these have 2 to 11, with speeds 0 to 9. Merged, they
    // leave sequence 11 with speed 9 and previous 1.
    for (int i = 0; i < 10; ++i) hub.publish(engine(progress("x", 1, i)));

    CoalescerGuard coalescer = start(runtime_->executor(), std::move(receiver), queue_);
    EXPECT_TRUE(coalescer.is_running());
    EXPECT_EQ(hub.subscriber_count(), 1u);
    EXPECT_FALSE(start(runtime_->executor(), hub.subscribe(), queue_).is_running()) << "one coalescer per session";
    EXPECT_EQ(hub.subscriber_count(), 1u) << "the second receiver is dropped at once";

    auto pump = spawn_pump();
    // At least two, not exactly two, so an unexpected extra frame shows up in the size check below
    // instead of as a timeout.
    ASSERT_TRUE(eventually([&] { return written().size() >= 2; }));
    coalescer = CoalescerGuard();
    EXPECT_TRUE(eventually([&] { return hub.subscriber_count() == 0; })) << "dropping the guard ends the coalescer";
    { OutgoingSender last(std::move(outgoing_.sender)); }
    join(pump);

    const auto out = written();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].payload.find(R"("sequence":1,"event")"), std::string::npos) << out[0].payload;
    EXPECT_NE(out[1].payload.find(R"("sequence":11,"previous":1,)"), std::string::npos) << out[1].payload;
    EXPECT_NE(out[1].payload.find(R"("speed":9,)"), std::string::npos) << "the newest sample arrives";
}

}  // namespace
}  // namespace quorvale::agent::event_pump
