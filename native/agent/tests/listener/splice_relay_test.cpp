// splice_relay_test.cpp: bodies spliced between real loopback sockets, with an engine-side writer
// and a client-side reader on threads of their own, and the process's descriptors counted around
// every case.
#include "listener/splice_relay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "async/clock.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::listener {
using tcp = net::ip::tcp;

namespace {

using SpliceEnd = SpliceOutcome::End;
using namespace std::chrono_literals;

constexpr std::size_t kSpliceKiB = 1024;
constexpr std::size_t kSpliceMiB = 1024 * 1024;
constexpr std::size_t kSpliceAll = std::numeric_limits<std::size_t>::max();

std::size_t splice_open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Two connected loopback TCP descriptors.
std::pair<int, int> splice_tcp_pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {near, far};
}

std::vector<std::uint8_t> splice_random_bytes(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::mt19937 random(static_cast<unsigned>(size));
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
}

// A body source as the daemon client's: bytes read with the head held first, then the socket. It
// offers `raw` (its own socket unless a test names another) as its raw stream.
class SpliceTestSource final : public async::ByteSource {
public:
    SpliceTestSource(tcp::socket& socket, std::vector<std::uint8_t> held, std::uint64_t remaining,
                     std::chrono::steady_clock::duration stall, tcp::socket* raw)
        : socket_(socket), held_(std::move(held)), remaining_(remaining), stall_(stall), raw_(raw) {}

    net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) override {
        ++reads;
        if (offset_ < held_.size()) {
            const std::size_t count = std::min(into.size(), held_.size() - offset_);
            std::memcpy(into.data(), held_.data() + offset_, count);
            offset_ += count;
            co_return count;
        }
        if (remaining_ == 0) co_return 0;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, into.size()));
        auto [error, got] = co_await socket_.async_read_some(net::buffer(into.data(), want),
                                                             net::as_tuple(net::use_awaitable));
        remaining_ -= got;
        co_return got;
    }
    std::optional<RawStream> raw_stream() override {
        if (raw_ == nullptr) return std::nullopt;
        return RawStream{.socket = raw_, .held = held_.size() - offset_, .remaining = remaining_, .stall_limit = stall_};
    }
    void took_raw(std::uint64_t count) override { remaining_ -= count; }

    int reads = 0;

private:
    tcp::socket& socket_;
    std::vector<std::uint8_t> held_;
    std::size_t offset_ = 0;
    std::uint64_t remaining_;
    std::chrono::steady_clock::duration stall_;
    tcp::socket* raw_;
};

// The engine, its answer on `fd` from `from` for `count` bytes, then closed unless `hold`; a write
// that fails (the relay left) ends it.
std::thread splice_writer(int fd, const std::vector<std::uint8_t>& body, std::size_t from, std::size_t count, bool hold) {
    return std::thread([fd, &body, from, count, hold] {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t sent = ::send(fd, body.data() + from + done, count - done, MSG_NOSIGNAL);
            if (sent <= 0) break;
            done += static_cast<std::size_t>(sent);
        }
        if (!hold) ::shutdown(fd, SHUT_WR);
    });
}

// The client, reading `fd` until the end or until it took `limit` bytes, into `got`, then closing
// it (with bytes still unread, the relay's side is reset).
std::thread splice_reader(int fd, std::vector<std::uint8_t>& got, std::size_t limit) {
    return std::thread([fd, &got, limit] {
        std::vector<std::uint8_t> buffer(64 * kSpliceKiB);
        while (got.size() < limit) {
            const ssize_t read = ::recv(fd, buffer.data(), std::min(buffer.size(), limit - got.size()), 0);
            if (read <= 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + read);
        }
        ::close(fd);
    });
}

struct SpliceCase {
    const char* name;
    std::size_t size;          // the body's announced length
    std::size_t held;          // bytes of it the source holds already
    std::size_t engine_sends;  // bytes after those the engine sends
    bool engine_holds;         // the engine keeps its socket open after them
    std::size_t client_takes;  // bytes the client reads before it closes
    bool client_reads;         // the client reads at all (else it only holds its socket)
    std::chrono::milliseconds read_stall;
    std::chrono::milliseconds write_stall;
    SpliceEnd end;
    std::optional<std::size_t> sent;  // exactly this many reach the client
};

class SpliceRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent ignores SIGPIPE; so must a test whose client leaves.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
        // The runtime's reactor opens its own descriptors with the first socket; counts start after.
        tcp::socket first(runtime_->executor());
        first.open(tcp::v4());
    }
    void TearDown() override { ::sigaction(SIGPIPE, &previous_pipe_, nullptr); }

    std::unique_ptr<async::Runtime> runtime_ = agent::testing::make_runtime();

private:
    struct sigaction previous_pipe_ {};
};

TEST_F(SpliceRelay, MovesEachBodyToTheClientInOrderAndEndsAsItsSocketsDoWithNoDescriptorLeft) {
    const SpliceCase cases[] = {
        {"whole body", 300 * kSpliceKiB, 0, 300 * kSpliceKiB, false, kSpliceAll, true, 10s, 10s, SpliceEnd::done, 300 * kSpliceKiB},
        {"held head part first", 300 * kSpliceKiB, 5000, 300 * kSpliceKiB - 5000, false, kSpliceAll, true, 10s, 10s, SpliceEnd::done, 300 * kSpliceKiB},
        {"only the held part", 4000, 4000, 0, false, kSpliceAll, true, 10s, 10s, SpliceEnd::done, 4000},
        {"engine closes early", 300 * kSpliceKiB, 2000, 120 * kSpliceKiB, false, kSpliceAll, true, 10s, 10s, SpliceEnd::source_ended,
         2000 + 120 * kSpliceKiB},
        {"engine stalls", 300 * kSpliceKiB, 0, 10 * kSpliceKiB, true, kSpliceAll, true, 150ms, 10s, SpliceEnd::source_stalled, 10 * kSpliceKiB},
        {"client closes early", 16 * kSpliceMiB, 0, 16 * kSpliceMiB, false, 64 * kSpliceKiB, true, 10s, 10s, SpliceEnd::destination_failed,
         std::nullopt},
        {"client stops reading", 32 * kSpliceMiB, 0, 32 * kSpliceMiB, false, kSpliceAll, false, 10s, 150ms, SpliceEnd::destination_stalled,
         std::nullopt},
        {"zero length", 0, 0, 0, false, kSpliceAll, true, 10s, 10s, SpliceEnd::done, 0},
        {"several pipe sizes", 5 * kSpliceMiB + 777, 1234, 5 * kSpliceMiB + 777 - 1234, false, kSpliceAll, true, 10s, 10s, SpliceEnd::done,
         5 * kSpliceMiB + 777},
    };
    for (const SpliceCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t descriptors = splice_open_descriptors();
        const std::vector<std::uint8_t> body = splice_random_bytes(row.size);
        auto [engine_near, engine_far] = splice_tcp_pair();
        auto [client_near, client_far] = splice_tcp_pair();
        if (!row.client_reads) {
            const int small = 64 * static_cast<int>(kSpliceKiB);
            ::setsockopt(client_far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        tcp::socket from(runtime_->executor(), tcp::v4(), engine_near);
        tcp::socket to(runtime_->executor(), tcp::v4(), client_near);
        std::vector<std::uint8_t> held(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(row.held));
        SpliceTestSource source(from, std::move(held), row.size - row.held, row.read_stall, &from);

        std::vector<std::uint8_t> got;
        std::thread engine = splice_writer(engine_far, body, row.held, row.engine_sends, row.engine_holds);
        std::thread client = row.client_reads ? splice_reader(client_far, got, row.client_takes) : std::thread();
        const auto spliced = agent::testing::run(
            *runtime_, splice_body(source, to, row.size, row.write_stall), std::chrono::seconds(30));
        // The relay's sockets close as the listener's would; the client then sees the end.
        from.close();
        to.close();
        if (!row.client_reads) client = splice_reader(client_far, got, 0);
        engine.join();
        client.join();
        ::close(engine_far);

        ASSERT_TRUE(spliced.has_value());
        EXPECT_EQ(spliced->end, row.end);
        EXPECT_FALSE(spliced->copy_rest);
        if (row.sent) {
            EXPECT_EQ(spliced->sent, *row.sent);
            EXPECT_EQ(got.size(), *row.sent);
        } else {
            EXPECT_LT(spliced->sent, row.size);
        }
        ASSERT_LE(got.size(), body.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin())) << "the client's bytes are the body's, in order";
        EXPECT_EQ(source.reads, row.held > 0 ? 1 : 0) << "only the held part is read through the source";
        EXPECT_EQ(splice_open_descriptors(), descriptors) << "the pipe is closed";
    }
}

TEST_F(SpliceRelay, ASourceWithoutARawStreamOfExactlyTheLengthIsLeftToTheCopy) {
    auto [engine_near, engine_far] = splice_tcp_pair();
    auto [client_near, client_far] = splice_tcp_pair();
    tcp::socket from(runtime_->executor(), tcp::v4(), engine_near);
    tcp::socket to(runtime_->executor(), tcp::v4(), client_near);
    SpliceTestSource no_raw(from, {1, 2, 3}, 100, 10s, nullptr);
    SpliceTestSource other_length(from, {1, 2, 3}, 100, 10s, &from);
    EXPECT_FALSE(agent::testing::run(*runtime_, splice_body(no_raw, to, 103, 10s)).has_value());
    EXPECT_FALSE(agent::testing::run(*runtime_, splice_body(other_length, to, 104, 10s)).has_value());
    EXPECT_EQ(no_raw.reads + other_length.reads, 0) << "nothing was taken from either";
    ::close(engine_far);
    ::close(client_far);
}

// A raw stream whose descriptor splice cannot read (an eventfd): the held part went out, the rest
// is copied through the source, and the client still gets every byte once.
TEST_F(SpliceRelay, WhenSpliceCannotReadTheSourceTheCopyGoesOnWithoutLosingOrRepeatingBytes) {
    const std::size_t descriptors = splice_open_descriptors();
    const std::vector<std::uint8_t> body = splice_random_bytes(700 * kSpliceKiB);
    constexpr std::size_t kHeld = 3000;
    auto [engine_near, engine_far] = splice_tcp_pair();
    auto [client_near, client_far] = splice_tcp_pair();
    tcp::socket from(runtime_->executor(), tcp::v4(), engine_near);
    tcp::socket to(runtime_->executor(), tcp::v4(), client_near);
    tcp::socket not_a_socket(runtime_->executor(), tcp::v4(), ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    SpliceTestSource source(from, std::vector<std::uint8_t>(body.begin(), body.begin() + kHeld), body.size() - kHeld,
                            10s, &not_a_socket);
    std::vector<std::uint8_t> got;
    std::thread engine = splice_writer(engine_far, body, kHeld, body.size() - kHeld, false);
    std::thread client = splice_reader(client_far, got, kSpliceAll);

    auto relay_then_copy = [&]() -> net::awaitable<std::optional<SplicedBody>> {
        auto spliced = co_await splice_body(source, to, body.size(), 10s);
        if (!spliced || !spliced->copy_rest) co_return spliced;
        std::vector<std::uint8_t> buffer(64 * kSpliceKiB);
        for (;;) {
            const std::size_t read = co_await source.read_some(buffer);
            if (read == 0) break;
            co_await net::async_write(to, net::buffer(buffer.data(), read), net::use_awaitable);
        }
        co_return spliced;
    };
    const auto spliced = agent::testing::run(*runtime_, relay_then_copy());
    from.close();
    to.close();
    not_a_socket.close();
    engine.join();
    client.join();
    ::close(engine_far);

    ASSERT_TRUE(spliced.has_value());
    EXPECT_EQ(spliced->end, SpliceEnd::unsupported);
    EXPECT_TRUE(spliced->copy_rest);
    EXPECT_EQ(spliced->sent, kHeld);
    EXPECT_EQ(got, body);
    EXPECT_EQ(splice_open_descriptors(), descriptors);
}

// Cancelled while it waits for a stalled engine (as the listener's stop cancels it): the relay
// ends at once, long before its read limit, and its pipe is closed.
TEST_F(SpliceRelay, ACancelledRelayEndsPromptlyAndClosesItsPipe) {
    const std::size_t descriptors = splice_open_descriptors();
    const std::vector<std::uint8_t> body = splice_random_bytes(200 * kSpliceKiB);
    auto [engine_near, engine_far] = splice_tcp_pair();
    auto [client_near, client_far] = splice_tcp_pair();
    tcp::socket from(runtime_->executor(), tcp::v4(), engine_near);
    tcp::socket to(runtime_->executor(), tcp::v4(), client_near);
    SpliceTestSource source(from, {}, body.size(), std::chrono::minutes(5), &from);
    std::vector<std::uint8_t> got;
    std::thread engine = splice_writer(engine_far, body, 0, 50 * kSpliceKiB, true);
    std::thread client = splice_reader(client_far, got, kSpliceAll);

    std::optional<std::size_t> pipes_while_running;
    auto cut_short = [&]() -> net::awaitable<bool> {
        auto relay = [&]() -> net::awaitable<void> { (void)co_await splice_body(source, to, body.size(), 10s); };
        auto watch = [&]() -> net::awaitable<void> {
            // The pipe exists while the relay waits for the engine.
            co_await async::system_clock().sleep_for(300ms);
            pipes_while_running = splice_open_descriptors();
        };
        using namespace net::experimental::awaitable_operators;
        co_await (relay() || watch());
        co_return true;
    };
    EXPECT_TRUE(agent::testing::run(*runtime_, cut_short(), std::chrono::seconds(10)));
    from.close();
    to.close();
    engine.join();
    client.join();
    ::close(engine_far);

    ASSERT_TRUE(pipes_while_running.has_value());
    EXPECT_EQ(*pipes_while_running, descriptors + 4 + 2) << "four sockets and the relay's pipe";
    EXPECT_EQ(got.size(), 50 * kSpliceKiB);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin()));
    EXPECT_EQ(splice_open_descriptors(), descriptors) << "the pipe closed with the cancelled relay";
}

}  // namespace
}  // namespace quorvale::agent::listener
