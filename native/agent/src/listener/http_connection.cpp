// http_connection.cpp: the loop of one HTTP connection of the listener: wait for a request, read
// its head, judge it on the head, read its body, route it and answer, or hand the socket over.
// Each step ends the connection by returning false; only the loop closes the socket.
#include "listener/http_connection.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/task.hpp"
#include "listener/http_answers.hpp"
#include "listener/transport.hpp"
#include "listener/ws_connection.hpp"

namespace quorvale::agent::listener::detail {

namespace {

// A request head must arrive whole within this time of its first byte: a peer that sends half a
// request holds nothing for long.
constexpr std::chrono::seconds kHeaderTimeout{10};
// What the first read of a request takes at most; the rest of its head is read by the parser.
constexpr std::size_t kFirstReadSize = 4096;
// What one read of the parser takes at most.
constexpr std::size_t kReadAhead = 64 * 1024;

using RequestParser = http::request_parser<http::string_body>;

// What an answered request leaves of its connection.
// `drop_rest`: answered whole, with the request's body still unread on the connection.
enum class AfterAnswer { next_request, close, drop_rest, handed_over };

// HttpConnection: the state that one connection keeps between its requests, and its steps.
// Lives in the frame of the connection's coroutine, which it never leaves: the stop and the
// deadlines reach the socket through its address.
class HttpConnection {
public:
    HttpConnection(tcp::socket socket, SocketAddress peer, std::shared_ptr<const Router> router,
                   async::ShutdownToken stop, std::shared_ptr<ConnectionCount> connections,
                   std::shared_ptr<ConnectionLease> lease, ListenerLimits limits, async::Executor executor)
        : executor_(std::move(executor)),
          peer_(peer),
          router_(std::move(router)),
          stop_(std::move(stop)),
          connections_(std::move(connections)),
          lease_(std::move(lease)),
          limits_(limits),
          stream_(std::move(socket)),
          enrolment_(connections_, executor_) {
        // The listener's stop ends the reads of a request that is not complete yet; each such read
        // is preceded by a look at the token, for a stop that came while no read was waiting. Being
        // chosen to make room for a new connection ends them the same way.
        lease_->on_evict(enrolment_.eviction());
        enrolment_.own_socket(&stream_.socket());
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    net::awaitable<void> run();

private:
    bool is_ending() const { return stop_.is_cancelled() || enrolment_.evicted(); }

    net::awaitable<bool> wait_for_request();
    net::awaitable<bool> read_head(RequestParser& parser);
    net::awaitable<std::optional<std::uint64_t>> judge_head(const RequestParser& parser, const HttpRequest& request,
                                                            unsigned version, bool head);
    net::awaitable<bool> read_body(RequestParser& parser, const HttpRequest& request, std::uint64_t limit,
                                   unsigned version, BodyHold& hold);
    std::chrono::steady_clock::duration progress_limit(std::chrono::steady_clock::time_point began,
                                                       std::uint64_t received) const;
    net::awaitable<AfterAnswer> answer(RequestParser& parser, HttpRequest request, unsigned version, bool head,
                                       bool body_dropped);
    net::awaitable<void> hand_over(RequestParser& parser, UpgradeAccepted& upgrade, ConnectionGuard& guard);
    void close();

    const async::Executor executor_;
    const SocketAddress peer_;
    const std::shared_ptr<const Router> router_;
    const async::ShutdownToken stop_;
    const std::shared_ptr<ConnectionCount> connections_;
    const std::shared_ptr<ConnectionLease> lease_;
    const ListenerLimits limits_;
    beast::tcp_stream stream_;
    StopEnrolment enrolment_;
    // Bytes of a following request that arrived with the current one stay here between requests.
    // Bounded: the parser takes a body's data as it comes, so what waits unparsed is a head, a
    // chunk's line or a trailer, and one longer than a head may be ends the read (buffer_overflow).
    beast::flat_buffer buffer_{kMaxRequestHeader + kFirstReadSize + kReadAhead};
    // The extensions of the current chunked body so far, in bytes, as its parser reports them.
    std::uint64_t chunk_extensions_ = 0;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_;
};

net::awaitable<void> HttpConnection::run() {
    for (;;) {
        if (is_ending()) break;
        if (buffer_.size() == 0) {
            const bool arrived = co_await wait_for_request();
            if (!arrived) break;
        }
        RequestParser parser;
        parser.header_limit(kMaxRequestHeader);
        // The body's length is judged below, against the limit of the route the head names.
        parser.body_limit(boost::none);
        if (is_ending()) break;
        const bool head_read = co_await read_head(parser);
        if (!head_read) break;
        const bool head = parser.get().method() == http::verb::head;
        const unsigned version = parser.get().version();
        HttpRequest request = head_of(parser.get(), peer_);

        const std::optional<std::uint64_t> limit = co_await judge_head(parser, request, version, head);
        if (!limit) break;
        BodyHold hold(connections_);
        // A route that takes no body is answered without it; what was sent stays unread.
        const bool body_dropped = !parser.is_done() && *limit == 0;
        if (!parser.is_done() && !body_dropped) {
            const bool body_read = co_await read_body(parser, request, *limit, version, hold);
            if (!body_read) break;
            request.body = std::move(parser.get().body());
        }

        const AfterAnswer after = co_await answer(parser, std::move(request), version, head, body_dropped);
        if (after == AfterAnswer::handed_over) co_return;
        if (after == AfterAnswer::drop_rest) co_await drop_unread(stream_);
        if (after != AfterAnswer::next_request) break;
    }
    close();
}

// A connection without a request under way ends when the listener stops, or after a long
// silence; its first bytes start the head's own deadline. False when the connection ends.
net::awaitable<bool> HttpConnection::wait_for_request() {
    stream_.expires_never();
    enrolment_.wait_within(limits_.idle_timeout);
    // Straight from the socket: this wait has no deadline of the stream's own (the enrolment's
    // closes the socket), so the stream's timed read would only add its bookkeeping.
    auto [first_error, first_size] =
        co_await stream_.socket().async_read_some(buffer_.prepare(kFirstReadSize), enrolment_.stoppable());
    enrolment_.read_ended();
    enrolment_.wait_ended();
    if (first_error) co_return false;
    buffer_.commit(first_size);
    lease_->touch();
    co_return true;
}

// The head from what is buffered, then the rest of it under its short deadline; the listener's stop
// does not wait for it. A head that cannot be read is refused where there is a client to tell.
// False when the connection ends.
net::awaitable<bool> HttpConnection::read_head(RequestParser& parser) {
    beast::error_code head_error = parse_buffered(parser, buffer_, false);
    if (!head_error && !parser.is_header_done()) {
        stream_.expires_after(kHeaderTimeout);
        auto [read_error, head_size] = co_await http::async_read_header(stream_, buffer_, parser, enrolment_.stoppable());
        enrolment_.read_ended();
        head_error = read_error;
    }
    if (head_error == net::error::operation_aborted) co_return false;
    if (!head_error) co_return true;
    if (auto status = read_failure_status(head_error)) {
        // The head's own version is unknown here: the refusal speaks HTTP/1.1.
        const HttpResponse refusal = HttpResponse::bare(*status);
        co_await refuse_unread(stream_, refusal, kHttp11);
    }
    co_return false;
}

// A request whose last transfer coding is not chunked has no length that two readers agree on: its
// body would be read as the next request. A route may refuse on the head alone (an
// authentication): its body is then never read. Routed on the head, a body is read only for a
// route that takes one, up to its limit. The body limit (0: none is read), or nothing when the
// request was refused (the connection then ends).
net::awaitable<std::optional<std::uint64_t>> HttpConnection::judge_head(const RequestParser& parser,
                                                                        const HttpRequest& request,
                                                                        unsigned version, bool head) {
    if (request.headers.first("transfer-encoding") != nullptr && !parser.chunked()) {
        const HttpResponse refusal = HttpResponse::bare(400);
        co_await refuse_unread(stream_, refusal, version);
        co_return std::nullopt;
    }
    if (auto refused = co_await router_->refuse_before_body(request)) {
        if (parser.is_done()) {
            (void)co_await send_answer(stream_, std::move(*refused), version, false, head);
        } else {
            co_await refuse_unread(stream_, *refused, version);
        }
        co_return std::nullopt;
    }
    const std::uint64_t limit = std::min<std::uint64_t>(router_->body_limit(request), kMaxRequestBody);
    const auto declared = parser.content_length();
    if (limit > 0 && declared && *declared > limit) {
        const HttpResponse refusal = router_->body_too_large(request);
        co_await refuse_unread(stream_, refusal, version);
        co_return std::nullopt;
    }
    co_return limit;
}

namespace {

// Whether what waits unparsed in `pending` is the trailer of a chunked body: the last chunk's line
// (a size of zeros) has ended. Otherwise it is a chunk line (its size and extensions) not yet ended.
bool pending_is_trailer(std::string_view pending) {
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    const std::size_t end = pending.find("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view size = pending.substr(0, std::min(end, pending.find(';')));
    return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

// The body has no deadline as a whole: a slow but steady upload goes through. A body that stops
// arriving for the idle time, or falls below the floor rate once its first seconds are over, is
// cut with a 408; one that finds no room in the listener's body budget is refused with 503. False
// when the body did not arrive whole (the connection then ends).
net::awaitable<bool> HttpConnection::read_body(RequestParser& parser, const HttpRequest& request,
                                               std::uint64_t limit, unsigned version, BodyHold& hold) {
    parser.body_limit(limit);
    chunk_extensions_ = 0;
    if (parser.chunked()) {
        // The parser keeps a reference to the callback, which therefore lives in the connection.
        on_chunk_ = [this, limit, &parser](std::uint64_t, beast::string_view extensions, beast::error_code& error) {
            chunk_extensions_ += extensions.size();
            if (parser.get().body().size() + chunk_extensions_ > limit) error = http::error::body_limit;
        };
        parser.on_chunk_header(on_chunk_);
    }
    stream_.expires_never();
    const auto began = std::chrono::steady_clock::now();
    // What arrived with the head is parsed first; only the rest is waited for.
    bool buffered = buffer_.size() > 0;
    std::optional<HttpResponse> refusal;
    while (!parser.is_done()) {
        if (is_ending()) co_return false;
        if (!hold.grow_to(parser.get().body().size() + buffer_.size())) {
            refusal = HttpResponse::bare(503);
            refusal->headers.add("retry-after", "5");
            break;
        }
        beast::error_code body_error;
        if (buffered) {
            buffered = false;
            body_error = parse_buffered(parser, buffer_, true);
            if (!body_error) continue;
        } else {
            enrolment_.watch_progress(progress_limit(began, parser.get().body().size()));
            auto [read_error, body_size] = co_await http::async_read_some(stream_, buffer_, parser, enrolment_.stoppable());
            enrolment_.read_ended();
            body_error = read_error;
        }
        if (body_error == net::error::operation_aborted) {
            if (enrolment_.stalled() && !is_ending()) refusal = HttpResponse::bare(408);
            break;
        }
        if (body_error) {
            const auto data = buffer_.data();
            const std::string_view pending(static_cast<const char*>(data.data()), data.size());
            if (body_error == http::error::buffer_overflow && pending_is_trailer(pending)) {
                // A trailer is header fields, under the head's limit.
                refusal = HttpResponse::bare(431);
            } else if (body_error == http::error::body_limit || body_error == http::error::buffer_overflow) {
                refusal = router_->body_too_large(request);
            } else if (body_error != http::error::end_of_stream && body_error != http::error::partial_message &&
                       body_error.category() == beast::error_code(http::error::bad_version).category()) {
                refusal = router_->body_unreadable(request, body_error.message());
            }
            break;
        }
        lease_->touch();
    }
    if (parser.is_done()) co_return true;
    // Named: g++ 12 destroys a temporary handed to a coroutine twice.
    if (refusal) co_await refuse_unread(stream_, *refusal, version);
    co_return false;
}

// How long the next read of a body may wait for a byte: the idle time, and no longer than the
// moment the body, `received` bytes since `began`, would fall below the floor rate.
std::chrono::steady_clock::duration HttpConnection::progress_limit(std::chrono::steady_clock::time_point began,
                                                                   std::uint64_t received) const {
    auto allowed = limits_.body_floor_grace;
    if (limits_.body_floor_rate > 0) {
        const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(limits_.body_floor_rate)));
        allowed = std::max(allowed, earned);
    }
    const auto left = began + allowed - std::chrono::steady_clock::now();
    return std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1), limits_.idle_timeout);
}

// A complete request: the listener's stop lets it finish, and making room passes it over.
net::awaitable<AfterAnswer> HttpConnection::answer(RequestParser& parser, HttpRequest request, unsigned version,
                                                   bool head, bool body_dropped) {
    // With a body left unread the connection cannot carry another request.
    const bool keep_alive = parser.get().keep_alive() && !body_dropped;
    ConnectionGuard guard = ConnectionGuard::acquire(connections_);
    if (!guard.counted()) co_return AfterAnswer::close;
    lease_->set_busy(true);
    // The connection outlives the routing of its request.
    request.client_gone = [this] { return client_hung_up(stream_.socket()); };
    RouteOutcome outcome = co_await router_->route(std::move(request));

    if (auto* response = std::get_if<HttpResponse>(&outcome)) {
        const bool keep = keep_alive && !stop_.is_cancelled();
        const bool sent = co_await send_answer(stream_, std::move(*response), version, keep, head);
        if (sent && body_dropped) co_return AfterAnswer::drop_rest;
        if (!sent || !keep) co_return AfterAnswer::close;
        lease_->set_busy(false);
        co_return AfterAnswer::next_request;
    }

    if (auto* streamed = std::get_if<StreamedResponse>(&outcome)) {
        const bool keep = keep_alive && !stop_.is_cancelled();
        const bool whole = co_await write_streamed(stream_, *streamed, version, keep, head, stop_, enrolment_.slot());
        if (body_dropped) co_return AfterAnswer::drop_rest;
        if (!whole) co_return AfterAnswer::close;
        lease_->set_busy(false);
        co_return AfterAnswer::next_request;
    }

    // The unread body would reach the WebSocket as its first frames.
    if (body_dropped) co_return AfterAnswer::close;
    co_await hand_over(parser, std::get<UpgradeAccepted>(outcome), guard);
    co_return AfterAnswer::handed_over;
}

// The socket leaves the HTTP server for the WebSocket, whose session runs as a task of its own: the
// listener's stop neither closes it nor waits for it.
net::awaitable<void> HttpConnection::hand_over(RequestParser& parser, UpgradeAccepted& upgrade,
                                               ConnectionGuard& guard) {
    stream_.expires_never();
    enrolment_.own_socket(nullptr);
    guard.release();
    // Named values throughout: g++ 12 destroys a temporary handed by value to a coroutine twice.
    http::request<http::string_body> upgrade_request = parser.release();
    std::shared_ptr<WsConnection> connection =
        co_await accept_websocket(std::move(stream_), peer_, std::move(upgrade_request), upgrade, lease_, limits_);
    if (!connection) co_return;
    async::spawn_detached(executor_, [connection, run = std::move(upgrade.run)]() mutable -> net::awaitable<void> {
        co_await run(std::move(connection));
    });
}

void HttpConnection::close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
}

}  // namespace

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

    HttpConnection connection(std::move(socket), peer, std::move(router), std::move(stop), std::move(connections),
                              std::move(lease), limits, executor);
    co_await connection.run();
}

}  // namespace quorvale::agent::listener::detail
