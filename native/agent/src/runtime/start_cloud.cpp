// start_cloud.cpp: the cloud client and its tasks, the settings-sync task first among them.
#include "runtime/start_cloud.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "daemon_client/engine_calls.hpp"
#include "sync/methods.hpp"
#include "sync/task.hpp"

namespace quorvale::agent::runtime {

namespace {

// The daemon's configuration writes of settings sync.
sync::ConfigPatcher config_patcher(std::shared_ptr<daemon_client::EngineClient> daemon) {
    // The returned function owns a share of the client, which keeps the dereferenced object alive
    // for as long as the function itself exists. The expected revision is passed through
    // unchanged.
    return [daemon](std::uint64_t expected, std::map<std::string, std::string> values) {
        return daemon_client::patch_config(*daemon, expected, std::move(values));
    };
}

}  // namespace

boost::asio::awaitable<Result<CloudStarted, Error>> start_cloud(cloud::CloudInputs inputs, ShutdownTasks& tasks) {
    // The sync task is later spawned on the same executor that runs this coroutine.
    auto executor = co_await boost::asio::this_coro::executor;
    // The context is made once the client exists; the gateway's sync methods share it with the task.
    auto sync_context = std::make_shared<std::shared_ptr<const sync::SyncContext>>();
    // Made before the client so that the change hook and the sync context share one signal,
    // whichever of them is used first.
    auto sync_wake = std::make_shared<sync::WakeSignal>();
    inputs.sync_change = [sync_wake] { sync_wake->raise(); };
    // The hub, store, daemon and shutdown token are copied into the closure because inputs as a
    // whole is moved into create() below. The closure runs only when it is called with a client;
    // it then fills the shared cell and starts the task.
    inputs.spawn_sync = [executor, sync_context, sync_wake, hub = inputs.hub, store = inputs.store,
                         daemon = inputs.daemon, shutdown = inputs.shutdown](const cloud::CloudApiClient& client) {
        auto context = std::make_shared<const sync::SyncContext>(sync::SyncContext{.client = client,
                                                                                   .hub = hub,
                                                                                   .store = store,
                                                                                   .patch_config = config_patcher(daemon),
                                                                                   .sync_wake = sync_wake});
        *sync_context = context;
        return async::spawn(executor, sync::task(context, shutdown.child()));
    };
    auto cloud = co_await cloud::create(std::move(inputs));
    // Returning here leaves the shutdown's task list untouched.
    if (!cloud.ok()) co_return Err(Error::message(cloud.error().display()));
    auto& made = cloud.value();
    tasks.background.emplace_back("cloud sync", std::move(made.cloud_sync));
    // The cell is read only after create() has finished. If spawn_sync was not called by then, it
    // still holds null and sync is null too; otherwise the gateway's sync methods work on the very
    // context the task uses.
    co_return CloudStarted{.auth = std::move(made.gateway_auth),
                           .api = std::move(made.gateway_api),
                           .client = made.client,
                           .sync = *sync_context ? sync::make_gateway_sync(*sync_context) : nullptr};
}

}  // namespace quorvale::agent::runtime
