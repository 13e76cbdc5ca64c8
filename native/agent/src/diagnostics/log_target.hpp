// log_target.hpp: the log targets of the doctor and of its repairs.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::diagnostics {

inline constexpr log::Logger kLog("quorvale_agent::diagnostics");
inline constexpr log::Logger kRepairLog("quorvale_agent::diagnostics::repair");

}  // namespace quorvale::agent::diagnostics
