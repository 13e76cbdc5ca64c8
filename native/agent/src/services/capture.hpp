// capture.hpp: the capture service state: pending captures over the daemon client and the hub.
// One per start, shared by the bridge context, the API host state and the agent context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/mutex.hpp"
#include "daemon_client/client.hpp"
#include "runtime/event_hub.hpp"

namespace quorvale::agent::services::capture {

struct CaptureService {
    CaptureService(daemon_client::DaemonClient daemon_client, runtime::EventHub event_hub)
        : daemon(std::move(daemon_client)), hub(std::move(event_hub)) {}

    daemon_client::DaemonClient daemon;
    runtime::EventHub hub;
    // Guards `pending`.
    async::AsyncMutex mutex;
    std::vector<std::string> pending;
};

std::shared_ptr<CaptureService> create(daemon_client::DaemonClient daemon, runtime::EventHub hub);

}  // namespace quorvale::agent::services::capture
