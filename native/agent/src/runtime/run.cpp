// run.cpp: the agent's start and serving, then the ordered shutdown.
// A start that fails returns at once: tasks it already spawned are neither awaited nor aborted
// here, they end with the runtime; only a start that reached serving gets the ordered shutdown.
#include "runtime/run.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "daemon_client/client_engine.hpp"
#include "base/log.hpp"
#include "event_hub/event_hub.hpp"
#include "event_hub/projection.hpp"
#include "gateway/serve.hpp"
#include "lifecycle/lifecycle.hpp"
#include "protocol/rpc_error.hpp"
#include "runtime/log_target.hpp"
#include "runtime/readiness.hpp"
#include "runtime/shutdown_order.hpp"
#include "runtime/start_adapters.hpp"
#include "runtime/start_api.hpp"
#include "runtime/start_bridge.hpp"
#include "runtime/start_capture.hpp"
#include "runtime/start_cloud.hpp"
#include "runtime/start_cloud_notify.hpp"
#include "runtime/start_remote.hpp"
#include "runtime/start_daemon.hpp"
#include "runtime/start_diagnostics.hpp"
#include "runtime/start_effects.hpp"
#include "runtime/start_gateway.hpp"
#include "runtime/start_hand_over.hpp"
#include "runtime/start_hub.hpp"
#include "runtime/start_link.hpp"
#include "runtime/start_listener.hpp"
#include "runtime/start_platform.hpp"
#include "runtime/start_prepare.hpp"
#include "runtime/start_server.hpp"
#include "runtime/start_shell.hpp"
#include "runtime/start_update.hpp"
#include "shell/host/handles.hpp"
#include "gateway/identity.hpp"
#include "startup_failure/startup_failure.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvale::agent::runtime {

namespace fs = std::filesystem;
namespace net = boost::asio;

net::awaitable<Result<void, Error>> run(std::optional<server_mode::ServerModeOptions> server, RuntimeLaunch launch,
                                        async::ShutdownToken root, startup_failure::StartupRecordSlot* slot) {
    return run_with(std::move(server), launch, std::move(root), slot, RunSeams{});
}

namespace {

// The run itself; `supervision_out` receives the daemon supervisor once the start has made it.
// Each stage is built from the handles of the stages before it, in this order.
net::awaitable<Result<void, Error>> run_supervised(std::optional<server_mode::ServerModeOptions> server,
                                                   RuntimeLaunch launch, async::ShutdownToken root,
                                                   startup_failure::StartupRecordSlot* slot, RunSeams seams,
                                                   std::shared_ptr<supervisor::DaemonSupervisor>& supervision_out) {
    const Environment& env = *seams.env;
    const bool server_mode = server.has_value();
    const bool tray_mode = !server_mode;
    auto executor = co_await net::this_coro::executor;

    // ---- Preparation: paths, lock, stale files, state ----
    kLog.info("agent runtime started", {{"server", server_mode}, {"autostart", launch.autostart}});
    // g++ 12 destroys a braced temporary in a co_await's operand twice: the inputs of awaited
    // stages are named first.
    // A server given its address listens as soon as the data directory is its own: clients that
    // come while the state is read and written wait in the queue instead of being refused.
    std::optional<Result<listener::BoundListener, Error>> bound_early;
    std::function<void()> once_locked;
    if (server && server->listen) once_locked = [&] { bound_early = bind_server_address(executor, *server->listen); };
    const PrepareInputs prepare_inputs{
        .env = seams.env, .tray_mode = tray_mode, .runner = seams.runner, .once_locked = std::move(once_locked)};
    auto prepared_or = co_await prepare_start(prepare_inputs);
    if (!prepared_or.ok()) co_return Err(std::move(prepared_or).error());
    if (!prepared_or.value()) co_return Result<void, Error>{};
    Prepared prepared = std::move(*prepared_or.value());
    state::AgentState agent_state = std::move(prepared.state);
    const StartPaths paths = prepared.paths;
    const state::DataDirectoryRef dir = prepared.dir;
    const fs::path agent_dir = paths.agent_data_dir;

    // ---- Listener, agent token and endpoint file ----
    auto opened = co_await open_listener(executor, server, env, dir, agent_state, std::move(bound_early));
    if (!opened.ok()) co_return Err(std::move(opened).error());
    listener::BoundListener listener = std::move(opened.value().listener);
    const listener::SocketAddress local = opened.value().local;
    auto published = co_await publish_endpoint(tray_mode, env, agent_dir, local);
    if (!published.ok()) co_return Err(std::move(published).error());
    const PublishedEndpoint endpoint = std::move(published).value();
    kLog.info("quorvale-agent gateway listening", {{"address", local.to_string()}});

    // ---- Daemon supervision and client ----
    auto daemon_started = start_daemon(executor,
                                       DaemonStartInputs{.server = server,
                                                         .paths = paths,
                                                         .local = local,
                                                         .env = seams.env,
                                                         .runner = seams.runner,
                                                         .shutdown = root},
                                       supervision_out);
    if (!daemon_started.ok()) co_return Err(std::move(daemon_started).error());
    daemon_client::DaemonClient daemon = daemon_started.value().client;
    // One engine client interface over the daemon client, shared by every subsystem that takes it.
    const auto engine = std::make_shared<daemon_client::DaemonClientEngine>(daemon);
    const std::shared_ptr<EngineStartFailure> engine_failure = daemon_started.value().engine_failure;
    const UpdateDetection update_detection = detect_update(server_mode, env);

    // ---- Event hub, lifecycle and the first background tasks ----
    event_hub::EventHub hub(initial_tables(agent_state, launch, update_detection.initial));

    // Built in place: its quit flags are atomics, which make_shared could not move from a built record.
    const auto lifecycle_context = std::shared_ptr<lifecycle::LifecycleContext>(new lifecycle::LifecycleContext{
        .executor = executor,
        .engine_data_dir = paths.engine_data_dir,
        .engine = engine,
        .published = std::make_shared<ClientPublishedDaemon>(daemon.paths()),
        .shutdown = root,
        .supervision = daemon_started.value().supervision,
    });
    if (server) async::spawn_detached(executor, lifecycle::quit_on_shutdown_task(server->quit, root, lifecycle_context));

    ShutdownTasks tasks;
    const EffectsStart effects{.hub = hub, .tray_mode = tray_mode, .shutdown = root, .env = seams.env, .runner = seams.runner};
    auto started_effects = start_power_and_sound(executor, effects, tasks);
    auto [notice_sender, notice_receiver] = async::channel<protocol::TaskNoticeDto>(event_hub::kCloudNotifyIntakeCapacity);
    // Written by the projection before its task ends; read once the shutdown has joined that task.
    auto fatal_link = start_projection(executor,
                                       ProjectionStart{.link_events = std::move(daemon_started.value().link_events),
                                                       .hub = hub,
                                                       .sound = started_effects.sound,
                                                       .notices = std::move(notice_sender),
                                                       .power = started_effects.power,
                                                       .shutdown = root},
                                       tasks);
    start_background_effects(executor, effects, tasks);

    state::AgentStateStore store(std::move(agent_state), dir);
    const LinkStart link_start{.env = env, .server_mode = server_mode, .local = local, .store = store, .hub = hub, .shutdown = root};
    auto link_port = start_link(executor, link_start, tasks);
    auto link_credentials = start_link_credentials(executor, link_port, link_start, tasks);
    start_analytics(executor, store, dir, env, root, tasks);

    // ---- Gateway settings and management API settings, under the state lock ----
    auto gateway_settings = co_await load_gateway_settings(store, tray_mode);
    if (!gateway_settings.ok()) co_return Err(std::move(gateway_settings).error());
    const GatewaySettings settings = std::move(gateway_settings).value();

    // ---- Readiness ----
    auto readiness = start_readiness(executor,
                                     ReadinessInputs{.daemon = engine,
                                                     .state = store,
                                                     .hub = hub,
                                                     .toggles = settings.toggles,
                                                     .token = settings.token,
                                                     .link = link_port,
                                                     .shutdown = root,
                                                     .server = std::nullopt},
                                     server, tasks.readiness);

    // ---- Cloud, capture, HTTP, plugins ----
    auto remote_reconnect = std::make_shared<async::WakeSignal>();
    cloud::CloudInputs cloud_inputs{.base_url = cloud::base_url(env),
                                    .daemon = engine,
                                    .hub = hub,
                                    .store = store,
                                    .shutdown = root,
                                    .remote_reconnect = [remote_reconnect] { remote_reconnect->raise(); }};
    auto cloud = co_await start_cloud(std::move(cloud_inputs), tasks);
    if (!cloud.ok()) co_return Err(std::move(cloud).error());
    auto cloud_notify = start_cloud_notify(
        executor, CloudNotifyStart{*cloud.value().client, hub, store, std::move(notice_receiver), root}, tasks);
    auto remote_tasks = start_remote(executor,
                                     RemoteStart{.client = *cloud.value().client,
                                                 .daemon = engine,
                                                 .hub = hub,
                                                 .store = store,
                                                 .feed = cloud_notify.feed,
                                                 .reconnect = remote_reconnect,
                                                 .shutdown = root},
                                     tasks);
    start_cloud_reports(executor, CloudReportsStart{*cloud.value().client, engine, hub, root}, tasks);
    auto capture = start_capture(executor, engine, hub, root);

    // ---- Browser bridge: the socket service and the registration check, in tray mode only ----
    auto desktop_platform = start_platform(env, *seams.runner, agent_dir);
    if (server_mode) {
        // A server has no browser on its desktop: its bridge slot holds a task that only the
        // shutdown ends.
        tasks.bridge = async::spawn(executor, pending_forever());
        tasks.abort_bridge = true;
    } else {
        start_bridge(executor,
                     BridgeStart{.daemon = engine,
                                 .capture = capture,
                                 .hub = hub,
                                 .platform = desktop_platform,
                                 .agent_dir = agent_dir,
                                 .env = env,
                                 .shutdown = root},
                     tasks);
    }
    start_hand_over(executor, agent_dir, launch.host ? launch.host->open_urls : nullptr, root, tasks);

    // ---- Update, agent context, the gateway's services, shell ----
    auto update_service = start_update(executor, UpdateStart{.detection = update_detection, .agent_dir = agent_dir,
                                                             .lifecycle = lifecycle_context, .hub = hub, .store = store,
                                                             .daemon = engine, .shutdown = root});
    // The device link runs in every start, so every hello lists it among the capabilities.
    auto link_service = link_gateway_service(link_port);
    auto context = std::make_shared<const gateway::AgentContext>(
        gateway::AgentContext::create(gateway::AgentContextRefs{.event_hub = hub, .server_mode = server_mode})
            .with_gateway_state(link_service));
    auto diagnostics = start_doctor(DoctorStart{.engine = engine,
                                                .hub = hub,
                                                .settings = settings.settings_store,
                                                .live = settings.live,
                                                .platform = desktop_platform,
                                                .supervision = daemon_started.value().supervision,
                                                .store = store,
                                                .agent_dir = agent_dir,
                                                .env = seams.env,
                                                .runner = seams.runner,
                                                .tray_mode = tray_mode,
                                                .bound_port = local.port,
                                                .stored_port = settings.api_config.port});
    // The shell's hooks go into the gateway's record; the shell starts over the finished record.
    auto shell = prepare_shell(executor, ShellStart{.hub = hub,
                                                    .daemon = engine,
                                                    .lifecycle = lifecycle_context,
                                                    .power = started_effects.power,
                                                    .launch = launch,
                                                    .shutdown = root,
                                                    .env = seams.env});
    auto gateway_services = start_gateway_services(GatewayServicesStart{.settings = settings,
                                                                       .daemon = engine,
                                                                       .hub = hub,
                                                                       .store = store,
                                                                       .lifecycle = lifecycle_context,
                                                                       .capture = capture,
                                                                       .platform = desktop_platform,
                                                                       .power = started_effects.power,
                                                                       .context = context,
                                                                       .update = std::move(update_service),
                                                                       .server_mode = server_mode,
                                                                       .cloud_auth = cloud.value().auth,
                                                                       .cloud = cloud.value().api,
                                                                       .cloud_notify = cloud_notify.gateway,
                                                                       .remote = std::move(remote_tasks),
                                                                       .sync = cloud.value().sync,
                                                                       .link = std::move(link_service),
                                                                       .diagnostics = std::move(diagnostics),
                                                                       .shell = shell.hooks,
                                                                       .link_credentials = link_credentials});
    capture->set_task_windows(std::move(shell.push_task_window));
    tasks.background.emplace_back("shell", shell.spawn(gateway_services.services));

    if (tray_mode) {
        start_clipboard_watch(executor, hub, gateway_services.services, root.child());
        co_await migrate_legacy_autostart(desktop_platform);
    }

    // ---- Server-mode routes ----
    ServerRoutes server_routes;
    if (server) {
        ServerRoutesStart routes_start{.options = *server,
                                       .token = settings.token,
                                       .store = store,
                                       .hub = hub,
                                       .readiness = std::move(readiness),
                                       .daemon_http = daemon.http_endpoint(),
                                       .agent_dir = agent_dir,
                                       .link = link_credentials,
                                       .diagnostics = gateway_services.services->diagnostics};
        server_routes = co_await start_server_routes(std::move(routes_start));
    }

    // ---- Management API ----
    // Its routes take the access key too: refusals count in the server routes' limiter.
    api::LocalApiConfig api_config = settings.api_config;
    api_config.key_failures = server_routes.key_failures;
    std::optional<std::string> ui_language;
    if (server) ui_language = server->api_text;
    auto api_routes = start_api(executor, ApiStart{.ui_language = std::move(ui_language),
                                                   .engine = engine,
                                                   .hub = hub,
                                                   .capture = gateway_services.services->capture_host,
                                                   .config = std::move(api_config),
                                                   .link_identity = [link_port] { return link_port->ping_identity(); },
                                                   .link = link_port,
                                                   .link_credentials = link_credentials});

    // ---- Start complete ----
    if (slot != nullptr) startup_failure::clear_previous(*slot);
    // Each background task was added as it was spawned: the list is the order they started in.
    if (kLog.enabled(log::Level::debug)) {
        std::string started;
        for (const auto& [name, handle] : tasks.background) {
            if (!handle.valid()) continue;
            if (!started.empty()) started += ", ";
            started += name;
        }
        kLog.debug("agent background tasks started", {{"order", started}});
    }

    // ---- Router and serving ----
    gateway::GatewayStart gateway_start{
        .listener = std::move(listener),
        .api = api_routes,
        .agent_token = endpoint.agent_token,
        .owner_extra = endpoint.endpoint_dir,
        .context = gateway_services.services,
        .shutdown = root,
        .server = server_routes.access,
        .server_routes = server_routes.routes,
        .hosts = server ? std::make_shared<const listener::HostAllowList>(listener::machine_host_name(), server->allowed_hosts)
                        : nullptr,
        .listener_control = gateway_services.listener_control,
    };
    Result<void, Error> serving = co_await gateway::serve(std::move(gateway_start));
    root.cancel();
    kLog.info("agent runtime stopping");

    auto stopping = ordered_shutdown(std::move(serving), std::move(tasks));
    auto stopped = co_await std::move(stopping);
    // A server whose engine never came up did not end as asked either: it says why.
    if (stopped.ok() && engine_failure) {
        if (auto reason = engine_failure->reason()) co_return Err(Error::message(std::move(*reason)));
    }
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
