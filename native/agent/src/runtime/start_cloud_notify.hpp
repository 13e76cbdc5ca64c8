// start_cloud_notify.hpp: the cloud tasks that follow the account beside sync and remote tasks:
// the cloud-notification service (fed by the task-notice intake), then, once the remote-task
// service runs, the device metadata report and the CDN worker, each handed to the shutdown under
// its name.
#pragma once

#include <memory>

#include "async/channel.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "cloud/client.hpp"
#include "cloud_notify/service.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/cloud_notify.hpp"
#include "protocol/task_notice.hpp"
#include "runtime/shutdown_order.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::runtime {

struct CloudNotifyStart {
    cloud::CloudApiClient client;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    async::Receiver<protocol::TaskNoticeDto> notices;
    async::ShutdownToken shutdown;
};

struct CloudNotifyStarted {
    std::shared_ptr<ports::CloudNotify> gateway;
    // The sending side of the notify feed, for the remote-task service's stream.
    cloud_notify::NotifyFeed feed;
};

CloudNotifyStarted start_cloud_notify(const async::Executor& executor, CloudNotifyStart start, ShutdownTasks& tasks);

// The device metadata report and the CDN worker, started after the remote-task service: the
// cloud tasks start as sync, notifications, remote tasks, device metadata, CDN.
struct CloudReportsStart {
    cloud::CloudApiClient client;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    async::ShutdownToken shutdown;
};
void start_cloud_reports(const async::Executor& executor, CloudReportsStart start, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
