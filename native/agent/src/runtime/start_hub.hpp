// start_hub.hpp: the event hub's first tables, from the persisted state and the launch, and the
// projection task that feeds the hub from the daemon link.
#pragma once

#include <memory>
#include <optional>

#include "async/channel.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "daemon_client/client.hpp"
#include "event_hub/event_hub.hpp"
#include "event_hub/projection.hpp"
#include "event_hub/state_tables.hpp"
#include "power/power.hpp"
#include "program/launch.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/update_status.hpp"
#include "runtime/shutdown_order.hpp"
#include "sound/service.hpp"
#include "state/agent_state.hpp"

namespace quorvale::agent::runtime {

// The tables the hub starts with: the persisted members, the shell's state for this launch and the
// update status of this install.
event_hub::AgentStateTables initial_tables(const state::AgentState& agent_state, const program::RuntimeLaunch& launch,
                                           protocol::UpdateStatusDto update);

struct ProjectionStart {
    std::optional<async::Receiver<daemon_client::DaemonLinkEvent>> link_events;
    event_hub::EventHub hub;
    std::optional<sound::SoundIntake> sound;
    async::Sender<protocol::TaskNoticeDto> notices;
    std::shared_ptr<agent::power::PowerState> power;
    async::ShutdownToken shutdown;
};

// Spawns the projection when the link's events are there. What it returns is set, before the
// projection ends, when the connection task gave up on the daemon for good; read it only once the
// shutdown has joined the projection.
std::shared_ptr<std::optional<protocol::RpcErrorData>> start_projection(const async::Executor& executor,
                                                                        ProjectionStart start, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
