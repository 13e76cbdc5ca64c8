// log_target.hpp: the log target of the event hub and its projection of the engine's events.
// They started life in the agent's runtime and log under its name, which log readers know.
#pragma once

#include "base/log.hpp"

namespace quorvale::agent::event_hub {

inline constexpr log::Logger kLog("quorvale_agent::runtime");

}  // namespace quorvale::agent::event_hub
