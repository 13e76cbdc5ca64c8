// file_source.hpp: an open file sent as a streamed body, read piece by piece on the blocking pool,
// so that no answer of server mode holds a whole file in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "async/byte_source.hpp"

namespace quorvale::agent::server_mode {

// The slowest a reader may take the file, judged over each stretch of this length.
struct ReadFloor {
    std::uint64_t bytes_per_second = 0;
    std::chrono::seconds stretch{0};
};

// Takes `fd` (closed when the source goes) and hands out its next `size` bytes; `at_end` runs once,
// when the last of them was handed out, the file ended or failed first, or the reader fell below
// `floor` (then `on_cut` runs before it and the body ends short).
std::unique_ptr<async::ByteSource> file_source(int fd, std::uint64_t size, std::function<void()> at_end = nullptr,
                                               std::optional<ReadFloor> floor = std::nullopt,
                                               std::function<void()> on_cut = nullptr);

}  // namespace quorvale::agent::server_mode
