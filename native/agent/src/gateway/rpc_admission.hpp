// rpc_admission.hpp: who may open the gateway's `/rpc` WebSocket, as whom, and with which rights.
// Decided from the upgrade request alone; a refusal is a bare status (401, 403, 429) and nothing
// is logged, so a prober learns nothing beyond the status.
#pragma once

#include <atomic>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/result.hpp"
#include "gateway/dispatch.hpp"
#include "listener/admission.hpp"
#include "listener/listener_limits.hpp"
#include "listener/router.hpp"
#include "listener/transport_types.hpp"

namespace quorvale::agent::gateway {

class LinkService;

// The device a control credential belongs to, with the credential as presented.
struct LinkedDeviceMatch {
    std::string credential;
    std::string device;
};

// ServerModeAccess: what admission reads of the server-mode state (the access key, the failure
// limiter, the local-platform switch, linked-device checks). Present only in server mode.
class ServerModeAccess {
public:
    virtual ~ServerModeAccess() = default;
    // The current access key; an empty key matches nothing.
    virtual std::string access_key() const = 0;
    virtual listener::AuthFailureLimiter& limiter() = 0;
    // QUORVALE_ALLOW_LOCAL_PLATFORM, fixed for the life of the process.
    virtual bool allow_local_platform() const = 0;
    // The device whose control credential `bearer` is; nothing without a bearer or a link service.
    virtual net::awaitable<std::optional<LinkedDeviceMatch>> verify_link_credential(
        std::optional<std::string> bearer) = 0;
};

// RpcRouteState: the state of the `/rpc` route, built once with the router, which serves it.
// SessionSlots: the proven `/rpc` sessions that may run at once, so that sessions cannot take the
// descriptors the engine link, the state files and the logs need. A slot is held by the session's
// task and given back when it ends.
class SessionSlots {
public:
    explicit SessionSlots(std::size_t limit) : limit_(limit) {}
    // A held slot, or null when every slot is taken.
    std::shared_ptr<void> take();
    std::size_t limit() const noexcept { return limit_; }

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// RpcRoute: what the `/rpc` route holds, known whole when the router is built.
struct RpcRoute {
    std::shared_ptr<const GatewayContext> context;
    // agent.token as read at start; later changes of the file are not followed.
    std::shared_ptr<const std::string> agent_token;
    async::ShutdownToken shutdown;
    std::shared_ptr<ServerModeAccess> server;  // server mode only
    // The tray mode's linked-device check; may be null.
    std::shared_ptr<LinkService> link;
    async::Clock* clock = &async::system_clock();
    std::shared_ptr<SessionSlots> sessions = std::make_shared<SessionSlots>(listener::proven_shares().rpc_sessions);
};

struct RpcRouteState final : listener::RpcUpgrade, RpcRoute {
    RpcRouteState() = default;
    explicit RpcRouteState(RpcRoute route) : RpcRoute(std::move(route)) {}

    net::awaitable<listener::RouteOutcome> upgrade(listener::HttpRequest request) const override;
};

// An admitted connection.
struct Admitted {
    ClientPrincipal principal;
    bool local_platform = false;
    // The subprotocol the 101 response selects, if any.
    std::optional<std::string> subprotocol;
};

// Admits or refuses an upgrade request whose WebSocket prerequisites already passed: the
// admitted principal, or the status to refuse with (401, 403 or 429).
net::awaitable<Result<Admitted, unsigned>> admit_rpc(const RpcRouteState& state, const listener::HttpRequest& request);

// The WebSocket layer's own refusals, checked before admission in this order: method GET (405),
// Connection "upgrade", Upgrade "websocket", Sec-WebSocket-Key, Sec-WebSocket-Version "13" (400).
using api::http::check_upgrade_prerequisites;

}  // namespace quorvale::agent::gateway
