// start_remote.hpp: the remote-task service over the cloud client, handed to the shutdown as
// "remote tasks", and the gateway's remote-task methods that share its context.
#pragma once

#include <memory>
#include <optional>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/wake_signal.hpp"
#include "cloud/client.hpp"
#include "cloud_notify/service.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/remote_tasks.hpp"
#include "runtime/shutdown_order.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

struct RemoteStart {
    cloud::CloudApiClient client;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    std::optional<cloud_notify::NotifyFeed> feed;
    // Made before the cloud client, whose device methods raise it too.
    std::shared_ptr<async::WakeSignal> reconnect;
    async::ShutdownToken shutdown;
};

std::shared_ptr<ports::RemoteTasks> start_remote(const async::Executor& executor, RemoteStart start,
                                                             ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
