// list_turns.hpp: the answers that list every task, whichever surface asks for one (the
// management API, MCP, the browser bridge). A few are built at once; the others wait their turn
// for a while and are then told the agent is busy, so that no crowd of clients can make the agent
// hold many copies of a large task table at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"

namespace quorvale::api {

inline constexpr std::size_t kWholeListTurns = 2;
inline constexpr std::chrono::seconds kWholeListWait{20};
inline constexpr std::string_view kWholeListBusy = "busy: other task lists are being built; try again shortly";

// A turn, held while the answer is built; none when no turn came free within kWholeListWait.
boost::asio::awaitable<std::optional<async::SemaphorePermit>> whole_list_turn();

}  // namespace quorvale::api
