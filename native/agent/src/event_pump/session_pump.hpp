// session_pump.hpp: the only writer of one gateway session: its replies and control frames, and
// the frames its coalescer queued (coalescer.hpp) as "service.event" notifications.
// The pump writes through SessionWriter and knows no sockets: the gateway adapts its WebSocket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/snapshot.hpp"
#include "event_pump/coalescer.hpp"

namespace quorvale::agent::event_pump {

inline constexpr std::size_t kOutgoingCapacity = 256;
// Text messages the pump hands its writer at once, and the size after which it adds no more, so
// a burst goes out with few writes while one write never holds much.
inline constexpr std::size_t kWriteBatchMessages = 64;
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;
inline constexpr std::uint16_t kEventGapCode = 4009;
inline constexpr std::string_view kEventGapReason = "event-gap";
inline constexpr std::chrono::seconds kCloseJoinLimit{2};

// OutgoingMessage: one message the session writes: a text frame (a reply or a notification), a
// ping or pong, or the close frame after which the session writes nothing more.
struct OutgoingMessage {
    enum class Kind { text, ping, pong, close };
    Kind kind = Kind::text;
    std::string payload;     // the text, or the ping/pong payload, or the close reason
    std::uint16_t code = 0;  // close only

    static OutgoingMessage text(std::string text) { return {Kind::text, std::move(text), 0}; }
    static OutgoingMessage close(std::uint16_t code, std::string reason) {
        return {Kind::close, std::move(reason), code};
    }
    bool operator==(const OutgoingMessage&) const = default;
};

// SessionWriter: the write half of the session's WebSocket as the pump sees it. A write that
// fails ends the pump; a stalled write must give way when the pump is aborted.
class SessionWriter {
public:
    virtual ~SessionWriter() = default;
    virtual boost::asio::awaitable<Result<void, Error>> write(OutgoingMessage message) = 0;
    // Writes each text as a text message of its own, in order; a writer may put them on the socket
    // with fewer system calls than messages. Fails as write does; nothing after a failure is sent.
    virtual boost::asio::awaitable<Result<void, Error>> write_texts(std::vector<std::string> texts);
};

// The session's outgoing channel. Every send, and the drop of every sender, also signals the
// queue, so the pump waits on one signal for both sources and can never miss either.
class OutgoingSender {
public:
    OutgoingSender(async::Sender<OutgoingMessage> sender, std::shared_ptr<EventPumpQueue> queue)
        : sender_(std::move(sender)), queue_(std::move(queue)) {}
    OutgoingSender(const OutgoingSender&) = default;
    OutgoingSender(OutgoingSender&&) noexcept = default;
    OutgoingSender& operator=(OutgoingSender other) noexcept;
    ~OutgoingSender();

    // Waits for room, then queues the message.
    boost::asio::awaitable<Result<void, async::SendError<OutgoingMessage>>> send(OutgoingMessage message);
    Result<void, async::SendError<OutgoingMessage>> try_send(OutgoingMessage message);

private:
    async::Sender<OutgoingMessage> sender_;
    std::shared_ptr<EventPumpQueue> queue_;
};

struct Outgoing {
    OutgoingSender sender;
    async::Receiver<OutgoingMessage> receiver;
};
Outgoing outgoing_channel(std::shared_ptr<EventPumpQueue> queue, std::size_t capacity = kOutgoingCapacity);

// The session's only writer: replies and control frames first, then pending frames as
// notifications; ends after a close frame, for an event gap, when the hub is gone, when the
// outgoing channel is closed and empty, or when a write fails.
boost::asio::awaitable<void> session_pump(std::unique_ptr<SessionWriter> writer,
                                          async::Receiver<OutgoingMessage> outgoing,
                                          std::shared_ptr<EventPumpQueue> queue);

// The "service.event" notification of one frame, with `previous` as the pump decided it.
std::string notification_text(const protocol::EventFrame& frame, std::optional<std::uint64_t> previous);

// Drops the session's sender and gives the pump two seconds to finish; aborts it after that.
boost::asio::awaitable<void> close_and_join(OutgoingSender sender, async::JoinHandle<void> pump,
                                            async::Clock& clock = async::system_clock());

}  // namespace quorvale::agent::event_pump
