// dispatch.cpp: the dispatcher: lookup over the modules' tables, the permission prologue that
// reads the method's row, daemon forwarding, and the arms of the system, device-link, plugin and
// update methods.
// The dispatcher logs nothing itself; readers, conversions and operations do.
#include "gateway/dispatch.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json/object.hpp>

#include "async/clock.hpp"
#include "listener/listener_limits.hpp"
#include "gateway/methods.hpp"
#include "gateway/reply.hpp"
#include "daemon_client/engine_client.hpp"
#include "ports/control_credential.hpp"
#include "ports/device_link.hpp"
#include "ports/power.hpp"
#include "ports/update_service.hpp"
#include "gateway/upload.hpp"

namespace quorvale::agent::gateway {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;

// Repair actions that act on the desktop of the machine the agent runs on.
constexpr std::array<std::string_view, 9> kServerDeniedRepairs = {
    "register",       "reregister",      "fix_comspec",      "open_log_dir",      "open_settings",
    "fix_dir_access", "use_this_install", "enable_autostart", "test_notification",
};

bool is_desktop_repair(const std::optional<json::value>& params) {
    if (!params || !params->is_object()) return false;
    const auto* action = params->as_object().if_contains("action");
    if (action == nullptr || !action->is_string()) return false;
    const std::string_view text = action->as_string();
    return std::find(kServerDeniedRepairs.begin(), kServerDeniedRepairs.end(), text) != kServerDeniedRepairs.end();
}

bool is_local_desktop(const GatewayCallContext& context) {
    const auto principal = context.credential ? context.credential->principal() : std::nullopt;
    if (!principal) return true;
    return std::holds_alternative<ClientPrincipal::AgentToken>(principal->value) && context.allow_platform;
}

bool is_linked_device(const GatewayCallContext& context) {
    return context.credential && context.credential->is_linked_device();
}

bool server_permits(ServerClients rule, const protocol::RpcRequest& request, const GatewayServices& services,
                    const GatewayCallContext& context) {
    switch (rule) {
        case ServerClients::all: return true;
        case ServerClients::none: return false;
        case ServerClients::with_log_export: return services.server_log_export;
        case ServerClients::local_desktop: return is_local_desktop(context);
        case ServerClients::no_desktop_repairs: return !is_desktop_repair(request.params);
    }
    return false;
}

// The permission prologue over the method's row. A refusal answers like an unknown method.
bool is_permitted(const MethodEntry& row, const protocol::RpcRequest& request, const GatewayServices& services,
                  const GatewayCallContext& context) {
    const Callers& callers = row.callers;
    if (callers.platform && !context.allow_platform) return false;
    if (services.server_mode && !server_permits(callers.server, request, services, context)) return false;
    if (is_linked_device(context) &&
        (callers.linked == LinkedDevices::denied || !ports::control_credential_may_call(request.method))) {
        return false;
    }
    return true;
}

// A call the daemon never answers is given up after a generous limit, so neither the caller nor
// its lane waits for ever; the daemon's late answer, if any, is dropped. The limit counts from
// the call's arrival: the time it waited in its lane's queue is part of it.
net::awaitable<RpcOutcome> forward_to_daemon(MethodCall& call) {
    if (!call.services.daemon) co_return Err(service_unavailable());
    auto& clock = async::system_clock();
    auto limit = listener::forwarded_call_timeout();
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

// The link service keeps the rows of its methods, with who may call each: it is told who calls.
net::awaitable<RpcOutcome> handle_link(MethodCall& call) {
    // Without the service the methods do not exist for this agent.
    if (!call.services.link) co_return Err(rpc_error::unsupported());
    const auto caller = is_linked_device(call.context) ? ports::LinkCaller::linked_device : ports::LinkCaller::local;
    co_return co_await call.services.link->handle_rpc(std::string(call.method), std::move(call.params), caller);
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
    // Reads a file of this machine named by the caller.
    {"agent.plugin.installFile", &handle_plugin_install_file, lane::ordinary,
     {.server = ServerClients::local_desktop, .linked = LinkedDevices::denied}},
    {"agent.update.check", &handle_update_check, lane::account},
    {"agent.update.download", &handle_update_download, lane::account},
    {"agent.update.install", &handle_update_install, lane::account},
    {"agent.update.cancel", &handle_update_cancel, lane::account},
};

constexpr MethodEntry prefix_row(std::string_view prefix, MethodHandler handler, std::size_t lane) {
    return MethodEntry{.name = prefix, .handler = handler, .lane = lane, .match = MethodEntry::Match::prefix};
}

// Names under these prefixes that no exact row has. The engine's and the device link's methods
// are answered elsewhere; the other families have no further methods, but their unknown names
// still queue on the family's lane.
constexpr MethodEntry kPrefixMethods[] = {
    {.name = "daemon.", .handler = &forward_to_daemon, .lane = lane::engine, .match = MethodEntry::Match::prefix,
     .engine_slow_lane = true},
    prefix_row("agent.link.", &handle_link, lane::slow_local),
    prefix_row("agent.diagnostics.", nullptr, lane::slow_local),
    prefix_row("agent.auth.", nullptr, lane::account),
    prefix_row("agent.profile.", nullptr, lane::account),
    prefix_row("agent.device.", nullptr, lane::account),
    prefix_row("agent.pluginFavorite.", nullptr, lane::account),
    prefix_row("agent.remote.", nullptr, lane::account),
    prefix_row("agent.sync.", nullptr, lane::account),
    prefix_row("agent.update.", nullptr, lane::account),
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

std::span<const MethodEntry> prefix_methods() { return kPrefixMethods; }

std::span<const std::span<const MethodEntry>> method_tables() {
    static const std::span<const MethodEntry> tables[] = {
        system_methods(),   paging_methods(),      settings_methods(), capture_methods(),
        platform_methods(), diagnostics_methods(), cloud_methods(),    misc_methods(),
        prefix_methods(),
    };
    return tables;
}

namespace {

// The rows of every table, indexed once: the exact rows sorted by name for a binary search, the
// few prefix rows apart. Each request looks its method up when it is queued and again when it is
// answered, so the lookup must not walk every row.
struct MethodIndex {
    std::vector<const MethodEntry*> exact;
    std::vector<const MethodEntry*> prefixes;

    MethodIndex() {
        for (const auto& table : method_tables()) {
            for (const auto& entry : table) {
                (entry.match == MethodEntry::Match::exact ? exact : prefixes).push_back(&entry);
            }
        }
        std::sort(exact.begin(), exact.end(),
                  [](const MethodEntry* a, const MethodEntry* b) { return a->name < b->name; });
    }
};

}  // namespace

const MethodEntry* find_method(std::string_view method) noexcept {
    static const MethodIndex index;
    const auto found = std::lower_bound(index.exact.begin(), index.exact.end(), method,
                                        [](const MethodEntry* entry, std::string_view name) { return entry->name < name; });
    if (found != index.exact.end() && (*found)->name == method) return *found;
    for (const MethodEntry* entry : index.prefixes) {
        if (method.starts_with(entry->name)) return entry;
    }
    return nullptr;
}

RpcErrorData service_unavailable() {
    RpcErrorData out;
    out.code = RpcErrorCode::unavailable;
    out.retryable = true;
    return out;
}

json::value ok_result() { return json::object{{"ok", true}}; }
json::value accepted_result() { return json::object{{"accepted", true}}; }

net::awaitable<RpcOutcome> dispatch(protocol::RpcRequest request, const GatewayServices& services,
                                    const GatewayCallContext& context) {
    // A call its row does not permit answers like a name no row answers.
    const MethodEntry* row = find_method(request.method);
    if (row != nullptr && !is_permitted(*row, request, services, context)) co_return Err(rpc_error::unsupported());
    if (row == nullptr || row->handler == nullptr) co_return Err(rpc_error::unsupported());
    MethodCall call{request.method, std::move(request.params), services, context};
    co_return co_await row->handler(call);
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
