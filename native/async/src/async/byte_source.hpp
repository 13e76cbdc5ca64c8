// byte_source.hpp: a stream of bytes read on the reader's own task, straight into the reader's
// buffer: a body passed from one socket to another moves in large reads with no hand-over
// between tasks, and the slower side sets the pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"

namespace quorvale::async {

namespace net = boost::asio;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads the next bytes into `into` (not empty): how many, 0 once the bytes have ended or the
    // source failed. Not called again before the previous read completed.
    virtual net::awaitable<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
};

// The pieces a channel yields, as a byte source; a piece larger than the reader's buffer is
// handed out over several reads.
std::unique_ptr<ByteSource> pieces_source(Receiver<std::vector<std::uint8_t>> pieces);

}  // namespace quorvale::async
