// log_target.hpp: the log target of log collection and sanitising.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::log_export {

inline constexpr log::Logger kLog("quorvale_agent::log_export");

}  // namespace quorvale::agent::log_export
