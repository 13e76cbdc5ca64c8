// log_target.hpp: the log target every source of the cloud notification service writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::cloud_notify {

inline constexpr log::Logger kLog("quorvale_agent::cloud_notify");

}  // namespace quorvale::agent::cloud_notify
