// rpc_admission.cpp: who may open the gateway's `/rpc` WebSocket, as whom, and with which rights.
// Tray mode trusts only the Authorization header; server mode (browsers) also reads the
// subprotocol entries, checks the Origin and locks out addresses that keep guessing.
#include "listener/rpc_admission.hpp"

#include "base/constant_time.hpp"
#include "ports/link_service.hpp"

namespace quorvale::agent::listener {

namespace {

// Picks the server path when server access is configured and the tray path otherwise; either
// yields an Admitted principal or an HTTP status for the refusal. Both compare the agent token
// first and can fall back to a linked-device check, which may suspend the coroutine. The server
// path also orders its steps around a limiter keyed by peer address: the lockout test precedes the
// credential comparisons, and the outcome then records or clears failures. Session slots are
// counted separately, through an atomic that the slots share.
Admitted admitted(ClientPrincipal principal, bool local_platform, std::optional<std::string> subprotocol = {}) {
    return Admitted{std::move(principal), local_platform, std::move(subprotocol)};
}

// The agent token never matches when empty: an empty presented credential must not let anyone in.
bool matches_agent_token(const RpcAdmission& state, std::string_view presented) {
    return state.agent_token && !state.agent_token->empty() && constant_time_equals(presented, *state.agent_token);
}

net::awaitable<Result<Admitted, unsigned>> admit_tray(const RpcAdmission& state, const HttpRequest& request) {
    const auto bearer = bearer_credential(request.headers.first("authorization"));
    if (!bearer) co_return Err(401u);
    if (matches_agent_token(state, *bearer)) co_return admitted(ClientPrincipal{ClientPrincipal::AgentToken{}}, true);
    if (state.link) {
        // An owned copy stays alive across the await and then moves into the principal.
        std::string credential(*bearer);
        if (auto device = co_await state.link->verify_control_credential(credential)) {
            ClientPrincipal device_principal{ClientPrincipal::LinkedDevice{std::move(credential), std::move(*device)}};
            co_return admitted(std::move(device_principal), false);
        }
    }
    co_return Err(401u);
}

net::awaitable<Result<Admitted, unsigned>> admit_server(const RpcAdmission& state, ServerModeAccess& server,
                                                        const HttpRequest& request) {
    // A refused Origin leaves before the limiter is touched, so it adds no failure for the
    // address.
    if (!origin_is_allowed(request.headers)) co_return Err(403u);

    const auto bearer = bearer_credential(request.headers.first("authorization"));
    const SubprotocolOffer offer = read_subprotocol_offer(request.headers);
    std::optional<std::string> presented;
    // A bearer wins outright: when it is wrong, a valid subprotocol token beside it is not tried.
    if (bearer) {
        presented.emplace(*bearer);
    } else if (offer.rpc_offered && offer.token) {
        presented = offer.token;
    }

    const auto now = state.clock->now();
    const IpAddress& peer = request.peer.ip;
    // While the lockout lasts, even a correct credential gets 429.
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
        // A request that presents no credential gets a plain 401 and is not counted; a failure for
        // which record_failure returns true gets 429 at once.
        if (presented && server.limiter().record_failure(peer, now)) co_return Err(429u);
        co_return Err(401u);
    }
    server.limiter().clear(peer);
    // A linked device keeps false, even when it connects locally.
    if (!outcome->principal.is_linked_device()) {
        outcome->local_platform = server.allow_local_platform() || request_is_local(request);
    }
    // Only the protocol name is echoed; a browser fails the handshake if the answer names a
    // subprotocol it did not offer.
    if (offer.rpc_offered) outcome->subprotocol.emplace(kRpcSubprotocol);
    co_return std::move(*outcome);
}

}  // namespace

net::awaitable<Result<Admitted, unsigned>> admit_rpc(const RpcAdmission& state, const HttpRequest& request) {
    if (state.server) co_return co_await admit_server(state, *state.server, request);
    co_return co_await admit_tray(state, request);
}

std::shared_ptr<void> SessionSlots::take() {
    std::size_t live = live_->load();
    do {
        // A failed exchange reloads live, so the limit is tested again: with a limit of 3 and two
        // takers racing at 2, the loser sees 3 and gets null.
        if (live >= limit_) return nullptr;
    } while (!live_->compare_exchange_weak(live, live + 1));
    class Held {
    public:
        // Sharing the counter lets a slot outlive the SessionSlots that issued it.
        explicit Held(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}
        // A copy would decrement twice for one take.
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { live_->fetch_sub(1); }

    private:
        std::shared_ptr<std::atomic<std::size_t>> live_;
    };
    return std::make_shared<Held>(live_);
}

}  // namespace quorvale::agent::listener
