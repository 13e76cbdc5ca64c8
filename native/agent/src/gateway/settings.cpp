// settings.cpp: the gateway settings, session, power and preferences methods.
// The settings lock serialises patches; the state lock is released while the listener is
// prepared and the device link told, held again from the change through the persist, and released
// before the commit (which waits on the retired listener's requests), to be taken again for an undo.
#include "gateway/settings.hpp"

#include <boost/json/object.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "gateway/methods.hpp"
#include "ports/rpc_error.hpp"
#include "ports/sync_service.hpp"
#include "ports/device_link.hpp"
#include "ports/live_api.hpp"
#include "ports/power.hpp"
#include "protocol/capture_request.hpp"
#include "gateway/log_target.hpp"

namespace quorvale::agent::gateway {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using ports::GatewaySettings;


// Compared with `<` in needs_replacement: port 1023 is refused with the field "port", 1024 is
// accepted.
constexpr std::uint16_t kLowestUserPort = 1024;

RpcErrorData invalid_field(std::string field) {
    RpcErrorData out;
    out.code = RpcErrorCode::invalid_argument;
    out.field = std::move(field);
    return out;
}


// The flags are passed by position, so their order must follow the members of EndpointToggles. The
// LAN switch and the port are left out: patch_settings passes only these five to the live
// settings.
ports::EndpointToggles toggles_of(const protocol::GatewayStatusDto& status) {
    return ports::EndpointToggles{status.takeover_enabled, status.jsonrpc_enabled, status.api_enabled,
                                     status.mcp_enabled, status.cors_enabled};
}

// The listener's endpoint as gateway-endpoint.json names it.
state::ListenAddress endpoint_of(const ports::PrepareReply& prepared, bool replacement) {
    // store_patch persists the replacement before the commit; undo_failed_commit persists the
    // previous endpoint when that commit fails.
    return replacement ? prepared.replacement : prepared.previous;
}

// ---- the other methods of this module ----

net::awaitable<RpcOutcome> handle_gateway_get(MethodCall& call) {
    if (!call.services.hub) co_return Err(service_unavailable());
    protocol::GatewayStatusDto status;
    {
        // The view is copied inside the braces, so the hub's guard is gone before the JSON is
        // built.
        auto guard = call.services.hub->lock();
        status = guard.tables().view().gateway;
    }
    co_return status.to_value();
}

net::awaitable<RpcOutcome> handle_session_get(MethodCall& call) {
    if (!call.services.hub) co_return Err(service_unavailable());
    std::optional<protocol::AgentSessionDto> session;
    {
        auto guard = call.services.hub->lock();
        session = guard.tables().view().session;
    }
    // Having no session is a normal answer, JSON null, and not an error.
    if (!session) co_return json::value(nullptr);
    co_return session->to_value();
}

net::awaitable<RpcOutcome> handle_reveal_token(MethodCall& call) {
    if (!call.services.settings_store) co_return Err(service_unavailable());
    std::string token;
    {
        // The lease lives only for this copy, so the state lock is not held while the reply is
        // built.
        auto lease = co_await call.services.settings_store->lock();
        token = lease->settings().user_token;
    }
    co_return json::object{{"userToken", token}};
}

net::awaitable<RpcOutcome> handle_gateway_patch(MethodCall& call) {
    auto patch = call.read_params<protocol::GatewayPatchParams>();
    if (!patch) co_return Err(std::move(patch).error());
    co_return co_await patch_settings(call.services, call.context, std::move(patch).value());
}

net::awaitable<RpcOutcome> handle_power_arm(MethodCall& call) {
    auto params = call.read_params<protocol::PowerArmParams>();
    // Parameters are checked before the service, so a malformed request gets its parameter error
    // even where no power service runs.
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.power) co_return Err(service_unavailable());
    // `armed` is the service's own answer: a false reaches the client inside a successful reply.
    const bool armed = co_await call.services.power->arm(params->delay_secs);
    co_return json::object{{"armed", armed}};
}

net::awaitable<RpcOutcome> handle_power_disarm(MethodCall& call) {
    if (!call.services.power) co_return Err(service_unavailable());
    co_await call.services.power->disarm();
    co_return ok_result();
}

net::awaitable<RpcOutcome> handle_preferences_patch(MethodCall& call) {
    if (!call.services.sync) co_return Err(service_unavailable());
    // The parameters go on unparsed, so checking them is left to the sync service. They are moved
    // out, and `call.params` must not be read after this.
    co_return co_await call.services.sync->preferences_patch(std::move(call.params), call.context);
}

constexpr MethodEntry kSettingsMethods[] = {
    {"agent.session.get", &handle_session_get},
    {"agent.gateway.get", &handle_gateway_get},
    // A linked device must neither learn the token nor set one of its choosing or move the port.
    {"agent.gateway.patch", &handle_gateway_patch, lane::ordinary, {.linked = LinkedDevices::denied}},
    {"agent.gateway.revealToken", &handle_reveal_token, lane::ordinary},
    {"agent.power.arm", &handle_power_arm},
    {"agent.power.disarm", &handle_power_disarm},
    {"agent.preferences.patch", &handle_preferences_patch},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run of
// the program.
std::span<const MethodEntry> settings_methods() { return kSettingsMethods; }

// A version-4 UUID carries 122 random bits, so the joined text carries 244.
std::string generate_user_token() { return Uuid::new_v4().simple() + Uuid::new_v4().simple(); }

bool is_acceptable_server_token(std::string_view token) noexcept {
    // Length counts bytes and both ends are included: "abcdefg1" (8) passes, while "abcdef1" (7)
    // is refused before its characters are looked at.
    if (token.size() < 8 || token.size() > 128) return false;
    bool letter = false;
    bool digit = false;
    for (char c : token) {
        // The range leaves out the space (0x20) and DEL (0x7F). Bytes of non-ASCII text fail
        // whichever way `char` is signed: as negative values they are below 0x21, as positive ones
        // above 0x7E.
        if (c < 0x21 || c > 0x7E) return false;
        letter = letter || text::is_ascii_letter(c);
        digit = digit || text::is_ascii_digit(c);
    }
    return letter && digit;
}

// Works in steps whose order matters: switches and port first, then the token the patch names,
// then a generated token where the new switches need one, and last the switching off of what was
// left without a token. Members absent from the patch keep their stored value. Nothing is
// persisted here; the caller does that and keeps a copy for the undo.
void apply_gateway_patch(GatewaySettings& settings, const protocol::GatewayPatchParams& patch, bool server_mode) {
    auto& status = settings.status;
    // Both are read before the assignments below overwrite them; without them a switch turned on
    // by this patch would look the same as one that was already on.
    const bool api_was_on = status.api_enabled;
    const bool mcp_was_on = status.mcp_enabled;
    if (patch.takeover_enabled) status.takeover_enabled = *patch.takeover_enabled;
    if (patch.jsonrpc_enabled) status.jsonrpc_enabled = *patch.jsonrpc_enabled;
    if (patch.api_enabled) status.api_enabled = *patch.api_enabled;
    if (patch.mcp_enabled) status.mcp_enabled = *patch.mcp_enabled;
    if (patch.cors_enabled) status.cors_enabled = *patch.cors_enabled;
    if (patch.lan_enabled) status.lan_enabled = *patch.lan_enabled;
    if (patch.port) status.port = *patch.port;

    // Token and flag change together, so the status never reports a generated token as missing.
    const auto store_generated = [&] {
        settings.user_token = generate_user_token();
        status.user_token_configured = true;
    };
    bool token_given = false;
    // Regeneration wins over a token in the same patch, which is then ignored; `token_given` stays
    // false.
    if (patch.regenerate_user_token) {
        store_generated();
    } else if (patch.user_token) {
        settings.user_token = *patch.user_token;
        // An empty token is how a client clears the key, so the flag follows the content and not
        // the mere presence of the member.
        status.user_token_configured = !text::is_blank(settings.user_token);
        token_given = true;
    }
    // Only a change from off to on counts. With the API off and no token stored, a patch that
    // turns it on also creates a token; repeating "on" for an API already on creates none here.
    const bool switched_on = (!api_was_on && status.api_enabled) || (!mcp_was_on && status.mcp_enabled);
    if (switched_on && text::is_blank(settings.user_token)) store_generated();
    // Unlike the rule above, this one looks at the resulting state and not at a change, so it also
    // acts on a patch that only clears the token: with LAN and JSON-RPC on, the cleared key is
    // replaced by a generated one at once.
    if (!server_mode && status.lan_enabled && (status.takeover_enabled || status.jsonrpc_enabled) &&
        text::is_blank(settings.user_token)) {
        store_generated();
    }
    // Reached with a blank token only if neither rule above made a new one. Example: API already
    // on, LAN off, patch with an empty token: API and MCP go off. If the same patch turns the API
    // on from off, a token was generated above and the API stays on. A patch that names no token
    // never switches them off here.
    if (token_given && text::is_blank(settings.user_token)) {
        status.api_enabled = false;
        status.mcp_enabled = false;
    }
}

// Both halves are tried even if the first fails: the listener is rolled back, then the link is
// told the previous endpoint. An empty result means success, so callers treat a value as the error
// to return.
net::awaitable<std::optional<RpcErrorData>> rollback_listener_change(const GatewayServices& services,
                                                                      const ports::PrepareReply& prepared) {
    // Starts as a failure, so that without a listener the function reports an error instead of an
    // undo that never happened.
    Result<void, ports::GatewayRestartError> listener_result = Err(ports::restart_failure("gateway has no running listener"));
    if (services.listener) listener_result = co_await services.listener->rollback();
    if (services.link) {
        auto relinked = co_await services.link->on_endpoint_changed(prepared.previous);
        if (!relinked) {
            // Only one error can be returned and the link's takes precedence, so the listener's is
            // logged here or it would be lost.
            if (!listener_result) {
                kLog.error("gateway listener rollback also failed", {{"error", listener_result.error().display()}});
            }
            co_return rpc_error::from_listener_change(
                ports::restart_failure("link endpoint rollback failed: " + relinked.error().display()));
        }
    }
    if (!listener_result) co_return rpc_error::from_listener_change(listener_result.error());
    co_return std::nullopt;
}

namespace {

// Steps before any change: the user token's form, the port's, and whether the port moves the
// listener.
net::awaitable<Result<bool, RpcErrorData>> needs_replacement(const GatewayServices& services,
                                                            const protocol::GatewayPatchParams& patch) {
    // In server mode the empty text is refused too, being shorter than 8 characters, so a token
    // cannot be cleared there.
    if (services.server_mode && patch.user_token && !is_acceptable_server_token(*patch.user_token)) {
        co_return Err(invalid_field("userToken"));
    }
    // Only the empty text clears the token: one of white space alone would be stored as a key
    // that every check reads as none.
    if (patch.user_token && !patch.user_token->empty() && text::is_blank(*patch.user_token)) {
        co_return Err(invalid_field("userToken"));
    }
    // Without a port the listener stays where it is, and no lease is needed to decide that.
    if (!patch.port) co_return false;
    auto lease = co_await services.settings_store->lock();
    const auto& stored = lease->settings().status;
    // Checked before the comparison with the stored port, so in server mode, or where the port is
    // not editable, even a patch that repeats the current port is refused.
    if (*patch.port < kLowestUserPort || services.server_mode || !stored.port_editable) {
        co_return Err(invalid_field("port"));
    }
    // With 9000 stored, a patch to 9000 gives false and is persisted as an ordinary change; 9001
    // gives true and starts the replacement.
    co_return *patch.port != stored.port;
}

// Prepares the listener on `port` and announces it to the device link; undone on failure.
net::awaitable<Result<ports::PrepareReply, RpcErrorData>> prepare_replacement(const GatewayServices& services,
                                                                                 std::uint16_t port) {
    if (!services.listener || !services.listener->is_running()) {
        co_return Err(rpc_error::from_listener_change(ports::restart_failure("gateway has no running listener")));
    }
    auto prepared = co_await services.listener->prepare(port);
    if (!prepared) co_return Err(rpc_error::from_listener_change(prepared.error()));
    if (services.link) {
        // The link learns the new endpoint before anything is stored or committed. Every later
        // failure must therefore go through rollback_listener_change, which announces the previous
        // endpoint again.
        auto announced = co_await services.link->on_endpoint_changed(prepared->replacement);
        if (!announced) {
            // If the rollback fails as well, its error replaces that of the announcement.
            if (auto rolled = co_await rollback_listener_change(services, *prepared)) co_return Err(std::move(*rolled));
            co_return Err(rpc_error::from_listener_change(ports::restart_failure(announced.error().display())));
        }
    }
    co_return std::move(prepared).value();
}

// After a failed commit: the settings from before the patch, persisted again with the endpoint of
// the listener that keeps serving, then the replacement rolled back.
net::awaitable<RpcErrorData> undo_failed_commit(const GatewayServices& services, ports::GatewaySettingsLease& lease,
                                               const GatewaySettings& kept, const ports::PrepareReply& prepared,
                                               const ports::GatewayRestartError& commit_error) {
    // The caller passes a newly taken lease, because store_patch gave up its own before the
    // commit. The assignment puts back switches, port and token together.
    lease.settings() = kept;
    auto restored = co_await lease.persist_gateway_change(prepared.endpoint_dir, endpoint_of(prepared, false));
    auto rolled = co_await rollback_listener_change(services, prepared);
    // An empty `rolled` means the rollback succeeded. The commit error is then returned alone if
    // the old state was persisted too, or joined with the persist error if it was not.
    if (!rolled) {
        if (restored) co_return rpc_error::from_listener_change(commit_error);
        co_return rpc_error::from_listener_change(ports::restart_failure(
            fill_placeholders("{}; state rollback failed: {}", {commit_error.display(), restored.error().display()})));
    }
    // Here the rollback error is the one returned, so a failed persist shows up only in the log.
    if (!restored) kLog.error("gateway state rollback also failed", {{"error", restored.error().display()}});
    co_return std::move(*rolled);
}

// Changes the stored settings, persists them and commits a prepared replacement; every failure
// restores the settings kept from before. The new settings on success.
net::awaitable<Result<GatewaySettings, RpcErrorData>> store_patch(const GatewayServices& services,
                                                                  const protocol::GatewayPatchParams& patch,
                                                                  const std::optional<ports::PrepareReply>& prepared) {
    auto lease = co_await services.settings_store->lock();
    // A copy and not a reference: the next line changes the lease's settings in place.
    const GatewaySettings kept = lease->settings();
    apply_gateway_patch(lease->settings(), patch, services.server_mode);

    Result<void, Error> persisted;
    if (prepared) {
        persisted = co_await lease->persist_gateway_change(prepared->endpoint_dir, endpoint_of(*prepared, true));
    } else {
        persisted = co_await lease->persist_snapshot();
    }
    if (!persisted) {
        // Must come before the reset: a lease may write its working copy back when it ends, as
        // StateLease does, and would otherwise leave the refused patch in the agent state.
        lease->settings() = kept;
        // Released first because the rollback below waits on the listener and the link.
        lease.reset();
        if (!prepared) {
            // A patch without a port reports a plain state error. One that repeats the stored port
            // also has nothing prepared, but its failure is reported as a listener change.
            if (!patch.port) co_return Err(rpc_error::internal_from("agent state", persisted.error()));
            co_return Err(rpc_error::from_listener_change(ports::restart_failure(persisted.error().display())));
        }
        if (auto rolled = co_await rollback_listener_change(services, *prepared)) co_return Err(std::move(*rolled));
        co_return Err(rpc_error::from_listener_change(ports::restart_failure(persisted.error().display())));
    }

    // Copied while the lease is still held; after the reset below there is nothing left to read it
    // from.
    GatewaySettings applied = lease->settings();
    if (prepared) {
        // The commit stops the retired listener, which lets its requests in progress finish: a
        // wait on the network, so the state lock is not held across it. Patches are serialised by
        // the settings lock, which the caller holds throughout.
        lease.reset();
        auto committed = co_await services.listener->commit();
        if (!committed) {
            auto relocked = co_await services.settings_store->lock();
            co_return Err(co_await undo_failed_commit(services, *relocked, kept, *prepared, committed.error()));
        }
    }
    co_return applied;
}

}  // namespace

net::awaitable<RpcOutcome> patch_settings(const GatewayServices& services, const GatewayCallContext& context,
                                          protocol::GatewayPatchParams patch) {
    // The hub is checked up front, although it is used only at the end, so that a missing one
    // stops the patch before anything has changed.
    if (!services.settings_store || !services.hub) co_return Err(service_unavailable());
    // Held until the function returns, so the port decision, the commit, the live settings and the
    // event of one patch cannot mix with those of another.
    auto settings_guard = co_await services.gateway_settings_lock->lock();

    auto replacement = co_await needs_replacement(services, patch);
    if (!replacement) co_return Err(std::move(replacement).error());
    std::optional<ports::PrepareReply> prepared;
    if (*replacement) {
        auto reply = co_await prepare_replacement(services, *patch.port);
        if (!reply) co_return Err(std::move(reply).error());
        prepared = std::move(reply).value();
    }
    auto applied = co_await store_patch(services, patch, prepared);
    if (!applied) co_return Err(std::move(applied).error());

    // Reached only after the persist and any commit succeeded, so a failed patch never shows in
    // the live settings.
    if (services.live_api) {
        services.live_api->apply_toggles(toggles_of(applied->status));
        // Has to be read before store_token, or the comparison below would always find the tokens
        // equal. Sending the current token again therefore triggers no re-check.
        const std::string previous_token = services.live_api->current_token();
        services.live_api->store_token(applied->user_token);
        if (previous_token != applied->user_token) {
            // The connection that changed the token stays authenticated; the others are re-checked.
            if (context.credential) context.credential->follow_access_key(applied->user_token);
            // Signalled last: by now the new token is stored and the caller's credential follows
            // it, so the re-check does not end the connection that made the change.
            services.live_api->signal_credential_change();
        }
    }
    auto hub = *services.hub;
    // Event and reply carry the status and not `user_token`; a client reads a generated token
    // through agent.gateway.revealToken.
    hub.publish(protocol::AgentEvent::gateway_changed(applied->status));
    co_return applied->status.to_value();
}

}  // namespace quorvale::agent::gateway
