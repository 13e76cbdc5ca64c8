// run.cpp: the agent's start and serving, then the ordered shutdown.
// A start that fails returns at once: tasks it already spawned are neither awaited nor aborted
// here, they end with the runtime; only a start that reached serving gets the ordered shutdown.
#include "runtime/run.hpp"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "api_host/host.hpp"
#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon_client/client.hpp"
#include "gateway/restart/listener_control.hpp"
#include "gateway/serve.hpp"
#include "gateway/services/captures.hpp"
#include "gateway/services/daemon_client_api.hpp"
#include "gateway/services/state_settings_store.hpp"
#include "gateway/session.hpp"
#include "lifecycle/lifecycle.hpp"
#include "platform/desktop.hpp"
#include "platform/platform_error.hpp"
#include "protocol/hello.hpp"
#include "event_hub/event_hub.hpp"
#include "services/identity.hpp"
#include "state/paths.hpp"
#include "event_hub/projection.hpp"
#include "runtime/readiness.hpp"
#include "runtime/bridge_service.hpp"
#include "runtime/shutdown_order.hpp"
#include "runtime/start_adapters.hpp"
#include "services/start_handles.hpp"
#include "runtime/start_listener.hpp"
#include "runtime/start_prepare.hpp"
#include "runtime/start_shell.hpp"
#include "task_events/task_events.hpp"
#include "lifecycle/version.hpp"
#include "server/router.hpp"
#include "server_mode/downloads.hpp"
#include "server_mode/run.hpp"
#include "web_assets/embedded.hpp"
#include "analytics/analytics.hpp"
#include "clipboard_watch/watcher.hpp"
#include "background_effects/background_effects.hpp"
#include "nmh/ipc.hpp"
#include "services/browser_bridge.hpp"
#include "shell/host/handles.hpp"
#include "services/capture.hpp"
#include "cloud/cloud_client.hpp"
#include "services/device_link.hpp"
#include "http_client/http_client.hpp"
#include "services/local_api.hpp"
#include "services/plugin_revocation.hpp"
#include "power/power.hpp"
#include "services/update.hpp"
#include "sniff_rules/service.hpp"
#include "sound/service.hpp"
#include "startup_failure/startup_failure.hpp"
#include "state/agent_token.hpp"
#include "state/gateway_endpoint.hpp"
#include "state/state_store.hpp"
#include "supervisor/client_port.hpp"
#include "supervisor/supervisor.hpp"
#include "runtime/log_target.hpp"

// g++ 12 flags Asio's coroutine frames once they grow large: the frame's own operator new takes
// the memory from aligned_alloc and its operator delete gives it back to free, which is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvale::agent::runtime {

namespace fs = std::filesystem;
namespace net = boost::asio;
using startup_failure::StartupError;
using startup_failure::StartupErrorKind;

namespace {

Error startup_error(StartupErrorKind kind, Error source) { return Error(StartupError(kind, std::move(source))); }

// 127.0.0.0/8 or ::1 exactly; a mapped IPv4 address counts as the IPv6 address it is.
bool is_loopback_listener(const gateway::SocketAddress& address) {
    if (address.ip.is_v4()) return address.ip.bytes[0] == 127;
    return address.ip == address.ip.loopback_of_family();
}

protocol::ShellStatusDto initial_shell(const RuntimeLaunch& launch, const state::AgentState& agent_state) {
    protocol::ShellStatusDto shell;
    if (!launch.tray_unavailable) {
        shell.tray_available = true;
        auto it = agent_state.preferences.values.find("close_to_tray");
        shell.resident = it == agent_state.preferences.values.end() || !it->second.is_bool() || it->second.as_bool();
        return shell;
    }
    shell.tray_available = false;
    shell.tray_unavailable_reason = shell_tray_reason(*launch.tray_unavailable);
    shell.resident = *launch.tray_unavailable == TrayUnavailableReason::notBuilt;
    return shell;
}

event_hub::AgentStateTables initial_tables(const state::AgentState& agent_state, const RuntimeLaunch& launch,
                                protocol::InstallKind install_kind) {
    protocol::AgentSnapshot snapshot;
    if (agent_state.credentials) snapshot.session = agent_state.credentials->session;
    snapshot.sync = agent_state.sync;
    snapshot.preferences = agent_state.preferences;
    snapshot.gateway = agent_state.gateway;
    snapshot.linked_devices = services::device_link::linked_devices_of(agent_state.linked_devices);
    snapshot.remote_tasks = agent_state.remote_tasks;
    snapshot.cloud_notify.reporting = agent_state.cloud_notify.reporting;
    snapshot.cloud_notify.include_url = agent_state.cloud_notify.include_url;
    snapshot.cloud_notify.include_save_dir = agent_state.cloud_notify.include_save_dir;
    snapshot.shell = initial_shell(launch, agent_state);
    snapshot.update = services::update::initial_status(kAgentVersion, install_kind);
    return event_hub::AgentStateTables(std::move(snapshot));
}

// The sound service reads its settings by reference; when a failed start returns early the task
// outlives this frame, so the settings go with a task that lasts exactly as long as the service.
net::awaitable<void> keep_while_running(std::shared_ptr<HubSoundSettings> settings, async::JoinHandle<void> service) {
    auto joined = co_await service.join();
    settings.reset();
    if (!joined.ok() && joined.error().is_panic()) throw std::runtime_error(joined.error().panic_message());
}

// Services of this record that this build does not have yet: their methods answer as for an absent
// service, and the start names each one in the log so that a missing wire shows.
void log_placeholders(const gateway::GatewayServices& services) {
    const std::pair<const char*, bool> slots[] = {
        {"capture entry", services.capture_host != nullptr},
        {"device link", services.link != nullptr},
        {"diagnostics", services.diagnostics != nullptr},
        {"self-update", services.update != nullptr},
        {"cloud sign-in", services.cloud_auth != nullptr},
        {"cloud API", services.cloud != nullptr},
        {"settings sync", services.sync != nullptr},
        {"remote tasks", services.remote != nullptr},
        {"cloud notifications", services.cloud_notify != nullptr},
    };
    for (const auto& [name, present] : slots) {
        if (!present) kLog.info("service not built into this agent", {{"service", name}});
    }
}

}  // namespace

net::awaitable<Result<void, Error>> run(std::optional<server_mode::ServerModeOptions> server, RuntimeLaunch launch,
                                        async::ShutdownToken root, startup_failure::StartupRecordSlot* slot) {
    return run_with(std::move(server), launch, std::move(root), slot, RunSeams{});
}

namespace {

// The run itself; `supervision_out` receives the daemon supervisor once the start has made it.
net::awaitable<Result<void, Error>> run_supervised(std::optional<server_mode::ServerModeOptions> server,
                                                   RuntimeLaunch launch, async::ShutdownToken root,
                                                   startup_failure::StartupRecordSlot* slot, RunSeams seams,
                                                   std::shared_ptr<supervisor::DaemonSupervisor>& supervision_out) {
    const Environment& env = *seams.env;
    const bool server_mode = server.has_value();
    const bool tray_mode = !server_mode;
    auto executor = co_await net::this_coro::executor;

    // ---- Preparation: paths, lock, stale files, state ----
    const PrepareInputs prepare_inputs{.env = seams.env, .tray_mode = tray_mode, .runner = seams.runner};
    kLog.info("agent runtime started", {{"server", server_mode}, {"autostart", launch.autostart}});
    auto prepared_or = co_await prepare_start(prepare_inputs);
    if (!prepared_or.ok()) co_return Err(std::move(prepared_or).error());
    if (!prepared_or.value()) co_return Result<void, Error>{};
    Prepared prepared = std::move(*prepared_or.value());
    state::AgentState agent_state = std::move(prepared.state);
    const StartPaths paths = prepared.paths;
    const state::DataDirectoryRef dir = prepared.dir;

    // ---- Listener ----
    std::optional<gateway::SocketAddress> server_listen;
    if (server) server_listen = server->listen;
    auto plan = bind_plan(server_listen, env, agent_state.gateway);
    if (!plan.ok()) co_return Err(std::move(plan).error());
    auto bound = bind_gateway(executor, plan.value());
    if (!bound.ok()) co_return Err(std::move(bound).error());
    gateway::BoundListener listener = std::move(bound).value();
    const gateway::SocketAddress local = listener.local_address();

    const protocol::GatewayStatusDto gateway_before = agent_state.gateway;
    agent_state.gateway.port = local.port;
    agent_state.gateway.port_editable = plan.value().fallback_allowed;
    if (agent_state.gateway != gateway_before) {
        auto saved = co_await state::AgentStateStore::persist_snapshot(dir, agent_state);
        if (!saved.ok()) {
            agent_state.gateway.port = gateway_before.port;
            agent_state.gateway.port_editable = gateway_before.port_editable;
            co_return Err(startup_error(StartupErrorKind::DataDir, Error(std::move(saved).error())));
        }
    }
    agent_state.gateway.lan_active = server_mode || !is_loopback_listener(local);

    // ---- Agent token and endpoint file ----
    const fs::path agent_dir = paths.agent_data_dir;
    auto token_job = [agent_dir, &env] { return state::agent_token::load_or_create(agent_dir, env); };
    auto token = co_await async::run_blocking(std::move(token_job));
    if (!token.ok()) co_return Err(startup_error(StartupErrorKind::DataDir, std::move(token).error()));
    const std::string agent_token = std::move(token).value();

    const std::optional<fs::path> endpoint_dir =
        state::gateway_endpoint_dir(tray_mode, env.get(state::agent_token::kTokenFileVariable), agent_dir);
    if (endpoint_dir) {
        const state::ListenAddress address{local.ip.to_string(), local.port};
        const fs::path folder = *endpoint_dir;
        auto endpoint_job = [agent_dir, folder, address] {
            return state::GatewayEndpointFile::write(agent_dir, folder, address);
        };
        auto written = co_await async::run_blocking(std::move(endpoint_job));
        if (!written.ok()) co_return Err(startup_error(StartupErrorKind::DataDir, Error(std::move(written).error())));
    }
    kLog.info("quorvale-agent gateway listening", {{"address", local.to_string()}});

    // ---- Daemon supervision and client ----
    std::optional<std::string> daemon_bind;
    if (paths.daemon_url) {
        auto accepted = daemon_client::daemon_url::validate(*paths.daemon_url);
        if (!accepted.ok()) co_return Err(Error::message(accepted.error()));
        // Only a URL naming an IP address tells the launched daemon where to bind; "localhost" does not.
        auto address = daemon_client::daemon_url::validate_configured(*paths.daemon_url);
        if (address.ok()) {
            daemon_bind = address.value().is_v6 ? "[" + address.value().ip + "]:" + std::to_string(address.value().port)
                                                : address.value().ip + ":" + std::to_string(address.value().port);
        }
    }
    std::vector<std::pair<std::string, std::string>> daemon_env;
    if (server && server->demo == server_mode::DemoChoice::builtin) {
        daemon_env.emplace_back("QUORVALE_DEMO_URL", server_mode::builtin_demo_url(local));
    } else if (server && server->demo == server_mode::DemoChoice::external) {
        daemon_env.emplace_back("QUORVALE_DEMO_URL", server->demo_url);
    }
    auto supervision = supervisor::DaemonSupervisor::create(
        daemon_bind, supervisor::SupervisorDeps{.runner = seams.runner, .env = seams.env});
    supervision->extra_env = daemon_env;
    supervision->stderr_log = agent_dir / paths::kLogsDir / "vezazazoz.stderr.log";
    supervision_out = supervision;

    auto daemon_paths = daemon_client::DaemonPaths::create(paths.daemon_url, paths.daemon_token_file, paths.engine_data_dir);
    auto started = daemon_client::DaemonClient::start(
        executor, daemon_client::DaemonClient::Dependencies{
                      .paths = daemon_paths,
                      .supervisor = std::make_shared<supervisor::ClientPort>(supervision, *seams.runner),
                      .shutdown = root});
    if (!started.ok()) co_return Err(Error(std::move(started).error()));
    daemon_client::DaemonClient daemon = std::move(started).value();
    auto link_events = daemon.take_link_events();
    const protocol::InstallKind install_kind = services::update::detect_install_kind(server_mode);

    // ---- Event hub, lifecycle and the first background tasks ----
    event_hub::EventHub hub(initial_tables(agent_state, launch, install_kind));

    auto lifecycle_context = std::make_shared<lifecycle::LifecycleContext>();
    lifecycle_context->executor = executor;
    lifecycle_context->engine_data_dir = paths.engine_data_dir;
    lifecycle_context->daemon = std::make_shared<ClientQuitPort>(daemon);
    lifecycle_context->shutdown = root;
    lifecycle_context->supervision = supervision;

    if (server) (void)async::spawn(executor, lifecycle::quit_on_shutdown_task(server->quit, root, lifecycle_context));

    ShutdownTasks tasks;
    auto power_state = std::make_shared<agent::power::PowerState>(hub);
    tasks.background.emplace_back("power", async::spawn(executor, agent::power::run(power_state, root, agent::power::PowerOffSeams{.env = seams.env, .runner = seams.runner})));

    auto [notice_sender, notice_receiver] = async::channel<protocol::TaskNoticeDto>(event_hub::kCloudNotifyIntakeCapacity);
    auto sound_settings = std::make_shared<HubSoundSettings>(hub);
    sound::SoundService sound_service = sound::start_service(*sound_settings, root, executor, tray_mode);
    tasks.background.emplace_back("sound", async::spawn(executor, keep_while_running(sound_settings, std::move(sound_service.task))));
    std::optional<sound::SoundIntake> sound_intake;
    if (sound_service.intake.enabled()) sound_intake = sound_service.intake;

    // Written by the projection before its task ends; read once the shutdown has joined that task.
    auto fatal_link = std::make_shared<std::optional<protocol::RpcErrorData>>();
    if (link_events) {
        event_hub::LinkEndHooks link_hooks{.lost = [power_state] { power_state->link_lost(); },
                                .fatal = [fatal_link](const protocol::RpcErrorData& error) { *fatal_link = error; }};
        tasks.background.emplace_back(
            "daemon event projection",
            async::spawn(executor, event_hub::daemon_event_projection(std::move(*link_events), hub, sound_intake,
                                                           event_hub::CloudNotifyIntake(std::move(notice_sender)), root,
                                                           std::move(link_hooks))));
    }

    // This build has no system sleep assertions: the stand-in holds them in memory.
    background_effects::BackgroundEffects effects{
        .hub = hub,
        .translator = background_effects::NotificationTranslator::create(&logging::LocaleCatalog::load_embedded, *seams.env),
        .notifier = background_effects::native_notifier(executor),
        .assertions = std::make_shared<platform::StandinPowerAssertions>()};
    tasks.background.emplace_back("background effects",
                                  async::spawn(executor, background_effects::run(std::move(effects), root)));

    state::AgentStateStore store(std::move(agent_state), dir);
    auto link_port = std::make_shared<services::device_link::StartLinkPort>(env, server_mode, local, store, hub);
    tasks.background.emplace_back("device link", async::spawn(executor, services::device_link::probe_rounds(link_port, root)));
    auto analytics = analytics::AnalyticsConfig::from_env(store, dir, env);
    tasks.background.emplace_back("analytics", async::spawn(executor, analytics::run(analytics, root)));

    // ---- Gateway settings and management API settings, under the state lock ----
    auto toggles = std::make_shared<agent::services::ApiEndpointToggles>();
    agent::services::SharedTokenCell token_cell;
    api::LocalApiConfig api_config;
    {
        auto locked = co_await store.lock();
        auto& current = locked.get();
        const bool wants_token = tray_mode && current.gateway.lan_enabled &&
                                 (current.gateway.takeover_enabled || current.gateway.jsonrpc_enabled);
        // The same blanks as the token cell's, which reads such a token as none.
        if (wants_token && text::is_blank(current.gateway_user_token)) {
            current.gateway_user_token = state::agent_token::generate();
            current.gateway.user_token_configured = true;
            auto saved = co_await store.persist_snapshot(current);
            if (!saved.ok()) co_return Err(Error(std::move(saved).error()));
        }
        gateway::services::EndpointToggles initial;
        if (current.gateway_migration_revision) {
            initial.takeover = current.gateway.takeover_enabled;
            initial.jsonrpc = current.gateway.jsonrpc_enabled;
            initial.api = current.gateway.api_enabled;
            initial.mcp = current.gateway.mcp_enabled;
        }
        initial.cors = current.gateway.cors_enabled;
        toggles->store(initial);

        const auto settings = services::local_api::read_settings(
            services::local_api::settings_map(current.gateway, current.gateway_user_token));
        token_cell = std::make_shared<agent::services::CurrentTokenCell>(settings.token);
        api_config = api::LocalApiConfig{
            .version = std::string(kAgentVersion),
            .token = token_cell,
            .toggles = toggles,
            .port = settings.port,
            .server_enabled = settings.enabled,
            .takeover_enabled = settings.takeover,
            .jsonrpc_enabled = settings.jsonrpc,
            .api_enabled = settings.api,
            .mcp_enabled = settings.mcp,
            .lan_enabled = settings.lan,
            .cors_allow_all = settings.cors_allow_all,
            .loopback_only = tray_mode && !current.gateway.lan_enabled,
            .setup_gate = server_mode,
        };
    }

    // ---- Readiness ----
    auto [readiness_sender, readiness_receiver] = agent::services::server_readiness();
    ReadinessInputs readiness_inputs{.daemon = readiness_daemon(daemon),
                                     .state = store,
                                     .hub = hub,
                                     .toggles = toggles,
                                     .token = token_cell,
                                     .link = link_port,
                                     .shutdown = root,
                                     .server = std::nullopt};
    if (server) {
        readiness_inputs.server.emplace(
            agent::services::ServerModeRecord{.access_key = server->access_key, .force = server->force_token, .readiness = std::move(readiness_sender)});
    } else {
        // Nobody in tray mode waits for readiness: the sender goes now, so receivers see it closed.
        auto dropped = std::move(readiness_sender);
    }
    tasks.readiness = async::spawn(executor, run_daemon_readiness(std::move(readiness_inputs)));

    // ---- Cloud, capture, HTTP, plugins ----
    cloud::CloudInputs cloud_inputs{.base_url = cloud::base_url(env),
                                                     .daemon = daemon,
                                                     .hub = hub,
                                                     .store = store,
                                                     .notices = std::move(notice_receiver),
                                                     .shutdown = root};
    auto cloud = co_await cloud::create(std::move(cloud_inputs));
    if (!cloud.ok()) co_return Err(std::move(cloud).error());
    tasks.background.emplace_back("cloud sync", std::move(cloud.value().cloud_sync));
    tasks.background.emplace_back("remote tasks", std::move(cloud.value().remote_tasks));
    tasks.background.emplace_back("device metadata", std::move(cloud.value().device_metadata));
    tasks.background.emplace_back("CDN", std::move(cloud.value().cdn));
    tasks.background.emplace_back("cloud notify", std::move(cloud.value().cloud_notify));

    auto capture = services::capture::create(daemon, hub);
    auto shared_http = http_client::build(std::chrono::seconds(5), std::chrono::seconds(60));
    if (!shared_http.ok()) co_return Err(std::move(shared_http).error());
    (void)services::plugin_revocation::spawn(executor, daemon, root);

    // ---- Browser bridge ----
    // The socket service and the registration check start side by side in both modes.
    auto desktop_platform = std::make_shared<OwnedDesktopPlatform>(env, *seams.runner, agent_dir / "launch-services.json");
    // Rule documents are fetched from their own address until the engine plans the agent's requests.
    kLog.info("service not built into this agent", {{"service", "egress plan"}});
    {
        auto bridge = services::browser_bridge::create(
            services::browser_bridge::BridgeContext{.daemon = daemon,
                                                    .capture = capture,
                                                    .task_events = task_events::start(executor, hub),
                                                    .platform = desktop_platform,
                                                    .sniff_rules = sniff_rules::default_sources(agent_dir / "sniff-rules", env),
                                                    .agent_dir = agent_dir,
                                                    .open_urls = launch.host ? launch.host->open_urls : nullptr},
            nmh::ipc_socket_path(env), nmh::registry_place(env));
        auto [ready_sender, ready_receiver] = services::nmh_ready_signal();
        (void)async::spawn(executor, run_nmh_registration(bridge, std::move(ready_receiver)));
        tasks.bridge = async::spawn(executor, run_nmh_ipc_service(bridge, std::move(ready_sender), root));
    }

    // ---- Update, agent context, shell ----
    auto update_service =
        services::update::create(agent_dir, install_kind, std::string(kAgentVersion), [lifecycle_context] {
            lifecycle_context->for_update.store(true);
            lifecycle::request_full_quit(lifecycle_context);
        });
    services::update::spawn(executor, update_service, hub, root);

    auto context = std::make_shared<const agent::services::AgentContext>(
        agent::services::AgentContext::create(agent::services::AgentContextRefs{.event_hub = hub, .server_mode = server_mode}));

    // ---- The gateway's service record, shared by the router and the shell ----
    // One token cell and one set of switches: what the settings change writes is what admission,
    // the sessions, the management API and server mode read next.
    auto live = std::make_shared<gateway::LiveGatewaySettings>(token_cell, toggles);
    auto gateway_lifecycle = std::make_shared<GatewayLifecycle>(lifecycle_context);
    auto transport = std::make_shared<gateway::GatewayTransportState>();
    transport->identity = context->identity();
    transport->live_settings = live;
    transport->lifecycle_flags = [gateway_lifecycle] { return gateway_lifecycle->flags(); };
    auto services_record = std::make_shared<gateway::GatewayServices>();
    services_record->daemon = std::make_shared<gateway::services::DaemonClientApi>(daemon);
    services_record->hub = hub;
    services_record->settings_store = std::make_shared<gateway::services::StateSettingsStore>(store);
    services_record->live_api = live;
    services_record->lifecycle = gateway_lifecycle;
    services_record->captures = capture->pending;
    services_record->capture_outcomes = capture->outcomes;
    services_record->capture_host = std::make_shared<agent::capture::PipelineCaptureHost>(capture);
    services_record->platform = desktop_platform;
    services_record->sound = std::make_shared<PlayerSoundPreview>();
    services_record->power = std::make_shared<GatewayPower>(power_state);
    services_record->server_mode = server_mode;
    services_record->transport = transport;
    auto listener_control = gateway::restart::ListenerControl::create();
    services_record->listener = listener_control;
    log_placeholders(*services_record);

    auto shell_spawned = spawn_shell(executor, ShellStart{.hub = hub,
                                                          .daemon = daemon,
                                                          .gateway = services_record,
                                                          .lifecycle = lifecycle_context,
                                                          .power = power_state,
                                                          .launch = launch,
                                                          .shutdown = root,
                                                          .env = seams.env});
    transport->shell = shell_spawned.hooks;
    capture->set_task_windows(std::move(shell_spawned.push_task_window));
    tasks.background.emplace_back("shell", std::move(shell_spawned.task));

    if (tray_mode) {
        clipboard_watch::start(executor, hub, services_record, root.child());
        Result<void, platform::PlatformError> migrated = Result<void, platform::PlatformError>{};
        bool migration_panicked = false;
        std::string panic_text;
        try {
            auto migrate_job = [desktop_platform] { return desktop_platform->autostart().retarget_legacy_entry(); };
            migrated = co_await async::run_blocking(std::move(migrate_job));
        } catch (const std::exception& error) {
            migration_panicked = true;
            panic_text = error.what();
        }
        if (migration_panicked) {
            kLog.error("legacy autostart migration task panicked", {{"error", panic_text}});
        } else if (!migrated.ok()) {
            kLog.warn("could not migrate legacy autostart entry", {{"error", migrated.error()}});
        }
    }

    // ---- Server-mode state ----
    std::shared_ptr<server_mode::ServerRouteState> server_state;
    std::shared_ptr<gateway::ServerModeAccess> server_access;
    std::shared_ptr<gateway::RouteGroup> server_routes;
    if (server) {
        if (server->webroot) {
            kLog.info("serving Web UI from QUORVALE_WEBROOT", {{"webroot", server->webroot->string()}});
        } else if (!web_assets::embedded()) {
            kLog.warn("Web UI is not embedded in this build (build it with `cd web && bun run build` and rebuild the "
                      "server, or set QUORVALE_WEBROOT); frontend requests answer 503");
        }
        // Scratch archives of a process that ended mid-export hold log contents: none may stay.
        auto sweep = [agent_dir] { server_mode::sweep_stale_log_exports(agent_dir); };
        co_await async::run_blocking(std::move(sweep));
        server_state = std::make_shared<server_mode::ServerRouteState>();
        server_state->webroot = server->webroot;
        server_state->token = token_cell;
        server_state->store = store;
        server_state->hub = hub;
        server_state->readiness = readiness_receiver;
        server_state->daemon_http = daemon.http_endpoint();
        server_state->data_dir = agent_dir;
        server_state->export_logs = server_mode::log_folder_archiver(agent_dir / paths::kLogsDir);
        server_state->demo = server->demo != server_mode::DemoChoice::off;
        server_state->allow_local_platform = server->allow_local_platform;
        server_access = server_mode::make_access(server_state);
        server_routes = server_mode::make_routes(server_state);
    }

    // The management API host's task events; the fan-out starts with its first reader.
    auto api_events = task_events::start(executor, hub);

    // The management API over the host; the router reads the same token cell and switches.
    // There is no link engine in this build, so the host has no device link and /ping no link members.
    std::optional<std::string> ui_language;
    if (server) ui_language = server->api_text;
    auto api_host = api_host::AgentApiHost::create(api_host::AgentApiHostParts{
        .ui_language = std::move(ui_language),
        .daemon = api_host::client_daemon(daemon),
        .hub = hub,
        .capture = services_record->capture_host,
        .task_events = std::move(api_events),
        .link_identity = {},
        .blob_endpoint = daemon.http_endpoint(),
    });
    auto api_routes = api::api_server::router(api_host, std::move(api_config));

    // ---- Start complete ----
    if (slot != nullptr) startup_failure::clear_previous(*slot);

    // ---- Router and serving ----
    gateway::GatewayStart gateway_start{
        .listener = std::move(listener),
        .api = api_routes,
        .agent_token = agent_token,
        .owner_extra = endpoint_dir,
        .context = services_record,
        .shutdown = root,
        .server = server_access,
        .server_routes = server_routes,
        .hosts = server ? std::make_shared<const gateway::HostAllowList>(gateway::machine_host_name(), server->allowed_hosts)
                        : nullptr,
        .listener_control = listener_control,
    };
    Result<void, Error> serving = co_await gateway::serve(std::move(gateway_start));
    root.cancel();
    kLog.info("agent runtime stopping");

    auto stopping = ordered_shutdown(std::move(serving), std::move(tasks));
    auto stopped = co_await std::move(stopping);
    // An agent that gave up on its daemon did not end as asked: its run failed.
    if (stopped.ok() && fatal_link->has_value()) {
        co_return Err(Error::message("fatal daemon connection error: " + protocol::debug_name((*fatal_link)->code)));
    }
    co_return stopped;
}

}  // namespace

net::awaitable<Result<void, Error>> run_with(std::optional<server_mode::ServerModeOptions> server, RuntimeLaunch launch,
                                             async::ShutdownToken root, startup_failure::StartupRecordSlot* slot,
                                             RunSeams seams) {
    const bool server_mode = server.has_value();
    std::shared_ptr<supervisor::DaemonSupervisor> supervision;
    auto running = run_supervised(std::move(server), launch, std::move(root), slot, seams, supervision);
    auto outcome = co_await std::move(running);
    // A server hands its engine to no one: however the run ended (a quit the engine refused, a
    // daemon it never linked to or gave up on, a start that failed), the engine it started stops.
    if (server_mode && supervision) co_await supervisor::stop_started_daemon(*supervision);
    co_return outcome;
}

}  // namespace quorvale::agent::runtime
