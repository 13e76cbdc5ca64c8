// gateway_params.cpp: the params records of the agent's own gateway methods.
// All routines come from the member tables.
#include "protocol/gateway_params.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// The codec routines behind the header's params records are put together here: each
// QUORVALE_JSON_CODEC_IMPL line pairs with the QUORVALE_JSON_CODEC line inside the record of that
// name. A record added to the header needs its line here too.
QUORVALE_JSON_CODEC_IMPL(PowerArmParams)
QUORVALE_JSON_CODEC_IMPL(SoundPreviewParams)
QUORVALE_JSON_CODEC_IMPL(PlatformToggleParams)
QUORVALE_JSON_CODEC_IMPL(PlatformUrlProtocolParams)
QUORVALE_JSON_CODEC_IMPL(PlatformOpenPathParams)
QUORVALE_JSON_CODEC_IMPL(PlatformFileIconParams)
QUORVALE_JSON_CODEC_IMPL(DiagnosticRepairParams)
QUORVALE_JSON_CODEC_IMPL(LogExportParams)
QUORVALE_JSON_CODEC_IMPL(RemoteDispatchParams)
QUORVALE_JSON_CODEC_IMPL(RemoteCommandParams)
QUORVALE_JSON_CODEC_IMPL(SyncLocalOnlyParams)
QUORVALE_JSON_CODEC_IMPL(CloudEndpointSetParams)
QUORVALE_JSON_CODEC_IMPL(PluginFavoriteSetRequest)
QUORVALE_JSON_CODEC_IMPL(GatewayPatchParams)
QUORVALE_JSON_CODEC_IMPL(CaptureSubmitTorrentFileParams)
QUORVALE_JSON_CODEC_IMPL(CaptureResolveParams)
QUORVALE_JSON_CODEC_IMPL(CapturePreviewParams)
QUORVALE_JSON_CODEC_IMPL(CaptureCreateGroupParams)

std::string_view wire_name(RemoteCommandAction action) { return enum_name(action); }

// The qualified call turns off argument-dependent lookup, so a from_value in the namespace of
// json::value cannot compete. A failed read comes back as the ReadError.
Result<RemoteCommandAction, ReadError> remote_command_action_from_value(const json::value& value) {
    return protocol::from_value<RemoteCommandAction>(value);
}

}  // namespace quorvale::protocol
