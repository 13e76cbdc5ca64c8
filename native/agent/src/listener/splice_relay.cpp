// splice_relay.cpp: the splice(2) loop between two sockets. One pipe per relay; the bytes go from
// the source into the pipe and from the pipe to the destination, each step non-blocking, with a
// wait for readiness (under its limit) only when a step would block.
#include "listener/splice_relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvale::agent::listener {

using tcp = net::ip::tcp;

namespace {

using SpliceEnd = SpliceOutcome::End;

// The pipe's size asked for: large enough that one fill carries what a loopback socket holds.
constexpr int kSplicePipeSize = 1024 * 1024;
// Bytes moved without waiting after which the relay lets the other tasks of its thread run.
constexpr std::uint64_t kSpliceYieldAfter = 4 * 1024 * 1024;

// Both ends of a pipe, closed with it.
class SplicePipe {
public:
    SplicePipe() {
        if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds_ = {-1, -1};
        // Best effort: the default of 64 KiB still works, only with more steps.
        if (open()) (void)::fcntl(fds_[1], F_SETPIPE_SZ, kSplicePipeSize);
    }
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }

    bool open() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }

private:
    std::array<int, 2> fds_{-1, -1};
};

bool splice_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

enum class SpliceWait { ready, expired, failed, stopped };

// Waits until `socket` is ready for `kind`, at most `limit`.
net::awaitable<SpliceWait> splice_wait_ready(tcp::socket& socket, tcp::socket::wait_type kind, net::steady_timer& timer,
                                std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    auto [order, wait_error, timer_error] =
        co_await net::experimental::make_parallel_group(socket.async_wait(kind, net::deferred),
                                                        timer.async_wait(net::deferred))
            .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    const auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return SpliceWait::stopped;
    if (order[0] == 1) co_return timer_error ? SpliceWait::failed : SpliceWait::expired;
    co_return wait_error ? SpliceWait::failed : SpliceWait::ready;
}

// Writes `bytes` to `to` whole: done, or how the destination failed.
net::awaitable<SpliceEnd> splice_write_all(tcp::socket& to, std::span<const std::uint8_t> bytes, net::steady_timer& timer,
                              std::chrono::steady_clock::duration write_stall) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(to.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        const int error = errno;
        if (sent < 0 && error == EINTR) continue;
        if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            const SpliceWait waited = co_await splice_wait_ready(to, tcp::socket::wait_write, timer, write_stall);
            if (waited == SpliceWait::stopped) co_return SpliceEnd::stopped;
            if (waited == SpliceWait::expired) co_return SpliceEnd::destination_stalled;
            if (waited == SpliceWait::failed) co_return SpliceEnd::destination_failed;
            continue;
        }
        co_return SpliceEnd::destination_failed;
    }
    co_return SpliceEnd::done;
}

// What one step from the source into the pipe did.
enum class SpliceFill { got, would_block, ended, failed, unsupported };

class SpliceLoop {
public:
    SpliceLoop(tcp::socket& from, tcp::socket& to, std::uint64_t count, SpliceLimits limits, net::steady_timer& timer)
        : from_(from), to_(to), count_(count), limits_(limits), timer_(timer) {}

    net::awaitable<SpliceOutcome> run() {
        boost::system::error_code mode_error;
        from_.native_non_blocking(true, mode_error);
        if (!mode_error) to_.native_non_blocking(true, mode_error);
        if (mode_error || !pipe_.open()) co_return finish(SpliceEnd::unsupported);
        bool first_fill = true;
        bool first_drain = true;
        std::optional<SpliceEnd> source_end;
        std::uint64_t since_yield = 0;
        for (;;) {
            if (in_pipe_ == 0) {
                if (out_.moved == count_) co_return finish(SpliceEnd::done);
                if (source_end) co_return finish(*source_end);
                const SpliceFill filled = fill();
                if (filled == SpliceFill::unsupported && first_fill) co_return finish(SpliceEnd::unsupported);
                first_fill = false;
                if (filled == SpliceFill::ended || filled == SpliceFill::failed || filled == SpliceFill::unsupported) {
                    source_end = SpliceEnd::source_ended;
                    continue;
                }
                if (filled == SpliceFill::would_block) {
                    since_yield = 0;
                    const SpliceWait waited = co_await splice_wait_ready(from_, tcp::socket::wait_read, timer_, limits_.read_stall);
                    if (waited == SpliceWait::stopped) co_return finish(SpliceEnd::stopped);
                    if (waited == SpliceWait::expired) co_return finish(SpliceEnd::source_stalled);
                    if (waited == SpliceWait::failed) source_end = SpliceEnd::source_ended;
                    continue;
                }
            }

            const ssize_t sent = ::splice(pipe_.read_end(), nullptr, to_.native_handle(), nullptr, in_pipe_,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            const int error = errno;
            if (sent > 0) {
                first_drain = false;
                in_pipe_ -= static_cast<std::size_t>(sent);
                out_.moved += static_cast<std::uint64_t>(sent);
                since_yield += static_cast<std::uint64_t>(sent);
                if (since_yield >= kSpliceYieldAfter) {
                    since_yield = 0;
                    // A fast pair of sockets never makes the relay wait; the thread's other tasks still run.
                    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
                    const auto state = co_await net::this_coro::cancellation_state;
                    if (state.cancelled() != net::cancellation_type::none) co_return finish(SpliceEnd::stopped);
                }
                continue;
            }
            if (sent < 0 && error == EINTR) continue;
            if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                // While the destination catches up, the pipe takes what the source has.
                if (!source_end && out_.taken < count_) {
                    const SpliceFill filled = fill();
                    if (filled == SpliceFill::ended || filled == SpliceFill::failed) source_end = SpliceEnd::source_ended;
                }
                since_yield = 0;
                const SpliceWait waited = co_await splice_wait_ready(to_, tcp::socket::wait_write, timer_, limits_.write_stall);
                if (waited == SpliceWait::stopped) co_return finish(SpliceEnd::stopped);
                if (waited == SpliceWait::expired) co_return finish(SpliceEnd::destination_stalled);
                if (waited == SpliceWait::failed) co_return finish(SpliceEnd::destination_failed);
                continue;
            }
            if (sent < 0 && first_drain && splice_unsupported(error)) co_return carry();
            co_return finish(SpliceEnd::destination_failed);
        }
    }

private:
    SpliceFill fill() {
        const std::uint64_t wanted = std::min<std::uint64_t>(count_ - out_.taken, kSplicePipeSize);
        const ssize_t got = ::splice(from_.native_handle(), nullptr, pipe_.write_end(), nullptr,
                                     static_cast<std::size_t>(wanted), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            in_pipe_ += static_cast<std::size_t>(got);
            out_.taken += static_cast<std::uint64_t>(got);
            return SpliceFill::got;
        }
        if (got == 0) return SpliceFill::ended;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return SpliceFill::would_block;
        if (splice_unsupported(error)) return SpliceFill::unsupported;
        return SpliceFill::failed;
    }

    // The destination refused its first splice: what the pipe holds goes back to the caller.
    SpliceOutcome carry() {
        out_.carried.resize(in_pipe_);
        std::size_t have = 0;
        while (have < in_pipe_) {
            const ssize_t got = ::read(pipe_.read_end(), out_.carried.data() + have, in_pipe_ - have);
            if (got > 0) {
                have += static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // cannot happen for bytes the pipe holds; what was read is kept
            }
        }
        out_.carried.resize(have);
        in_pipe_ = 0;
        return finish(SpliceEnd::unsupported);
    }

public:
    SpliceOutcome finish(SpliceEnd end) {
        out_.end = end;
        return std::move(out_);
    }

private:
    tcp::socket& from_;
    tcp::socket& to_;
    const std::uint64_t count_;
    const SpliceLimits limits_;
    net::steady_timer& timer_;
    SplicePipe pipe_;
    std::size_t in_pipe_ = 0;
    SpliceOutcome out_;
};

}  // namespace

net::awaitable<SpliceOutcome> splice_relay(tcp::socket& from, tcp::socket& to, std::uint64_t count, SpliceLimits limits) {
    net::steady_timer timer(co_await net::this_coro::executor);
    SpliceLoop relay(from, to, count, limits, timer);
    try {
        co_return co_await relay.run();
    } catch (const boost::system::system_error&) {
        // A wait begun after the relay was cancelled throws; the pipe closes with the relay.
    }
    co_return relay.finish(SpliceEnd::stopped);
}

net::awaitable<std::optional<SplicedBody>> splice_body(async::ByteSource& source, tcp::socket& to, std::uint64_t length,
                                                       std::chrono::steady_clock::duration write_stall) {
    const auto raw = source.raw_stream();
    if (!raw || raw->socket == nullptr || raw->held + raw->remaining != length) co_return std::nullopt;
    net::steady_timer timer(co_await net::this_coro::executor);
    SplicedBody out;
    try {
        // What the source read past the head of its answer goes out first, as it is.
        std::vector<std::uint8_t> held(raw->held);
        while (out.sent < raw->held) {
            const std::size_t read = co_await source.read_some(std::span(held).first(raw->held - out.sent));
            if (read == 0) {
                out.end = SpliceEnd::source_ended;
                co_return out;
            }
            out.end = co_await splice_write_all(to, std::span(held).first(read), timer, write_stall);
            if (out.end != SpliceEnd::done) co_return out;
            out.sent += read;
        }
        SpliceOutcome relayed =
            co_await splice_relay(*raw->socket, to, raw->remaining, {.read_stall = raw->stall_limit, .write_stall = write_stall});
        source.took_raw(relayed.taken);
        out.sent += relayed.moved;
        out.end = relayed.end;
        if (relayed.end != SpliceEnd::unsupported) co_return out;
        const SpliceEnd carried = co_await splice_write_all(to, relayed.carried, timer, write_stall);
        if (carried != SpliceEnd::done) {
            out.end = carried;
            co_return out;
        }
        out.sent += relayed.carried.size();
        out.copy_rest = true;
    } catch (const boost::system::system_error&) {
        // The source's read or a wait was cancelled.
        out.end = SpliceEnd::stopped;
    }
    co_return out;
}

}  // namespace quorvale::agent::listener
