// start_server.hpp: `quorvale-agent --server`: the headless start with two-stage signals.
// The first shutdown signal asks for a full quit; a second one cancels the runtime at once.
#pragma once

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::runtime {

// The whole mode: options from the environment, a runtime of its own, the recorded start.
[[nodiscard]] Result<void, Error> run_server();

}  // namespace quorvale::agent::runtime
