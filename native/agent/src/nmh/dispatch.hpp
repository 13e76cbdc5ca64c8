// dispatch.hpp: the bridge's action dispatcher: one reply for every request, failures included.
// It works over plain records, so tests drive it without a socket.
#pragma once

#include <string>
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

// The `tasks` reply: an entry per task with its download speed from `speeds` (0 without an
// entry), stopping before the entry that would take the reply frame past what a browser accepts.
// A list cut so carries the message of cut_task_list_message; a whole one carries none.
PipeReply task_list_reply(const std::vector<protocol::TaskDto>& tasks, std::uint64_t msg_id,
                          const api::SpeedMap& speeds = {});
std::string cut_task_list_message(std::size_t shown, std::size_t listed);

}  // namespace quorvale::agent::nmh
