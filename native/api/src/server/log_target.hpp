// log_target.hpp: the log target that every source of the API server writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::api {

inline constexpr log::Logger kServerLog("quorvale_api::server");

}  // namespace quorvale::api
