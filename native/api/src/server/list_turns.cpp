// list_turns.cpp: the one set of turns for whole-list answers in the process.
#include "server/list_turns.hpp"

#include "async/clock.hpp"

namespace quorvale::api {

boost::asio::awaitable<std::optional<async::SemaphorePermit>> whole_list_turn() {
    static async::Semaphore turns(kWholeListTurns);
    auto waited = co_await async::with_timeout(async::system_clock(), kWholeListWait, turns.acquire());
    if (!waited || !waited->ok()) co_return std::nullopt;
    co_return std::move(*waited).value();
}

}  // namespace quorvale::api
