// agent_port.hpp: what the desktop shell needs of the rest of the agent, as small interfaces the
// runtime implements: the event hub (state tables, shell status, events), the in-process gateway,
// the lifecycle with its full quit, the power-off state and the relaunch plan. The daemon is
// reached through the shared engine client (daemon_client/engine_client.hpp).
// The shell never holds the hub's lock across a wait: every read runs a callback under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "hotkey/global_shortcuts.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/runtime_stats.hpp"
#include "sound/service.hpp"

namespace quorvale::agent::shell {

namespace net = boost::asio;
using hotkey::PreferenceValues;

// The update status members the update prompt reads.
enum class UpdatePhase { idle, checking, up_to_date, available, downloading, ready, installing, failed };

struct UpdatePromptStatus {
    UpdatePhase phase = UpdatePhase::idle;
    bool has_update = false;
    std::string latest_version;
};

// HubState: the state tables as the shell reads them, under the hub's lock.
struct HubState {
    const PreferenceValues& preferences;
    const protocol::ShellStatusDto& shell;
    const protocol::PowerStatusDto& power;
    const UpdatePromptStatus& update;
    const protocol::DaemonRuntimeStatsDto& runtime_stats;
    std::size_t pending_captures = 0;
    std::size_t pending_selections = 0;  // the daemon's selection requests
};

// The hub events the shell acts on; every other event is `other`.
enum class HubEventKind {
    selection_changed,         // a daemon event selectionPending or selectionResolved
    pending_captures_changed,  // pendingCapturesChanged
    daemon_snapshot_replaced,  // daemonSnapshotReplaced
    daemon_connected,          // daemonConnectionChanged, the link now connected
    other,
};

// One receive from a hub subscription: an event, a gap (envelopes were lost), or the end.
struct HubReceive {
    enum class Kind { event, lagged, closed };
    Kind kind = Kind::closed;
    HubEventKind event = HubEventKind::other;
};

class HubSubscription {
public:
    virtual ~HubSubscription() = default;
    virtual net::awaitable<HubReceive> recv() = 0;
};

// EventHub: the agent's event hub as the shell uses it. Also the preference source of global
// shortcuts and sounds.
class EventHub : public hotkey::ShortcutHub, public sound::SoundSettingsSource {
public:
    // Runs `read` on the agent preference values under the hub's lock (for both bases).
    void read_preferences(const std::function<void(const PreferenceValues&)>& read) override = 0;
    // Runs `read` on the state tables under the hub's lock.
    virtual void read_state(const std::function<void(const HubState&)>& read) = 0;
    // Publishes the agent event "shellChanged", which also stores the status in the tables.
    virtual void publish_shell_changed(protocol::ShellStatusDto status) = 0;
    // Publishes "captureTasksStarted" for one task id (a desktop client took over a task window).
    virtual void publish_capture_tasks_started(std::vector<std::string> task_ids) = 0;
    // A new receiver of the hub's broadcast.
    virtual std::unique_ptr<HubSubscription> subscribe() = 0;
};

// LocalGateway: one agent method run in-process as the internal client ("gateway::dispatch_local").
class LocalGateway {
public:
    virtual ~LocalGateway() = default;
    virtual net::awaitable<Result<boost::json::value, protocol::RpcErrorObject>> dispatch_local(
        std::string method, boost::json::object params) = 0;
};

// Lifecycle: the lifecycle record's flags and the full quit; only the first request starts it.
class Lifecycle {
public:
    virtual ~Lifecycle() = default;
    virtual void request_full_quit() = 0;
    virtual bool quit_requested() const = 0;
    virtual void set_restart_requested() = 0;
};

// PowerState: the armed power-off; disarm clears it with a running countdown and publishes the power status.
class PowerState {
public:
    virtual ~PowerState() = default;
    virtual void disarm() = 0;
};

// RelaunchPlan: a program main starts after the agent has shut down.
struct RelaunchPlan {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool relaunch = false;  // false: gateway clients are told "service-quit"
    // The agent's own process becomes the program (same pid, environment and streams) in place of
    // a new child.
    bool replace_process = false;

    bool operator==(const RelaunchPlan&) const = default;
};

// RelaunchPlanSlot: the process-wide slot; storing replaces an earlier plan.
class RelaunchPlanSlot {
public:
    virtual ~RelaunchPlanSlot() = default;
    virtual void store(RelaunchPlan plan) = 0;
};

}  // namespace quorvale::agent::shell
