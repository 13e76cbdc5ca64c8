// session_pump.cpp: the session's writer task: the session's own messages first, then the frames
// its coalescer queued, as notifications written in bounded batches.
#include "event_pump/session_pump.hpp"

#include <utility>

#include "base/log.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::event_pump {

namespace {

namespace net = boost::asio;
using protocol::EventFrame;

constexpr log::Logger kLog("quorvale_agent::event_pump");

}  // namespace

// OutgoingSender

OutgoingSender& OutgoingSender::operator=(OutgoingSender other) noexcept {
    std::swap(sender_, other.sender_);
    std::swap(queue_, other.queue_);
    return *this;
}

OutgoingSender::~OutgoingSender() {
    if (!queue_) return;
    // Let go of the channel first, so the pump that wakes sees it closed if this was the last sender.
    { async::Sender<OutgoingMessage> gone(std::move(sender_)); }
    queue_->wake();
}

net::awaitable<Result<void, async::SendError<OutgoingMessage>>> OutgoingSender::send(OutgoingMessage message) {
    auto sent = co_await sender_.send(std::move(message));
    queue_->wake();
    co_return sent;
}

Result<void, async::SendError<OutgoingMessage>> OutgoingSender::try_send(OutgoingMessage message) {
    auto sent = sender_.try_send(std::move(message));
    if (sent.ok()) queue_->wake();
    return sent;
}

Outgoing outgoing_channel(std::shared_ptr<EventPumpQueue> queue, std::size_t capacity) {
    auto [sender, receiver] = async::channel<OutgoingMessage>(capacity);
    return Outgoing{OutgoingSender(std::move(sender), std::move(queue)), std::move(receiver)};
}

// Session pump

namespace {

namespace w = protocol::json_writer;

// Every notification's text up to the epoch's value.
const std::string& notification_head() {
    static const std::string head = [] {
        std::string text = "{";
        w::field_name(text, "jsonrpc");
        w::string(text, protocol::kJsonRpcVersion);
        w::field_name(text, "method");
        w::string(text, protocol::kEventMethod);
        w::field_name(text, "params");
        text += '{';
        w::field_name(text, "epoch");
        return text;
    }();
    return head;
}

}  // namespace

std::string notification_text(const EventFrame& frame, std::optional<std::uint64_t> previous) {
    // Every session sends the same event text: it is written once per frame.
    const std::string& event = frame.event_text.get([&frame](std::string& out) { frame.event.write_json(out); });
    const std::string& head = notification_head();
    std::string text;
    text.reserve(head.size() + frame.epoch.size() + event.size() + 80);
    text += head;
    w::string(text, frame.epoch);
    text += ",\"sequence\":";
    w::u64(text, frame.sequence);
    if (previous) {
        text += ",\"previous\":";
        w::u64(text, *previous);
    }
    text += ",\"event\":";
    text += event;
    text += "}}";
    return text;
}

namespace {

net::awaitable<void> close_for_gap(SessionWriter& writer, const PumpEnd& end) {
    if (end.kind == PumpEnd::Kind::lagged) {
        kLog.warn("event subscriber fell behind the broadcast; closing with 4009 event-gap", {{"skipped", end.count}});
    } else if (end.kind == PumpEnd::Kind::stalled) {
        // Said when the stall was seen; the client took its pending write after all.
    } else {
        kLog.warn("event subscriber is too slow to drain coalesced frames; closing with 4009 event-gap",
                  {{"pending", end.count}, {"limit", kLiveLimit}});
    }
    auto written = co_await writer.write(OutgoingMessage::close(kEventGapCode, std::string(kEventGapReason)));
    if (!written.ok()) {
        kLog.debug("event-gap close frame was not delivered", {{"error", written.error()}, {"close_code", kEventGapCode}});
    }
}

}  // namespace

net::awaitable<Result<void, Error>> SessionWriter::write_texts(std::vector<std::string> texts) {
    for (auto& text : texts) {
        OutgoingMessage message = OutgoingMessage::text(std::move(text));
        auto written = co_await write(std::move(message));
        if (!written.ok()) co_return written;
    }
    co_return Result<void, Error>{};
}

namespace {

// What the pump found ready, in the order it must go out: texts (replies and notifications),
// then at most one message that ends the run of texts.
struct ReadyMessages {
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    std::optional<OutgoingMessage> control;  // a ping, pong or close, written after the texts
    std::optional<PumpEnd> end;
    bool outgoing_closed = false;

    bool full() const { return texts.size() >= kWriteBatchMessages || bytes >= kWriteBatchBytes; }
    void add(std::string text) {
        bytes += text.size();
        texts.push_back(std::move(text));
    }
};

// Frames the pump took from the queue in one go and has not turned into text yet: a batch that
// filled up on bytes leaves the rest to the next batch, ahead of anything the queue still holds.
struct TakenFrames {
    std::vector<Delivery> frames;
    std::size_t next = 0;

    bool empty() const { return next == frames.size(); }
    std::size_t left() const { return frames.size() - next; }
};

// Takes what is ready without waiting. The session's own messages go first, before each run of
// frames taken from the queue: a reply never waits behind a backlog of events.
ReadyMessages take_ready(async::Receiver<OutgoingMessage>& outgoing, EventPumpQueue& queue, TakenFrames& taken) {
    ReadyMessages ready;
    bool replies_first = true;
    while (!ready.full()) {
        if (replies_first || taken.empty()) {
            auto message = outgoing.try_recv();
            if (message.ok()) {
                if (message->kind != OutgoingMessage::Kind::text) {
                    ready.control.emplace(std::move(message).value());
                    break;
                }
                ready.add(std::move(message->payload));
                continue;
            }
            if (message.error() == async::ChannelErrc::closed) {
                ready.outgoing_closed = true;
                break;
            }
            replies_first = false;
        }
        if (taken.empty()) {
            taken.frames.clear();
            taken.next = 0;
            if (auto end = queue.take_some(taken.frames, kWriteBatchMessages - ready.texts.size())) {
                ready.end = *end;
                break;
            }
            if (taken.empty()) break;
            ready.texts.reserve(ready.texts.size() + taken.left());
        }
        Delivery& delivery = taken.frames[taken.next++];
        ready.add(notification_text(*delivery.frame, delivery.previous));
        delivery.frame.reset();
    }
    return ready;
}

}  // namespace

net::awaitable<void> session_pump(std::unique_ptr<SessionWriter> writer, async::Receiver<OutgoingMessage> outgoing,
                                  std::shared_ptr<EventPumpQueue> queue) {
    TakenFrames taken;
    for (;;) {
        ReadyMessages ready = take_ready(outgoing, *queue, taken);
        const bool idle = ready.texts.empty() && !ready.control && !ready.end && !ready.outgoing_closed;
        if (!ready.texts.empty()) {
            auto written = co_await writer->write_texts(std::move(ready.texts));
            if (!written.ok()) co_return;
        }
        if (ready.control) {
            const bool closing = ready.control->kind == OutgoingMessage::Kind::close;
            auto written = co_await writer->write(std::move(*ready.control));
            if (!written.ok() || closing) co_return;
        }
        if (ready.outgoing_closed) co_return;
        if (ready.end) {
            if (ready.end->kind != PumpEnd::Kind::closed) co_await close_for_gap(*writer, *ready.end);
            co_return;
        }
        if (idle) co_await queue->wait();
    }
}

net::awaitable<void> close_and_join(OutgoingSender sender, async::JoinHandle<void> pump, async::Clock& clock) {
    { OutgoingSender gone(std::move(sender)); }
    auto joined = co_await async::with_timeout(clock, kCloseJoinLimit, pump.join());
    if (!joined) pump.abort();
}

}  // namespace quorvale::agent::event_pump
