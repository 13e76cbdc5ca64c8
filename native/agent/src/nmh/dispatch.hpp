// dispatch.hpp: the bridge's action dispatcher: one reply for every request, failures included.
// It works over plain records, so tests drive it without a socket.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nmh/pipe.hpp"
#include "protocol/task.hpp"
#include "nmh/browser_bridge.hpp"

namespace quorvale::agent::nmh {

namespace net = boost::asio;

using BridgeContext = nmh::browser_bridge::BridgeContext;

// Page size of the engine's task listing.
inline constexpr std::size_t kTaskPageSize = 5000;
// Completed tasks the extension is shown, the highest task ids first.
inline constexpr std::size_t kKeptCompletedTasks = 10;

net::awaitable<PipeReply> dispatch(PipeMessage request, const BridgeContext& context);

// Every task that is not completed in its order, then the 10 completed ones with the largest
// numeric ids (an id that is not a number counts as 0; equal ids keep their order).
std::vector<protocol::TaskDto> compact_task_list(std::vector<protocol::TaskDto> tasks);

// The entries of a `tasks` reply with each task's download speed from `speeds` (0 without an
// entry), stopping before the entry that would take the reply frame past what a browser accepts.
std::vector<NmhTask> capped_task_entries(const std::vector<protocol::TaskDto>& tasks, std::uint64_t msg_id,
                                         const api::SpeedMap& speeds = {});

}  // namespace quorvale::agent::nmh
