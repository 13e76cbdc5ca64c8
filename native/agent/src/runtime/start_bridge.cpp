// bridge_service.cpp: the browser bridge's socket service and its registration check, each run once.
// The service's error is logged and dropped, so the ordered shutdown never sees one from it.
#include "runtime/bridge_service.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

net::awaitable<void> run_nmh_ipc_service(std::shared_ptr<services::NmhBridge> bridge, services::NmhReadySender ready,
                                         async::ShutdownToken shutdown) {
    async::ShutdownToken service_token = shutdown;
    auto served = co_await bridge->serve_ipc(std::move(service_token), std::move(ready));
    if (!served.ok()) {
        kLog.warn("NMH IPC service stopped; browser relay unavailable", {{"error", served.error().display()}});
        co_return;
    }
    // Read only now: a service that failed at the moment of shutdown is reported above regardless.
    if (!shutdown.is_cancelled()) kLog.warn("NMH IPC service stopped unexpectedly; browser relay unavailable");
}

net::awaitable<void> run_nmh_registration(std::shared_ptr<services::NmhBridge> bridge,
                                          services::NmhReadyReceiver ready) {
    auto signal = co_await ready.receive();
    const bool socket_ready = signal.ok();
    auto outcome = co_await bridge->ensure_registration(socket_ready);
    std::visit(
        [](const auto& result) {
            using T = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<T, services::RegistrationUpToDate>) {
                kLog.debug("NMH registration up to date");
            } else if constexpr (std::is_same_v<T, services::RegistrationRepaired>) {
                kLog.info("NMH registration repaired", {{"relay", result.relay.string()}});
            } else {
                kLog.warn("NMH auto-registration failed", {{"error", result.display()}});
            }
        },
        outcome);
}

}  // namespace quorvale::agent::runtime
