// log_target.hpp: the log targets that every source of the clipboard watch writes under.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::clipboard_watch {

inline constexpr log::Logger kLog("quorvale_agent::clipboard_watch");

}  // namespace quorvale::agent::clipboard_watch
