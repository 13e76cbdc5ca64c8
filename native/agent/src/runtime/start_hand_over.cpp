// start_hand_over.cpp: the command-line links' hand-over socket, run once.
#include "runtime/start_hand_over.hpp"

#include "async/task.hpp"
#include "nmh/open_request.hpp"

namespace quorvale::agent::runtime {

void start_hand_over(const async::Executor& executor, const std::filesystem::path& agent_dir,
                     std::function<bool(std::vector<std::string>)> open_urls, async::ShutdownToken shutdown,
                     ShutdownTasks& tasks) {
    // The callback and the token are moved into the call, and the task's handle goes into
    // `tasks.background` under this name. An empty `open_urls` is passed on as it is, for `serve`
    // to answer.
    tasks.background.emplace_back(
        "command-line links",
        async::spawn(executor, nmh::open_request::serve(agent_dir, std::move(open_urls), std::move(shutdown))));
}

}  // namespace quorvale::agent::runtime
