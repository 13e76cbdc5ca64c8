// autostart.hpp: moving the earlier application's login-start entry over to the agent.
// Blocking: the start runs it on the blocking pool and only logs its outcome.
#pragma once

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::services::autostart {

[[nodiscard]] Result<void, Error> migrate_legacy_entry();

}  // namespace quorvale::agent::services::autostart
