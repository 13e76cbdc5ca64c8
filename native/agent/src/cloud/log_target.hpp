// log_target.hpp: the log target that every source of the cloud client writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::cloud {

inline constexpr log::Logger kLog("quorvale_agent::cloud::client");

}  // namespace quorvale::agent::cloud
