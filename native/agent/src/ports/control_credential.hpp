// control_credential.hpp: what a linked device's control credential may never reach, whichever
// way it comes in: `/rpc` methods and the HTTP routes read the same list.
// The credential drives downloads. Pairing in any form would plant a device that keeps its access
// once the controlling one is removed; stored secrets and the diagnostics and log exports tell
// what this machine's user keeps and did.
#pragma once

#include <string_view>

namespace quorvale::agent::ports {

// True when a control credential may call the `/rpc` method `method`.
bool control_credential_may_call(std::string_view method) noexcept;

// True when a control credential may request the HTTP route at `path` (no query).
bool control_credential_may_fetch(std::string_view path) noexcept;

}  // namespace quorvale::agent::ports
