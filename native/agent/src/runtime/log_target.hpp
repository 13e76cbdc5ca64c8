// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::runtime {

inline constexpr log::Logger kLog("quorvale_agent::runtime");

}  // namespace quorvale::agent::runtime
