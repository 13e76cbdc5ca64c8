// start_hand_over.hpp: the socket in the data folder through which a later start of the agent
// hands over the links and files of its command line, in both modes. Only a start of this user's
// own program on the same data folder reaches it; browser relays reach only the bridge socket.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "async/shutdown_token.hpp"
#include "runtime/shutdown_order.hpp"

namespace quorvale::agent::runtime {

// Serves the hand-over socket of `agent_dir` until `shutdown`; the links go to `open_urls` (absent
// without a host, where the socket answers that this agent opens no links). Awaited at shutdown
// among the background tasks, so the socket is gone before the run ends.
void start_hand_over(const async::Executor& executor, const std::filesystem::path& agent_dir,
                     std::function<bool(std::vector<std::string>)> open_urls, async::ShutdownToken shutdown,
                     ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
