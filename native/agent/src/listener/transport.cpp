// transport.cpp: the listener's sockets: binding the loopback listener, and the accept loop that
// gives each connection its strand and its coroutine until the listener stops.
// Connections are served in http_connection.cpp, upgraded ones in ws_connection.cpp.
#include "listener/transport.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wait_any.hpp"
#include "base/close_on_exec.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "listener/beast_io.hpp"
#include "listener/connection_stop.hpp"
#include "listener/connection_table.hpp"
#include "listener/http_connection.hpp"
#include "listener/log_target.hpp"

namespace quorvale::agent::listener {

using namespace net::experimental::awaitable_operators;

namespace detail {
namespace {

// An accept that fails is retried after this pause; one that lacked a descriptor first ends the
// longest-silent connection.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::chrono::milliseconds kAcceptRetryAfterEviction{5};
// Connections taken from the accept queue at one wake-up, beyond the one that woke it.
constexpr std::size_t kAcceptBurst = 128;

// A connection's coroutine is detached: the listener's stop ends or drains it. An exception that
// escapes it is a bug, reported like a task's panic.
void report_connection_panic(const std::exception_ptr& error) {
    if (error) kLog.error("gateway connection failed", {{"error", report_panic(error)}});
}

// AcceptLoop: one run of serve_http over its acceptor: accepting, starting each connection, and
// the listener's stop.
class AcceptLoop {
public:
    AcceptLoop(tcp::acceptor& acceptor, const async::Executor& executor, std::shared_ptr<const Router> router,
               async::ShutdownToken stop, ListenerLimits limits)
        : acceptor_(acceptor),
          // The strands below are made straight on the context's executor where there is one: each
          // completion then passes through one type-erased executor instead of two.
          base_(async::detail::base_executor(executor)),
          context_executor_(base_.target<net::io_context::executor_type>()),
          router_(std::move(router)),
          stop_(std::move(stop)),
          limits_(limits),
          connections_(std::make_shared<ConnectionCount>(
              ConnectionTable::create(limits_.max_connections, limits_.max_per_peer), limits_.body_budget)) {}

    net::awaitable<void> run();
    // Closes the listener, ends the connections waiting for a request and waits for the requests in
    // progress to finish.
    net::awaitable<void> stop_and_drain();

private:
    // Each connection gets its own strand, shared by its socket and the coroutine serving it, so a
    // completion resumes the coroutine directly; the WebSocket's reader and writer meet on it as well.
    async::Executor make_connection_strand() const {
        return context_executor_ != nullptr ? async::Executor(net::make_strand(*context_executor_))
                                            : async::Executor(net::make_strand(base_));
    }
    void start_serving(tcp::socket socket, const async::Executor& on);
    void accept_rest_of_burst(std::size_t burst);
    net::awaitable<void> pause_after_failure(const beast::error_code& error);

    tcp::acceptor& acceptor_;
    const async::Executor base_;
    const net::io_context::executor_type* const context_executor_;
    const std::shared_ptr<const Router> router_;
    const async::ShutdownToken stop_;
    const ListenerLimits limits_;
    const std::shared_ptr<ConnectionCount> connections_;
    bool accept_failing_ = false;
};

net::awaitable<void> AcceptLoop::run() {
    // The accepts after the first of a burst must not block when the queue is empty.
    beast::error_code non_blocking_error;
    acceptor_.non_blocking(true, non_blocking_error);
    const std::size_t burst = non_blocking_error ? 1 : kAcceptBurst;
    while (!stop_.is_cancelled()) {
        async::Executor socket_executor = make_connection_strand();
        // The stop's side of the race ends quietly when the accept wins; the rest of a burst is
        // taken without a race (accept_rest_of_burst).
        auto accepted = co_await (acceptor_.async_accept(socket_executor, kTuple) || stop_.cancelled());
        if (accepted.index() == 1) break;
        auto [error, socket] = std::move(std::get<0>(accepted));
        // Cancelled with the task, which ends it at its next wait.
        if (error == net::error::operation_aborted) break;
        if (!error) set_close_on_exec(socket.native_handle());
        if (error) {
            co_await pause_after_failure(error);
            continue;
        }
        accept_failing_ = false;
        start_serving(std::move(socket), socket_executor);
        accept_rest_of_burst(burst);
    }
}

void AcceptLoop::start_serving(tcp::socket socket, const async::Executor& on) {
    beast::error_code endpoint_error;
    const auto remote = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) return;
    const SocketAddress peer = to_socket_address(remote);
    // Counted at once, so a burst of connects is held to the caps before any of them runs.
    std::shared_ptr<ConnectionLease> lease = connections_->table->admit(peer.ip);
    net::co_spawn(on, serve_connection(std::move(socket), peer, router_, stop_, connections_, std::move(lease), limits_),
                  report_connection_panic);
}

// The rest of a burst is taken now rather than one connection per turn of the loop: each turn waits
// behind every connection already being served, so under load a burst of new clients would
// otherwise wait a full round for each connect. A failure is left to the next wait, which reports it.
void AcceptLoop::accept_rest_of_burst(std::size_t burst) {
    for (std::size_t taken = 1; taken < burst && !stop_.is_cancelled(); ++taken) {
        async::Executor next_executor = make_connection_strand();
        tcp::socket next(next_executor);
        beast::error_code next_error;
        acceptor_.accept(next, next_error);
        if (next_error) break;
        set_close_on_exec(next.native_handle());
        start_serving(std::move(next), next_executor);
    }
}

net::awaitable<void> AcceptLoop::pause_after_failure(const beast::error_code& error) {
    // Once per run of failures: a failing accept repeats for as long as its cause lasts.
    if (!accept_failing_) kLog.warn("gateway listener could not accept a connection", {{"error", error.message()}});
    accept_failing_ = true;
    // Out of descriptors (the caps leave room, but other parts of the agent use them too): the
    // longest-silent connection makes room for the next accept.
    const bool no_descriptors =
        error == net::error::no_descriptors || error == std::errc::too_many_files_open_in_system;
    const bool made_room = no_descriptors && connections_->table->evict_oldest();
    const auto retry_at = async::system_clock().now() + (made_room ? kAcceptRetryAfterEviction : kAcceptRetry);
    (void)co_await async::wait_any_until(async::system_clock(), retry_at, stop_.cancelled_source());
}

net::awaitable<void> AcceptLoop::stop_and_drain() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    connections_->stop_all();
    // A permit left by a request that counted itself just as the stop began may end a wait early.
    while (connections_->live.load() > 0) co_await connections_->drained.notified();
}

}  // namespace
}  // namespace detail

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
    const tcp::endpoint endpoint = detail::to_endpoint(address);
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
    return BoundListener(std::move(impl), detail::to_socket_address(bound));
}

// ---- Serving ----

net::awaitable<Result<void, Error>> serve_http(BoundListener listener, std::shared_ptr<const Router> router,
                                               async::ShutdownToken stop, ListenerLimits limits) {
    const auto executor = co_await net::this_coro::executor;
    detail::AcceptLoop loop(listener.impl().acceptor, executor, std::move(router), std::move(stop), limits);
    co_await loop.run();
    co_await loop.stop_and_drain();
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::listener
