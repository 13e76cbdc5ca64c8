// start_api.cpp: the management API host and its router.
#include "runtime/start_api.hpp"

#include <utility>

#include "api_host/host.hpp"
#include "task_events/task_events.hpp"

namespace quorvale::agent::runtime {

// Assembles the management API host from services the run has already started and returns the
// router built over it. The task-event feed and the blob endpoint are taken first, because the hub
// and the engine client are later moved into the host. When a device link is given, its operations
// and peer routes are built too; otherwise both pointers stay null. The configuration goes to the
// router, not to the host.
std::shared_ptr<api::http::RouteGroup> start_api(const async::Executor& executor, ApiStart start) {
    // The host's task events, followed from the start whether a client reads them yet or not.
    auto api_events = task_events::start(executor, start.hub);
    auto blob_endpoint = start.engine->http_endpoint();
    std::shared_ptr<device_link::service::PeerRoutes> link_peer;
    std::shared_ptr<device_link::LinkOps> link_ops;
    if (auto port = start.link) {
        link_ops = port->ops();
        device_link::service::PeerRoutes::MetaSource meta;
        // Captures the link operations weakly, so this callback does not keep them alive; once
        // they are gone it answers with a default LinkHello. If ops() gave null, meta stays an
        // empty function.
        if (link_ops) meta = [ops = std::weak_ptr<device_link::LinkOps>(link_ops)] {
            auto running = ops.lock();
            return running ? running->local_device_meta() : quorvale::link::LinkHello{};
        };
        // The first callback asks the port for its engine at each call instead of fixing one now.
        link_peer = std::make_shared<device_link::service::PeerRoutes>(
            [port] { return port->engine(); },
            std::make_shared<device_link::service::DaemonTaskSink>(start.engine), port->service(), std::move(meta));
    }
    // Without link credentials trusted_proxy is an empty function, not one that answers false.
    auto host = api_host::AgentApiHost::create(api_host::AgentApiHostParts{
        .ui_language = std::move(start.ui_language),
        .daemon = std::move(start.engine),
        .hub = std::move(start.hub),
        .capture = std::move(start.capture),
        .task_events = std::move(api_events),
        .link_identity = std::move(start.link_identity),
        .link_peer = std::move(link_peer),
        .link_ops = std::move(link_ops),
        .trusted_proxy = start.link_credentials
                             ? std::function<bool(const api::http::IpAddress&)>(
                                   [credentials = start.link_credentials](const api::http::IpAddress& address) {
                                       return credentials->is_trusted_proxy(address);
                                   })
                             : nullptr,
        .blob_endpoint = std::move(blob_endpoint),
    });
    return api::api_server::router(host, std::move(start.config));
}

}  // namespace quorvale::agent::runtime
