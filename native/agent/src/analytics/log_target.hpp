// log_target.hpp: the log target of analytics.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::analytics {

inline constexpr log::Logger kLog("quorvale_agent::analytics");

}  // namespace quorvale::agent::analytics
