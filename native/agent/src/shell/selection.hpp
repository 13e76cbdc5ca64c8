// selection.hpp: keeps the agent's selection subscription at the daemon in step with whether
// anyone can answer selection questions: a connected desktop UI, or the agent resident in its tray.
// Updates run one at a time (an asynchronous lock held across the daemon call).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "shell/context.hpp"

namespace quorvale::agent::shell {

// A forced call re-sends the subscription when it is wanted and already recorded.
boost::asio::awaitable<void> update_selection_subscription(std::shared_ptr<ShellContext> context, bool force);

}  // namespace quorvale::agent::shell
