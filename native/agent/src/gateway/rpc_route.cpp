// rpc_route.cpp: the gateway's `/rpc` route: admission, a session slot, then the session.
// A connection that finds every slot taken is answered at once, never queued.
#include "gateway/rpc_route.hpp"

#include "gateway/log_target.hpp"
#include "gateway/session.hpp"

namespace quorvale::agent::gateway {

net::awaitable<listener::RouteOutcome> RpcRouteState::upgrade(listener::HttpRequest request) const {
    const RpcRouteState& state = *this;
    if (auto refused = listener::check_upgrade_prerequisites(request)) co_return std::move(*refused);
    auto admission = co_await listener::admit_rpc(state, request);
    if (!admission.ok()) co_return listener::HttpResponse::bare(admission.error());
    std::shared_ptr<void> slot = sessions ? sessions->take() : std::shared_ptr<void>();
    if (sessions && !slot) {
        kLog.warn("gateway refused a session: every session slot is taken", {{"limit", sessions->limit()}});
        listener::HttpResponse busy = listener::HttpResponse::bare(503);
        busy.headers.add("retry-after", "5");
        co_return busy;
    }
    listener::Admitted granted = std::move(admission).value();
    auto credential = std::make_shared<SessionCredential>(std::move(granted.principal));
    listener::UpgradeAccepted accepted;
    accepted.subprotocol = std::move(granted.subprotocol);
    accepted.run = [context = std::shared_ptr<const GatewayContext>(state.context), shutdown = state.shutdown,
                    credential, local_platform = granted.local_platform,
                    slot = std::move(slot)](std::shared_ptr<listener::WsConnection> socket) {
        // The slot is handed to the session's own frame, which lasts as long as the session.
        return [](net::awaitable<void> session, std::shared_ptr<void> held) -> net::awaitable<void> {
            (void)held;
            co_await std::move(session);
        }(serve_session(std::move(socket), context, shutdown, credential, local_platform), slot);
    };
    co_return accepted;
}

}  // namespace quorvale::agent::gateway
