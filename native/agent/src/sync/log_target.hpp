// log_target.hpp: the log target every source of settings sync writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::sync {

inline constexpr log::Logger kLog("quorvale_agent::sync");

}  // namespace quorvale::agent::sync
