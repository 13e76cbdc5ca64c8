// log_target.hpp: the log target that every source of this module writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::notification {

inline constexpr log::Logger kLog("quorvale_agent::notification");

}  // namespace quorvale::agent::notification
