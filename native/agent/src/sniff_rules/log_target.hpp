// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::sniff_rules {

inline constexpr log::Logger kLog("quorvale_agent::sniff_rules");

}  // namespace quorvale::agent::sniff_rules
