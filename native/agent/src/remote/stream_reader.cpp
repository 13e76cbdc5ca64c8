// stream_reader.cpp: the remote event stream's body split into lines. The events that end or
// change the connection itself are handled here, ahead of whatever the session loop has still
// queued; every other data line goes through the queue, which holds the reader back when the loop
// falls behind, so memory stays bounded by a few lines of at most the line limit.
#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/text.hpp"
#include "protocol/tape.hpp"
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

struct ReadLine {
    LineUse use = LineUse::drop;
    json::value event;  // LineUse::handle
};

ReadLine classify_line(std::string_view line) {
    ReadLine out;
    if (line.size() < 5 || !line.starts_with("data:")) return out;
    out.use = LineUse::queue;
    auto parsed = protocol::json_text::parse_value(text::trim_white_space(line.substr(5)));
    if (!parsed) return out;
    const auto* object = parsed->if_object();
    if (object == nullptr) return out;
    const auto* type = object->if_contains("type");
    if (type == nullptr || !type->is_string()) return out;
    const std::string_view name = type->get_string();
    if (name == "device.updated" || name == "presence") {
        out.use = LineUse::roster;
    } else if (name == "session.revoked" || name == "presence.kicked") {
        out.use = LineUse::handle;
        out.event = std::move(parsed).value();
    }
    return out;
}

}  // namespace

net::awaitable<StreamEnd> read_event_stream(const ReaderPorts& ports, async::Clock& clock,
                                            std::chrono::seconds idle_timeout, LineSender& lines,
                                            async::WakeSignal& queued, async::WakeSignal& roster) {
    std::string buffer;
    auto idle_deadline = clock.now() + idle_timeout;
    for (;;) {
        std::optional<Result<std::optional<std::string>, std::string>> chunk;
        {
            auto ended = ports.session_ended();
            auto idle = clock.sleep_until(idle_deadline);
            auto next = ports.next_chunk();
            auto race = std::move(ended) || std::move(idle) || std::move(next);
            auto ready = co_await std::move(race);
            if (ready.index() == 0) co_return StreamEnd{StreamEnd::Kind::reconnect, std::nullopt};
            if (ready.index() == 1) co_return reader_failed("remote SSE idle timeout");
            chunk = std::get<2>(std::move(ready));
        }
        if (!*chunk) co_return reader_failed("remote SSE read failed: " + chunk->error());
        if (!chunk->value()) co_return reader_failed("remote SSE disconnected");
        idle_deadline = clock.now() + idle_timeout;

        std::string_view rest = *chunk->value();
        while (!rest.empty()) {
            const auto feed = rest.find('\n');
            const std::size_t piece = feed == std::string_view::npos ? rest.size() : feed + 1;
            const std::size_t total = buffer.size() > std::numeric_limits<std::size_t>::max() - piece
                                          ? std::numeric_limits<std::size_t>::max()
                                          : buffer.size() + piece;
            if (total > kRemoteLineLimit) co_return reader_failed("remote SSE line too long");
            buffer.append(rest.substr(0, piece));
            rest.remove_prefix(piece);
            if (buffer.back() != '\n') continue;

            std::string line = std::move(buffer);
            buffer.clear();
            ReadLine read = classify_line(line);
            switch (read.use) {
                case LineUse::drop: break;
                case LineUse::roster: roster.raise(); break;
                case LineUse::handle: {
                    auto handling = ports.handle_event(std::move(read.event));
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
