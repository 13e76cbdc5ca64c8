// start_link.cpp: the device link's port and probe rounds.
#include "runtime/start_link.hpp"

#include <utility>

namespace quorvale::agent::runtime {

std::shared_ptr<link::StartLinkPort> start_link(const async::Executor& executor, LinkStart start, ShutdownTasks& tasks) {
    auto port = std::make_shared<link::StartLinkPort>(executor, start.env, start.server_mode, start.local, start.store, start.hub);
    tasks.background.emplace_back("device link", async::spawn(executor, link::probe_rounds(port, start.shutdown)));
    return port;
}

}  // namespace quorvale::agent::runtime
