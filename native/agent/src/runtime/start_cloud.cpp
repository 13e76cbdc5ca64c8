// start_cloud.cpp: the cloud client and its tasks.
#include "runtime/start_cloud.hpp"

#include <utility>

namespace quorvale::agent::runtime {

boost::asio::awaitable<Result<CloudStarted, Error>> start_cloud(cloud::CloudInputs inputs, ShutdownTasks& tasks) {
    auto cloud = co_await cloud::create(std::move(inputs));
    if (!cloud.ok()) co_return Err(Error::message(cloud.error().display()));
    auto& made = cloud.value();
    tasks.background.emplace_back("cloud sync", std::move(made.cloud_sync));
    tasks.background.emplace_back("cloud notify", std::move(made.cloud_notify));
    tasks.background.emplace_back("remote tasks", std::move(made.remote_tasks));
    tasks.background.emplace_back("device metadata", std::move(made.device_metadata));
    tasks.background.emplace_back("CDN", std::move(made.cdn));
    co_return CloudStarted{.auth = std::move(made.gateway_auth), .api = std::move(made.gateway_api)};
}

}  // namespace quorvale::agent::runtime
