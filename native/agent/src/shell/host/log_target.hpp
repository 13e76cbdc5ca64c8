// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::shell::host {

inline constexpr log::Logger kLog("quorvale_agent::shell::host");

}  // namespace quorvale::agent::shell::host
