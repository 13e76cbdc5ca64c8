// start_diagnostics.cpp: the doctor with the support bundle, analytics and the egress planner's sources.
#include "runtime/start_diagnostics.hpp"

#include <utility>

#include "analytics/analytics.hpp"
#include "diagnostics/service.hpp"
#include "logging/locale.hpp"
#include "nmh/ipc.hpp"
#include "nmh/registry.hpp"
#include "notification/macos/center.hpp"
#include "platform/settings_pane.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

namespace {

// The desktop session of a tray agent: its login item, the notification centre and the settings panes.
class SessionDesktop final : public diagnostics::DesktopIntegration {
public:
    // The runner is held by reference and must outlive this object, while the platform is kept
    // alive by shared ownership.
    SessionDesktop(std::shared_ptr<OwnedDesktopPlatform> platform, platform::ProcessRunner& runner)
        : platform_(std::move(platform)), runner_(runner) {}

    platform::autostart::AutostartStatus autostart_status() override { return platform_->autostart().status(); }
    Result<void, platform::PlatformError> enable_autostart() override { return platform_->set_autostart(true); }
    Result<platform::NotificationSettingsValues, std::string> notification_settings() override {
        auto& notifications = notification::macos::default_notifications();
        auto center = notifications.center();
        // When the notification centre cannot be reached, its error is returned as the result and
        // no settings are read.
        if (!center.ok()) return Err(std::move(center).error());
        return notifications.read_settings(*center.value());
    }
    Result<void, std::string> post_notification(const std::string& title, const std::string& body) override {
        return notification::macos::default_notifications().post(title, body, std::nullopt);
    }
    Result<void, platform::PlatformError> open_settings(platform::SettingsPane pane) override {
        return platform::open_settings_pane(pane, runner_);
    }

private:
    std::shared_ptr<OwnedDesktopPlatform> platform_;
    platform::ProcessRunner& runner_;
};

}  // namespace

// The environment pointer must not be null, as it is dereferenced at once; in tray mode the same
// holds for the runner.
std::shared_ptr<ports::DiagnosticsService> start_doctor(DoctorStart start) {
    const Environment& env = *start.env;
    // A catalog that fails to load does not stop the doctor: the context then carries a null
    // catalog.
    auto catalog = logging::LocaleCatalog::load_embedded();
    // quick_exits asks the supervisor at each call and reports 0 when there is none. The port
    // override is set only when the two ports differ: bound 9001 with stored 9000 gives 9001,
    // while 9000 with 9000 gives no override. Tray mode decides two fields together: it supplies a
    // desktop and turns logs_to_stderr_only off; outside it the desktop is null and the flag is
    // on.
    auto context = std::make_shared<diagnostics::DoctorContext>(diagnostics::DoctorContext{
        .daemon = std::move(start.engine),
        .hub = start.hub,
        .settings = std::move(start.settings),
        .live = std::move(start.live),
        .agent_data_dir = start.agent_dir,
        .quick_exits = [supervision = start.supervision] { return supervision ? supervision->quick_exits() : 0u; },
        .listen_port_override = start.bound_port != start.stored_port ? std::optional(start.bound_port) : std::nullopt,
        .platform = start.platform,
        .desktop = start.tray_mode ? std::make_shared<SessionDesktop>(start.platform, *start.runner) : nullptr,
        .logs_to_stderr_only = !start.tray_mode,
        .registry = nmh::registry_place(env),
        .ipc_socket = nmh::ipc_socket_path(env),
        .catalog = catalog.ok() ? catalog.value() : nullptr,
        .permission_tools = permission::Tools{.runner = start.runner},
        .new_file_owner = [] { return permission::new_file_owner(); },
        .store = start.store,
        .env = start.env,
    });
    return std::make_shared<diagnostics::DoctorService>(std::move(context));
}

void start_analytics(const async::Executor& executor, state::AgentStateStore store, const state::DataDirectoryRef& dir,
                     const Environment& env, async::ShutdownToken shutdown, ShutdownTasks& tasks) {
    (void)dir;
    auto config = analytics::AnalyticsConfig::from_env(std::move(store), env);
    // The environment is consulted twice, for the configuration above and for the schedule here,
    // both before the task is spawned.
    auto task = analytics::run(std::move(config), std::move(shutdown), analytics::analytics_schedule(env));
    // The handle joins the shutdown's background list instead of being dropped.
    tasks.background.emplace_back("analytics", async::spawn(executor, std::move(task)));
}

// The planner is built once, and the source's callback returns that one instead of building
// another per call. The daemon handle is taken by value, so a caller that still needs its own
// passes a copy, as the bridge's start does for its sniff rules.
egress::EgressPlanSource egress_plan_source(std::shared_ptr<daemon_client::EngineClient> daemon) {
    auto planner = egress::daemon_planner(std::move(daemon));
    return egress::make_plan_source([planner = std::move(planner)] { return planner; });
}

}  // namespace quorvale::agent::runtime
