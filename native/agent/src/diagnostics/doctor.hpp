// doctor.hpp: the doctor's run: what it reads from the agent, the six probes that wait on
// something outside the agent's memory, and the report they make together. Nothing a probe finds
// fails the run; only a blocking step that cannot finish does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "base/environment.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "daemon_client/paths.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/diagnostics_service.hpp"
#include "ports/live_api.hpp"
#include "ports/platform_actions.hpp"
#include "ports/settings_store.hpp"
#include "logging/locale.hpp"
#include "nmh/registry.hpp"
#include "permission/permission.hpp"
#include "platform/autostart.hpp"
#include "platform/notification_center.hpp"
#include "platform/platform_error.hpp"
#include "platform/settings_pane.hpp"
#include "protocol/diagnostics.hpp"
#include "protocol/rpc_error.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::diagnostics {

namespace net = boost::asio;

// DesktopIntegration: what only a desktop session offers. Every call blocks: callers use the
// blocking pool.
class DesktopIntegration {
public:
    virtual ~DesktopIntegration() = default;
    virtual platform::autostart::AutostartStatus autostart_status() = 0;
    virtual Result<void, platform::PlatformError> enable_autostart() = 0;
    // The notification centre's settings, or why it cannot be reached.
    virtual Result<platform::NotificationSettingsValues, std::string> notification_settings() = 0;
    virtual Result<void, std::string> post_notification(const std::string& title, const std::string& body) = 0;
    virtual Result<void, platform::PlatformError> open_settings(platform::SettingsPane pane) = 0;
};

// DoctorContext: everything the doctor and its repairs reach. Built once at start and shared.
struct DoctorContext {
    // The engine as the doctor and the repairs call it: its URL, calls that keep the error's
    // message, the storage probe and the HTTP service of the log export.
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    std::shared_ptr<ports::GatewaySettingsStore> settings;
    // The listener's live switches and token; null where nothing listens (tests).
    std::shared_ptr<ports::LiveApiSettings> live;
    std::filesystem::path agent_data_dir;
    // Abnormal engine exits in a row right after launch.
    std::function<std::uint32_t()> quick_exits;
    // The port the listener bound when it differs from the stored one (an address given at start).
    std::optional<std::uint16_t> listen_port_override;
    std::shared_ptr<ports::PlatformActions> platform;
    // Present only while the agent runs with its desktop session (never in server mode).
    std::shared_ptr<DesktopIntegration> desktop;
    // Server mode keeps no agent log file: it logs to standard error only.
    bool logs_to_stderr_only = false;
    nmh::RegistryPlace registry;
    std::optional<std::filesystem::path> ipc_socket;
    std::shared_ptr<const logging::LocaleCatalog> catalog;
    // The system tools of a permission repair (tests substitute the runner).
    permission::Tools permission_tools;
    std::function<Result<uid_t, std::error_code>()> new_file_owner;
    // The persisted agent state, for the support bundle's summary; absent in some tests.
    std::optional<state::AgentStateStore> store;
    // For the user's home directory.
    const Environment* env = &process_environment();
    // The storage probe's 30 s limit runs on it.
    async::Clock* clock = &async::system_clock();
    // Repairs run one at a time.
    std::shared_ptr<async::AsyncMutex> repair_lock = std::make_shared<async::AsyncMutex>();
};

inline constexpr std::chrono::seconds kDaemonPingLimit{5};
inline constexpr std::chrono::seconds kDescribeLimit{5};
inline constexpr std::chrono::seconds kListenerLimit{2};

// The operating system and processor names of this build, joined by a blank.
std::string platform_text();

// The whole run.
net::awaitable<Result<ports::DoctorReport, ports::DiagnosticError>> run_doctor(
    std::shared_ptr<const DoctorContext> context);

// The engine's self-description within 5 s; none when it does not answer in time or fails.
net::awaitable<std::optional<boost::json::value>> describe_daemon(const DoctorContext& context);

// The engine's log folder from its description; empty when it names none.
net::awaitable<std::string> daemon_log_dir(const DoctorContext& context);

// The category directories from the hub's preferences, under its lock.
std::vector<protocol::ExtraDirDto> collect_category_dirs(const event_hub::EventHub& hub);

}  // namespace quorvale::agent::diagnostics
