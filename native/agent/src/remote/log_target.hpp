// log_target.hpp: the log target every source of the remote-task service writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::remote {

inline constexpr log::Logger kLog("quorvale_agent::remote");

}  // namespace quorvale::agent::remote
