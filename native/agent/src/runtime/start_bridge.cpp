// start_bridge.cpp: the browser bridge's socket service and its registration check, each run once.
// The service's error is logged and dropped, so the ordered shutdown never sees one from it.
#include "runtime/start_bridge.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "nmh/ipc.hpp"
#include "nmh/registry.hpp"
#include "nmh/browser_bridge.hpp"
#include "sniff_rules/service.hpp"
#include "task_events/task_events.hpp"
#include "runtime/log_target.hpp"
#include "runtime/start_diagnostics.hpp"

namespace quorvale::agent::runtime {

// Starts the browser bridge and runs its two tasks, which are joined only by a one-shot ready
// signal. start_bridge builds the bridge, gives the sending end to the socket service and the
// receiving end to the registration check, and keeps a handle to the service alone. The service
// logs why it ended and returns nothing. The check waits for the signal, passes on whether the
// socket came up, and logs one of three outcomes.
net::awaitable<void> run_nmh_ipc_service(std::shared_ptr<ports::NmhBridge> bridge, ports::NmhReadySender ready,
                                         async::ShutdownToken shutdown) {
    // A copy goes to the service so that the original token can still be queried after serve_ipc
    // returns.
    async::ShutdownToken service_token = shutdown;
    auto served = co_await bridge->serve_ipc(std::move(service_token), std::move(ready));
    if (!served.ok()) {
        kLog.warn("NMH IPC service stopped; browser relay unavailable", {{"error", served.error().display()}});
        // Leaves here so that one failure does not also log the unexpected-stop warning below.
        co_return;
    }
    // Read only now: a service that failed at the moment of shutdown is reported above regardless.
    if (!shutdown.is_cancelled()) kLog.warn("NMH IPC service stopped unexpectedly; browser relay unavailable");
}

net::awaitable<void> run_nmh_registration(std::shared_ptr<ports::NmhBridge> bridge,
                                          ports::NmhReadyReceiver ready) {
    auto signal = co_await ready.receive();
    // A signal that closes without firing counts as socket not ready; the registration is still
    // checked, with false.
    const bool socket_ready = signal.ok();
    auto outcome = co_await bridge->ensure_registration(socket_ready);
    std::visit(
        [](const auto& result) {
            using T = std::decay_t<decltype(result)>;
            // The branch is picked at compile time for each alternative, so whatever type reaches
            // the final else must offer display().
            if constexpr (std::is_same_v<T, ports::RegistrationUpToDate>) {
                kLog.debug("NMH registration up to date");
            } else if constexpr (std::is_same_v<T, ports::RegistrationRepaired>) {
                kLog.info("NMH registration repaired", {{"relay", result.relay.string()}});
            } else {
                kLog.warn("NMH auto-registration failed", {{"error", result.display()}});
            }
        },
        outcome);
}

void start_bridge(const async::Executor& executor, BridgeStart start, ShutdownTasks& tasks) {
    // Made before the daemon handle moves into the bridge.
    auto rules = sniff_rules::default_sources(start.agent_dir / "sniff-rules", start.env,
                                              egress_plan_source(start.daemon));
    // The hub is copied into the task-event feed, while the daemon, capture and platform handles
    // are given up to the bridge.
    auto bridge = nmh::browser_bridge::create(
        nmh::browser_bridge::BridgeContext{
            .daemon = std::move(start.daemon),
            .capture = std::move(start.capture),
            .task_events = task_events::start(executor, start.hub),
            .platform = std::move(start.platform),
            .sniff_rules = std::move(rules)},
        nmh::ipc_socket_path(start.env), nmh::registry_place(start.env));
    auto [ready_sender, ready_receiver] = ports::nmh_ready_signal();
    async::spawn_detached(executor, run_nmh_registration(bridge, std::move(ready_receiver)));
    // The token is moved last, and both coroutines hold their own share of the bridge, so it
    // outlives this function.
    tasks.bridge = async::spawn(executor, run_nmh_ipc_service(bridge, std::move(ready_sender), std::move(start.shutdown)));
}

}  // namespace quorvale::agent::runtime
