// start_cloud.cpp: the cloud client and its tasks.
#include "runtime/start_cloud.hpp"

#include <utility>

namespace quorvale::agent::runtime {

boost::asio::awaitable<Result<void, Error>> start_cloud(cloud::CloudInputs inputs, ShutdownTasks& tasks) {
    auto cloud = co_await cloud::create(std::move(inputs));
    if (!cloud.ok()) co_return Err(std::move(cloud).error());
    tasks.background.emplace_back("cloud sync", std::move(cloud.value().cloud_sync));
    tasks.background.emplace_back("remote tasks", std::move(cloud.value().remote_tasks));
    tasks.background.emplace_back("device metadata", std::move(cloud.value().device_metadata));
    tasks.background.emplace_back("CDN", std::move(cloud.value().cdn));
    tasks.background.emplace_back("cloud notify", std::move(cloud.value().cloud_notify));
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::runtime
