// start_update.hpp: self-update's start: the install kind, decided once before the hub's first
// tables; then the update service, whose install asks for a full quit marked as one for the
// update, its start-up task and its gateway methods.
#pragma once

#include <filesystem>
#include <memory>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/update_service.hpp"
#include "lifecycle/lifecycle.hpp"
#include "protocol/update_status.hpp"
#include "state/state_store.hpp"
#include "update/deployment.hpp"
#include "update/install/detect.hpp"

namespace quorvale::agent::runtime {

struct UpdateDetection {
    update::InstallContext install;
    update::UpdateDeployment deployment;
    protocol::UpdateStatusDto initial;  // the hub's first update status
};

UpdateDetection detect_update(bool server_mode, const Environment& env);

struct UpdateStart {
    const UpdateDetection& detection;
    std::filesystem::path agent_dir;
    std::shared_ptr<lifecycle::LifecycleContext> lifecycle;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    async::ShutdownToken shutdown;
};

std::shared_ptr<ports::UpdateService> start_update(const async::Executor& executor, UpdateStart start);

}  // namespace quorvale::agent::runtime
