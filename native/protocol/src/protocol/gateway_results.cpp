// gateway_results.cpp: the small results of gateway methods, the link-probe verdict, the listener error.
// The records come from their member tables; only base64 and the error makers are written here.
#include "protocol/gateway_results.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CloudEndpointDto)
QUORVALE_JSON_CODEC_IMPL(FileIconDto)
QUORVALE_JSON_CODEC_IMPL(LinkProbeResult)

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock takes an int length, so long inputs go in chunks of whole 3-byte groups.
    // Each chunk is encoded straight into its place in the result: no scratch buffer to allocate
    // and clear on every call, and no second copy of a secret's text left behind in freed memory.
    // It writes 4 characters per started group and then a NUL, which lands on the first character
    // of the next chunk (overwritten next) or on the string's own terminator.
    constexpr std::size_t kChunk = 3 * (std::size_t{1} << 20);
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    std::size_t put = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + put), bytes.data() + at,
                                            static_cast<int>(n));
        put += static_cast<std::size_t>(written);
    }
    return out;
}

FileIconDto FileIconDto::from_png(std::span<const std::uint8_t> png_bytes) { return {base64_encode(png_bytes)}; }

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
