// start_cloud.cpp: the cloud client and its tasks.
#include "runtime/start_cloud.hpp"

#include <utility>

namespace quorvale::agent::runtime {

boost::asio::awaitable<Result<CloudStarted, Error>> start_cloud(cloud::CloudInputs inputs, ShutdownTasks& tasks) {
    auto cloud = co_await cloud::create(std::move(inputs));
    if (!cloud.ok()) co_return Err(Error::message(cloud.error().display()));
    auto& made = cloud.value();
    tasks.background.emplace_back("cloud sync", std::move(made.cloud_sync));
    tasks.background.emplace_back("remote tasks", std::move(made.remote_tasks));
    co_return CloudStarted{.auth = std::move(made.gateway_auth), .api = std::move(made.gateway_api), .client = made.client};
}

}  // namespace quorvale::agent::runtime
