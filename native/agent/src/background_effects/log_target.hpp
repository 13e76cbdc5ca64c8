// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::background_effects {

inline constexpr log::Logger kLog("quorvale_agent::background_effects");

}  // namespace quorvale::agent::background_effects
