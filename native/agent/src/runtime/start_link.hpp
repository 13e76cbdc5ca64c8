// start_link.hpp: the device link's start: the port made here gives the readiness task the
// gateway state's link members, the agent's link store and the link engine, and the probe-rounds
// task runs beside it.
#pragma once

#include <memory>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/device_link.hpp"
#include "ports/link_service.hpp"
#include "listener/transport.hpp"
#include "device_link/device_link.hpp"
#include "runtime/shutdown_order.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

struct LinkStart {
    const Environment& env;
    bool server_mode = false;
    listener::SocketAddress local;
    state::AgentStateStore store;
    event_hub::EventHub hub;
    async::ShutdownToken shutdown;
};

std::shared_ptr<device_link::StartLinkPort> start_link(const async::Executor& executor, LinkStart start, ShutdownTasks& tasks);

// The gateway's device-link service over the started port.
std::shared_ptr<ports::DeviceLink> link_gateway_service(std::shared_ptr<device_link::StartLinkPort> port);
// The gateway's view of the device link: control credentials checked against whatever engine runs
// at the time of each check, and the roster's changes passed on to sessions of linked devices.
std::shared_ptr<ports::LinkService> start_link_credentials(const async::Executor& executor,
                                                             std::shared_ptr<device_link::StartLinkPort> port,
                                                             const LinkStart& start, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
