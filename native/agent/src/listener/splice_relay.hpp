// splice_relay.hpp: moves a known number of bytes from one TCP socket to another through a pipe
// with splice(2): the kernel hands the pages over, and no byte passes through this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/byte_source.hpp"

namespace quorvale::agent::listener {

namespace net = boost::asio;

struct SpliceLimits {
    // A wait for the source's next bytes that lasts this long ends the relay.
    std::chrono::steady_clock::duration read_stall;
    // A wait for room at the destination that lasts this long ends the relay.
    std::chrono::steady_clock::duration write_stall;
};

struct SpliceOutcome {
    enum class End {
        done,                // every byte asked for reached the destination
        unsupported,         // splice cannot move between these sockets; see `carried`
        source_ended,        // the source closed or failed first
        source_stalled,      // no byte came from the source within the read limit
        destination_failed,  // the destination failed (its peer left)
        destination_stalled, // the destination took no byte within the write limit
        stopped,             // the relay was cancelled
    };
    End end = End::done;
    // Bytes that reached the destination.
    std::uint64_t moved = 0;
    // Bytes taken from the source: `moved`, what the relay still held when it ended, and `carried`.
    std::uint64_t taken = 0;
    // With `unsupported` only: bytes already taken from the source that the destination did not
    // get; the caller sends them before copying the rest by ordinary reads and writes.
    std::vector<std::uint8_t> carried;
};

// Moves `count` bytes from `from` to `to`. Both sockets are switched to non-blocking mode. The
// slower side sets the pace; the pipe between them holds up to 1 MiB (less where the system caps
// pipes lower) and is closed whatever the end. Cancelling the relay (its slot) ends it promptly
// with `stopped`. When the very first transfer shows that splice cannot serve these sockets, the
// relay ends with `unsupported` having lost nothing.
net::awaitable<SpliceOutcome> splice_relay(net::ip::tcp::socket& from, net::ip::tcp::socket& to, std::uint64_t count,
                                           SpliceLimits limits);

// What splice_body did with a body.
struct SplicedBody {
    SpliceOutcome::End end = SpliceOutcome::End::done;
    // Bytes the destination got.
    std::uint64_t sent = 0;
    // Splice could not serve these sockets: the rest of the body, from `sent` on, is for the
    // ordinary copy from the source. Nothing was lost or sent twice.
    bool copy_rest = false;
};

// Sends the `length` bytes left of `source` to `to` without copying them through this process,
// when the source is a raw run of exactly that many bytes on a socket: the bytes the source holds
// already go first by ordinary writes, the rest by splice_relay. Nothing is done (none) for any
// other source. A write that makes no progress for `write_stall` ends the body.
net::awaitable<std::optional<SplicedBody>> splice_body(async::ByteSource& source, net::ip::tcp::socket& to,
                                                       std::uint64_t length,
                                                       std::chrono::steady_clock::duration write_stall);

}  // namespace quorvale::agent::listener
