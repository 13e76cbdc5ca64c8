// event_stream.cpp: opening a cloud event stream, reading its body and splitting it into lines.
// Nothing is logged or retried here apart from the one repetition after a 401; the callers
// decide on reconnection and back-off.
#include "cloud/event_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/clock.hpp"
#include "base/text.hpp"
#include "http_client/factories.hpp"
#include "protocol/tape.hpp"

namespace quorvale::agent::cloud {

namespace {

// An error answer's body is read only this far for its code and message.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// An empty token counts as none, and the resulting error is raised without sending anything. The
// token is returned as a copy, since `credentials` refers into state reached through `checked`.
net::awaitable<Result<std::string, CloudError>> stored_token(const CloudApiClient& client, std::uint64_t generation) {
    auto checked = co_await client.check_session(generation);
    if (!checked) co_return Err(std::move(checked).error());
    const auto& credentials = checked.value()->credentials;
    if (!credentials || credentials->access_token.empty()) co_return Err(authentication_required());
    co_return credentials->access_token;
}

// Asks only whether the session still holds and lets go of its state at once. It is used after
// awaits during which a sign-out may have happened.
net::awaitable<Result<void, CloudError>> still_current(const CloudApiClient& client, std::uint64_t generation) {
    auto checked = co_await client.check_session(generation);
    if (!checked) co_return Err(std::move(checked).error());
    co_return Result<void, CloudError>{};
}

// The answer when its status is a success, else the error its body describes.
net::awaitable<Result<http_client::ResponseStream, CloudError>> expect_success(http_client::ResponseStream answer) {
    const long status = answer.status();
    if (status >= 200 && status <= 299) co_return std::move(answer);
    std::string body;
    // A read error or the end of the body just stops the loop: whatever arrived is decoded, since
    // the status already makes this a failure. The limit is tested after each piece is added, so
    // the last piece may take the body past it.
    for (;;) {
        auto piece = co_await answer.next();
        if (!piece || !piece->has_value()) break;
        body += **piece;
        if (body.size() >= kErrorBodyLimit) break;
    }
    co_return Err(decode_error_body(static_cast<unsigned>(status), body));
}

// The system clock is used because the result is set against the server's Date header. A time
// before 1970 is given as 0.
std::int64_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

// Where a line stops being UTF-8, for the warning.
std::string utf8_error_of(std::string_view line) {
    // Steps over whole characters and stops at the first that is cut short or malformed, counting
    // bytes from 0. For "ab" followed by FF and a line feed, FF asks for 4 bytes where 2 are left,
    // so the result names byte 2.
    std::size_t at = 0;
    while (at < line.size()) {
        const auto lead = static_cast<unsigned char>(line[at]);
        std::size_t length = 1;
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        if (length == 1 && lead < 0x80) {
            ++at;
            continue;
        }
        if (at + length <= line.size() && text::is_valid_utf8(line.substr(at, length))) {
            at += length;
            continue;
        }
        break;
    }
    return "invalid UTF-8 sequence at byte " + std::to_string(at);
}

}  // namespace

net::awaitable<Result<http_client::ResponseStream, CloudError>> build_event_stream_request(
    const CloudApiClient& client, const std::string& path, std::uint64_t generation, const std::string& token) {
    const DeviceIdentity identity = co_await client.device_identity();
    auto http = co_await http_client::shared_client(client.stream_http_client());
    if (!http) {
        CloudError error;
        error.code = "internal";
        error.message = "cloud stream client: " + http.error().display();
        co_return Err(std::move(error));
    }
    // Checked after the two awaits above and right before the token goes into a header, so a
    // session that ended during them sends no request.
    if (auto current = co_await still_current(client, generation); !current) co_return Err(std::move(current).error());

    http_client::Request request;
    request.method = "GET";
    request.url = client.base_url() + path;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("Accept", "text/event-stream");
    request.headers.emplace_back("X-Quorvale-Device-Id", identity.device_id);
    request.headers.emplace_back("X-Quorvale-Device-Name", identity.device_name);
    request.headers.emplace_back("X-Quorvale-Platform", identity.platform);
    request.headers.emplace_back("X-Quorvale-Version", std::string(program::kAgentVersion));

    // `sent` and `arrived` enclose the wait for the head as closely as possible, because the clock
    // offset is sampled from them together with the Date header.
    const std::int64_t sent = wall_ms();
    // The outer result is the time limit and the inner one the transport, so both are tested
    // before the answer is taken. Either failure becomes a retryable transport error.
    auto opened = co_await async::with_timeout(async::system_clock(), kStreamHeadLimit, http.value().open(std::move(request)));
    if (!opened) co_return Err(transport_error("cloud SSE response headers timeout"));
    if (!*opened) co_return Err(transport_error(format_error_chain(opened->error())));
    http_client::ResponseStream answer = std::move(*opened).value();
    const std::int64_t arrived = wall_ms();
    const auto* date = answer.head().header("Date");
    // Sampled for an answer of any status, a 401 included. A missing Date header is passed on as
    // nothing.
    client.sample_clock_offset(date ? std::optional<std::string_view>(*date) : std::nullopt, sent, arrived);
    co_return std::move(answer);
}

net::awaitable<Result<http_client::ResponseStream, CloudError>> open_event_stream(const CloudApiClient& client,
                                                                                   std::string path,
                                                                                   std::uint64_t generation) {
    auto token = co_await stored_token(client, generation);
    if (!token) co_return Err(std::move(token).error());
    auto answer = co_await build_event_stream_request(client, path, generation, token.value());
    if (!answer) co_return Err(std::move(answer).error());
    // Tested once and not in a loop: a second 401 goes on to expect_success and comes back as the
    // decoded error.
    if (answer.value().status() == 401) {
        // The refused answer goes before the renewal, so its connection is not held meanwhile.
        { auto refused = std::move(answer).value(); }
        // The refused token is passed along with the generation, so the renewal is told which
        // token failed.
        auto renewed = co_await client.authorized(token.value(), generation);
        if (!renewed) co_return Err(std::move(renewed).error());
        if (auto current = co_await still_current(client, generation); !current) co_return Err(std::move(current).error());
        answer = co_await build_event_stream_request(client, path, generation, renewed.value());
        if (!answer) co_return Err(std::move(answer).error());
    }
    auto accepted = co_await expect_success(std::move(answer).value());
    if (!accepted) co_return Err(std::move(accepted).error());
    // Reading the answer took further awaits, so the session is checked once more before the open
    // stream is handed over.
    if (auto current = co_await still_current(client, generation); !current) co_return Err(std::move(current).error());
    co_return std::move(accepted).value();
}

// Going past the limit is accepted while a line feed is waiting, since next_line can then shorten
// the buffer. With a limit of 10 and 8 bytes buffered, "abc\n" is taken at 12 bytes, while "abcd"
// returns false. After a line that was too long, chunks are dropped and true is returned;
// too_long() tells of it.
bool EventLineBuffer::append(std::string_view chunk) {
    if (too_long_) return true;
    buffer_.append(chunk.data(), chunk.size());
    if (buffer_.size() <= limit_) return true;
    return buffer_.find('\n', scanned_) != std::string::npos;
}

std::optional<std::string> EventLineBuffer::next_line() {
    if (too_long_) return std::nullopt;
    const auto end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
        // The next search starts here, so a long line arriving in many pieces is not searched
        // again from its start each time.
        scanned_ = buffer_.size();
        // Reached when the chunk held a line feed, so append let it pass, but the rest after that
        // line is over the limit. With LongLines::unfinished the next append refuses it instead.
        if (long_lines_ == LongLines::every && buffer_.size() > limit_) too_long_ = true;
        return std::nullopt;
    }
    // The line feed counts: with a limit of 10, nine bytes and a line feed pass, and ten bytes and
    // a line feed do not.
    if (long_lines_ == LongLines::every && end + 1 > limit_) {
        too_long_ = true;
        return std::nullopt;
    }
    std::string line = buffer_.substr(0, end + 1);
    buffer_.erase(0, end + 1);
    // The erase moved the remaining bytes to the front, and they have not been searched yet.
    scanned_ = 0;
    return line;
}

StreamEvent StreamEvent::of(json::value body) {
    StreamEvent event;
    if (const auto* object = body.if_object()) {
        // Read before `body` is moved below. A body that is not an object, or whose "type" is not
        // a string, is kept with an empty type.
        if (const auto* type = object->if_contains("type"); type && type->is_string()) event.type = type->get_string();
    }
    event.body = std::move(body);
    return event;
}

StreamLine read_stream_line(std::string line) {
    StreamLine out;
    // Comes before any parsing. The error text is made before the line is moved into `out.text`,
    // because it still reads the line.
    if (!text::is_valid_utf8(line)) {
        out.kind = StreamLine::Kind::not_utf8;
        out.error = utf8_error_of(line);
        out.text = std::move(line);
        return out;
    }
    const std::string_view trimmed = text::trim_white_space(line);
    // Each "data:" line is taken as an event of its own; data spread over several lines is not
    // joined. Trimming also drops the line ending, so "\r\n" and "\n" read alike.
    if (trimmed.size() >= 5 && trimmed.starts_with("data:")) {
        auto parsed = protocol::json_text::parse_value(text::trim_white_space(trimmed.substr(5)));
        if (parsed) {
            out.kind = StreamLine::Kind::event;
            out.event = StreamEvent::of(std::move(parsed).value());
        } else {
            out.kind = StreamLine::Kind::not_json;
            out.error = parsed.error().display();
        }
    }
    out.text = std::move(line);
    return out;
}

// The coroutine reaches `stream` through the closure, so the returned source must itself outlive
// each read started from it. EventStreamSession ensures this by keeping it as a member.
ChunkSource chunks_of(http_client::ResponseStream& stream) {
    return [&stream]() -> net::awaitable<Result<std::optional<std::string>, std::string>> {
        auto piece = co_await stream.next();
        if (!piece) co_return Err(format_error_chain(piece.error()));
        co_return std::move(piece).value();
    };
}

EventStreamSession::EventStreamSession(ChunkSource chunks, std::string name, std::size_t line_limit,
                                       LongLines long_lines)
    : chunks_(std::move(chunks)), name_(std::move(name)), lines_(line_limit, long_lines) {}

StreamStop EventStreamSession::stop(StreamStop::Kind kind, std::string_view what) const {
    return StreamStop{kind, name_ + " SSE " + std::string(what)};
}

// Only fills the buffer. The caller takes lines with next_line until it gives nothing and then
// reads again; lines left untaken would pile up in the buffer.
net::awaitable<Result<void, StreamStop>> EventStreamSession::read() {
    auto piece = co_await chunks_();
    if (!piece) co_return Err(stop(StreamStop::Kind::read_failed, "read failed: " + piece.error()));
    // Bytes after the last line feed are not given out when the body ends: a final line without
    // one is lost.
    if (!piece.value()) co_return Err(stop(StreamStop::Kind::ended, "disconnected"));
    if (!lines_.append(*piece.value())) co_return Err(stop(StreamStop::Kind::too_long, "line too long"));
    co_return Result<void, StreamStop>{};
}

Result<std::optional<std::string>, StreamStop> EventStreamSession::next_line() {
    auto line = lines_.next_line();
    // No line can mean "not yet" or "no more"; too_long() tells them apart. The flag is never
    // cleared, so every later call gives the same error.
    if (!line && lines_.too_long()) return Err(stop(StreamStop::Kind::too_long, "line too long"));
    return line;
}

}  // namespace quorvale::agent::cloud
