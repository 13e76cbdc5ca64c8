// event_stream.hpp: one session of a cloud server-sent-events stream for the signed-in account:
// the authorised request, the body read piece by piece and split into lines, and each line read
// once into the event it carries. The settings-sync task and the remote-task service both read
// their streams through it; what an event means, and when to stop or reconnect, is theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"
#include "http_client/http_client.hpp"

namespace quorvale::agent::cloud {

// The answer's head must arrive within this; the body has no limit here.
inline constexpr std::chrono::seconds kStreamHeadLimit{15};
// A line of either stream may be this long, its line feed not counted.
inline constexpr std::size_t kStreamLineLimit = 1024 * 1024;

// Opens GET `path` (relative to the base URL, with its query) for the session `generation`
// names: the bearer token, Accept "text/event-stream", the device headers; one repetition with a
// renewed token after a 401; a non-success answer as its decoded error; an answer of a session
// that ended meanwhile dropped. The body is left unread.
net::awaitable<Result<http_client::ResponseStream, CloudError>> open_event_stream(const CloudApiClient& client,
                                                                                   std::string path,
                                                                                   std::uint64_t generation);

// One request with `token`, its head awaited: the answer of any status, or the transport error.
net::awaitable<Result<http_client::ResponseStream, CloudError>> build_event_stream_request(
    const CloudApiClient& client, const std::string& path, std::uint64_t generation, const std::string& token);

// What a line longer than the limit ends.
enum class LongLines {
    // Only the bytes buffered without a line feed count: a line that arrives whole is taken.
    unfinished,
    // Every line counts too, its line feed included.
    every,
};

// The body of a stream split into LF-terminated lines.
class EventLineBuffer {
public:
    explicit EventLineBuffer(std::size_t limit = kStreamLineLimit, LongLines long_lines = LongLines::unfinished)
        : limit_(limit), long_lines_(long_lines) {}

    // Adds a chunk; false when more than the limit is now buffered without any line feed.
    [[nodiscard]] bool append(std::string_view chunk);
    // The next complete line, its line feed included; nothing while none is complete, nor once
    // a line was too long for LongLines::every.
    std::optional<std::string> next_line();
    // A line went past the limit (LongLines::every): the buffer gives no more lines.
    bool too_long() const noexcept { return too_long_; }
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    std::size_t limit_;
    LongLines long_lines_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
    bool too_long_ = false;
};

// The event a "data:" line carries, with its `type` read once.
struct StreamEvent {
    boost::json::value body;
    std::string type;  // the member "type" when it is a string, else empty

    static StreamEvent of(boost::json::value body);
};

// One line of a stream, read once.
struct StreamLine {
    enum class Kind {
        other,     // no "data:" line (a comment, a field of its own, the blank line between events)
        not_utf8,  // skipped: `error` says where
        not_json,  // a "data:" line whose data does not parse: `error` is the parser's text
        event,     // a "data:" line with JSON data
    };
    Kind kind = Kind::other;
    std::string text;   // the line as it came, its line feed included
    StreamEvent event;  // Kind::event
    std::string error;
};

// Reads a line: the data of a "data:" line (white space around the line and the data ignored)
// parsed as JSON.
StreamLine read_stream_line(std::string line);

// The next piece of a stream's body; nothing at its end; the read error's text.
using ChunkSource = std::function<net::awaitable<Result<std::optional<std::string>, std::string>>()>;
// The pieces of an open answer's body; `stream` outlives the source.
ChunkSource chunks_of(http_client::ResponseStream& stream);

// How a stream stopped giving lines.
struct StreamStop {
    enum class Kind { read_failed, ended, too_long };
    Kind kind = Kind::ended;
    std::string text;  // "<name> SSE read failed: …", "<name> SSE disconnected", "<name> SSE line too long"
};

// The reading side of one open stream: its body read piece by piece and split into lines. The
// caller races `read` with whatever else ends its connection (an idle limit, a sign-out).
class EventStreamSession {
public:
    // `name` opens the texts of how the stream stopped ("sync", "remote").
    EventStreamSession(ChunkSource chunks, std::string name, std::size_t line_limit = kStreamLineLimit,
                       LongLines long_lines = LongLines::unfinished);

    // Buffers the next piece of the body. A piece that came is kept even when the read was
    // cancelled meanwhile.
    net::awaitable<Result<void, StreamStop>> read();
    // The next complete line, its line feed included; nothing while none is complete.
    Result<std::optional<std::string>, StreamStop> next_line();

private:
    StreamStop stop(StreamStop::Kind kind, std::string_view what) const;

    ChunkSource chunks_;
    std::string name_;
    EventLineBuffer lines_;
};

}  // namespace quorvale::agent::cloud
