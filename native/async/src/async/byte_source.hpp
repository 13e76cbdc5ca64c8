// byte_source.hpp: a stream of bytes read on the reader's own task, straight into the reader's
// buffer: a body passed from one socket to another moves in large reads with no hand-over
// between tasks, and the slower side sets the pace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/channel.hpp"

namespace quorvale::async {

namespace net = boost::asio;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads the next bytes into `into` (not empty): how many, 0 once the bytes have ended or the
    // source failed. Not called again before the previous read completed.
    virtual net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) = 0;

    // The rest of a source that is a plain run of bytes on a socket, for a reader that moves them
    // on without reading them itself: first the `held` bytes the source read already (a read of at
    // most that many hands out only those), then exactly `remaining` bytes as they arrive on
    // `socket`, which the reader may take there directly.
    struct RawStream {
        net::ip::tcp::socket* socket = nullptr;
        std::size_t held = 0;
        std::uint64_t remaining = 0;
        // No byte on the socket for this long means the source stalled.
        std::chrono::steady_clock::duration stall_limit{};
    };
    // None unless the source is such a run: then its bytes come through read_some only.
    virtual std::optional<RawStream> raw_stream() { return std::nullopt; }
    // After raw_stream(): `count` bytes were taken from its socket directly.
    virtual void took_raw(std::uint64_t count) { (void)count; }
};

// The pieces a channel yields, as a byte source; a piece larger than the reader's buffer is
// handed out over several reads.
std::unique_ptr<ByteSource> pieces_source(Receiver<std::vector<std::uint8_t>> pieces);

}  // namespace quorvale::async
