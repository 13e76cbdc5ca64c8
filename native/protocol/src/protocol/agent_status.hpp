// agent_status.hpp: the agent's own status records as its clients see them: pending captures, gateway
// switches, shell and global-shortcut status, power-off state, settings sync, cloud session and connection.
// Writers write every member (absent optional ones as null) except the cloud connection's, which leaves
// them out; either way a written record reads back equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/cloud_records.hpp"
#include "protocol/config.hpp"
#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::protocol {

// A browser download waiting for the user's confirmation in the desktop UI.
struct PendingCaptureDto {
    std::string transaction_id;
    std::string url;
    std::string file_name;
    std::int64_t created_at_unix_ms = 0;
    std::int64_t file_size = 0;
    std::string referrer;
    std::string save_dir;
    bool has_cookies = false;
    std::vector<std::string> header_names;

    bool operator==(const PendingCaptureDto&) const = default;
    QUORVALE_JSON_CODEC(PendingCaptureDto);

    static constexpr auto json_record() {
        using R = PendingCaptureDto;
        return record("PendingCaptureDto",
                      field("transactionId", &R::transaction_id),
                      field("url", &R::url),
                      field("fileName", &R::file_name, or_default),
                      field("createdAtUnixMs", &R::created_at_unix_ms),
                      field("fileSize", &R::file_size, or_default),
                      field("referrer", &R::referrer, or_default),
                      field("saveDir", &R::save_dir, or_default),
                      field("hasCookies", &R::has_cookies, or_default),
                      field("headerNames", &R::header_names, or_default));
    }
};

inline constexpr std::uint16_t kDefaultGatewayPort = 17800;

// The switches of the agent's local listener. The user token itself is never part of it.
struct GatewayStatusDto {
    bool takeover_enabled = false;
    bool jsonrpc_enabled = false;
    bool api_enabled = false;
    bool mcp_enabled = false;
    bool cors_enabled = false;
    bool user_token_configured = false;
    std::uint16_t port = kDefaultGatewayPort;
    bool port_editable = true;
    bool lan_enabled = false;
    bool lan_active = false;

    bool operator==(const GatewayStatusDto&) const = default;
    QUORVALE_JSON_CODEC(GatewayStatusDto);

    static constexpr auto json_record() {
        using R = GatewayStatusDto;
        return record("GatewayStatusDto",
                      field("takeoverEnabled", &R::takeover_enabled),
                      field("jsonrpcEnabled", &R::jsonrpc_enabled),
                      field("apiEnabled", &R::api_enabled),
                      field("mcpEnabled", &R::mcp_enabled),
                      field("corsEnabled", &R::cors_enabled),
                      field("userTokenConfigured", &R::user_token_configured),
                      field("port", &R::port, or_default),
                      field("portEditable", &R::port_editable, or_default),
                      field("lanEnabled", &R::lan_enabled, or_default),
                      field("lanActive", &R::lan_active, or_default));
    }
};

enum class TrayUnavailableReason { not_built, no_display, no_host, init_failed };
enum class GlobalShortcutBackend { unavailable, windows, mac_os, x11, wayland_portal };
enum class GlobalShortcutState { active, in_use, unsupported, permission_required, failed };

constexpr auto json_enum(TrayUnavailableReason) {
    return enumeration<TrayUnavailableReason>("TrayUnavailableReason", {"notBuilt", "noDisplay", "noHost", "initFailed"});
}
constexpr auto json_enum(GlobalShortcutBackend) {
    return enumeration<GlobalShortcutBackend>("GlobalShortcutBackend",
                                              {"unavailable", "windows", "macOs", "x11", "waylandPortal"});
}
constexpr auto json_enum(GlobalShortcutState) {
    return enumeration<GlobalShortcutState>("GlobalShortcutState",
                                            {"active", "inUse", "unsupported", "permissionRequired", "failed"});
}

std::string_view wire_name(TrayUnavailableReason reason);
std::string_view wire_name(GlobalShortcutBackend backend);
std::string_view wire_name(GlobalShortcutState state);

// Null reads as none.
[[nodiscard]] Result<std::optional<TrayUnavailableReason>, ReadError> tray_unavailable_reason_opt_from_value(
    const json::value& value);
[[nodiscard]] Result<GlobalShortcutBackend, ReadError> global_shortcut_backend_from_value(const json::value& value);
[[nodiscard]] Result<GlobalShortcutState, ReadError> global_shortcut_state_from_value(const json::value& value);

// One global shortcut as the shell registered it; `trigger` is the canonical trigger text.
struct GlobalShortcutStatusDto {
    std::string action;
    std::string trigger;
    GlobalShortcutState state = GlobalShortcutState::active;
    std::optional<std::string> detail;

    bool operator==(const GlobalShortcutStatusDto&) const = default;
    QUORVALE_JSON_CODEC(GlobalShortcutStatusDto);

    static constexpr auto json_record() {
        using R = GlobalShortcutStatusDto;
        return record("GlobalShortcutStatusDto",
                      field("action", &R::action),
                      field("trigger", &R::trigger),
                      field("state", &R::state),
                      field("detail", &R::detail, or_default | null_if_absent));
    }
};

struct GlobalShortcutsStatusDto {
    GlobalShortcutBackend backend = GlobalShortcutBackend::unavailable;
    std::vector<GlobalShortcutStatusDto> entries;

    bool operator==(const GlobalShortcutsStatusDto&) const = default;
    QUORVALE_JSON_CODEC(GlobalShortcutsStatusDto);

    static constexpr auto json_record() {
        using R = GlobalShortcutsStatusDto;
        return record("GlobalShortcutsStatusDto", field("backend", &R::backend), field("entries", &R::entries));
    }
};

// What the desktop side can do right now. `tray_unavailable_reason` keeps its place in the
// positional form (null standing for none); only `global_shortcuts` may be left off.
struct ShellStatusDto {
    bool tray_available = false;
    std::optional<TrayUnavailableReason> tray_unavailable_reason;
    bool resident = false;
    GlobalShortcutsStatusDto global_shortcuts;

    bool operator==(const ShellStatusDto&) const = default;
    QUORVALE_JSON_CODEC(ShellStatusDto);

    static constexpr auto json_record() {
        using R = ShellStatusDto;
        return record("ShellStatusDto",
                      field("trayAvailable", &R::tray_available),
                      field("trayUnavailableReason", &R::tray_unavailable_reason, null_if_absent),
                      field("resident", &R::resident),
                      field("globalShortcuts", &R::global_shortcuts, or_default));
    }
};

// The power-off-after-downloads state, in whole seconds.
struct PowerStatusDto {
    std::optional<std::uint64_t> armed_delay_secs;         // none: not armed
    std::optional<std::uint64_t> countdown_remaining_secs;  // none: no countdown runs

    bool operator==(const PowerStatusDto&) const = default;
    QUORVALE_JSON_CODEC(PowerStatusDto);

    static constexpr auto json_record() {
        using R = PowerStatusDto;
        return record("PowerStatusDto",
                      field("armedDelaySecs", &R::armed_delay_secs, null_if_absent),
                      field("countdownRemainingSecs", &R::countdown_remaining_secs, null_if_absent));
    }
};

// The state of settings sync with the cloud.
struct SyncStatusDto {
    bool enabled = false;
    std::uint64_t revision = 0;
    std::vector<std::string> dirty_keys;  // changed locally, not pushed yet
    std::optional<std::string> last_error;
    std::optional<ErrorReason> last_error_reason;
    bool connected = false;
    bool halted = false;
    std::optional<std::int64_t> last_synced_at_unix_ms;
    std::vector<std::string> local_only_keys;  // never pushed or pulled

    bool operator==(const SyncStatusDto&) const = default;
    QUORVALE_JSON_CODEC(SyncStatusDto);

    static constexpr auto json_record() {
        using R = SyncStatusDto;
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("SyncStatusDto",
                      field("enabled", &R::enabled),
                      field("revision", &R::revision),
                      field("dirtyKeys", &R::dirty_keys),
                      field("lastError", &R::last_error, kNullable),
                      field("lastErrorReason", &R::last_error_reason, kNullable),
                      field("connected", &R::connected, or_default),
                      field("halted", &R::halted, or_default),
                      field("lastSyncedAtUnixMs", &R::last_synced_at_unix_ms, kNullable),
                      field("localOnlyKeys", &R::local_only_keys, or_default));
    }
};

// The signed-in account and this device's registration in it. Every slot that holds a session
// holds it as std::optional: none (written null) means signed out.
struct AgentSessionDto {
    CloudUser user;
    CloudDevice device;

    bool operator==(const AgentSessionDto&) const = default;
    QUORVALE_JSON_CODEC(AgentSessionDto);

    static constexpr auto json_record() {
        using R = AgentSessionDto;
        return record("AgentSessionDto", field("user", &R::user), field("device", &R::device));
    }
};

// The session of an event payload or snapshot member: null reads as signed out.
[[nodiscard]] Result<std::optional<AgentSessionDto>, ReadError> session_opt_from_value(const json::value& value);

// The agent's connection to the cloud's remote-task event stream.
enum class CloudConnectionState { disconnected, connecting, connected, reconnecting };

constexpr auto json_enum(CloudConnectionState) {
    return enumeration<CloudConnectionState>("CloudConnectionState",
                                             {"disconnected", "connecting", "connected", "reconnecting"});
}

std::string_view wire_name(CloudConnectionState state);

// Its optional members are left out while absent, so "connecting" without a failure is {"state":...} alone.
struct CloudConnectionDto {
    CloudConnectionState state = CloudConnectionState::disconnected;
    std::optional<std::string> last_error;
    std::optional<ErrorReason> last_error_reason;

    bool operator==(const CloudConnectionDto&) const = default;
    QUORVALE_JSON_CODEC(CloudConnectionDto);

    static constexpr auto json_record() {
        using R = CloudConnectionDto;
        return record("CloudConnectionDto",
                      field("state", &R::state),
                      field("lastError", &R::last_error, or_default),
                      field("lastErrorReason", &R::last_error_reason, or_default));
    }
};

}  // namespace quorvale::protocol
