// agent_event.hpp: every change of agent state, adjacently tagged "type"/"data", 21 variants.
// Each "...Changed" variant carries the new value of the agent snapshot member of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "protocol/agent_status.hpp"
#include "protocol/cloud_notify_state.hpp"
#include "protocol/cloud_records.hpp"
#include "protocol/config.hpp"
#include "protocol/daemon_event.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/link_records.hpp"
#include "protocol/record.hpp"
#include "protocol/remote_task.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::protocol {

// The variants in tag order; the value is the variant's index in AgentEvent::payload.
enum class AgentEventKind : std::uint8_t {
    daemon,
    daemon_snapshot_replaced,
    daemon_connection_changed,
    session_changed,
    sync_changed,
    cloud_connection_changed,
    preferences_changed,
    gateway_changed,
    cloud_devices_changed,
    linked_devices_changed,
    link_pairing_requests_changed,
    link_discovered_changed,
    remote_tasks_changed,
    pending_captures_changed,
    shell_changed,
    power_changed,
    update_changed,
    cloud_notify_changed,
    capture_tasks_started,
    capture_tasks_resumed,
    session_revoked,
};

struct AgentEvent {
    // Alternatives follow the tags' order. Two share a type (the capture task id lists), so build
    // events with the named factories below and read them with get_if<Kind>.
    using Payload = std::variant<DaemonEvent,                          // daemon
                                 Box<DaemonSnapshot>,                  // daemonSnapshotReplaced
                                 bool,                                 // daemonConnectionChanged: the link is up
                                 std::optional<AgentSessionDto>,       // sessionChanged: none when signed out
                                 SyncStatusDto,                        // syncChanged
                                 CloudConnectionDto,                   // cloudConnectionChanged
                                 AgentPreferencesDto,                  // preferencesChanged
                                 GatewayStatusDto,                     // gatewayChanged
                                 std::vector<CloudDevice>,             // cloudDevicesChanged
                                 std::vector<LinkDeviceInfo>,          // linkedDevicesChanged
                                 std::vector<LinkPairingRequestDto>,   // linkPairingRequestsChanged
                                 std::vector<LinkDiscoveredPeer>,      // linkDiscoveredChanged
                                 std::vector<RemoteTaskDto>,           // remoteTasksChanged
                                 std::vector<PendingCaptureDto>,       // pendingCapturesChanged
                                 ShellStatusDto,                       // shellChanged
                                 PowerStatusDto,                       // powerChanged
                                 UpdateStatusDto,                      // updateChanged
                                 CloudNotifyStateDto,                  // cloudNotifyChanged
                                 std::vector<std::string>,             // captureTasksStarted: created task ids
                                 std::vector<std::string>,             // captureTasksResumed: resumed task ids
                                 ErrorReason>;                         // sessionRevoked
    Payload payload;

    static constexpr std::string_view kTags[] = {
        "daemon",
        "daemonSnapshotReplaced",
        "daemonConnectionChanged",
        "sessionChanged",
        "syncChanged",
        "cloudConnectionChanged",
        "preferencesChanged",
        "gatewayChanged",
        "cloudDevicesChanged",
        "linkedDevicesChanged",
        "linkPairingRequestsChanged",
        "linkDiscoveredChanged",
        "remoteTasksChanged",
        "pendingCapturesChanged",
        "shellChanged",
        "powerChanged",
        "updateChanged",
        "cloudNotifyChanged",
        "captureTasksStarted",
        "captureTasksResumed",
        "sessionRevoked",
    };

    AgentEventKind kind() const noexcept { return static_cast<AgentEventKind>(payload.index()); }
    // The wire tag of the event held.
    std::string_view tag() const noexcept { return kTags[payload.index()]; }

    // The payload when the event is of kind K, else nullptr.
    template <AgentEventKind K>
    auto* get_if() noexcept {
        return std::get_if<static_cast<std::size_t>(K)>(&payload);
    }
    template <AgentEventKind K>
    const auto* get_if() const noexcept {
        return std::get_if<static_cast<std::size_t>(K)>(&payload);
    }

    // An event of kind K holding `value`.
    template <AgentEventKind K, typename... Args>
    static AgentEvent make(Args&&... args) {
        return AgentEvent{Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<Args>(args)...)};
    }

    static AgentEvent daemon(DaemonEvent event) { return make<AgentEventKind::daemon>(std::move(event)); }
    static AgentEvent daemon_snapshot_replaced(DaemonSnapshot snapshot) {
        return make<AgentEventKind::daemon_snapshot_replaced>(Box<DaemonSnapshot>(std::move(snapshot)));
    }
    static AgentEvent daemon_connection_changed(bool connected) {
        return make<AgentEventKind::daemon_connection_changed>(connected);
    }
    static AgentEvent session_changed(std::optional<AgentSessionDto> session) {
        return make<AgentEventKind::session_changed>(std::move(session));
    }
    static AgentEvent sync_changed(SyncStatusDto sync) { return make<AgentEventKind::sync_changed>(std::move(sync)); }
    static AgentEvent cloud_connection_changed(CloudConnectionDto connection) {
        return make<AgentEventKind::cloud_connection_changed>(std::move(connection));
    }
    static AgentEvent preferences_changed(AgentPreferencesDto preferences) {
        return make<AgentEventKind::preferences_changed>(std::move(preferences));
    }
    static AgentEvent gateway_changed(GatewayStatusDto gateway) {
        return make<AgentEventKind::gateway_changed>(std::move(gateway));
    }
    static AgentEvent cloud_devices_changed(std::vector<CloudDevice> devices) {
        return make<AgentEventKind::cloud_devices_changed>(std::move(devices));
    }
    static AgentEvent linked_devices_changed(std::vector<LinkDeviceInfo> devices) {
        return make<AgentEventKind::linked_devices_changed>(std::move(devices));
    }
    static AgentEvent link_pairing_requests_changed(std::vector<LinkPairingRequestDto> requests) {
        return make<AgentEventKind::link_pairing_requests_changed>(std::move(requests));
    }
    static AgentEvent link_discovered_changed(std::vector<LinkDiscoveredPeer> peers) {
        return make<AgentEventKind::link_discovered_changed>(std::move(peers));
    }
    static AgentEvent remote_tasks_changed(std::vector<RemoteTaskDto> tasks) {
        return make<AgentEventKind::remote_tasks_changed>(std::move(tasks));
    }
    static AgentEvent pending_captures_changed(std::vector<PendingCaptureDto> captures) {
        return make<AgentEventKind::pending_captures_changed>(std::move(captures));
    }
    static AgentEvent shell_changed(ShellStatusDto shell) { return make<AgentEventKind::shell_changed>(std::move(shell)); }
    static AgentEvent power_changed(PowerStatusDto power) { return make<AgentEventKind::power_changed>(std::move(power)); }
    static AgentEvent update_changed(UpdateStatusDto update) {
        return make<AgentEventKind::update_changed>(std::move(update));
    }
    static AgentEvent cloud_notify_changed(CloudNotifyStateDto state) {
        return make<AgentEventKind::cloud_notify_changed>(std::move(state));
    }
    static AgentEvent capture_tasks_started(std::vector<std::string> task_ids) {
        return make<AgentEventKind::capture_tasks_started>(std::move(task_ids));
    }
    static AgentEvent capture_tasks_resumed(std::vector<std::string> task_ids) {
        return make<AgentEventKind::capture_tasks_resumed>(std::move(task_ids));
    }
    static AgentEvent session_revoked(ErrorReason reason) { return make<AgentEventKind::session_revoked>(reason); }

    bool operator==(const AgentEvent&) const = default;
    // from_value reads a parsed value, from_content buffered content, from_json JSON text;
    // write_json appends the compact text {"type":...,"data":...} with no white space.
    QUORVALE_JSON_CODEC(AgentEvent);

    // The variant index of a tag, compared byte for byte; an unknown tag gives "unknown variant
    // `<tag>`, expected one of ..." listing all 21 tags.
    [[nodiscard]] static Result<std::size_t, ReadError> variant_from_str(std::string_view tag);
    // A tag as a parsed value holds it: a text, or an object whose one member is the tag and holds null.
    [[nodiscard]] static Result<std::size_t, ReadError> variant_from_content_key(const json::value& tag);
    // The same rule over buffered content.
    [[nodiscard]] static Result<std::size_t, ReadError> tag_from_content(const Content& tag);
    // The event of variant `index` read from its "data" alone.
    [[nodiscard]] static Result<AgentEvent, ReadError> payload_from_value(std::size_t index, const json::value& data);
    [[nodiscard]] static Result<AgentEvent, ReadError> payload_from_content(std::size_t index, const Content& data);

    // The union's own form (see agent_event.cpp): a tag may also be an object {"<tag>": null}.
    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, AgentEvent& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, AgentEvent& out, ReadContext& ctx);
    static void json_write(std::string& out, const AgentEvent& event);
    static json::value json_to_value(const AgentEvent& event);
};

// The tags as an enumeration, so that a tag reads like any enumeration value: a text, or an
// object whose one member is the tag and holds null.
constexpr auto json_enum(AgentEventKind) { return enumeration<AgentEventKind>("AgentEvent", AgentEvent::kTags); }

}  // namespace quorvale::protocol
