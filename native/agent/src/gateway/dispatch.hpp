// dispatch.hpp: the one dispatcher of the gateway's JSON-RPC methods, the shared service record its
// handlers reach the agent through, and the per-connection call context.
// A refused method answers exactly like an unknown one, so a client cannot probe what it may not use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/mutex.hpp"
#include "base/result.hpp"
#include "ports/rpc_error.hpp"
#include "protocol/rpc.hpp"
#include "protocol/rpc_error.hpp"
#include "event_hub/event_hub.hpp"
#include "listener/rpc_admission.hpp"

namespace quorvale::agent::daemon_client {
class EngineClient;
}

namespace quorvale::agent::capture {
class PendingCaptures;
class CaptureOutcomes;
}  // namespace quorvale::agent::capture

namespace quorvale::agent::ports {
class GatewaySettingsStore;
class GatewayListenerControl;
class LiveApiSettings;
class DeviceLink;
class CaptureHost;
class PlatformActions;
class SoundPreview;
class DiagnosticsService;
class UpdateService;
class PowerControl;
class Lifecycle;
class CloudAuth;
class CloudApi;
class SyncService;
class RemoteTasks;
class CloudNotify;
}  // namespace quorvale::agent::ports

namespace quorvale::agent::gateway {

namespace json = boost::json;
namespace net = boost::asio;

// The error record the gateway shares with the subsystems; the gateway's own conversions
// (captures, uploads, the platform, diagnostics) are added beside it under the same name.
namespace rpc_error {
using namespace ports::rpc_error;
}  // namespace rpc_error

// RpcOutcome: the answer of every gateway method: the JSON-RPC `result`, or the error data that the
// session sends as the `data` of {code -32000, message "agent RPC failed"}.
using RpcOutcome = Result<json::value, protocol::RpcErrorData>;

// The id of the requests the agent runs through its own dispatcher.
inline constexpr std::string_view kLocalRequestId = "agent-local";

// ---------------------------------------------------------------------------------------------
// Who a connection acts as

// What the connection proved at admission (listener/rpc_admission.hpp).
using listener::ClientPrincipal;

// SessionCredential: the lock-protected holder of one connection's principal, shared by the session
// (which re-validates it) and the calls of that connection. Empty for the agent's own calls.
class SessionCredential {
public:
    SessionCredential() = default;
    explicit SessionCredential(ClientPrincipal principal) : principal_(std::move(principal)) {}
    SessionCredential(const SessionCredential&) = delete;
    SessionCredential& operator=(const SessionCredential&) = delete;

    std::optional<ClientPrincipal> principal() const {
        std::lock_guard lock(mutex_);
        return principal_;
    }
    void replace(ClientPrincipal principal) {
        std::lock_guard lock(mutex_);
        principal_ = std::move(principal);
    }
    bool is_linked_device() const {
        std::lock_guard lock(mutex_);
        return principal_ && principal_->is_linked_device();
    }
    // A connection that authenticated with the access key keeps authenticated across a token
    // change: its stored key becomes `key`. True when the principal was an access key.
    bool follow_access_key(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (!principal_ || !principal_->is_access_key()) return false;
        std::get<ClientPrincipal::AccessKey>(principal_->value).key = key;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<ClientPrincipal> principal_;
};

// GatewayCallContext: what one connection hands to each of its calls. `allow_platform` is the
// connection's local-platform flag (open files, play sounds, change system integration).
// `arrived` is when the lanes took the call in, so that a call's time limit counts its wait in a
// lane's queue too; unset for calls made in-process.
struct GatewayCallContext {
    std::shared_ptr<SessionCredential> credential = std::make_shared<SessionCredential>();
    bool allow_platform = false;
    std::optional<std::chrono::steady_clock::time_point> arrived;
};

// ---------------------------------------------------------------------------------------------
// The shared service record

// The members only the transport (sessions, lanes, listener) reads; defined by the transport.
struct GatewayTransportState;

// GatewayServices: built once by the agent's start and shared by every session and by
// dispatch_local; read-only while calls run (each service guards its own state). A service
// handle left null is a service that does not run in this process: the device-link methods then
// answer unsupported, every other method {code unavailable, retryable true}.
struct GatewayServices {
    std::shared_ptr<daemon_client::EngineClient> daemon;
    // The event hub with its state tables (snapshot, pages, session, gateway status).
    std::optional<event_hub::EventHub> hub;
    std::shared_ptr<ports::GatewaySettingsStore> settings_store;
    std::shared_ptr<ports::GatewayListenerControl> listener;
    std::shared_ptr<ports::LiveApiSettings> live_api;
    std::shared_ptr<ports::DeviceLink> link;
    std::shared_ptr<agent::capture::PendingCaptures> captures;
    std::shared_ptr<agent::capture::CaptureOutcomes> capture_outcomes;
    std::shared_ptr<ports::CaptureHost> capture_host;
    std::shared_ptr<ports::PlatformActions> platform;
    std::shared_ptr<ports::SoundPreview> sound;
    std::shared_ptr<ports::DiagnosticsService> diagnostics;
    std::shared_ptr<ports::UpdateService> update;
    std::shared_ptr<ports::PowerControl> power;
    std::shared_ptr<ports::Lifecycle> lifecycle;
    std::shared_ptr<ports::CloudAuth> cloud_auth;
    std::shared_ptr<ports::CloudApi> cloud;
    std::shared_ptr<ports::SyncService> sync;
    std::shared_ptr<ports::RemoteTasks> remote;
    std::shared_ptr<ports::CloudNotify> cloud_notify;
    // One agent.gateway.patch at a time; held across every wait of that handler.
    std::shared_ptr<async::AsyncMutex> gateway_settings_lock = std::make_shared<async::AsyncMutex>();
    bool server_mode = false;
    // Lets server-mode clients call agent.diagnostics.exportLogs; false as built.
    bool server_log_export = false;
    // The transport's own members (identity, shell context, ...): one record holds both sets.
    std::shared_ptr<GatewayTransportState> transport;
};

// The same record under the name the transport's Parts use.
using GatewayContext = GatewayServices;

// ---------------------------------------------------------------------------------------------
// Dispatching

// Runs one request: the permission prologue, then the method's arm (or forwarding to the daemon
// for names beginning "daemon."). Never fails otherwise; destroying the pending coroutine
// cancels the operation in progress. `services` and `context` must outlive the call.
net::awaitable<RpcOutcome> dispatch(protocol::RpcRequest request, const GatewayServices& services,
                                    const GatewayCallContext& context);

// Runs `method` for the agent itself (shell, clipboard watch) with the id "agent-local", an empty
// credential and the platform permission of the desktop agent (none in server mode).
net::awaitable<RpcOutcome> dispatch_local(const GatewayServices& services, std::string method,
                                          std::optional<json::value> params);

// {"ok": true} and {"accepted": true}.
json::value ok_result();
json::value accepted_result();

}  // namespace quorvale::agent::gateway
