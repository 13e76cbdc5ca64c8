// log_target.hpp: the log target the update service writes its own steps under; the download, the
// install and the restart have targets of their own.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::update {

inline constexpr log::Logger kLog("quorvale_agent::update");

}  // namespace quorvale::agent::update
