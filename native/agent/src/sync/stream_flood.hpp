// stream_flood.hpp: how many lines the sync event stream may bring in one second.
#pragma once

#include <cstddef>

namespace quorvale::agent::sync {

// More lines than this within one second end the connection as failed, and it reconnects after
// the back-off: a stream that floods cannot keep the agent busy. The cloud sends a few a minute.
inline constexpr std::size_t kStreamFloodLines = 256;

}  // namespace quorvale::agent::sync
