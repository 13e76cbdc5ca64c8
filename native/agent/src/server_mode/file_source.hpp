// file_source.hpp: an open file sent as a streamed body, read piece by piece on the blocking pool,
// so that no answer of server mode holds a whole file in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "async/byte_source.hpp"

namespace quorvale::agent::server_mode {

// Takes `fd` (closed when the source goes) and hands out its next `size` bytes; `at_end` runs once,
// when the last of them was handed out or the file ended or failed first.
std::unique_ptr<async::ByteSource> file_source(int fd, std::uint64_t size, std::function<void()> at_end = nullptr);

}  // namespace quorvale::agent::server_mode
