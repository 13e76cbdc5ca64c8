// clipboard_watch.hpp: the clipboard watch of the desktop agent (tray mode only).
// start() returns at once; the watch ends with the shutdown token.
#pragma once

#include <memory>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "runtime/event_hub.hpp"
#include "runtime/identity.hpp"

namespace quorvale::agent::services::clipboard_watch {

void start(const async::Executor& executor, runtime::EventHub hub, std::shared_ptr<const runtime::AgentContext> context,
           async::ShutdownToken shutdown);

}  // namespace quorvale::agent::services::clipboard_watch
