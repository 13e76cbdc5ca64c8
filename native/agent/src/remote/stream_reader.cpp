// stream_reader.cpp: the remote event stream's body split into lines. The events that end or
// change the connection itself are handled here, ahead of whatever the session loop has still
// queued; every other data line goes through the queue, which holds the reader back when the loop
// falls behind, so memory stays bounded by a few lines of at most the line limit.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cloud/stream_flood.hpp"
#include "remote/service.hpp"

namespace quorvale::agent::remote {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

StreamEnd reader_failed(std::string text) {
    return StreamEnd{StreamEnd::Kind::failed, protocol_failure(std::move(text))};
}

StreamEnd end_of(EventOutcome outcome) {
    return StreamEnd{outcome == EventOutcome::taken_offline ? StreamEnd::Kind::taken_offline : StreamEnd::Kind::reconnect,
                     std::nullopt};
}

// What the reader does with one complete line.
enum class LineUse { drop, roster, handle, queue };

LineUse use_of(const cloud::StreamLine& line) {
    // Only lines that begin with "data:" as they came reach the session loop.
    if (line.text.size() < 5 || !line.text.starts_with("data:")) return LineUse::drop;
    if (line.kind != cloud::StreamLine::Kind::event) return LineUse::queue;
    const std::string& name = line.event.type;
    if (name == "device.updated" || name == "presence") return LineUse::roster;
    if (name == "session.revoked" || name == "presence.kicked") return LineUse::handle;
    return LineUse::queue;
}

}  // namespace

net::awaitable<StreamEnd> read_event_stream(const ReaderPorts& ports, async::Clock& clock,
                                            std::chrono::seconds idle_timeout, LineSender& lines,
                                            async::WakeSignal& queued, async::WakeSignal& roster) {
    cloud::EventStreamSession stream(ports.next_chunk, "remote", kRemoteLineLimit, cloud::LongLines::every);
    cloud::StreamFloodBrake flood(clock.now());
    auto idle_deadline = clock.now() + idle_timeout;
    for (;;) {
        {
            auto ended = ports.session_ended();
            // The idle timer loses to nearly every chunk: cancelled, it ends without an exception.
            auto idle = clock.sleep_until_unless_cancelled(idle_deadline);
            auto next = stream.read();
            auto race = std::move(ended) || std::move(idle) || std::move(next);
            auto ready = co_await std::move(race);
            if (ready.index() == 0) co_return StreamEnd{StreamEnd::Kind::reconnect, std::nullopt};
            if (ready.index() == 1) co_return reader_failed("remote SSE idle timeout");
            auto read = std::get<2>(std::move(ready));
            if (!read) co_return reader_failed(std::move(read).error().text);
        }
        idle_deadline = clock.now() + idle_timeout;

        for (;;) {
            auto next = stream.next_line();
            if (!next) co_return reader_failed(std::move(next).error().text);
            if (!next.value()) break;
            // Every line counts, also those dropped here: a flood of anything costs the same.
            if (!flood.admits(clock.now())) {
                co_return reader_failed(fmt::format("remote SSE flood: more than {} lines a second", cloud::kStreamFloodLines));
            }
            cloud::StreamLine line = cloud::read_stream_line(std::move(*next.value()));
            switch (use_of(line)) {
                case LineUse::drop: break;
                case LineUse::roster: roster.raise(); break;
                case LineUse::handle: {
                    auto handling = ports.handle_event(std::move(line.event));
                    auto handled = co_await std::move(handling);
                    if (!handled) co_return StreamEnd{StreamEnd::Kind::failed, std::move(handled).error()};
                    if (handled.value() != EventOutcome::none) co_return end_of(handled.value());
                    break;
                }
                case LineUse::queue: {
                    // A queue closed by the session loop's end takes nothing more; the line goes.
                    auto sending = lines.send(std::move(line));
                    auto sent = co_await std::move(sending);
                    if (sent) queued.raise();
                    break;
                }
            }
        }
    }
}

}  // namespace quorvale::agent::remote
