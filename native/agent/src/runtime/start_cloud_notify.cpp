// start_cloud_notify.cpp: the cloud-notification service; the device metadata report and the CDN worker.
#include "runtime/start_cloud_notify.hpp"

#include <utility>

#include "base/environment.hpp"
#include "cdn_worker/worker.hpp"
#include "cloud_notify/methods.hpp"
#include "device_meta/device_meta.hpp"

namespace quorvale::agent::runtime {

// Starts the cloud tasks that work beside settings sync, in two steps the caller runs separately.
// The first builds one notification service, spawns its loop, and returns a gateway view and a
// feed taken from that same object. The second spawns the device metadata report and the CDN
// worker from one set of shared handles. Each task gets its own child of the given shutdown token
// and is appended to the background list under a name.
CloudNotifyStarted start_cloud_notify(const async::Executor& executor, CloudNotifyStart start, ShutdownTasks& tasks) {
    auto notify = std::make_shared<cloud_notify::CloudNotifyService>(
        cloud_notify::CloudNotifyInputs{.cloud = cloud_notify::cloud_port(start.client),
                                        .hub = start.hub,
                                        .store = start.store,
                                        .shutdown = start.shutdown.child(),
                                        .clock = nullptr});
    // The notices receiver is moved into the loop, which becomes its one reader; the service
    // itself is shared, since the gateway view below needs it too.
    tasks.background.emplace_back("cloud notify",
                                  async::spawn(executor, cloud_notify::service(notify, std::move(start.notices))));
    return CloudNotifyStarted{.gateway = cloud_notify::gateway_service(notify), .feed = notify->feed()};
}

void start_cloud_reports(const async::Executor& executor, CloudReportsStart start, ShutdownTasks& tasks) {
    // The handles are copied, not moved, because the CDN worker below needs the same client, hub
    // and token. The download directory is worked out from the process environment each time the
    // callback runs, not once at start.
    tasks.background.emplace_back(
        "device metadata",
        async::spawn(executor, device_meta::run(device_meta::DeviceMetaContext{
                                   .cloud = device_meta::cloud_port(start.client),
                                   .hub = start.hub,
                                   .shutdown = start.shutdown.child(),
                                   .clock = nullptr,
                                   .user_dir = [] { return device_meta::user_download_dir(process_environment()); }})));
    tasks.background.emplace_back("CDN", async::spawn(executor, cdn_worker::run(cdn_worker::CdnWorkerContext{
                                                                    .cloud = start.client,
                                                                    .daemon = start.daemon,
                                                                    .hub = start.hub,
                                                                    .shutdown = start.shutdown.child(),
                                                                    .clock = nullptr})));
}

}  // namespace quorvale::agent::runtime
