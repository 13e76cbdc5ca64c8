// start_cloud.hpp: the cloud client and its tasks (sync, remote tasks, device metadata, CDN,
// cloud notifications), each handed to the shutdown under its name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "cloud/cloud_client.hpp"
#include "runtime/shutdown_order.hpp"

namespace quorvale::agent::runtime {

boost::asio::awaitable<Result<void, Error>> start_cloud(cloud::CloudInputs inputs, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
