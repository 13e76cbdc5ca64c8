// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::egress {

inline constexpr log::Logger kLog("quorvale_agent::egress");

}  // namespace quorvale::agent::egress
