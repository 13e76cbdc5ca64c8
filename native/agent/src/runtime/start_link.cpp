// start_link.cpp: the device link's port and probe rounds, and the mDNS platform it announces on.
#include "runtime/start_link.hpp"

#include <utility>

#include "link/discovery/system_responder.hpp"

namespace quorvale::agent::runtime {

std::shared_ptr<link::StartLinkPort> start_link(const async::Executor& executor, LinkStart start, ShutdownTasks& tasks) {
    auto port = std::make_shared<link::StartLinkPort>(executor, start.env, start.server_mode, start.local, start.store, start.hub);
    // QUORVALE_MDNS switches multicast off altogether: no responder is ever made then.
    if (quorvale::link::discovery::mdns_enabled_by(start.env)) {
        port->set_mdns_platform([] { return quorvale::link::discovery::system_mdns_platform(); });
    }
    tasks.background.emplace_back("device link", async::spawn(executor, link::probe_rounds(port, start.shutdown)));
    return port;
}

}  // namespace quorvale::agent::runtime
