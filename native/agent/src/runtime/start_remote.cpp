// start_remote.cpp: the remote-task service and its gateway methods over one shared context.
#include "runtime/start_remote.hpp"

#include <utility>

#include "remote/operations.hpp"

namespace quorvale::agent::runtime {

// Packs the parts of RemoteStart into one constant context and gives it to two users: the
// remote-task service, spawned here and handed to the shutdown's background tasks, and the gateway
// methods returned to the caller. Both work with the same client, store and hub.
std::shared_ptr<ports::RemoteTasks> start_remote(const async::Executor& executor, RemoteStart start,
                                                             ShutdownTasks& tasks) {
    // The members are moved out of start, except shutdown, which the spawn below still needs for
    // the service's child token.
    auto context = std::make_shared<const remote::RemoteContext>(remote::RemoteContext{.client = std::move(start.client),
                                                                                       .daemon = std::move(start.daemon),
                                                                                       .hub = std::move(start.hub),
                                                                                       .store = std::move(start.store),
                                                                                       .notify_feed = std::move(start.feed),
                                                                                       .reconnect = std::move(start.reconnect)});
    tasks.background.emplace_back("remote tasks", async::spawn(executor, remote::run_service(context, start.shutdown.child())));
    return remote::make_gateway_remote(context);
}

}  // namespace quorvale::agent::runtime
