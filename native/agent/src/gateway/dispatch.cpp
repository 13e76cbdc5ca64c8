// dispatch.cpp: the dispatcher: permission prologue, exact method lookup over the modules'
// tables, daemon forwarding, and the arms of the system, device-link, plugin and update methods.
// The dispatcher logs nothing itself; readers, conversions and operations do.
#include "gateway/dispatch.hpp"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "async/clock.hpp"
#include "listener/listener_limits.hpp"
#include "gateway/methods.hpp"
#include "gateway/reply.hpp"
#include "ports/engine_client.hpp"
#include "ports/device_link.hpp"
#include "ports/power.hpp"
#include "ports/update_service.hpp"
#include "gateway/upload.hpp"

namespace quorvale::agent::gateway {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;

constexpr std::string_view kPlatformPrefix = "agent.platform.";
constexpr std::string_view kSoundPreview = "agent.sound.preview";
constexpr std::string_view kDaemonPrefix = "daemon.";
// The device-link service keeps the table of its methods; every name under this prefix goes there.
constexpr std::string_view kLinkPrefix = "agent.link.";

// Repair actions that act on the desktop of the machine the agent runs on.
constexpr std::array<std::string_view, 9> kServerDeniedRepairs = {
    "register",       "reregister",      "fix_comspec",      "open_log_dir",      "open_settings",
    "fix_dir_access", "use_this_install", "enable_autostart", "test_notification",
};

// Methods that take a path on this machine, hand out the gateway token or change it. A linked
// device is a remote peer: it must not read local files through the agent, nor learn the token,
// nor set the user token of its choosing (the management API's credential) or move the port.
constexpr std::array<std::string_view, 7> kLinkedDeviceDenied = {
    "agent.platform.openPath",     "agent.platform.fileIcon",           "agent.diagnostics.exportLogs",
    "agent.plugin.installFile",    "agent.capture.submitTorrentFile",  "agent.gateway.revealToken",
    "agent.gateway.patch",
};

// Methods that read a file of this machine named by the caller and hand its content to the engine.
// In server mode only the desktop of this machine may use them: the agent's own calls, and a
// client that proved the agent token from this host; a web client's key grants no such reading.
constexpr std::array<std::string_view, 2> kLocalFileMethods = {"agent.plugin.installFile",
                                                                "agent.capture.submitTorrentFile"};

bool is_local_file_method(std::string_view method) noexcept {
    return std::find(kLocalFileMethods.begin(), kLocalFileMethods.end(), method) != kLocalFileMethods.end();
}

bool is_local_desktop(const GatewayCallContext& context) {
    const auto principal = context.credential ? context.credential->principal() : std::nullopt;
    if (!principal) return true;
    return std::holds_alternative<ClientPrincipal::AgentToken>(principal->value) && context.allow_platform;
}

// A device this one lets control it must not obtain credentials for the devices this one controls:
// neither the credential itself nor a pairing that asks for control.
// Nor may it admit devices of its own: a pairing it approved (or a code it showed) would outlive
// its own removal.
bool asks_for_link_control(const protocol::RpcRequest& request) {
    if (request.method == "agent.link.controlCredential" || request.method == "agent.link.pairingCode" ||
        request.method == "agent.link.stopPairing" || request.method == "agent.link.approve") {
        return true;
    }
    if (request.method != "agent.link.pairBegin" || !request.params) return false;
    const json::value* flag = nullptr;
    if (request.params->is_object()) flag = request.params->as_object().if_contains("requestControl");
    else if (request.params->is_array() && request.params->as_array().size() > 2) flag = &request.params->as_array()[2];
    return flag != nullptr && flag->is_bool() && flag->as_bool();
}

bool is_platform_method(std::string_view method) noexcept {
    return method.size() >= kPlatformPrefix.size() &&
           (method.starts_with(kPlatformPrefix) || method == kSoundPreview);
}

bool is_permitted(const protocol::RpcRequest& request, const GatewayServices& services,
                  const GatewayCallContext& context) {
    const std::string_view method = request.method;
    if (is_platform_method(method)) {
        if (!context.allow_platform) return false;
        if (services.server_mode && !is_open_task_method(method)) return false;
    }
    if (services.server_mode && is_server_mode_denied(request, services.server_log_export)) return false;
    if (services.server_mode && is_local_file_method(method) && !is_local_desktop(context)) return false;
    if (context.credential && context.credential->is_linked_device() && is_linked_device_denied(method)) return false;
    if (context.credential && context.credential->is_linked_device() && asks_for_link_control(request)) return false;
    return true;
}

// A call the daemon never answers is given up after a generous limit, so neither the caller nor
// its lane waits for ever; the daemon's late answer, if any, is dropped. The limit counts from
// the call's arrival: the time it waited in its lane's queue is part of it.
net::awaitable<RpcOutcome> forward_to_daemon(MethodCall& call) {
    if (!call.services.daemon) co_return Err(service_unavailable());
    auto& clock = async::system_clock();
    auto limit = forwarded_call_timeout();
    if (call.context.arrived) limit -= std::min(limit, clock.now() - *call.context.arrived);
    const RpcErrorData timed_out{.code = RpcErrorCode::timeout, .retryable = true};
    if (limit <= async::Clock::duration::zero()) co_return Err(timed_out);
    auto answered = co_await async::with_timeout(
        clock, limit, call.services.daemon->call(std::string(call.method), std::move(call.params)));
    if (!answered) co_return Err(timed_out);
    co_return std::move(*answered);
}

// ---- system ----

net::awaitable<RpcOutcome> handle_ping(MethodCall&) { co_return ok_result(); }

net::awaitable<RpcOutcome> handle_shutdown(MethodCall& call) {
    if (!call.services.lifecycle) co_return Err(service_unavailable());
    call.services.lifecycle->request_full_quit();
    co_return ok_result();
}

// ---- device link ----

net::awaitable<RpcOutcome> handle_link(MethodCall& call) {
    // Without the service the methods do not exist for this agent.
    if (!call.services.link) co_return Err(unsupported_error());
    co_return co_await call.services.link->handle_rpc(std::string(call.method), std::move(call.params));
}

// ---- update ----

net::awaitable<RpcOutcome> handle_update_check(MethodCall& call) {
    if (!call.services.update) co_return Err(service_unavailable());
    protocol::UpdateCheckParams params;
    if (call.params && !call.params->is_null()) {
        auto read = call.read_params<protocol::UpdateCheckParams>();
        if (!read) co_return Err(std::move(read).error());
        params = std::move(read).value();
    }
    co_return co_await call.services.update->check(std::move(params));
}

net::awaitable<RpcOutcome> handle_update_download(MethodCall& call) {
    if (!call.services.update) co_return Err(service_unavailable());
    auto status = co_await call.services.update->download();
    if (!status) co_return Err(std::move(status).error());
    co_return rpc_reply::update_status(*status);
}

net::awaitable<RpcOutcome> handle_update_install(MethodCall& call) {
    if (!call.services.update) co_return Err(service_unavailable());
    auto status = co_await call.services.update->install();
    if (!status) co_return Err(std::move(status).error());
    co_return rpc_reply::update_status(*status);
}

net::awaitable<RpcOutcome> handle_update_cancel(MethodCall& call) {
    if (!call.services.update) co_return Err(service_unavailable());
    auto status = co_await call.services.update->cancel();
    co_return rpc_reply::update_status(status);
}

// ---- plugin ----

net::awaitable<RpcOutcome> handle_plugin_install_file(MethodCall& call) {
    co_return co_await plugin_install_file(call.services, call.take_object_params());
}

constexpr MethodEntry kSystemMethods[] = {
    {"system.ping", &handle_ping},
    {"system.shutdown", &handle_shutdown},
};

constexpr MethodEntry kMiscMethods[] = {
    {"agent.plugin.installFile", &handle_plugin_install_file},
    {"agent.update.check", &handle_update_check},
    {"agent.update.download", &handle_update_download},
    {"agent.update.install", &handle_update_install},
    {"agent.update.cancel", &handle_update_cancel},
};

}  // namespace

json::value MethodCall::take_object_params() {
    if (!params) return json::object();
    json::value out = std::move(*params);
    params.reset();
    return out;
}

std::span<const MethodEntry> system_methods() {
    // The snapshot and the pages are added by paging.cpp's table.
    return kSystemMethods;
}

std::span<const MethodEntry> misc_methods() { return kMiscMethods; }

const MethodEntry* find_method(std::string_view method) noexcept {
    const std::span<const MethodEntry> tables[] = {
        system_methods(),   paging_methods(),      settings_methods(), capture_methods(),
        platform_methods(), diagnostics_methods(), cloud_methods(),    misc_methods(),
    };
    for (const auto& table : tables) {
        for (const auto& entry : table) {
            if (entry.name == method) return &entry;
        }
    }
    return nullptr;
}

RpcErrorData service_unavailable() {
    RpcErrorData out;
    out.code = RpcErrorCode::unavailable;
    out.retryable = true;
    return out;
}

RpcErrorData unsupported_error() {
    RpcErrorData out;
    out.code = RpcErrorCode::unsupported;
    out.retryable = false;
    return out;
}

json::value ok_result() { return json::object{{"ok", true}}; }
json::value accepted_result() { return json::object{{"accepted", true}}; }

bool is_open_task_method(std::string_view method) noexcept {
    return method == "agent.platform.openTask" || method == "agent.platform.revealTask";
}

bool is_server_mode_denied(const protocol::RpcRequest& request, bool allow_log_export) {
    if (request.method == kSoundPreview) return true;
    if (request.method == "agent.diagnostics.exportLogs") return !allow_log_export;
    if (request.method != "agent.diagnostics.repair") return false;
    if (!request.params || !request.params->is_object()) return false;
    const auto* action = request.params->as_object().if_contains("action");
    if (action == nullptr || !action->is_string()) return false;
    const std::string_view text = action->as_string();
    for (auto denied : kServerDeniedRepairs) {
        if (text == denied) return true;
    }
    return false;
}

bool is_linked_device_denied(std::string_view method) noexcept {
    for (auto denied : kLinkedDeviceDenied) {
        if (method == denied) return true;
    }
    return false;
}

net::awaitable<RpcOutcome> dispatch(protocol::RpcRequest request, const GatewayServices& services,
                                    const GatewayCallContext& context) {
    if (!is_permitted(request, services, context)) co_return Err(unsupported_error());
    MethodCall call{request.method, std::move(request.params), services, context, std::move(request.params_content)};
    if (const MethodEntry* entry = find_method(request.method)) co_return co_await entry->handler(call);
    if (call.method.starts_with(kLinkPrefix)) co_return co_await handle_link(call);
    if (call.method.starts_with(kDaemonPrefix)) co_return co_await forward_to_daemon(call);
    co_return Err(unsupported_error());
}

net::awaitable<RpcOutcome> dispatch_local(const GatewayServices& services, std::string method,
                                          std::optional<json::value> params) {
    protocol::RpcRequest request;
    request.id = protocol::RequestId(std::string(kLocalRequestId));
    request.method = std::move(method);
    request.params = std::move(params);
    GatewayCallContext context;
    context.allow_platform = !services.server_mode;
    co_return co_await dispatch(std::move(request), services, context);
}

}  // namespace quorvale::agent::gateway
