// http_connection.cpp: the loop of one HTTP connection of the listener: wait for a request, read
// its head, judge it on the head, read its body, route it and answer, or hand the socket over.
// Each step ends the connection by returning false; only the loop closes the socket.
#include "listener/http_connection.hpp"

#include <algorithm>
#include <cstdint>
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

using RequestParser = http::request_parser<http::string_body>;

// What an answered request leaves of its connection.
enum class AfterAnswer { next_request, close, handed_over };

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
                                   unsigned version);
    net::awaitable<AfterAnswer> answer(RequestParser& parser, HttpRequest request, unsigned version, bool head);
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
    beast::flat_buffer buffer_;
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
        if (!parser.is_done()) {
            const bool body_read = co_await read_body(parser, request, *limit, version);
            if (!body_read) break;
            request.body = std::move(parser.get().body());
        }

        const AfterAnswer after = co_await answer(parser, std::move(request), version, head);
        if (after == AfterAnswer::handed_over) co_return;
        if (after == AfterAnswer::close) break;
    }
    close();
}

// A connection without a request under way ends when the listener stops, or after a long
// silence; its first bytes start the head's own deadline. False when the connection ends.
net::awaitable<bool> HttpConnection::wait_for_request() {
    stream_.expires_never();
    enrolment_.wait_within(limits_.idle_timeout);
    auto [first_error, first_size] =
        co_await stream_.async_read_some(buffer_.prepare(kFirstReadSize), enrolment_.stoppable());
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

// A route may refuse on the head alone (an authentication): its body is then never read. Routed on
// the head, a body is read only for a route that takes one, up to its limit. The body limit, or
// nothing when the request was refused (the connection then ends).
net::awaitable<std::optional<std::uint64_t>> HttpConnection::judge_head(const RequestParser& parser,
                                                                        const HttpRequest& request,
                                                                        unsigned version, bool head) {
    if (auto refused = co_await router_->refuse_before_body(request)) {
        if (parser.is_done()) {
            auto reply = to_response(std::move(*refused), version, false, head);
            (void)co_await send_answer(stream_, reply);
        } else {
            co_await refuse_unread(stream_, *refused, version);
        }
        co_return std::nullopt;
    }
    const std::uint64_t limit = std::min<std::uint64_t>(router_->body_limit(request), kMaxRequestBody);
    const auto declared = parser.content_length();
    const bool too_long = declared ? *declared > limit : (parser.chunked() && limit == 0);
    if (too_long) {
        const HttpResponse refusal = router_->body_too_large(request);
        co_await refuse_unread(stream_, refusal, version);
        co_return std::nullopt;
    }
    co_return limit;
}

// The body has no deadline as a whole: a slow but steady upload goes through, and only a body that
// stops arriving for the idle time is cut, with a 408 first. False when the body did not arrive
// whole (the connection then ends).
net::awaitable<bool> HttpConnection::read_body(RequestParser& parser, const HttpRequest& request,
                                               std::uint64_t limit, unsigned version) {
    parser.body_limit(limit);
    stream_.expires_never();
    // What arrived with the head is parsed first; only the rest is waited for.
    bool buffered = buffer_.size() > 0;
    while (!parser.is_done()) {
        if (is_ending()) co_return false;
        beast::error_code body_error;
        if (buffered) {
            buffered = false;
            body_error = parse_buffered(parser, buffer_, true);
            if (!body_error) continue;
        } else {
            enrolment_.watch_progress(limits_.idle_timeout);
            auto [read_error, body_size] = co_await http::async_read_some(stream_, buffer_, parser, enrolment_.stoppable());
            enrolment_.read_ended();
            body_error = read_error;
        }
        if (body_error == net::error::operation_aborted) {
            if (enrolment_.stalled() && !is_ending()) {
                const HttpResponse refusal = HttpResponse::bare(408);
                co_await refuse_unread(stream_, refusal, version);
            }
            co_return false;
        }
        if (body_error) {
            if (auto status = read_failure_status(body_error)) {
                // Named: g++ 12 destroys a temporary handed to a coroutine twice.
                const HttpResponse refusal =
                    *status == 413 ? router_->body_too_large(request) : HttpResponse::bare(*status);
                co_await refuse_unread(stream_, refusal, version);
            }
            co_return false;
        }
        lease_->touch();
    }
    co_return true;
}

// A complete request: the listener's stop lets it finish, and making room passes it over.
net::awaitable<AfterAnswer> HttpConnection::answer(RequestParser& parser, HttpRequest request, unsigned version,
                                                   bool head) {
    const bool keep_alive = parser.get().keep_alive();
    ConnectionGuard guard = ConnectionGuard::acquire(connections_);
    if (!guard.counted()) co_return AfterAnswer::close;
    lease_->set_busy(true);
    // The connection outlives the routing of its request.
    request.client_gone = [this] { return client_hung_up(stream_.socket()); };
    RouteOutcome outcome = co_await router_->route(std::move(request));

    if (auto* response = std::get_if<HttpResponse>(&outcome)) {
        const bool keep = keep_alive && !stop_.is_cancelled();
        auto reply = to_response(std::move(*response), version, keep, head);
        const bool sent = co_await send_answer(stream_, reply);
        if (!sent || !keep) co_return AfterAnswer::close;
        lease_->set_busy(false);
        co_return AfterAnswer::next_request;
    }

    if (auto* streamed = std::get_if<StreamedResponse>(&outcome)) {
        const bool keep = keep_alive && !stop_.is_cancelled();
        const bool whole = co_await write_streamed(stream_, *streamed, version, keep, head, stop_, enrolment_.slot());
        if (!whole) co_return AfterAnswer::close;
        lease_->set_busy(false);
        co_return AfterAnswer::next_request;
    }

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
    async::spawn(executor_, [connection, run = std::move(upgrade.run)]() mutable -> net::awaitable<void> {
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
