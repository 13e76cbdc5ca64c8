// log_target.hpp: the log target that every source of this module writes under. The listener
// keeps the target of the gateway it serves, which log filters and readers already name.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::listener {

inline constexpr log::Logger kLog("quorvale_agent::gateway");

}  // namespace quorvale::agent::listener
