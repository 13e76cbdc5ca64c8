// transport.cpp: the daemon link's WebSocket over Beast; the only translation unit of the daemon
// client that instantiates Beast. A read is always in flight in the background, so waiting for a
// message can be abandoned (a deadline, a call to write) without losing the message. The socket
// may live on an executor of its own (the reader thread): every operation on it then runs there.
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "async/notify.hpp"
#include "base/ascii.hpp"
#include "base/close_on_exec.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/url.hpp"

namespace quorvale::agent::daemon_client {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Operations handed to the socket's executor run to their end: a cancellation passed across
// executors could reach the operation after it ended. Closing the socket ends them instead.
auto on_link_executor() { return net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable); }
// The link's limits: one message may be large (a whole table page), buffers stay modest.
constexpr std::size_t kMaxMessage = 32 * 1024 * 1024;
// Bytes of messages read ahead of the link's consumer at most. The engine holds some 9,000 frames
// for a link before it drops it; a burst (a thousand tasks resumed at once) can outrun the consumer
// for a while, and the frames are cheaper held here than lost with the link.
constexpr std::size_t kReadAheadBytes = 64 * 1024 * 1024;
constexpr std::size_t kWriteBuffer = 128 * 1024;
// The agent's own deadlines run on its clock; these only keep an abandoned attempt from
// lingering forever in the background.
constexpr std::chrono::seconds kBackgroundLimit{60};
constexpr std::chrono::seconds kProbeLimit{2};

using WebSocket = websocket::stream<beast::tcp_stream>;

// The state of one link, shared with its background read, which may outlive the LinkSocket.
struct LinkCore {
    explicit LinkCore(WebSocket socket) : ws(std::move(socket)) {}

    WebSocket ws;
    beast::flat_buffer buffer;
    std::mutex mutex;
    std::deque<LinkMessage> ready;
    std::size_t ready_bytes = 0;  // of the texts in `ready`
    std::optional<LinkMessage> final_message;  // the end of the link, handed out again on every read
    bool reading = false;
    bool closing = false;
    std::function<void()> on_ready;
    std::shared_ptr<const LinkSocket::AutoReply> auto_reply;
    // Whether `auto_reply` is set: read without the lock for every text, armed only during a load.
    std::atomic<bool> auto_reply_armed{false};
    async::Notify readable;

    // The auto reply to `text`, if one is armed and gives one.
    std::optional<std::string> reply_to(std::string_view text) {
        if (!auto_reply_armed.load(std::memory_order_acquire)) return std::nullopt;
        std::shared_ptr<const LinkSocket::AutoReply> reply;
        {
            std::lock_guard lock(mutex);
            reply = auto_reply;
        }
        if (!reply) return std::nullopt;
        return (*reply)(text);
    }

    // Queues `message` and tells whoever waits; called on the link's strand.
    void deliver(LinkMessage message) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            ready_bytes += message.text.size();
            ready.push_back(std::move(message));
            callback = on_ready;
        }
        readable.notify_one();
        if (callback) callback();
    }
};

LinkMessage message_of_error(const beast::error_code& ec, LinkCore& core) {
    if (ec == websocket::error::closed) {
        const auto& reason = core.ws.reason();
        return LinkMessage::closed(reason.code, std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec == net::error::eof || (core.closing && ec == net::error::operation_aborted)) {
        return LinkMessage::of(LinkMessage::Kind::end);
    }
    return LinkMessage::of(LinkMessage::Kind::error, ec.message());
}

// Reads ahead of the consumer, up to kReadAheadBytes waiting, so that a burst of events costs one
// scheduling of this task and not one per message, and the engine's frames leave its queue while
// the consumer is busy; past that it stops until the consumer takes some.
net::awaitable<void> read_ahead(std::shared_ptr<LinkCore> core) {
    for (;;) {
        auto [ec, n] = co_await core->ws.async_read(core->buffer, kTuple);
        LinkMessage message;
        if (ec) {
            message = message_of_error(ec, *core);
        } else if (core->ws.got_text()) {
            const auto data = core->buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            // The reply leaves before the text is copied out for the consumer; the buffer holding
            // the text is not touched by a write.
            std::optional<beast::error_code> replied;
            if (auto reply = core->reply_to(text)) {
                core->ws.text(true);
                auto [write_error, written] = co_await core->ws.async_write(net::buffer(*reply), kTuple);
                replied = write_error;
            }
            message = LinkMessage::text_frame(std::string(text));
            if (replied) {
                message.replied = true;
                if (*replied) message.reply_error = replied->message();
            }
        } else {
            message = LinkMessage::of(LinkMessage::Kind::binary);
        }
        core->buffer.consume(core->buffer.size());
        bool more = false;
        {
            std::lock_guard lock(core->mutex);
            if (ec) core->final_message = message;
            more = !ec && core->ready_bytes + message.text.size() < kReadAheadBytes;
            if (!more) core->reading = false;
        }
        core->deliver(std::move(message));
        if (!more) co_return;
    }
}

class WebSocketLink final : public LinkSocket {
public:
    explicit WebSocketLink(std::shared_ptr<LinkCore> core) : core_(std::move(core)) {
        // Control frames are answered by Beast; they surface here so the link's rules can judge them.
        std::weak_ptr<LinkCore> weak = core_;
        core_->ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
            auto core = weak.lock();
            if (!core || kind == websocket::frame_type::close) return;
            core->deliver(LinkMessage::of(kind == websocket::frame_type::ping ? LinkMessage::Kind::ping
                                                                              : LinkMessage::Kind::pong,
                                          std::string(payload.data(), payload.size())));
        });
    }

    ~WebSocketLink() override {
        // The background read holds the core; closing the socket ends it.
        auto core = core_;
        net::post(core->ws.get_executor(), [core] { shut(*core); });
    }

    net::awaitable<LinkMessage> read() override {
        for (;;) {
            if (auto message = try_read()) co_return std::move(*message);
            co_await core_->readable.notified();
        }
    }

    std::optional<LinkMessage> try_read() override {
        bool start = false;
        std::optional<LinkMessage> taken;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->ready.empty()) {
                taken.emplace(std::move(core_->ready.front()));
                core_->ready.pop_front();
                core_->ready_bytes -= taken->text.size();
            } else if (core_->final_message) {
                return core_->final_message;
            }
            if (!core_->reading && !core_->final_message) {
                core_->reading = true;
                start = true;
            }
        }
        if (start) net::co_spawn(core_->ws.get_executor(), read_ahead(core_), net::detached);
        return taken;
    }

    void set_on_ready(std::function<void()> on_ready) override {
        std::lock_guard lock(core_->mutex);
        core_->on_ready = std::move(on_ready);
    }

    void set_auto_reply(AutoReply reply) override {
        auto armed = reply ? std::make_shared<const AutoReply>(std::move(reply)) : nullptr;
        std::lock_guard lock(core_->mutex);
        core_->auto_reply_armed.store(armed != nullptr, std::memory_order_release);
        core_->auto_reply = std::move(armed);
    }

    // Named coroutine lambdas: g++ 12 destroys a lambda temporary of a co_await expression twice.
    net::awaitable<Result<void, std::string>> write_text(std::string text) override {
        auto operation = [core = core_, text = std::move(text)]() -> net::awaitable<Result<void, std::string>> {
            core->ws.text(true);
            auto [ec, n] = co_await core->ws.async_write(net::buffer(text), kTuple);
            if (ec) co_return Err(ec.message());
            co_return Result<void, std::string>{};
        };
        co_return co_await net::co_spawn(core_->ws.get_executor(), std::move(operation), on_link_executor());
    }

    net::awaitable<void> close() override {
        auto operation = [core = core_]() -> net::awaitable<void> {
            shut(*core);
            co_return;
        };
        co_await net::co_spawn(core_->ws.get_executor(), std::move(operation), on_link_executor());
    }

private:
    static void shut(LinkCore& core) {
        core.closing = true;
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(core.ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::shared_ptr<LinkCore> core_;
};

bool is_not_running(const beast::error_code& ec) {
    return ec == net::error::connection_refused || ec == net::error::host_not_found ||
           ec == net::error::host_not_found_try_again || ec == net::error::no_data;
}

using OpenResult = Result<std::unique_ptr<LinkSocket>, OpenError>;

struct OpenTarget {
    std::string host;
    std::string port;
    std::string host_header;
    std::string target;
};

Result<OpenTarget, OpenError> target_of(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed.ok() || parsed->host.empty() || parsed->scheme != "ws") {
        return Err(OpenError{OpenError::Kind::invalid_url, {}});
    }
    OpenTarget target;
    target.host = parsed->bare_host();
    const std::uint16_t port = parsed->port.value_or(80);
    target.port = std::to_string(port);
    target.host_header = parsed->host + (parsed->port ? ":" + target.port : std::string());
    target.target = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) target.target += "?" + *parsed->query;
    return target;
}

net::awaitable<OpenResult> connect_and_upgrade(OpenTarget target, std::optional<net::any_io_executor> reader) {
    auto executor = co_await net::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
    if (resolve_error) {
        if (is_not_running(resolve_error)) co_return Err(OpenError{OpenError::Kind::not_running, {}});
        co_return Err(OpenError{OpenError::Kind::failed, resolve_error.message()});
    }

    // Nothing else touches the socket until the link is handed out, so it is opened from here.
    WebSocket ws(reader ? *reader : executor);
    beast::get_lowest_layer(ws).expires_after(kBackgroundLimit);
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
    if (connect_error) {
        if (is_not_running(connect_error)) co_return Err(OpenError{OpenError::Kind::not_running, {}});
        co_return Err(OpenError{OpenError::Kind::failed, connect_error.message()});
    }

    set_close_on_exec(beast::get_lowest_layer(ws).socket().native_handle());
    // Calls are small request/response exchanges: waiting to coalesce segments (Nagle) against the
    // peer's delayed acknowledgement would add tens of milliseconds to every one of them.
    boost::system::error_code no_delay_error;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), no_delay_error);
    ws.read_message_max(kMaxMessage);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.auto_fragment(false);
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, target.host_header, target.target, kTuple);
    if (upgrade_error) {
        if (upgrade_error == websocket::error::upgrade_declined && response.result() == http::status::unauthorized) {
            co_return Err(OpenError{OpenError::Kind::legacy, {}});
        }
        co_return Err(OpenError{OpenError::Kind::failed, upgrade_error.message()});
    }
    // From here on the link has no idle limit and sends no ping: a quiet engine is no lost one.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kBackgroundLimit, .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
    co_return std::make_unique<WebSocketLink>(std::make_shared<LinkCore>(std::move(ws)));
}

// The outcome of an open, handed from the background attempt to whoever still waits for it.
struct PendingOpen {
    std::mutex mutex;
    std::optional<OpenResult> outcome;
    async::Notify done;
};

class WebSocketConnector final : public LinkConnector {
public:
    explicit WebSocketConnector(std::optional<net::any_io_executor> reader) : reader_(std::move(reader)) {}

    net::awaitable<OpenResult> open(std::string url) override {
        auto target = target_of(url);
        if (!target.ok()) co_return Err(std::move(target).error());
        // The attempt runs on its own so a deadline can abandon the wait at once; its socket is
        // closed when the attempt ends unclaimed.
        auto pending = std::make_shared<PendingOpen>();
        auto executor = co_await net::this_coro::executor;
        net::co_spawn(
            executor,
            [pending, target = std::move(target).value(), reader = reader_]() mutable -> net::awaitable<void> {
                auto outcome = co_await connect_and_upgrade(std::move(target), std::move(reader));
                {
                    std::lock_guard lock(pending->mutex);
                    pending->outcome.emplace(std::move(outcome));
                }
                pending->done.notify_one();
            },
            net::detached);
        co_await pending->done.notified();
        std::lock_guard lock(pending->mutex);
        // No outcome yet: the wait was cancelled (the deadline won, or the task was aborted), and
        // whoever cancelled it does not read this answer.
        if (!pending->outcome) co_return Err(OpenError{OpenError::Kind::failed, "link open abandoned"});
        co_return std::move(*pending->outcome);
    }

    net::awaitable<ProbeOutcome> probe_tcp(std::string host, std::uint16_t port) override {
        auto executor = co_await net::this_coro::executor;
        tcp::resolver resolver(executor);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        if (resolve_error || endpoints.empty()) co_return ProbeOutcome::other;
        beast::error_code last;
        for (const auto& entry : endpoints) {
            beast::tcp_stream stream(executor);
            stream.expires_after(kProbeLimit);
            auto [ec] = co_await stream.async_connect(entry.endpoint(), kTuple);
            if (!ec) co_return ProbeOutcome::other;  // something listens; the stream closes here
            last = ec;
        }
        co_return last == net::error::connection_refused ? ProbeOutcome::refused : ProbeOutcome::other;
    }

private:
    std::optional<net::any_io_executor> reader_;
};

}  // namespace

std::shared_ptr<LinkConnector> websocket_connector(std::optional<net::any_io_executor> reader) {
    return std::make_shared<WebSocketConnector>(std::move(reader));
}

namespace {

// The daemon's HTTP service: every request on a connection of its own, so that a streamed body
// holds only its own socket. A connection that makes no progress for this long ends.
constexpr std::chrono::seconds kHttpStallLimit{60};
constexpr std::size_t kMaxHttpAnswer = 1024 * 1024;

struct HttpTarget {
    std::string host;  // without brackets
    std::string port;
    std::string authority;
    std::string target;
};

Result<HttpTarget, std::string> http_target(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return Err(std::move(parsed).error());
    if (parsed->scheme != "http") return Err("not an http URL: " + std::string(url));
    HttpTarget out;
    out.host = parsed->bare_host();
    out.port = std::to_string(parsed->port.value_or(80));
    out.authority = parsed->host + (parsed->port ? ":" + out.port : std::string());
    out.target = parsed->path.empty() ? std::string("/") : parsed->path;
    if (parsed->query) out.target += "?" + *parsed->query;
    return out;
}

net::awaitable<Result<beast::tcp_stream, std::string>> http_connect(const HttpTarget& target) {
    auto executor = co_await net::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
    if (resolve_error) co_return Err(resolve_error.message());
    beast::tcp_stream stream(executor);
    stream.expires_after(kHttpStallLimit);
    auto [connect_error, connected] = co_await stream.async_connect(endpoints, kTuple);
    if (connect_error) co_return Err(connect_error.message());
    set_close_on_exec(stream.socket().native_handle());
    co_return std::move(stream);
}

// The body of a streamed answer, read on the reader's task straight into the reader's buffer. A
// body of known length is read from the socket directly once the bytes that came with the head are
// handed out, and the reader may take it from the socket itself; a chunked one goes through the
// parser. Dropping the source closes the connection.
class StreamBody final : public async::ByteSource {
public:
    StreamBody(beast::tcp_stream stream, beast::flat_buffer buffer,
               std::unique_ptr<http::response_parser<http::buffer_body>> parser)
        : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {
        if (parser_->chunked()) return;
        // Without a length the body runs until the daemon closes; with one, exactly that many bytes.
        remaining_ = parser_->content_length() ? *parser_->content_length() : std::numeric_limits<std::uint64_t>::max();
        if (parser_->is_done()) remaining_ = 0;
    }
    ~StreamBody() override {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        if (!remaining_) co_return co_await read_parsed(into);
        if (*remaining_ == 0 || into.empty()) co_return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining_, into.size()));
        std::size_t got = 0;
        if (buffer_.size() > 0) {
            got = net::buffer_copy(net::buffer(into.data(), want), buffer_.data());
            buffer_.consume(got);
        } else {
            stream_.expires_after(kHttpStallLimit);
            auto [error, read] = co_await stream_.async_read_some(net::buffer(into.data(), want), kTuple);
            if (error) {
                // A body delimited by the close ends with it; one of known length was cut short.
                remaining_ = 0;
                co_return read;
            }
            got = read;
        }
        *remaining_ -= got;
        co_return got;
    }

    // A body of known length is the next bytes on the socket, after those read with the head.
    std::optional<RawStream> raw_stream() override {
        if (!remaining_ || !parser_->content_length()) return std::nullopt;
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *remaining_));
        return RawStream{.socket = &stream_.socket(), .held = held, .remaining = *remaining_ - held,
                         .stall_limit = kHttpStallLimit};
    }
    void took_raw(std::uint64_t count) override {
        if (remaining_) *remaining_ -= std::min(count, *remaining_);
    }

private:
    net::awaitable<std::size_t> read_parsed(std::span<std::uint8_t> into) {
        while (!parser_->is_done()) {
            parser_->get().body().data = into.data();
            parser_->get().body().size = into.size();
            stream_.expires_after(kHttpStallLimit);
            auto [error, read] = co_await http::async_read(stream_, buffer_, *parser_, kTuple);
            const std::size_t filled = into.size() - parser_->get().body().size;
            if (filled > 0) co_return filled;
            if (error && error != http::error::need_buffer) co_return 0;
        }
        co_return 0;
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
    // What is left of a body read straight from the socket; none for a chunked body.
    std::optional<std::uint64_t> remaining_;
};

class BeastHttpClient final : public DaemonHttpClient {
public:
    net::awaitable<Result<HttpAnswer, std::string>> post(std::string url, HeaderPairs headers, std::string body) override {
        auto target = http_target(url);
        if (!target) co_return Err(std::move(target).error());
        auto connected = co_await http_connect(*target);
        if (!connected) co_return Err(std::move(connected).error());
        beast::tcp_stream stream = std::move(connected).value();

        http::request<http::string_body> request{http::verb::post, target->target, 11};
        request.set(http::field::host, target->authority);
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = std::move(body);
        request.prepare_payload();
        request.keep_alive(false);
        stream.expires_after(kHttpStallLimit);
        auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
        if (write_error) co_return Err(write_error.message());

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxHttpAnswer);
        stream.expires_after(kHttpStallLimit);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (read_error) co_return Err(read_error.message());
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        auto response = parser.release();
        co_return HttpAnswer{response.result_int(), std::move(response.body())};
    }

    net::awaitable<Result<StreamedHttpAnswer, std::string>> get(std::string url, HeaderPairs headers) override {
        auto target = http_target(url);
        if (!target) co_return Err(std::move(target).error());
        auto connected = co_await http_connect(*target);
        if (!connected) co_return Err(std::move(connected).error());
        beast::tcp_stream stream = std::move(connected).value();

        http::request<http::empty_body> request{http::verb::get, target->target, 11};
        request.set(http::field::host, target->authority);
        for (const auto& [name, value] : headers) request.set(name, value);
        request.keep_alive(false);
        stream.expires_after(kHttpStallLimit);
        auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
        if (write_error) co_return Err(write_error.message());

        beast::flat_buffer buffer;
        auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
        parser->body_limit(boost::none);
        stream.expires_after(kHttpStallLimit);
        auto [read_error, read] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
        if (read_error) co_return Err(read_error.message());

        HeaderPairs fields;
        for (const auto& field : parser->get()) {
            fields.emplace_back(text::to_ascii_lower(field.name_string()), std::string(field.value()));
        }
        const unsigned status = parser->get().result_int();
        auto source = std::make_unique<StreamBody>(std::move(stream), std::move(buffer), std::move(parser));
        co_return StreamedHttpAnswer::read_from(status, std::move(fields), std::move(source));
    }
};

}  // namespace

std::shared_ptr<DaemonHttpClient> beast_http_client() { return std::make_shared<BeastHttpClient>(); }

}  // namespace quorvale::agent::daemon_client
