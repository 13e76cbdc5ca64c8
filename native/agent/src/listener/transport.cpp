// transport.cpp: the gateway's sockets with Beast: the HTTP/1.1 server of the listener with its
// WebSocket upgrades, the upgraded connection the session drives, and the probe's client.
// The only translation unit of the gateway that sees Beast; the rest works on plain values.
#include "listener/transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "async/byte_source.hpp"
#include "async/notify.hpp"
#include "base/close_on_exec.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "listener/connection_table.hpp"
#include "listener/log_target.hpp"
#include "listener/splice_relay.hpp"

namespace quorvale::agent::gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// An awaitable completion that leaves out the caller's cancellation slot.
auto uncancellable() { return net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable); }
// A request head must arrive whole within this time of its first byte: a peer that sends half a
// request holds nothing for long.
constexpr std::chrono::seconds kHeaderTimeout{10};
// What the first read of a request takes at most; the rest of its head is read by the parser.
constexpr std::size_t kFirstReadSize = 4096;
// Every write of an answer ends at this deadline. (A request body has no deadline of its own: it
// ends only when no byte of it arrives for the listener's idle time.)
constexpr std::chrono::seconds kRequestTimeout{30};
// After a request is refused unread, what the client still sends is read and dropped for this long
// (never kept), so that closing does not reset the connection before the client read the refusal.
constexpr std::chrono::milliseconds kRefusalLinger{1000};
// The opening and closing handshakes of a WebSocket; a proven session has no idle limit.
constexpr std::chrono::seconds kWsHandshakeTimeout{5};
// An accept that fails is retried after this pause; one that lacked a descriptor first ends the
// longest-silent connection.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::chrono::milliseconds kAcceptRetryAfterEviction{5};
// Connections taken from the accept queue at one wake-up, beyond the one that woke it.
constexpr std::size_t kAcceptBurst = 128;

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
    SocketAddress out;
    out.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        out.ip = IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
    } else {
        out.ip = IpAddress::v6(address.to_v6().to_bytes());
    }
    return out;
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
    if (address.ip.is_v4()) {
        net::ip::address_v4::bytes_type bytes{address.ip.bytes[0], address.ip.bytes[1], address.ip.bytes[2],
                                              address.ip.bytes[3]};
        return tcp::endpoint(net::ip::address_v4(bytes), address.port);
    }
    return tcp::endpoint(net::ip::address_v6(address.ip.bytes), address.port);
}

// ---- HTTP ----

// A connection's hold on the listener's stop while it waits for a request: the stop cancels the
// read through `signal`, emitted on the connection's own executor, so a connection pays nothing
// per request for watching the stop (no race of operations, no exception from the loser).
// The same signal ends a read when the connection is chosen to make room for a new one, and a
// body read when no byte of the body arrived for the idle time.
struct ConnectionStop {
    explicit ConnectionStop(async::Executor executor)
        : executor(executor), watchdog(executor), wait_timer(std::move(executor)) {}
    async::Executor executor;
    // Used on `executor` only; a read waiting for a request is bound to its slot, which is cleared
    // as soon as that read ends, so a late emission finds nothing to cancel.
    net::cancellation_signal signal;
    // Set on `executor` only, before the signal is emitted.
    bool evicted = false;
    bool stalled = false;
    std::uint64_t watch_generation = 0;
    net::steady_timer watchdog;
    // The deadline of the wait for the next request, on `executor` only. Its timer is armed only
    // when it would otherwise fire after the deadline; firing early, it arms again for what is left.
    // So the wait that every request of a busy connection starts costs a clock reading, not a timer
    // of its own. At the deadline the socket closes, which ends the wait.
    static constexpr auto kNever = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point wait_due = kNever;
    std::chrono::steady_clock::time_point wait_armed = kNever;
    std::uint64_t wait_generation = 0;
    net::steady_timer wait_timer;
    // The connection's socket while the HTTP server owns it; cleared before it is handed over.
    tcp::socket* socket = nullptr;

    void arm_wait(std::chrono::steady_clock::time_point at, const std::shared_ptr<ConnectionStop>& self) {
        wait_armed = at;
        const std::uint64_t generation = ++wait_generation;
        wait_timer.expires_at(at);
        wait_timer.async_wait([stop = self, generation](const beast::error_code& error) {
            if (error || generation != stop->wait_generation) return;
            stop->wait_armed = kNever;
            if (stop->wait_due == kNever || stop->socket == nullptr) return;
            if (std::chrono::steady_clock::now() < stop->wait_due) {
                stop->arm_wait(stop->wait_due, stop);
                return;
            }
            beast::error_code ignored;
            stop->socket->close(ignored);
        });
    }
};

// Counts the requests in progress on one listener's connections, so a stopping listener can let
// them finish. A connection that is idle, or still sending its request, is not counted: the stop
// ends it instead of waiting for it.
struct ConnectionCount {
    explicit ConnectionCount(std::shared_ptr<ConnectionTable> caps) : table(std::move(caps)) {}
    // The caps on connections that proved nothing, shared by the listener's connections.
    const std::shared_ptr<ConnectionTable> table;
    std::mutex mutex;
    std::size_t live = 0;
    bool stopping = false;
    async::Notify drained;
    std::list<std::shared_ptr<ConnectionStop>> connections;

    // The listener stops: every connection waiting for a request has its read cancelled; the
    // others see the stop before their next read.
    void stop_all() {
        std::unique_lock lock(mutex);
        stopping = true;
        for (const auto& connection : connections) {
            net::post(connection->executor,
                      [connection] { connection->signal.emit(net::cancellation_type::terminal); });
        }
    }
};

// A connection's entry in its listener's list, for as long as it serves HTTP requests.
class StopEnrolment {
public:
    StopEnrolment(std::shared_ptr<ConnectionCount> count, async::Executor executor)
        : count_(std::move(count)), stop_(std::make_shared<ConnectionStop>(std::move(executor))) {
        std::lock_guard lock(count_->mutex);
        position_ = count_->connections.insert(count_->connections.end(), stop_);
    }
    StopEnrolment(const StopEnrolment&) = delete;
    StopEnrolment& operator=(const StopEnrolment&) = delete;
    ~StopEnrolment() {
        stop_->watchdog.cancel();
        stop_->socket = nullptr;
        stop_->wait_due = ConnectionStop::kNever;
        ++stop_->wait_generation;
        stop_->wait_timer.cancel();
        stop_->signal.slot().clear();
        std::lock_guard lock(count_->mutex);
        count_->connections.erase(position_);
    }

    // The completion of a read that the listener's stop cancels (with operation_aborted).
    auto stoppable() { return net::bind_cancellation_slot(stop_->signal.slot(), kTuple); }
    // The slot the stop emits on, for an operation the caller binds to it itself.
    net::cancellation_slot slot() { return stop_->signal.slot(); }
    // Called once such a read ended: the stop no longer reaches it, nor the progress watch.
    void read_ended() {
        stop_->signal.slot().clear();
        ++stop_->watch_generation;
        stop_->watchdog.cancel();
    }

    // The next stoppable read also ends when it takes no byte within `limit`; stalled() tells.
    void watch_progress(std::chrono::steady_clock::duration limit) {
        stop_->stalled = false;
        // A watch that expired just as its read ended may still run: it finds a newer generation.
        const std::uint64_t generation = ++stop_->watch_generation;
        stop_->watchdog.expires_after(limit);
        stop_->watchdog.async_wait([stop = stop_, generation](const beast::error_code& error) {
            if (error || generation != stop->watch_generation) return;
            stop->stalled = true;
            stop->signal.emit(net::cancellation_type::terminal);
        });
    }
    bool stalled() const { return stop_->stalled; }

    // The socket that the wait's deadline closes; none once it is handed over.
    void own_socket(tcp::socket* socket) {
        stop_->socket = socket;
        if (socket == nullptr) stop_->wait_due = ConnectionStop::kNever;
    }
    // The wait that begins now ends, with the socket closed, when it lasts past `limit`.
    void wait_within(std::chrono::steady_clock::duration limit) {
        const auto due = std::chrono::steady_clock::now() + limit;
        stop_->wait_due = due;
        if (stop_->wait_armed > due) stop_->arm_wait(due, stop_);
    }
    // The wait ended: its deadline no longer applies.
    void wait_ended() { stop_->wait_due = ConnectionStop::kNever; }

    // The action that ends this connection to make room: a waiting read is cancelled, and no
    // further read starts.
    std::function<void()> eviction() const {
        return [stop = stop_] {
            net::post(stop->executor, [stop] {
                stop->evicted = true;
                stop->signal.emit(net::cancellation_type::terminal);
            });
        };
    }
    bool evicted() const { return stop_->evicted; }

private:
    std::shared_ptr<ConnectionCount> count_;
    std::shared_ptr<ConnectionStop> stop_;
    std::list<std::shared_ptr<ConnectionStop>>::iterator position_;
};

// Holds one count until released: a connection handed over as a WebSocket is not waited for.
class ConnectionGuard {
public:
    // A guard that counts, or an empty one when the listener is already stopping: a request
    // complete only after the stop began is not served.
    static ConnectionGuard acquire(const std::shared_ptr<ConnectionCount>& count) {
        std::lock_guard lock(count->mutex);
        if (count->stopping) return ConnectionGuard(nullptr);
        ++count->live;
        return ConnectionGuard(count);
    }
    ConnectionGuard(ConnectionGuard&& other) noexcept : count_(std::move(other.count_)) {}
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;
    ~ConnectionGuard() { release(); }

    bool counted() const noexcept { return count_ != nullptr; }
    void release() {
        if (!count_) return;
        std::lock_guard lock(count_->mutex);
        if (--count_->live == 0 && count_->stopping) count_->drained.notify_one();
        count_.reset();
    }

private:
    explicit ConnectionGuard(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
    std::shared_ptr<ConnectionCount> count_;
};

// The request as routes see it, without its body (read later, and only for a route that takes one).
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

// Feeds the parser what `buffer` holds, as far as that goes: to the end of the head, or of the whole
// message when `whole`. A request usually arrives in one piece with its first bytes, and is then
// parsed without waiting for a read to complete. An error only for a message that cannot be read.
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

// Sends an answer: at once as far as the socket takes it (a short answer to a client waiting for
// it always fits), then the rest by waiting, under the write deadline. False when the connection
// failed. The socket is in non-blocking mode, so the first attempt never waits.
net::awaitable<bool> send_answer(beast::tcp_stream& stream, http::response<http::string_body>& answer) {
    http::response_serializer<http::string_body> serializer(answer);
    beast::error_code error;
    while (!error && !serializer.is_done()) http::write_some(stream.socket(), serializer, error);
    if (!error) co_return true;
    if (error != net::error::would_block && error != net::error::try_again) co_return false;
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, serializer, kTuple);
    co_return !write_error;
}

// Whether the client closed its end (or reset the connection) before the answer started: a read
// that would not wait finds the end of its stream. Bytes waiting (a next request) are no hang-up.
bool client_hung_up(tcp::socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    if (got > 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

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

// Sends the head of a streamed answer, then its body as it comes. True when the connection can
// carry another request: the whole announced length went out. A body without a `content-length`
// is delimited by closing the connection; a body that ends short of its length leaves the client a
// truncated answer, so the connection closes then as well. A stopping listener ends a body still
// streaming (through `stop_slot`): such a body can run for a minute, and its client resumes it
// with a range.
net::awaitable<bool> write_streamed(beast::tcp_stream& stream, StreamedResponse& response, unsigned version,
                                    bool keep_alive, bool head, const async::ShutdownToken& stop,
                                    net::cancellation_slot stop_slot) {
    std::optional<std::uint64_t> announced;
    if (const std::string* length = response.head.headers.first("content-length")) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (error == std::errc() && end == length->data() + length->size()) announced = value;
    }
    // An answer that must hold only once its client can have read it goes to no client that left
    // while it was made: written into a closed connection it would still count as sent.
    if (response.delivered && client_hung_up(stream.socket())) co_return false;
    http::response<http::empty_body> header;
    header.version(version);
    header.result(response.head.status);
    for (const auto& entry : response.head.headers.entries()) header.insert(entry.name, entry.value);
    header.keep_alive(keep_alive && announced.has_value());
    http::response_serializer<http::empty_body> serializer(header);
    stream.expires_after(kRequestTimeout);
    auto [header_error, header_size] = co_await http::async_write_header(stream, serializer, kTuple);
    if (header_error) co_return false;
    if (head) co_return header.keep_alive();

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
    co_return header.keep_alive() && whole;
}

// The status a request that could not be read is answered with; nothing for a connection that
// ended or failed, where there is nobody left to answer.
std::optional<unsigned> read_failure_status(const beast::error_code& error) {
    if (error == http::error::header_limit) return 431;
    if (error == http::error::body_limit) return 413;
    if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
    if (error.category() == beast::error_code(http::error::bad_version).category()) return 400;
    return std::nullopt;
}

// Answers `status` to a request whose body is not read, and closes the connection: the write side
// ends first, what the client still sends is read into a small buffer and dropped for a short
// while, then the connection closes. Nothing of the body is kept.
net::awaitable<void> refuse_unread(beast::tcp_stream& stream, const HttpResponse& answer, unsigned version) {
    http::response<http::string_body> refused = to_response(answer, version, false, false);
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, refused, kTuple);
    if (write_error) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink{};
    stream.expires_after(kRefusalLinger);
    for (;;) {
        auto [read_error, read] = co_await stream.async_read_some(net::buffer(sink), kTuple);
        if (read_error) break;
    }
}

// ---- The upgraded connection ----

// FrameHeaders: follows the frame headers of the bytes a WebSocket reads from its peer, to apply
// the frame limit that the WebSocket layer lacks (it limits whole messages only).
class FrameHeaders {
public:
    explicit FrameHeaders(std::uint64_t limit) : limit_(limit) {}

    // Takes the next `size` bytes of the stream; false once a frame header announces a payload
    // over the limit (the bytes after it are not looked at).
    bool take(const unsigned char* bytes, std::size_t size) {
        while (size > 0) {
            if (payload_left_ > 0) {
                const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
                bytes += step;
                size -= step;
                payload_left_ -= step;
                continue;
            }
            header_[have_++] = *bytes++;
            --size;
            if (have_ < 2) continue;
            const unsigned length7 = header_[1] & 0x7Fu;
            const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
            const std::size_t mask = (header_[1] & 0x80u) != 0 ? 4 : 0;
            if (have_ < 2 + extended + mask) continue;
            std::uint64_t length = length7;
            if (extended > 0) {
                length = 0;
                for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
            }
            have_ = 0;
            if (length > limit_) return false;
            payload_left_ = length;
        }
        return true;
    }

private:
    std::uint64_t limit_;
    std::uint64_t payload_left_ = 0;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
};

// FrameLimitedStream: the TCP stream under the server's WebSocket. Reads pass through and their
// bytes are followed by FrameHeaders; a frame over kMaxWsFrame fails the read (message too big),
// which ends the WebSocket's read and so the session, without its payload being buffered.
// Every socket write gets the write-stall limit afresh: a write that moves no byte for that long
// fails, and the TCP stream closes the socket, which ends the pending read as well. Reads have no
// deadline (a quiet client is no fault).
class FrameLimitedStream {
public:
    using next_layer_type = beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    FrameLimitedStream(beast::tcp_stream stream, std::chrono::steady_clock::duration write_stall)
        : next_(std::move(stream)), write_stall_(write_stall) {}
    FrameLimitedStream(FrameLimitedStream&&) = default;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <typename Buffers, typename Handler>
    class ReadOp : public beast::async_base<Handler, executor_type> {
    public:
        ReadOp(Handler&& handler, FrameLimitedStream& stream, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
              stream_(stream),
              buffers_(buffers) {
            // A deadline left by a write (the TCP stream sets both directions) must not reach a read.
            stream_.next_.expires_never();
            stream_.next_.async_read_some(buffers_, std::move(*this));
        }
        ReadOp(ReadOp&&) = default;

        void operator()(beast::error_code error, std::size_t size) {
            if (!error && !stream_.inspect(buffers_, size)) error = websocket::error::message_too_big;
            this->complete_now(error, size);
        }

    private:
        FrameLimitedStream& stream_;
        Buffers buffers_;
    };

    template <typename Buffers, typename Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto&& completion, const Buffers& target) {
                using Completion = std::decay_t<decltype(completion)>;
                ReadOp<Buffers, Completion>(std::forward<decltype(completion)>(completion), *this, target);
            },
            handler, buffers);
    }

    // While gathering, writes are kept and complete at once; the first write after it ends sends
    // what was kept together with its own bytes in one gathered write. The WebSocket writes whole
    // frames, so every frame stays whole and in order; a frame it writes by itself (a pong) in the
    // meantime is kept in its place as well.
    void gather(bool on) { gathering_ = on; }
    // Forgets what was kept, for a WebSocket that failed before it could send it.
    void drop_kept() { kept_.clear(); }
    // Keeps a whole text message as the one unmasked, uncompressed frame the server's WebSocket
    // writes for a message that fits its write buffer: the same bytes, without a write of its own.
    void keep_text_frame(std::string_view text) {
        unsigned char head[10];
        std::size_t size = 0;
        head[size++] = 0x81;  // FIN, text
        const std::uint64_t length = text.size();
        if (length <= 125) {
            head[size++] = static_cast<unsigned char>(length);
        } else if (length <= 0xFFFF) {
            head[size++] = 126;
            for (int shift = 8; shift >= 0; shift -= 8) head[size++] = static_cast<unsigned char>(length >> shift);
        } else {
            head[size++] = 127;
            for (int shift = 56; shift >= 0; shift -= 8) head[size++] = static_cast<unsigned char>(length >> shift);
        }
        kept_.append(reinterpret_cast<const char*>(head), size);
        kept_.append(text);
    }

    // Writes the kept bytes and then the caller's, one socket write at a time, each under the
    // write-stall limit.
    template <typename Buffers, typename Handler>
    class FlushOp : public beast::async_base<Handler, executor_type> {
        using Joined = beast::buffers_cat_view<net::const_buffer, Buffers>;

    public:
        FlushOp(Handler&& handler, FrameLimitedStream& stream, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
              stream_(stream),
              kept_size_(stream.kept_.size()),
              rest_(Joined(net::const_buffer(stream.kept_.data(), kept_size_), buffers)) {
            write_next();
        }
        FlushOp(FlushOp&&) = default;

        // The caller learns of its own bytes only; the kept ones went first.
        void operator()(beast::error_code error, std::size_t size) {
            written_ += size;
            rest_.consume(size);
            if (!error && net::buffer_size(rest_) > 0) {
                write_next();
                return;
            }
            stream_.kept_.clear();
            this->complete_now(error, written_ > kept_size_ ? written_ - kept_size_ : 0);
        }

    private:
        void write_next() {
            // Copied first: the operation is moved into the handler below.
            const beast::buffers_suffix<Joined> rest = rest_;
            stream_.arm_write();
            stream_.next_.async_write_some(rest, std::move(*this));
        }

        FrameLimitedStream& stream_;
        std::size_t kept_size_;
        beast::buffers_suffix<Joined> rest_;
        std::size_t written_ = 0;
    };

    template <typename Buffers, typename Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!gathering_ && kept_.empty()) {
            arm_write();
            return next_.async_write_some(buffers, std::forward<Handler>(handler));
        }
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto&& completion, const Buffers& source) {
                using Completion = std::decay_t<decltype(completion)>;
                if (!gathering_) {
                    FlushOp<Buffers, Completion>(std::forward<decltype(completion)>(completion), *this, source);
                    return;
                }
                const std::size_t size = net::buffer_size(source);
                const std::size_t at = kept_.size();
                kept_.resize(at + size);
                net::buffer_copy(net::buffer(kept_.data() + at, size), source);
                net::post(get_executor(), beast::bind_front_handler(std::forward<decltype(completion)>(completion),
                                                                    beast::error_code(), size));
            },
            handler, buffers);
    }

private:
    void arm_write() {
        if (write_stall_ > std::chrono::steady_clock::duration::zero()) next_.expires_after(write_stall_);
    }

    template <typename Buffers>
    bool inspect(const Buffers& buffers, std::size_t size) {
        if (refused_) return false;
        for (auto it = net::buffer_sequence_begin(buffers); size > 0 && it != net::buffer_sequence_end(buffers); ++it) {
            const net::const_buffer piece(*it);
            const std::size_t used = std::min(size, piece.size());
            if (!headers_.take(static_cast<const unsigned char*>(piece.data()), used)) {
                refused_ = true;
                return false;
            }
            size -= used;
        }
        return true;
    }

    beast::tcp_stream next_;
    std::chrono::steady_clock::duration write_stall_;
    FrameHeaders headers_{kMaxWsFrame};
    bool refused_ = false;
    bool gathering_ = false;
    // Bytes of frames written while gathering, not yet on the socket.
    std::string kept_;
};

// The WebSocket's closing handshake ends in the TCP stream's own teardown.
[[maybe_unused]] void teardown(beast::role_type role, FrameLimitedStream& stream, beast::error_code& error) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <typename Handler>
void async_teardown(beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Each operation runs on the socket's strand through co_spawn, as a named coroutine lambda (g++ 12
// destroys a lambda temporary of a co_await expression twice). A caller that is cancelled does not
// pass the cancellation on: Asio 1.81 delivers it to the strand after the operation may have ended
// and freed its signal. Operations end instead when the socket is shut down.
class BeastWsConnection final : public WsConnection, public std::enable_shared_from_this<BeastWsConnection> {
public:
    BeastWsConnection(beast::tcp_stream stream, SocketAddress peer, std::chrono::steady_clock::duration write_stall)
        : ws_(std::move(stream), write_stall), peer_(peer) {}

    // Until proven(), the connection keeps its place under the listener's caps (and is ended when
    // chosen to make room) and ends after `idle` without a message from the client.
    void watch_unproven(std::shared_ptr<ConnectionLease> lease, std::chrono::steady_clock::duration idle) {
        std::weak_ptr<BeastWsConnection> weak = weak_from_this();
        lease->on_evict([weak] {
            if (auto self = weak.lock()) self->shutdown();
        });
        auto start = [self = shared_from_this(), lease = std::move(lease), idle] {
            self->lease_ = lease;
            self->idle_ = idle;
            self->last_heard_ = std::chrono::steady_clock::now();
            self->idle_timer_.emplace(self->ws_.get_executor());
            self->arm_idle_check();
        };
        net::post(ws_.get_executor(), std::move(start));
    }

    void proven() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->idle_timer_) self->idle_timer_->cancel();
            self->idle_timer_.reset();
            self->lease_.reset();
        });
    }

    // Completes the upgrade; runs on the socket's strand like every operation below, so the
    // session's reader and the writer never touch the stream at the same time.
    net::awaitable<bool> accept(http::request<http::string_body> request, std::optional<std::string> subprotocol,
                                std::size_t message_limit, bool control_frames_end_reads) {
        auto self = shared_from_this();
        auto operation = [self, request = std::move(request), subprotocol = std::move(subprotocol), message_limit,
                          control_frames_end_reads]() mutable -> net::awaitable<bool> {
            self->configure(subprotocol, message_limit, control_frames_end_reads);
            auto [error] = co_await self->ws_.async_accept(request, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<Message> read() override {
        auto self = shared_from_this();
        auto operation = [self]() -> net::awaitable<Message> { co_return co_await self->read_on_strand(); };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_text(std::string text) override {
        auto self = shared_from_this();
        auto operation = [self, text = std::move(text)]() -> net::awaitable<bool> {
            self->ws_.text(true);
            auto [error, written] = co_await self->ws_.async_write(net::buffer(text), kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    // One socket write for all the texts where the socket takes them at once. The WebSocket writes
    // the last text, and with it, ahead of its own frame, those before it: each of these that fits
    // the WebSocket's write buffer is framed here as the WebSocket would frame it, a longer one is
    // written (in fragments) by the WebSocket while its bytes are gathered below it.
    net::awaitable<bool> write_texts(std::vector<std::string> texts) override {
        if (texts.empty()) co_return true;
        auto self = shared_from_this();
        auto operation = [self, texts = std::move(texts)]() -> net::awaitable<bool> {
            auto& layer = self->ws_.next_layer();
            self->ws_.text(true);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const bool last = i + 1 == texts.size();
                if (!last && self->frames_texts_ && texts[i].size() <= self->ws_.write_buffer_bytes()) {
                    layer.keep_text_frame(texts[i]);
                    continue;
                }
                layer.gather(!last);
                auto [error, written] = co_await self->ws_.async_write(net::buffer(texts[i]), kTuple);
                if (error) {
                    layer.gather(false);
                    layer.drop_kept();
                    co_return false;
                }
            }
            co_return true;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_ping(std::string payload) override {
        auto self = shared_from_this();
        auto operation = [self, payload = std::move(payload)]() -> net::awaitable<bool> {
            websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
            auto [error] = co_await self->ws_.async_ping(data, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_pong(std::string payload) override {
        auto self = shared_from_this();
        auto operation = [self, payload = std::move(payload)]() -> net::awaitable<bool> {
            websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
            auto [error] = co_await self->ws_.async_pong(data, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    net::awaitable<bool> write_close(std::uint16_t code, std::string reason) override {
        auto self = shared_from_this();
        auto operation = [self, code, reason = std::move(reason)]() -> net::awaitable<bool> {
            websocket::close_reason close;
            close.code = code;
            close.reason = reason.substr(0, close.reason.max_size());
            auto [error] = co_await self->ws_.async_close(close, kTuple);
            co_return !error;
        };
        co_return co_await net::co_spawn(ws_.get_executor(), std::move(operation), uncancellable());
    }

    void shutdown() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
    }

    const SocketAddress& peer() const override { return peer_; }

private:
    // On the strand.
    void close_socket() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // On the strand, while unproven: checks again when the idle time since the last message ends.
    void arm_idle_check() {
        idle_timer_->expires_at(last_heard_ + idle_);
        idle_timer_->async_wait([weak = weak_from_this()](const beast::error_code& error) {
            auto self = weak.lock();
            if (error || !self || !self->idle_timer_) return;
            if (std::chrono::steady_clock::now() - self->last_heard_ < self->idle_) {
                self->arm_idle_check();
                return;
            }
            kLog.debug("gateway WebSocket that proved nothing ended after its idle time",
                       {{"peer", self->peer_.to_string()}});
            self->close_socket();
        });
    }

    void configure(const std::optional<std::string>& subprotocol, std::size_t message_limit, bool control_frames_end_reads) {
        // Texts are framed by hand only as the WebSocket frames them: unmasked and uncompressed.
        websocket::permessage_deflate deflate;
        ws_.get_option(deflate);
        frames_texts_ = !deflate.server_enable;
        ws_.set_option(websocket::stream_base::timeout{
            .handshake_timeout = kWsHandshakeTimeout,
            .idle_timeout = websocket::stream_base::none(),
            .keep_alive_pings = false,
        });
        ws_.read_message_max(message_limit != 0 ? std::min(message_limit, kMaxWsMessage) : kMaxWsMessage);
        if (subprotocol) {
            auto echo = [value = *subprotocol](websocket::response_type& response) {
                response.set(http::field::sec_websocket_protocol, value);
            };
            ws_.set_option(websocket::stream_base::decorator(std::move(echo)));
        }
        // Beast answers pings itself and never returns them from a read; a session that ends on
        // them has the read made to end: no further bytes are taken from the peer.
        if (!control_frames_end_reads) return;
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) return;
            control_ = kind == websocket::frame_type::ping ? Message::Kind::ping : Message::Kind::pong;
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
        });
    }

    net::awaitable<Message> read_on_strand() {
        Message message;
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, kTuple);
        if (control_) {
            message.kind = *control_;
        } else if (error == websocket::error::closed) {
            message.kind = Message::Kind::close;
        } else if (error) {
            if (error == websocket::error::message_too_big) {
                kLog.warn("gateway WebSocket frame or message over its size limit; connection ended",
                          {{"peer", peer_.to_string()}});
            }
            message.kind = Message::Kind::end;
        } else {
            message.kind = ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
            message.data = beast::buffers_to_string(buffer.data());
            if (idle_timer_) {
                last_heard_ = std::chrono::steady_clock::now();
                lease_->touch();
            }
        }
        co_return message;
    }

    websocket::stream<FrameLimitedStream> ws_;
    SocketAddress peer_;
    std::optional<Message::Kind> control_;
    bool frames_texts_ = false;
    // While unproven (on the strand only): the caps' place, the silence timer and its measure.
    std::shared_ptr<ConnectionLease> lease_;
    std::optional<net::steady_timer> idle_timer_;
    std::chrono::steady_clock::duration idle_{};
    std::chrono::steady_clock::time_point last_heard_{};
};

net::awaitable<void> serve_connection(tcp::socket socket, SocketAddress peer, std::shared_ptr<const Router> router,
                                      async::ShutdownToken stop, std::shared_ptr<ConnectionCount> connections,
                                      std::shared_ptr<ConnectionLease> lease, ListenerLimits limits) {
    const auto executor = co_await net::this_coro::executor;
    // Replies and event frames go out as soon as they are written, not held back for coalescing.
    beast::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    // Answers are first written without waiting (see send_answer).
    beast::error_code non_blocking_error;
    socket.non_blocking(true, non_blocking_error);

    beast::tcp_stream stream(std::move(socket));
    // The listener's stop ends the reads of a request that is not complete yet; each such read is
    // preceded by a look at the token, for a stop that came while no read was waiting. Being
    // chosen to make room for a new connection ends them the same way.
    StopEnrolment enrolment(connections, executor);
    lease->on_evict(enrolment.eviction());
    enrolment.own_socket(&stream.socket());
    const auto ending = [&] { return stop.is_cancelled() || enrolment.evicted(); };
    // Bytes of a following request that arrived with the current one stay here between requests.
    beast::flat_buffer buffer;
    for (;;) {
        if (ending()) break;
        if (buffer.size() == 0) {
            // A connection without a request under way ends when the listener stops, or after a
            // long silence; its first bytes start the head's own deadline.
            stream.expires_never();
            enrolment.wait_within(limits.idle_timeout);
            auto [first_error, first_size] =
                co_await stream.async_read_some(buffer.prepare(kFirstReadSize), enrolment.stoppable());
            enrolment.read_ended();
            enrolment.wait_ended();
            if (first_error) break;
            buffer.commit(first_size);
            lease->touch();
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxRequestHeader);
        // The body's length is judged below, against the limit of the route the head names.
        parser.body_limit(boost::none);
        if (ending()) break;
        beast::error_code head_error = parse_buffered(parser, buffer, false);
        if (!head_error && !parser.is_header_done()) {
            // The rest of the head, under its short deadline; the listener's stop does not wait for it.
            stream.expires_after(kHeaderTimeout);
            auto [read_error, head_size] = co_await http::async_read_header(stream, buffer, parser, enrolment.stoppable());
            enrolment.read_ended();
            head_error = read_error;
        }
        if (head_error == net::error::operation_aborted) break;
        if (auto read_error = head_error) {
            if (auto status = read_failure_status(read_error)) {
                const HttpResponse refusal = HttpResponse::bare(*status);
                co_await refuse_unread(stream, refusal, 11);
            }
            break;
        }
        const bool head = parser.get().method() == http::verb::head;
        const unsigned version = parser.get().version();
        HttpRequest request = head_of(parser.get(), peer);

        // A route may refuse on the head alone (an authentication): its body is then never read.
        if (auto refused = co_await router->refuse_before_body(request)) {
            if (parser.is_done()) {
                auto reply = to_response(std::move(*refused), version, false, head);
                (void)co_await send_answer(stream, reply);
            } else {
                co_await refuse_unread(stream, *refused, version);
            }
            break;
        }

        // Routed on the head: a body is read only for a route that takes one, up to its limit.
        const std::uint64_t limit = std::min<std::uint64_t>(router->body_limit(request), kMaxRequestBody);
        const auto declared = parser.content_length();
        const bool too_long = declared ? *declared > limit : (parser.chunked() && limit == 0);
        if (too_long) {
            const HttpResponse refusal = router->body_too_large(request);
            co_await refuse_unread(stream, refusal, version);
            break;
        }
        if (!parser.is_done()) {
            // The body has no deadline as a whole: a slow but steady upload goes through, and
            // only a body that stops arriving for the idle time is cut, with a 408 first.
            parser.body_limit(limit);
            stream.expires_never();
            bool complete = true;
            // What arrived with the head is parsed first; only the rest is waited for.
            bool buffered = buffer.size() > 0;
            while (!parser.is_done()) {
                if (ending()) {
                    complete = false;
                    break;
                }
                beast::error_code body_error;
                if (buffered) {
                    buffered = false;
                    body_error = parse_buffered(parser, buffer, true);
                    if (!body_error) continue;
                } else {
                    enrolment.watch_progress(limits.idle_timeout);
                    auto [read_error, body_size] =
                        co_await http::async_read_some(stream, buffer, parser, enrolment.stoppable());
                    enrolment.read_ended();
                    body_error = read_error;
                }
                if (body_error == net::error::operation_aborted) {
                    if (enrolment.stalled() && !ending()) {
                        const HttpResponse refusal = HttpResponse::bare(408);
                        co_await refuse_unread(stream, refusal, version);
                    }
                    complete = false;
                    break;
                }
                if (auto read_error = body_error) {
                    if (auto status = read_failure_status(read_error)) {
                        // Named: g++ 12 destroys a temporary handed to a coroutine twice.
                        const HttpResponse refusal =
                            *status == 413 ? router->body_too_large(request) : HttpResponse::bare(*status);
                        co_await refuse_unread(stream, refusal, version);
                    }
                    complete = false;
                    break;
                }
                lease->touch();
            }
            if (!complete) break;
            request.body = std::move(parser.get().body());
        }
        const bool keep_alive = parser.get().keep_alive();

        // A complete request: the listener's stop lets it finish, and making room passes it over.
        ConnectionGuard guard = ConnectionGuard::acquire(connections);
        if (!guard.counted()) break;
        lease->set_busy(true);
        RouteOutcome outcome = co_await router->route(std::move(request));

        if (auto* response = std::get_if<HttpResponse>(&outcome)) {
            const bool keep = keep_alive && !stop.is_cancelled();
            auto reply = to_response(std::move(*response), version, keep, head);
            const bool sent = co_await send_answer(stream, reply);
            if (!sent || !keep) break;
            lease->set_busy(false);
            continue;
        }

        if (auto* streamed = std::get_if<StreamedResponse>(&outcome)) {
            const bool keep = keep_alive && !stop.is_cancelled();
            const bool whole = co_await write_streamed(stream, *streamed, version, keep, head, stop, enrolment.slot());
            if (!whole) break;
            lease->set_busy(false);
            continue;
        }

        auto& upgrade = std::get<UpgradeAccepted>(outcome);
        stream.expires_never();
        enrolment.own_socket(nullptr);
        auto connection = std::make_shared<BeastWsConnection>(std::move(stream), peer, limits.ws_write_stall);
        guard.release();
        // Named values throughout: g++ 12 destroys a temporary handed by value to a coroutine twice.
        http::request<http::string_body> upgrade_request = parser.release();
        const bool accepted = co_await connection->accept(std::move(upgrade_request), std::move(upgrade.subprotocol),
                                                           upgrade.message_limit, upgrade.control_frames_end_reads);
        if (!accepted) co_return;
        // A client that proved itself holds its connection without counting against the caps.
        if (!upgrade.proven) {
            connection->watch_unproven(lease, limits.idle_timeout);
            lease->set_busy(false);
        }
        async::spawn(executor, [connection, run = std::move(upgrade.run)]() mutable -> net::awaitable<void> {
            co_await run(std::move(connection));
        });
        co_return;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

// ---- The probe's client ----

class BeastWsClient final : public WsClient {
    using Message = WsConnection::Message;

public:
    explicit BeastWsClient(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

    net::awaitable<Result<void, Error>> send_text(std::string text) override {
        ws_.text(true);
        auto [error, written] = co_await ws_.async_write(net::buffer(text), kTuple);
        if (error) co_return Err(Error::system(error));
        co_return Result<void, Error>{};
    }

    net::awaitable<Result<Message, Error>> read() override {
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, kTuple);
        Message message;
        if (error == websocket::error::closed) {
            message.kind = Message::Kind::close;
            message.data = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
            co_return message;
        }
        if (error == beast::http::error::end_of_stream || error == net::error::eof ||
            error == net::error::connection_reset) {
            co_return message;  // end
        }
        if (error) co_return Err(Error::system(error));
        message.kind = ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
        message.data = beast::buffers_to_string(buffer.data());
        co_return message;
    }

    net::awaitable<void> close() override {
        websocket::close_reason normal(websocket::close_code::normal);
        (void)co_await ws_.async_close(normal, kTuple);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    websocket::stream<beast::tcp_stream> ws_;
};

// A connection's coroutine is detached: the listener's stop ends or drains it. An exception that
// escapes it is a bug, reported like a task's panic.
void report_connection_panic(const std::exception_ptr& error) {
    if (error) kLog.error("gateway connection failed", {{"error", report_panic(error)}});
}

}  // namespace

// ---- BoundListener ----

struct BoundListener::Impl {
    explicit Impl(const async::Executor& executor) : acceptor(executor) {}
    tcp::acceptor acceptor;
};

BoundListener::BoundListener(std::unique_ptr<Impl> impl, SocketAddress address)
    : impl_(std::move(impl)), address_(address) {}
BoundListener::BoundListener(BoundListener&&) noexcept = default;
BoundListener& BoundListener::operator=(BoundListener&&) noexcept = default;
BoundListener::~BoundListener() = default;

// Connections waiting to be accepted, including those that arrive before serving begins: the
// system's maximum, so a burst of clients (an aria2 tool opens a thousand at once) is queued
// instead of having its connects dropped and retried a second later.
constexpr int kListenBacklog = net::socket_base::max_listen_connections;

Result<BoundListener, std::error_code> BoundListener::bind(const async::Executor& executor,
                                                          const SocketAddress& address) {
    auto impl = std::make_unique<Impl>(executor);
    const tcp::endpoint endpoint = to_endpoint(address);
    beast::error_code error;
    impl->acceptor.open(endpoint.protocol(), error);
    // The listening socket must not outlive the agent in a child (the engine keeps running).
    if (!error) set_close_on_exec(impl->acceptor.native_handle());
    if (!error) impl->acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(kListenBacklog, error);
    tcp::endpoint bound;
    if (!error) bound = impl->acceptor.local_endpoint(error);
    if (error) return Err(std::error_code(error.value(), std::system_category()));
    return BoundListener(std::move(impl), to_socket_address(bound));
}

// ---- Serving ----

net::awaitable<Result<void, Error>> serve_http(BoundListener listener, std::shared_ptr<const Router> router,
                                               async::ShutdownToken stop, ListenerLimits limits) {
    auto& acceptor = listener.impl().acceptor;
    const auto executor = co_await net::this_coro::executor;
    auto connections =
        std::make_shared<ConnectionCount>(ConnectionTable::create(limits.max_connections, limits.max_per_peer));
    bool accept_failing = false;

    // The strands below are made straight on the context's executor where there is one: each
    // completion then passes through one type-erased executor instead of two.
    const async::Executor base = async::detail::base_executor(executor);
    const auto* context_executor = base.target<net::io_context::executor_type>();
    // The accepts after the first of a burst must not block when the queue is empty.
    beast::error_code non_blocking_error;
    acceptor.non_blocking(true, non_blocking_error);
    const std::size_t burst = non_blocking_error ? 1 : kAcceptBurst;
    while (!stop.is_cancelled()) {
        // Each connection gets its own strand, shared by its socket and the coroutine serving it,
        // so a completion resumes the coroutine directly; the WebSocket's reader and writer meet on
        // it as well.
        async::Executor socket_executor = context_executor != nullptr ? async::Executor(net::make_strand(*context_executor))
                                                                      : async::Executor(net::make_strand(base));
        auto accepted = co_await (acceptor.async_accept(socket_executor, kTuple) || stop.cancelled());
        if (accepted.index() == 1) break;
        auto [error, socket] = std::move(std::get<0>(accepted));
        if (!error) set_close_on_exec(socket.native_handle());
        if (error) {
            // Once per run of failures: a failing accept repeats for as long as its cause lasts.
            if (!accept_failing) kLog.warn("gateway listener could not accept a connection", {{"error", error.message()}});
            accept_failing = true;
            // Out of descriptors (the caps leave room, but other parts of the agent use them
            // too): the longest-silent connection makes room for the next accept.
            const bool no_descriptors = error == net::error::no_descriptors ||
                                        error == std::errc::too_many_files_open_in_system;
            const bool made_room = no_descriptors && connections->table->evict_oldest();
            co_await (async::system_clock().sleep_for(made_room ? kAcceptRetryAfterEviction : kAcceptRetry) ||
                      stop.cancelled());
            continue;
        }
        accept_failing = false;
        const auto start_serving = [&](tcp::socket accepted_socket, const async::Executor& on) {
            beast::error_code endpoint_error;
            const auto remote = accepted_socket.remote_endpoint(endpoint_error);
            if (endpoint_error) return;
            const SocketAddress peer = to_socket_address(remote);
            // Counted at once, so a burst of connects is held to the caps before any of them runs.
            std::shared_ptr<ConnectionLease> lease = connections->table->admit(peer.ip);
            net::co_spawn(on,
                          serve_connection(std::move(accepted_socket), peer, router, stop, connections,
                                           std::move(lease), limits),
                          report_connection_panic);
        };
        start_serving(std::move(socket), socket_executor);
        // The rest of a burst is taken now rather than one connection per turn of the loop: each
        // turn waits behind every connection already being served, so under load a burst of new
        // clients would otherwise wait a full round for each connect. A failure is left to the
        // next wait, which reports it.
        for (std::size_t taken = 1; taken < burst && !stop.is_cancelled(); ++taken) {
            async::Executor next_executor = context_executor != nullptr
                                                ? async::Executor(net::make_strand(*context_executor))
                                                : async::Executor(net::make_strand(base));
            tcp::socket next(next_executor);
            beast::error_code next_error;
            acceptor.accept(next, next_error);
            if (next_error) break;
            set_close_on_exec(next.native_handle());
            start_serving(std::move(next), next_executor);
        }
    }

    beast::error_code ignored;
    acceptor.close(ignored);
    connections->stop_all();
    std::unique_lock lock(connections->mutex);
    if (connections->live > 0) {
        lock.unlock();
        co_await connections->drained.notified();
    }
    co_return Result<void, Error>{};
}

// ---- Client ----

net::awaitable<Result<std::unique_ptr<WsClient>, Error>> ws_connect(SocketAddress address, std::string target,
                                                                   HeaderList headers,
                                                                   std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await net::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(executor);
    // One deadline for every step; reads and writes of the WebSocket go through this layer too.
    beast::get_lowest_layer(ws).expires_at(deadline);
    auto [connect_error] = co_await beast::get_lowest_layer(ws).async_connect(to_endpoint(address), kTuple);
    if (connect_error) co_return Err(Error::system(connect_error));
    set_close_on_exec(beast::get_lowest_layer(ws).socket().native_handle());
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
        for (const auto& entry : headers.entries()) request.set(entry.name, entry.value);
    }));
    auto [handshake_error] = co_await ws.async_handshake(address.to_string(), target, kTuple);
    if (handshake_error) co_return Err(Error::system(handshake_error));
    co_return std::unique_ptr<WsClient>(std::make_unique<BeastWsClient>(std::move(ws)));
}

}  // namespace quorvale::agent::gateway
