// log_target.hpp: the log target the device-link service's operations and peer routes write under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::device_link::service {

inline constexpr log::Logger kLog("quorvale_agent::link::service");

}  // namespace quorvale::agent::device_link::service
