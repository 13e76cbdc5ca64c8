// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::server_mode {

inline constexpr log::Logger kLog("quorvale_agent::server_mode");

}  // namespace quorvale::agent::server_mode
