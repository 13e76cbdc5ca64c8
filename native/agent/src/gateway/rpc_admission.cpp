// rpc_admission.cpp: who may open the gateway's `/rpc` WebSocket, as whom, and with which rights.
// Tray mode trusts only the Authorization header; server mode (browsers) also reads the
// subprotocol entries, checks the Origin and locks out addresses that keep guessing.
#include "gateway/rpc_admission.hpp"

#include "base/constant_time.hpp"
#include "gateway/link_service.hpp"
#include "gateway/log_target.hpp"
#include "gateway/session.hpp"

namespace quorvale::agent::gateway {

namespace {

// Takes an `/rpc` upgrade from request to running session. RpcRouteState::upgrade checks the
// WebSocket prerequisites, asks admit_rpc for a principal, takes a session slot and returns a
// callback that serves the session. admit_rpc follows the server path when the state holds a
// ServerModeAccess and the tray path otherwise. Both try the agent token first and a linked device
// last, with the access key between them in server mode.
Admitted admitted(ClientPrincipal principal, bool local_platform, std::optional<std::string> subprotocol = {}) {
    return Admitted{std::move(principal), local_platform, std::move(subprotocol)};
}

// The agent token never matches when empty: an empty presented credential must not let anyone in.
bool matches_agent_token(const RpcRouteState& state, std::string_view presented) {
    // The tests run left to right, so a null or empty token ends the check before the comparison.
    // The comparison takes constant time so that the delay does not reveal how much of a guess was
    // right.
    return state.agent_token && !state.agent_token->empty() && constant_time_equals(presented, *state.agent_token);
}

// The agent token is tried first and brings the local-platform right; a linked device is admitted
// without it. A missing header and an unknown credential both end in 401.
net::awaitable<Result<Admitted, unsigned>> admit_tray(const RpcRouteState& state, const listener::HttpRequest& request) {
    const auto bearer = listener::bearer_credential(request.headers.first("authorization"));
    if (!bearer) co_return Err(401u);
    if (matches_agent_token(state, *bearer)) co_return admitted(ClientPrincipal{ClientPrincipal::AgentToken{}}, true);
    if (state.link) {
        std::string credential(*bearer);
        if (auto device = co_await state.link->verify_control_credential(credential)) {
            ClientPrincipal device_principal{ClientPrincipal::LinkedDevice{std::move(credential), std::move(*device)}};
            co_return admitted(std::move(device_principal), false);
        }
    }
    co_return Err(401u);
}

net::awaitable<Result<Admitted, unsigned>> admit_server(const RpcRouteState& state, ServerModeAccess& server,
                                                        const listener::HttpRequest& request) {
    // A refused Origin ends the request before any credential is read, so it neither adds to the
    // peer's failures nor clears them.
    if (!listener::origin_is_allowed(request.headers)) co_return Err(403u);

    const auto bearer = listener::bearer_credential(request.headers.first("authorization"));
    const listener::SubprotocolOffer offer = listener::read_subprotocol_offer(request.headers);
    std::optional<std::string> presented;
    // The Authorization header wins over a subprotocol token, and that token counts only when the
    // rpc subprotocol is offered beside it. With bearer A and token B, only A is compared.
    if (bearer) {
        presented.emplace(*bearer);
    } else if (offer.rpc_offered && offer.token) {
        presented = offer.token;
    }

    const auto now = state.clock->now();
    const listener::IpAddress& peer = request.peer.ip;
    // The lockout is tested before any comparison, so a locked-out address gets 429 even with the
    // right key and cannot use the answer to confirm a guess.
    if (server.limiter().is_locked_out(peer, now)) co_return Err(429u);

    std::optional<Admitted> outcome;
    if (presented && matches_agent_token(state, *presented)) {
        outcome = admitted(ClientPrincipal{ClientPrincipal::AgentToken{}}, false);
    } else if (const std::string key = server.access_key();
               presented && !presented->empty() && !key.empty() && constant_time_equals(*presented, key)) {
        outcome = admitted(ClientPrincipal{ClientPrincipal::AccessKey{*presented}}, false);
    } else {
        // Only a bearer is ever tried as a control credential, never a subprotocol token.
        std::optional<std::string> bearer_text;
        if (bearer) bearer_text.emplace(*bearer);
        if (auto device = co_await server.verify_link_credential(std::move(bearer_text))) {
            outcome = admitted(ClientPrincipal{ClientPrincipal::LinkedDevice{std::move(device->credential),
                                                                             std::move(device->device)}},
                               false);
        }
    }

    if (!outcome) {
        // Only a request that presented a credential counts as a failure; one without any gets a
        // plain 401. When record_failure returns true, this same attempt is already answered with
        // 429.
        if (presented && server.limiter().record_failure(peer, now)) co_return Err(429u);
        co_return Err(401u);
    }
    server.limiter().clear(peer);
    // The local-platform right is settled here for the agent token and the access key. A linked
    // device keeps false, even from this machine or with the switch on.
    if (!outcome->principal.is_linked_device()) {
        outcome->local_platform = server.allow_local_platform() || listener::request_is_local(request);
    }
    // A WebSocket server may select only a subprotocol the client offered, so the name is echoed
    // only then. The token entry is never echoed.
    if (offer.rpc_offered) outcome->subprotocol.emplace(listener::kRpcSubprotocol);
    co_return std::move(*outcome);
}

}  // namespace

net::awaitable<Result<Admitted, unsigned>> admit_rpc(const RpcRouteState& state, const listener::HttpRequest& request) {
    if (state.server) co_return co_await admit_server(state, *state.server, request);
    co_return co_await admit_tray(state, request);
}

// Counts without a lock and never passes the limit. With limit 2 and one session live, two callers
// may both read 1; one stores 2, the other's exchange fails, reloads live as 2 and returns null.
std::shared_ptr<void> SessionSlots::take() {
    std::size_t live = live_->load();
    do {
        if (live >= limit_) return nullptr;
    } while (!live_->compare_exchange_weak(live, live + 1));
    class Held {
    public:
        explicit Held(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        // Gives the slot back when the last owner lets go. Copying is deleted because a copy would
        // subtract twice for one slot, and the shared counter lets a held slot outlive the
        // SessionSlots object.
        ~Held() { live_->fetch_sub(1); }

    private:
        std::shared_ptr<std::atomic<std::size_t>> live_;
    };
    return std::make_shared<Held>(live_);
}

net::awaitable<listener::RouteOutcome> RpcRouteState::upgrade(listener::HttpRequest request) const {
    const RpcRouteState& state = *this;
    if (auto refused = check_upgrade_prerequisites(request)) co_return std::move(*refused);
    auto admission = co_await admit_rpc(state, request);
    if (!admission.ok()) co_return listener::HttpResponse::bare(admission.error());
    // The slot is taken after admission, so peers without a valid credential cannot use up the
    // slots. A null sessions pointer means no limit, which is why the next test checks both.
    std::shared_ptr<void> slot = sessions ? sessions->take() : std::shared_ptr<void>();
    if (sessions && !slot) {
        kLog.warn("gateway refused a session: every session slot is taken", {{"limit", sessions->limit()}});
        listener::HttpResponse busy = listener::HttpResponse::bare(503);
        busy.headers.add("retry-after", "5");
        co_return busy;
    }
    Admitted granted = std::move(admission).value();
    auto credential = std::make_shared<SessionCredential>(std::move(granted.principal));
    listener::UpgradeAccepted accepted;
    accepted.subprotocol = std::move(granted.subprotocol);
    // The callback runs after this coroutine has returned, so it captures copies and never the
    // state itself. If it is dropped without running, its slot is released with it.
    accepted.run = [context = std::shared_ptr<const GatewayContext>(state.context), shutdown = state.shutdown,
                    credential, local_platform = granted.local_platform,
                    slot = std::move(slot)](std::shared_ptr<listener::WsConnection> socket) {
        // The slot is handed to the session's own frame, which lasts as long as the session.
        return [](net::awaitable<void> session, std::shared_ptr<void> held) -> net::awaitable<void> {
            (void)held;
            // Session and slot are passed as parameters because a coroutine frame keeps its
            // parameters, whereas captures of this temporary lambda would be gone once the return
            // statement ends.
            co_await std::move(session);
        }(serve_session(std::move(socket), context, shutdown, credential, local_platform), slot);
    };
    co_return accepted;
}

}  // namespace quorvale::agent::gateway
