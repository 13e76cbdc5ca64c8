// http_answers.cpp: the answers the listener writes on an HTTP connection: plain, streamed (spliced
// where the kernel can) and refusals of requests left unread.
// Runs on the connection's strand; a socket failure ends the answer, never the caller by exception.
#include "listener/http_answers.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/byte_source.hpp"
#include "listener/splice_relay.hpp"

namespace quorvale::agent::listener::detail {

namespace {

// After a request is refused unread, what the client still sends is read and dropped for this long
// (never kept), so that closing does not reset the connection before the client read the refusal.
constexpr std::chrono::milliseconds kRefusalLinger{1000};

// What a streamed body is copied through: one read from its source, then one write to the client.
constexpr std::size_t kStreamBuffer = 256 * 1024;

// Copies a streamed body from its source to the client until the source ends, the client fails, or
// more than `announced` would go out; the bytes written. Read and write alternate on this one task,
// so the slower side sets the pace and only the one buffer is held. A source that is a raw run of
// exactly the announced bytes on a socket is spliced to the client instead, without passing
// through this buffer; when splice cannot serve its sockets, the copy takes over where it stopped.
net::awaitable<std::uint64_t> copy_body(beast::tcp_stream& stream, async::ByteSource& source,
                                        std::optional<std::uint64_t> announced, const async::ShutdownToken& stop) {
    std::uint64_t sent = 0;
    if (announced && !stop.is_cancelled()) {
        if (auto spliced = co_await splice_body(source, stream.socket(), *announced, kRequestTimeout)) {
            sent = spliced->sent;
            if (!spliced->copy_rest) co_return sent;
        }
    }
    std::vector<std::uint8_t> buffer(kStreamBuffer);
    try {
        while (!stop.is_cancelled()) {
            const std::size_t read = co_await source.read_some(buffer);
            if (read == 0) break;
            if (announced && read > *announced - sent) co_return *announced + 1;  // more than announced
            stream.expires_after(kRequestTimeout);
            auto [error, written] = co_await net::async_write(stream, net::buffer(buffer.data(), read), kTuple);
            if (error) break;
            sent += read;
        }
    } catch (const boost::system::system_error&) {
        // The listener's stop ended a wait of the source.
    }
    co_return sent;
}

// The body length a streamed answer's `content-length` announces; none when it names no valid one.
std::optional<std::uint64_t> announced_length(const HeaderList& headers) {
    const std::string* length = headers.first("content-length");
    if (length == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
    return value;
}

// Writes the head of a streamed answer, without a body of its own: whether it keeps the connection
// alive as written, or nothing when the connection failed.
net::awaitable<std::optional<bool>> write_streamed_head(beast::tcp_stream& stream, const HttpResponse& head, unsigned version,
                                         bool keep_alive) {
    http::response<http::empty_body> header;
    header.version(version);
    header.result(head.status);
    for (const auto& entry : head.headers.entries()) header.insert(entry.name, entry.value);
    header.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer(header);
    stream.expires_after(kRequestTimeout);
    auto [header_error, header_size] = co_await http::async_write_header(stream, serializer, kTuple);
    if (header_error) co_return std::nullopt;
    co_return header.keep_alive();
}

}  // namespace

bool client_hung_up(tcp::socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    if (got > 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

HttpRequest head_of(const http::request<http::string_body>& request, const SocketAddress& peer) {
    HttpRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    out.version = request.version();
    for (const auto& field : request) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.peer = peer;
    return out;
}

http::response<http::string_body> to_response(HttpResponse response, unsigned version, bool keep_alive, bool head) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(response.status);
    for (const auto& entry : response.headers.entries()) out.insert(entry.name, entry.value);
    out.keep_alive(keep_alive);
    if (head) {
        // A HEAD answer announces the length of the body it leaves out: the handler's own length
        // when it named one without producing the body, else the length of the body it made.
        if (out.find(http::field::content_length) == out.end()) out.content_length(response.body.size());
    } else {
        out.body() = std::move(response.body);
        out.prepare_payload();
    }
    return out;
}

beast::error_code parse_buffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                                 bool whole) {
    beast::error_code error;
    while (buffer.size() > 0 && !(whole ? parser.is_done() : parser.is_header_done())) {
        const std::size_t used = parser.put(buffer.data(), error);
        buffer.consume(used);
        if (error == http::error::need_more) return {};
        if (error) return error;
    }
    return {};
}

std::optional<std::string> plain_head(const HttpResponse& response, unsigned version, bool keep_alive, bool head) {
    if (version != kHttp11 || head) return std::nullopt;
    const auto status = http::int_to_status(response.status);
    // Beast refuses a body on these, or names no reason for an unknown status.
    if (status == http::status::unknown || response.status < 200 || response.status == 204 || response.status == 304) {
        return std::nullopt;
    }
    const auto framing = [](std::string_view name) {
        return iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding") ||
               iequals_ascii(name, "connection");
    };
    // Beast trims a value's spaces and tabs at both ends as it stores it.
    const auto padded = [](std::string_view value) {
        return !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                  value.back() == '\t');
    };
    std::size_t size = 64;
    for (const auto& entry : response.headers.entries()) {
        if (framing(entry.name) || padded(entry.value)) return std::nullopt;
        size += entry.name.size() + entry.value.size() + 4;
    }
    const beast::string_view reason = http::obsolete_reason(status);
    std::string out;
    out.reserve(size + reason.size());
    out += "HTTP/1.1 ";
    std::array<char, 8> digits{};
    const auto [status_end, status_error] = std::to_chars(digits.data(), digits.data() + digits.size(), response.status);
    out.append(digits.data(), status_end);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& entry : response.headers.entries()) {
        out += entry.name;
        out += ": ";
        out += entry.value;
        out += "\r\n";
    }
    if (!keep_alive) out += "Connection: close\r\n";
    out += "Content-Length: ";
    const auto [length_end, length_error] =
        std::to_chars(digits.data(), digits.data() + digits.size(), response.body.size());
    if (length_error != std::errc()) return std::nullopt;
    out.append(digits.data(), length_end);
    out += "\r\n\r\n";
    return out;
}

namespace {

bool must_wait(const beast::error_code& error) {
    return error == net::error::would_block || error == net::error::try_again;
}

}  // namespace

net::awaitable<bool> send_answer(beast::tcp_stream& stream, HttpResponse answer, unsigned version, bool keep_alive,
                                 bool head) {
    beast::error_code error;
    if (const std::optional<std::string> head_text = plain_head(answer, version, keep_alive, head)) {
        // The head and the body leave in one system call, without copying the body.
        const std::array<net::const_buffer, 2> buffers{net::buffer(*head_text), net::buffer(answer.body)};
        beast::buffers_suffix<std::array<net::const_buffer, 2>> pieces(buffers);
        while (!error && beast::buffer_bytes(pieces) > 0) pieces.consume(stream.socket().write_some(pieces, error));
        if (!error) co_return true;
        if (!must_wait(error)) co_return false;
        stream.expires_after(kRequestTimeout);
        auto [write_error, written] = co_await net::async_write(stream, pieces, kTuple);
        co_return !write_error;
    }
    http::response<http::string_body> reply = to_response(std::move(answer), version, keep_alive, head);
    http::response_serializer<http::string_body> serializer(reply);
    while (!error && !serializer.is_done()) http::write_some(stream.socket(), serializer, error);
    if (!error) co_return true;
    if (!must_wait(error)) co_return false;
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, serializer, kTuple);
    co_return !write_error;
}

net::awaitable<bool> write_streamed(beast::tcp_stream& stream, StreamedResponse& response, unsigned version,
                                    bool keep_alive, bool head, const async::ShutdownToken& stop,
                                    net::cancellation_slot stop_slot) {
    const std::optional<std::uint64_t> announced = announced_length(response.head.headers);
    // An answer that must hold only once its client can have read it goes to no client that left
    // while it was made: written into a closed connection it would still count as sent.
    if (response.delivered && client_hung_up(stream.socket())) co_return false;
    const std::optional<bool> keep =
        co_await write_streamed_head(stream, response.head, version, keep_alive && announced.has_value());
    if (!keep) co_return false;
    if (head) co_return *keep;

    std::unique_ptr<async::ByteSource> source =
        response.source ? std::move(response.source) : async::pieces_source(std::move(response.body));
    // One task for the whole body, bound to the stop: the stop cancels its pending read or write.
    const auto executor = co_await net::this_coro::executor;
    auto [failure, sent] = co_await net::co_spawn(executor, copy_body(stream, *source, announced, stop),
                                                  net::bind_cancellation_slot(stop_slot, kTuple));
    stop_slot.clear();
    if (failure) co_return false;
    const bool whole = announced && sent == *announced;
    if (whole && response.delivered) co_await response.delivered();
    co_return *keep && whole;
}

std::optional<unsigned> read_failure_status(const beast::error_code& error) {
    if (error == http::error::header_limit) return 431;
    if (error == http::error::body_limit) return 413;
    if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
    if (error.category() == beast::error_code(http::error::bad_version).category()) return 400;
    return std::nullopt;
}

net::awaitable<void> refuse_unread(beast::tcp_stream& stream, const HttpResponse& answer, unsigned version) {
    http::response<http::string_body> refused = to_response(answer, version, false, false);
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, refused, kTuple);
    if (write_error) co_return;
    co_await drop_unread(stream);
}

net::awaitable<void> drop_unread(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink{};
    stream.expires_after(kRefusalLinger);
    for (;;) {
        auto [read_error, read] = co_await stream.async_read_some(net::buffer(sink), kTuple);
        if (read_error) break;
    }
}

}  // namespace quorvale::agent::listener::detail
