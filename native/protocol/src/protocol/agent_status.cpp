// agent_status.cpp: the agent's own status records as its clients see them.
// All routines come from the member tables.
#include "protocol/agent_status.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// Instantiates the JSON routines of the status records from the member tables in the header, and
// gives the enums and two optional values plain functions over the shared templates. Callers of
// those functions need only the header's declarations, not codec.hpp.
QUORVALE_JSON_CODEC_IMPL(PendingCaptureDto)
QUORVALE_JSON_CODEC_IMPL(GatewayStatusDto)
QUORVALE_JSON_CODEC_IMPL(GlobalShortcutStatusDto)
QUORVALE_JSON_CODEC_IMPL(GlobalShortcutsStatusDto)
QUORVALE_JSON_CODEC_IMPL(ShellStatusDto)
QUORVALE_JSON_CODEC_IMPL(PowerStatusDto)
QUORVALE_JSON_CODEC_IMPL(SyncStatusDto)
QUORVALE_JSON_CODEC_IMPL(AgentSessionDto)
QUORVALE_JSON_CODEC_IMPL(CloudConnectionDto)

std::string_view wire_name(TrayUnavailableReason reason) { return enum_name(reason); }
// The text comes from the header's json_enum list, which pairs strings with enumerators by
// position: mac_os, the third, gives "macOs". Reordering one side alone changes what is written.
std::string_view wire_name(GlobalShortcutBackend backend) { return enum_name(backend); }
std::string_view wire_name(GlobalShortcutState state) { return enum_name(state); }
std::string_view wire_name(CloudConnectionState state) { return enum_name(state); }

Result<std::optional<TrayUnavailableReason>, ReadError> tray_unavailable_reason_opt_from_value(const json::value& value) {
    return protocol::from_value<std::optional<TrayUnavailableReason>>(value);
}

// The result has two layers: a ReadError means the value did not read, while success holding an
// empty optional means signed out, so check the result first.
Result<std::optional<AgentSessionDto>, ReadError> session_opt_from_value(const json::value& value) {
    return protocol::from_value<std::optional<AgentSessionDto>>(value);
}

Result<GlobalShortcutBackend, ReadError> global_shortcut_backend_from_value(const json::value& value) {
    return protocol::from_value<GlobalShortcutBackend>(value);
}

Result<GlobalShortcutState, ReadError> global_shortcut_state_from_value(const json::value& value) {
    return protocol::from_value<GlobalShortcutState>(value);
}

}  // namespace quorvale::protocol
