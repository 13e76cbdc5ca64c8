// gateway_results.cpp: the small results of gateway methods, the link-probe verdict, the listener error.
// The records come from their member tables; only the error makers are written here.
#include "protocol/gateway_results.hpp"

#include "base/base64.hpp"
#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CloudEndpointDto)
QUORVALE_JSON_CODEC_IMPL(FileIconDto)
QUORVALE_JSON_CODEC_IMPL(LinkProbeResult)

FileIconDto FileIconDto::from_png(std::span<const std::uint8_t> png_bytes) { return {base64::encode(png_bytes)}; }

std::string_view wire_name(LinkProbeVerdict verdict) { return enum_name(verdict); }

Result<LinkProbeVerdict, ReadError> link_probe_verdict_from_value(const json::value& value) {
    return protocol::from_value<LinkProbeVerdict>(value);
}

GatewayListenerError gateway_bind_error(std::error_code code) {
    return GatewayListenerError(GatewayListenerErrc::bind, {code.message()});
}

GatewayListenerError gateway_restart_error(std::string message) {
    return GatewayListenerError(GatewayListenerErrc::restart, {std::move(message)});
}

}  // namespace quorvale::protocol
