// log_target.hpp: the log target that every source of this module writes under: the one the
// listener defines, so a session's lines and its connection's lines filter together.
#pragma once

#include "listener/log_target.hpp"

namespace quorvale::agent::gateway {

inline constexpr log::Logger kLog = listener::kLog;

}  // namespace quorvale::agent::gateway
