// start_cloud.hpp: the cloud client and the settings-sync task, handed to the shutdown under its
// name.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "cloud/cloud_client.hpp"
#include "ports/sync_service.hpp"
#include "runtime/shutdown_order.hpp"

namespace quorvale::agent::runtime {

// What the gateway's cloud-account methods use.
struct CloudStarted {
    std::shared_ptr<ports::CloudAuth> auth;
    std::shared_ptr<ports::CloudApi> api;
    std::shared_ptr<cloud::CloudApiClient> client;
    std::shared_ptr<ports::SyncService> sync;
};

// A base URL that fails the check is a start-up failure with the check's text.
boost::asio::awaitable<Result<CloudStarted, Error>> start_cloud(cloud::CloudInputs inputs, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
