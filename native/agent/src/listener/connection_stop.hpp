// connection_stop.hpp: how a listener holds the HTTP connections it serves: each one's hold on the
// stop and on its deadlines (StopEnrolment), and the count of requests in progress that a stopping
// listener waits for (ConnectionCount, ConnectionGuard). Internal to the listener's Beast sources.
// Every connection's part is used on that connection's executor only; the count's list takes its
// mutex, and its count of requests in progress is atomic (every request changes it twice).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/notify.hpp"
#include "async/task.hpp"
#include "listener/beast_io.hpp"
#include "listener/connection_table.hpp"

namespace quorvale::agent::listener::detail {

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
    ConnectionCount(std::shared_ptr<ConnectionTable> caps, std::size_t body_budget)
        : table(std::move(caps)), body_room(body_budget) {}
    // The caps on connections that proved nothing, shared by the listener's connections.
    const std::shared_ptr<ConnectionTable> table;
    // The bytes that request bodies being read may still take, shared by the connections.
    std::atomic<std::size_t> body_room;
    // Requests in progress. A request first counts itself, then looks at `stopping`; the stop
    // first sets `stopping`, then looks at the count: one of the two always sees the other.
    std::atomic<std::size_t> live{0};
    std::atomic<bool> stopping{false};
    // Notified when the count falls to zero while stopping; it keeps a permit for a waiter that
    // comes late.
    async::Notify drained;
    std::mutex mutex;
    std::list<std::shared_ptr<ConnectionStop>> connections;

    // The listener stops: every connection waiting for a request has its read cancelled; the
    // others see the stop before their next read.
    void stop_all() {
        std::unique_lock lock(mutex);
        stopping.store(true);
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

// BodyHold: the part of the listener's body budget that one request's body holds, given back when
// the request is done with (its body answered or dropped). It lives within its connection, which
// holds the count.
class BodyHold {
public:
    explicit BodyHold(const std::shared_ptr<ConnectionCount>& count) : count_(count.get()) {}
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    ~BodyHold() { release(); }

    // Raises the hold to `bytes`; false, holding what it held, when the budget has no such room.
    bool grow_to(std::size_t bytes) {
        if (bytes <= held_) return true;
        const std::size_t more = bytes - held_;
        std::size_t room = count_->body_room.load();
        do {
            if (room < more) return false;
        } while (!count_->body_room.compare_exchange_weak(room, room - more));
        held_ = bytes;
        return true;
    }
    void release() {
        if (held_ == 0) return;
        count_->body_room.fetch_add(held_);
        held_ = 0;
    }

private:
    ConnectionCount* count_;
    std::size_t held_ = 0;
};

// Holds one count until released: a connection handed over as a WebSocket is not waited for.
// It lives within its connection, which holds the count.
class ConnectionGuard {
public:
    // A guard that counts, or an empty one when the listener is already stopping: a request
    // complete only after the stop began is not served.
    static ConnectionGuard acquire(const std::shared_ptr<ConnectionCount>& count) {
        count->live.fetch_add(1);
        ConnectionGuard guard(count.get());
        if (count->stopping.load()) guard.release();
        return guard;
    }
    ConnectionGuard(ConnectionGuard&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;
    ~ConnectionGuard() { release(); }

    bool counted() const noexcept { return count_ != nullptr; }
    void release() {
        if (count_ == nullptr) return;
        if (count_->live.fetch_sub(1) == 1 && count_->stopping.load()) count_->drained.notify_one();
        count_ = nullptr;
    }

private:
    explicit ConnectionGuard(ConnectionCount* count) : count_(count) {}
    ConnectionCount* count_;
};

}  // namespace quorvale::agent::listener::detail
