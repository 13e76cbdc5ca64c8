// agent_snapshot.hpp: the agent's whole observable state, 17 members, handed to a new client.
// The event hub holds one and applies every AgentEvent to it; writers always write every member.
#pragma once

#include <optional>
#include <vector>

#include "protocol/agent_status.hpp"
#include "protocol/cloud_notify_state.hpp"
#include "protocol/cloud_records.hpp"
#include "protocol/config.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/link_records.hpp"
#include "protocol/record.hpp"
#include "protocol/remote_task.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::protocol {

// Members after `pendingCaptures`, `daemonConnected` and `cloudConnection` may be missing and then
// take their defaults; `session` alone accepts null (signed out), and the positional form must
// reach `pendingCaptures` (element 10).
struct AgentSnapshot {
    DaemonSnapshot daemon;
    bool daemon_connected = false;
    std::optional<AgentSessionDto> session;
    SyncStatusDto sync;
    CloudConnectionDto cloud_connection;
    AgentPreferencesDto preferences;
    GatewayStatusDto gateway;
    std::vector<CloudDevice> cloud_devices;
    std::vector<LinkDeviceInfo> linked_devices;
    std::vector<RemoteTaskDto> remote_tasks;
    std::vector<PendingCaptureDto> pending_captures;
    std::vector<LinkPairingRequestDto> link_pairing_requests;
    std::vector<LinkDiscoveredPeer> link_discovered;
    ShellStatusDto shell;
    PowerStatusDto power;
    UpdateStatusDto update;
    CloudNotifyStateDto cloud_notify;

    bool operator==(const AgentSnapshot&) const = default;
    // to_value builds the value form: written out compactly it gives write_json's text byte for byte.
    QUORVALE_JSON_CODEC(AgentSnapshot);

    static constexpr auto json_record() {
        using R = AgentSnapshot;
        return record("AgentSnapshot",
                      field("daemon", &R::daemon),
                      field("daemonConnected", &R::daemon_connected, or_default),
                      field("session", &R::session, null_if_absent),
                      field("sync", &R::sync),
                      field("cloudConnection", &R::cloud_connection, or_default),
                      field("preferences", &R::preferences),
                      field("gateway", &R::gateway),
                      field("cloudDevices", &R::cloud_devices),
                      field("linkedDevices", &R::linked_devices),
                      field("remoteTasks", &R::remote_tasks),
                      field("pendingCaptures", &R::pending_captures),
                      field("linkPairingRequests", &R::link_pairing_requests, or_default),
                      field("linkDiscovered", &R::link_discovered, or_default),
                      field("shell", &R::shell, or_default),
                      field("power", &R::power, or_default),
                      field("update", &R::update, or_default),
                      field("cloudNotify", &R::cloud_notify, or_default));
    }
};

}  // namespace quorvale::protocol
