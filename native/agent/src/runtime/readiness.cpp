// readiness.cpp: the daemon readiness task: wait for the link, migrate once, start the device link,
// settle the gateway token, then hand the final switches and token to the management API.
// No lock is held across the daemon wait, the retry pause, a daemon call or the link start's waits.
#include "runtime/readiness.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <openssl/crypto.h>

#include "async/notify.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "daemon_client/client.hpp"
#include "platform/shared_library.hpp"
#include "protocol/agent_event.hpp"
#include "program/version.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

namespace {

using protocol::RpcErrorCode;
using protocol::RpcErrorData;

// Takes the agent from start to ready once the daemon answers. start_readiness spawns
// run_daemon_readiness, which owns the inputs and runs the ordered steps of daemon_readiness_task
// as a child task, while watching for shutdown. The steps share the agent state behind its lock:
// the migrations fill it, the token step completes it, and publish_to_api copies the outcome to
// the management API, so that copy must come last. A daemon that is unavailable is retried without
// limit, a failed device link is only logged, and other errors end the task.
constexpr log::Logger kLinkLog("quorvale_agent::link::service");

using MigrationResult = Result<void, LegacyMigrationError>;

// ---- The gateway migration's view of the agent state and the hub ----

class MigrationStore final : public daemon_client::AgentStateStore {
public:
    explicit MigrationStore(state::AgentStateStore store) : store_(std::move(store)) {}

    net::awaitable<std::optional<std::uint64_t>> gateway_migration_revision() override {
        // Holds the lock just long enough to copy the revision out.
        auto locked = co_await store_.lock();
        co_return locked->gateway_migration_revision;
    }

    net::awaitable<Result<void, Error>> apply_gateway_migration(
        const daemon_client::GatewayMigrationExport& values,
        const std::function<void(const protocol::GatewayStatusDto&)>& after_persist) override {
        // The lock is kept through the write and the callback, so nobody can change the gateway
        // record between saving and announcing it.
        auto locked = co_await store_.lock();
        auto& state = *locked;
        state.gateway.takeover_enabled = values.takeover_enabled;
        state.gateway.jsonrpc_enabled = values.jsonrpc_enabled;
        state.gateway.api_enabled = values.api_enabled;
        state.gateway.mcp_enabled = values.mcp_enabled;
        state.gateway.cors_enabled = values.cors_enabled;
        state.gateway.user_token_configured = values.user_token_configured;
        state.gateway_user_token = values.user_token;
        // Stored in the same snapshot as the settings, so a saved revision implies saved settings.
        // daemon_readiness_task reads its absence as a gateway that was not migrated before.
        state.gateway_migration_revision = values.revision;
        auto persisted = co_await store_.persist_snapshot(state);
        if (!persisted.ok()) co_return Err(Error(std::move(persisted).error()));
        // Runs only after a successful write, and gets the record as it was saved.
        after_persist(state.gateway);
        co_return Result<void, Error>{};
    }

private:
    state::AgentStateStore store_;
};

class MigrationHub final : public daemon_client::EventHub {
public:
    explicit MigrationHub(event_hub::EventHub hub) : hub_(std::move(hub)) {}
    void publish(protocol::AgentEvent event) override { hub_.publish(std::move(event)); }

private:
    event_hub::EventHub hub_;
};

// ---- Step 3: the daemon and the migrations ----

std::uint64_t whole_seconds_since(async::Clock& clock, async::Clock::time_point start) {
    const auto now = clock.now();
    // A clock that stepped back would give a negative duration, which the unsigned cast turns into
    // a huge number. Otherwise the value is cut to whole seconds: 61.9 s gives 61.
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

// Waits, in slices of 30 s, until the daemon link is up; logs each slice that runs out.
net::awaitable<void> wait_for_daemon(ReadinessInputs& in, async::Clock::time_point start) {
    // Has no overall limit and returns only once the link is up; a slice that runs out leads to a
    // warning and a new slice.
    auto& clock = *in.clock;
    for (;;) {
        const auto deadline = clock.now() + kDaemonWaitSlice;
        // Taken, and marked seen, before the flag is read: a link-up in between still wakes the wait.
        auto changes = in.daemon->link_ups();
        changes.borrow_and_update();
        for (;;) {
            if (in.daemon->is_linked()) co_return;
            if (clock.now() >= deadline) break;
            const std::size_t woken = co_await async::wait_any_until(clock, deadline, changes.changed_source());
            // Index 0 is the link-up source. Another result means the deadline has passed, and the
            // next round checks the flag once more before it gives up the slice.
            if (woken != 0) continue;
            // The client's connection task has ended: no link-up can come any more in this slice.
            if (!changes.has_changed()) co_await clock.sleep_until(deadline);
            // Marks the change as seen, so the next wait does not return at once for a link-up
            // that has already been looked at.
            changes.borrow_and_update();
        }
        // Built just for the log text; no error is returned to the caller.
        const RpcErrorData waiting{.code = RpcErrorCode::unavailable, .retryable = true};
        kLog.warn("vezazazoz is not ready yet; still waiting",
                  {{"error", waiting.debug_text()}, {"waited_secs", whole_seconds_since(clock, start)}});
    }
}

net::awaitable<MigrationResult> migrate_link_settings(ReadinessInputs& in) {
    {
        auto locked = co_await in.state.lock();
        // A stored revision means the link settings were taken over before, so the daemon is not
        // asked again. The lock ends with this block, ahead of the call below.
        if (locked->link_migration_revision) co_return MigrationResult{};
    }

    auto exported = co_await link_export(*in.daemon);
    if (!exported.ok()) {
        // The daemon has nothing to hand over; the next start asks again.
        if (exported.error().code == RpcErrorCode::not_found) co_return MigrationResult{};
        co_return Err(LegacyMigrationError::daemon(std::move(exported).error()));
    }
    const LinkMigrationExport values = std::move(exported).value();

    {
        auto locked = co_await in.state.lock();
        auto& state = *locked;
        // Identity, roster and revision are saved in one snapshot. A revision saved apart from the
        // data could make a later start skip settings that were never stored.
        state.link_identity = values.identity;
        state.linked_devices = values.roster;
        state.link_migration_revision = values.revision;
        auto persisted = co_await in.state.persist_snapshot(state);
        if (!persisted.ok()) co_return Err(LegacyMigrationError::state(Error(std::move(persisted).error())));
        // Done while the lock is still held, so the loaded list and the announcement match the
        // state just saved.
        auto devices = in.link->load_linked_devices(state.linked_devices);
        in.hub.publish(protocol::AgentEvent::linked_devices_changed(std::move(devices)));
    }

    // The daemon is told only after the values are on disk, and after the lock has been released.
    // A failed write returns earlier and sends no acknowledgement.
    co_await acknowledge_link(*in.daemon, values.revision);
    co_return MigrationResult{};
}

net::awaitable<MigrationResult> migrate(ReadinessInputs& in) {
    // The link settings go first, and the gateway import is not tried if they fail. On a retry, a
    // link migration that was already stored returns at once by its revision.
    auto link = co_await migrate_link_settings(in);
    if (!link.ok()) co_return link;
    // Copies are handed over, because the later steps still need the state and the hub from the
    // inputs.
    auto store = in.state;
    auto hub = in.hub;
    co_return co_await import_gateway_settings(*in.daemon, std::move(store), std::move(hub));
}

// Repeats wait and migrations until both migrations succeed or one fails for good.
net::awaitable<Result<void, Error>> settle_daemon(ReadinessInputs& in, async::Clock::time_point start) {
    for (;;) {
        co_await wait_for_daemon(in, start);
        auto migrated = co_await migrate(in);
        if (migrated.ok()) co_return Result<void, Error>{};
        // An error without daemon data did not come from a daemon call, such as a failed write of
        // the state, and waiting for the daemon would not cure it.
        const auto* data = migrated.error().daemon_data();
        if (data == nullptr || !data->retryable) co_return Err(Error(std::move(migrated).error()));
        kLog.warn("vezazazoz became unavailable during the legacy migration; retrying once it reconnects",
                  {{"code", protocol::debug_name(data->code)}});
        // The link may still be up after a retryable error, in which case wait_for_daemon returns
        // at once; the pause keeps the loop from calling the daemon without rest.
        co_await in.clock->sleep_for(kMigrationRetryPause);
    }
}

// ---- Step 4: the device link ----

net::awaitable<Result<void, Error>> start_link_manager(ReadinessInputs& in) {
    // Returns success with no manager installed if the slot refuses it. Errors go to
    // start_device_link, which logs them.
    auto& link = *in.link;
    const bool server_mode = in.server.has_value();

    const device_link::DeviceProfile profile = co_await link.read_device_profile();
    std::string display_name = link.device_name_override(profile.device_name);

    const std::optional<device_link::AdvertiseOverride> advertise = link.advertise_override();
    const std::vector<std::string> entries = advertise ? advertise->addresses : std::vector<std::string>{};
    listener::SocketAddress listener;
    // The address is copied out so that it can be used after the callback returns, here and in the
    // profile below.
    link.with_listener_address([&listener](const listener::SocketAddress& current) { listener = current; });
    const bool lan = device_link::lan_reachable(listener, advertise);

    auto stored_seed = co_await link.load_identity_seed();
    if (!stored_seed.ok()) co_return Err(std::move(stored_seed).error());
    device_link::LinkIdentity identity;
    // A stored seed gives the same identity as before. Without one a new seed is made, and it has
    // to be saved before the manager is created, or the device would show another identity at the
    // next start.
    if (stored_seed.value()) {
        identity = link.derive_identity(*stored_seed.value());
        // The seed is secret and no longer needed once the identity is derived. OPENSSL_cleanse is
        // used because the compiler may drop an ordinary memset on memory that is not read again.
        OPENSSL_cleanse(stored_seed.value()->data(), stored_seed.value()->size());
    } else {
        device_link::LinkIdentitySeed seed{};
        random_bytes(seed);
        identity = link.derive_identity(seed);
        auto saved = co_await link.save_identity_seed(seed);
        // Wiped before the result is examined, so the failing path clears it too.
        OPENSSL_cleanse(seed.data(), seed.size());
        if (!saved.ok()) co_return Err(std::move(saved).error());
    }

    device_link::LinkProfile link_profile{.display_name = std::move(display_name),
                                       .platform = server_mode ? "server" : "macos",
                                       .version = std::string(program::kAgentVersion),
                                       .cloud_device_id = profile.cloud_device_id,
                                       .lan_reachable = lan,
                                       .advertising_off = advertise && advertise->advertising_off,
                                       .local_candidates = device_link::advertised_addresses(entries, listener)};
    auto created_or = link.create_manager(std::move(link_profile), identity);
    if (!created_or.ok()) co_return Err(std::move(created_or).error());
    device_link::CreatedLinkManager created = std::move(created_or).value();
    created.manager->spawn_run_loop();
    co_await created.manager->refresh_presence();
    kLinkLog.info("device link ready", {{"fingerprint", identity.fingerprint}, {"lan_reachable", lan}});

    std::optional<Error> failure;
    bool stored = false;
    // The address is read afresh, as the listener may have moved during the waits since the first
    // read. The advertisement, the local addresses and the slot are all handled with this one
    // value.
    link.with_listener_address([&](const listener::SocketAddress& current) {
        auto refreshed = created.manager->refresh_advertisement(current.port);
        if (!refreshed.ok()) {
            // The callback cannot return from the coroutine, so the error is carried out in
            // failure and checked after it.
            failure.emplace(std::move(refreshed).error());
            return;
        }
        created.manager->set_local_addresses(device_link::advertised_addresses(entries, current));
        stored = link.fill_manager_slot(created.manager);
    });
    // A manager that did not make it into the slot shuts down with its last reference, here.
    if (failure) co_return Err(std::move(*failure));
    // Not getting into the slot is no failure: the start simply ends without a service or a ready
    // signal.
    if (!stored) co_return Result<void, Error>{};
    // Drops this function's own reference, so that the coroutine does not keep the manager alive
    // during the wait below.
    created.manager.reset();

    // Comes after the slot is filled, as does the ready signal, so whoever is woken can find the
    // manager there.
    link.spawn_link_service(std::move(created.events));
    link.notify_manager_ready();
    co_await link.publish_linked_devices();
    co_return Result<void, Error>{};
}

net::awaitable<void> start_device_link(ReadinessInputs& in) {
    // An existing manager is kept, and no second one is built beside it.
    if (in.link->manager_present()) co_return;
    auto started = co_await start_link_manager(in);
    // A failed device link does not stop readiness: the token and the API's switches are settled
    // regardless.
    if (!started.ok()) kLog.warn("device link could not start", {{"error", started.error().display()}});
}

// ---- Step 5: the gateway user token ----

std::string new_gateway_token() { return Uuid::new_v4().simple() + Uuid::new_v4().simple(); }

// Persists and announces a changed gateway record, holding the lock the caller took.
net::awaitable<Result<void, Error>> commit_gateway_change(ReadinessInputs& in, const state::AgentState& state) {
    // The change is written before it is announced, so a failed write publishes nothing. The state
    // passed in must be the locked one.
    auto persisted = co_await in.state.persist_snapshot(state);
    if (!persisted.ok()) co_return Err(Error(std::move(persisted).error()));
    in.hub.publish(protocol::AgentEvent::gateway_changed(state.gateway));
    co_return Result<void, Error>{};
}

net::awaitable<Result<void, Error>> settle_tray_token(ReadinessInputs& in) {
    auto locked = co_await in.state.lock();
    auto& state = *locked;
    const auto& gateway = state.gateway;
    // A token is made only when the gateway is open to the LAN, takeover or JSON-RPC is on, and
    // none is set. LAN with just the API switch on leaves the state untouched, and so does an
    // existing token.
    if (!gateway.lan_enabled || !(gateway.takeover_enabled || gateway.jsonrpc_enabled) ||
        !text::is_blank(state.gateway_user_token)) {
        co_return Result<void, Error>{};
    }
    state.gateway_user_token = new_gateway_token();
    state.gateway.user_token_configured = true;
    co_return co_await commit_gateway_change(in, state);
}

// Works under one lock from the first test to the write, so the switches and the key are saved as
// one change.
net::awaitable<Result<void, Error>> settle_server_token(ReadinessInputs& in, bool fresh_gateway) {
    const agent::ports::ServerModeRecord& server = *in.server;
    auto locked = co_await in.state.lock();
    auto& state = *locked;
    bool changed = false;
    // Applies only when the gateway had not been migrated before this run and no token is set, so
    // switches chosen later are not turned back on at a restart.
    if (fresh_gateway && text::is_blank(state.gateway_user_token)) {
        auto& gateway = state.gateway;
        // Compared before the assignments below, which would make the test always false. If all
        // four are already on, this part causes no write.
        changed = !gateway.takeover_enabled || !gateway.jsonrpc_enabled || !gateway.api_enabled || !gateway.mcp_enabled;
        gateway.takeover_enabled = true;
        gateway.jsonrpc_enabled = true;
        gateway.api_enabled = true;
        gateway.mcp_enabled = true;
    }
    if (server.access_key) {
        const std::string& key = *server.access_key;
        // A blank token is always replaced. A different stored token is replaced only with force
        // set, and with force and an equal key there is nothing to change or write.
        const bool replace =
            text::is_blank(state.gateway_user_token) || (server.force && state.gateway_user_token != key);
        if (replace) {
            state.gateway_user_token = key;
            state.gateway.user_token_configured = true;
            changed = true;
        }
    }
    // Avoids a write and a gateway event when the stored record already fits.
    if (!changed) co_return Result<void, Error>{};
    co_return co_await commit_gateway_change(in, state);
}

// ---- Steps 6 to 8: the API's switches and token, and server readiness ----

net::awaitable<void> publish_to_api(ReadinessInputs& in) {
    // The lock covers the whole handover, so the switches and the token that the API receives
    // belong to the same state.
    auto locked = co_await in.state.lock();
    const auto& gateway = locked->gateway;
    in.toggles->store({.takeover = gateway.takeover_enabled,
                       .jsonrpc = gateway.jsonrpc_enabled,
                       .api = gateway.api_enabled,
                       .mcp = gateway.mcp_enabled,
                       .cors = gateway.cors_enabled});
    // The change signal is sent only for a token that really differs, and after the new value is
    // in place, so a woken reader finds it.
    if (in.token->read() != locked->gateway_user_token) {
        in.token->replace(locked->gateway_user_token);
        in.token->signal_change();
    }
    // Readiness is announced last, when the switches and the token are already set. A false result
    // means that nobody is listening any more, which is not treated as an error.
    if (in.server && !in.server->readiness.send(true)) {
        kLog.debug("server readiness receiver closed during shutdown");
    }
}

}  // namespace

// Accepts an object with named fields or an array in the order identity, roster, revision. Other
// JSON types are refused.
Result<LinkMigrationExport, Error> LinkMigrationExport::from_value(const json::value& value) {
    const json::value* identity = nullptr;
    const json::value* roster = nullptr;
    const json::value* revision = nullptr;
    if (const auto* object = value.if_object()) {
        identity = object->if_contains("identity");
        roster = object->if_contains("roster");
        revision = object->if_contains("revision");
    } else if (const auto* array = value.if_array()) {
        // A short array leaves the later pointers null, so an array of two is reported below as a
        // missing revision; four or more elements are refused here.
        if (array->size() > 0) identity = &(*array)[0];
        if (array->size() > 1) roster = &(*array)[1];
        if (array->size() > 2) revision = &(*array)[2];
        if (array->size() > 3) return Err(Error::message("invalid length " + std::to_string(array->size()) +
                                                         ", expected 3 elements in LinkMigrationExport"));
    } else {
        return Err(Error::message("invalid type: expected struct LinkMigrationExport"));
    }
    if (identity == nullptr) return Err(Error::message("missing field `identity`"));
    if (roster == nullptr) return Err(Error::message("missing field `roster`"));
    if (revision == nullptr) return Err(Error::message("missing field `revision`"));

    LinkMigrationExport out;
    // A null identity is valid and leaves the field unset, whereas an absent one was refused
    // above. The roster has no such exception: null fails the array test.
    if (!identity->is_null()) out.identity = *identity;
    const auto* roster_array = roster->if_array();
    if (roster_array == nullptr) return Err(Error::message("invalid type for `roster`: expected a sequence"));
    out.roster.assign(roster_array->begin(), roster_array->end());
    // Boost.JSON's parser stores an integer as signed when it fits, so an ordinary revision such
    // as 5 arrives through the second branch. Negative numbers and fractions are refused.
    if (const auto* unsigned_revision = revision->if_uint64()) {
        out.revision = *unsigned_revision;
    } else if (const auto* signed_revision = revision->if_int64(); signed_revision != nullptr && *signed_revision >= 0) {
        out.revision = static_cast<std::uint64_t>(*signed_revision);
    } else {
        return Err(Error::message("invalid type for `revision`: expected u64"));
    }
    return out;
}

net::awaitable<Result<LinkMigrationExport, RpcErrorData>> link_export(daemon_client::EngineClient& engine) {
    std::string method = "daemon.migration.linkExport";
    auto reply = co_await engine.call(std::move(method), std::nullopt);
    if (!reply.ok()) co_return Err(std::move(reply).error());
    auto values = LinkMigrationExport::from_value(reply.value());
    // A reply of the wrong shape is turned into the same error type as a failed call, so the
    // caller handles one kind; the parser's own message is not passed on.
    if (!values.ok()) co_return Err(daemon_client::error_data_of(daemon_client::invalid_result_error()));
    co_return std::move(values).value();
}

net::awaitable<void> acknowledge_link(daemon_client::EngineClient& engine, std::uint64_t revision) {
    std::string method = "daemon.migration.linkAck";
    json::object params;
    params.emplace("revision", revision);
    // The result is dropped on purpose: the settings are already stored by the time this is
    // called, and a failed acknowledgement must not fail the migration.
    auto ignored = co_await engine.call(std::move(method), json::value(std::move(params)));
    (void)ignored;
}

net::awaitable<Result<void, LegacyMigrationError>> import_gateway_settings(daemon_client::EngineClient& engine,
                                                                         state::AgentStateStore store,
                                                                         event_hub::EventHub hub) {
    // The adapters live in this coroutine's frame, so the references passed on stay valid until
    // the import has finished.
    MigrationStore migration_store(std::move(store));
    MigrationHub migration_hub(std::move(hub));
    co_return co_await daemon_client::import_gateway_settings(engine, migration_store, migration_hub);
}

// The inputs are used by reference across all the waits, so the caller must keep them alive until
// this has ended.
net::awaitable<Result<void, Error>> daemon_readiness_task(ReadinessInputs& in) {
    const auto start = in.clock->now();
    bool fresh_gateway = false;
    {
        auto locked = co_await in.state.lock();
        // Read before the migration runs, because the import stores a revision and a later look
        // could no longer tell a first run from a repeated one.
        fresh_gateway = !locked->gateway_migration_revision.has_value();
    }

    auto settled = co_await settle_daemon(in, start);
    // No token is settled and nothing reaches the API if the daemon step fails for good.
    if (!settled.ok()) co_return settled;

    co_await start_device_link(in);

    Result<void, Error> token;
    if (in.server) {
        token = co_await settle_server_token(in, fresh_gateway);
        if (!token.ok()) {
            // A server that cannot write its state must still open: it would otherwise answer
            // "still starting" for as long as it runs. The key and switches hold for this run only.
            kLog.error("could not persist the server-mode access key; it is live for this run only",
                       {{"error", token.error().display()}});
            token = Result<void, Error>{};
        }
    } else {
        token = co_await settle_tray_token(in);
    }
    // Reached with an error only outside server mode, where a token that could not be saved keeps
    // the switches and the token from the API.
    if (!token.ok()) co_return token;

    co_await publish_to_api(in);
    co_return Result<void, Error>{};
}

// The steps as a task of their own that rings `finished` however it ends, so that one wait on it
// and on the token replaces a race whose losing side, the token's wait at every ordinary start,
// ended by unwinding an exception.
net::awaitable<Result<void, Error>> readiness_steps(ReadinessInputs& in, std::shared_ptr<async::Notify> finished) {
    struct Ring {
        std::shared_ptr<async::Notify> bell;
        // A destructor rings on a normal return, on an exception and when the coroutine is torn
        // down by an abort, so the waiting side is released in all three cases.
        ~Ring() { bell->notify_one(); }
    } ring{std::move(finished)};
    co_return co_await daemon_readiness_task(in);
}

// The inputs are held by value in this frame and the child task refers to them, which is why the
// function does not return before the child has been joined.
net::awaitable<Result<void, Error>> run_daemon_readiness(ReadinessInputs inputs) {
    const async::ShutdownToken shutdown = inputs.shutdown;
    auto finished = std::make_shared<async::Notify>();
    auto steps = async::spawn(co_await net::this_coro::executor, readiness_steps(inputs, finished));
    // Index 0 means that the steps ended by themselves, index 1 that shutdown was requested first.
    const std::size_t first = co_await async::wait_any(finished->notified_source(), shutdown.cancelled_source());
    // The token won: whatever the steps were waiting for is abandoned, and that is no failure. They
    // are joined all the same, as they use the inputs until they have ended.
    if (first == 1) steps.abort();
    auto joined = co_await steps.join();
    // Whatever the aborted steps returned is ignored, so a shutdown during the start is reported
    // as success.
    if (first == 1) co_return Result<void, Error>{};
    // This covers a task that did not run to its own result. An error returned by the steps is in
    // the outcome and is logged below.
    if (!joined.ok()) co_return Err(Error::message(joined.error().display()));
    auto outcome = std::move(joined).value();
    if (!outcome.ok()) kLog.error("quorvale-agent could not reach quorvaled", {{"error", outcome.error().display()}});
    // The start's last steps have run: the code and constant data that only the start needed stop
    // weighing on the idle agent (what runs again is read back from the files at its first use).
    if (outcome.ok()) platform::release_unwritten_pages();
    co_return outcome;
}

// The receiver is returned in both modes, while the task's handle goes into slot, through which
// the caller can join it and read the result.
agent::ports::ServerReadinessReceiver start_readiness(const async::Executor& executor, ReadinessInputs inputs,
                                                         const std::optional<server_mode::ServerModeOptions>& server,
                                                         async::JoinHandle<Result<void, Error>>& slot) {
    auto [sender, receiver] = agent::ports::server_readiness();
    if (server) {
        inputs.server.emplace(agent::ports::ServerModeRecord{
            .access_key = server->access_key, .force = server->force_token, .readiness = std::move(sender)});
    } else {
        // Outside server mode nothing will be sent, so the sender is moved into a local and
        // destroyed here instead of travelling with the inputs.
        auto dropped = std::move(sender);
    }
    slot = async::spawn(executor, run_daemon_readiness(std::move(inputs)));
    // The explicit move is needed: a name from a structured binding is not moved implicitly on
    // return.
    return std::move(receiver);
}

}  // namespace quorvale::agent::runtime
