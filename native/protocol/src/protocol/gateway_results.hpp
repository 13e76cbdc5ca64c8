// gateway_results.hpp: the small results of gateway methods (cloud endpoint, file icon), the daemon's
// link-probe verdict, and the error of replacing the gateway's listener.
// Results are built as JSON values with their members in table order; no member is ever left out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// The answer of "agent.cloud.endpointGet" (and of "agent.cloud.endpointSet" once the change succeeded).
struct CloudEndpointDto {
    std::string base_url;          // the cloud base address in use
    std::string default_base_url;  // the agent's configured default
    bool editable = false;

    bool operator==(const CloudEndpointDto&) const = default;
    QUORVALE_JSON_CODEC(CloudEndpointDto);

    static constexpr auto json_record() {
        using R = CloudEndpointDto;
        return record("CloudEndpointDto",
                      field("baseUrl", &R::base_url),
                      field("defaultBaseUrl", &R::default_base_url),
                      field("editable", &R::editable));
    }
};

// The answer of "agent.platform.fileIcon": the icon's PNG bytes in standard base64 with padding.
struct FileIconDto {
    std::string png;

    static FileIconDto from_png(std::span<const std::uint8_t> png_bytes);

    bool operator==(const FileIconDto&) const = default;
    QUORVALE_JSON_CODEC(FileIconDto);

    static constexpr auto json_record() { return record("FileIconDto", field("png", &FileIconDto::png)); }
};

// The "verdict" of the daemon's link-probe answer. "unknown" is an ordinary value, not a fallback.
enum class LinkProbeVerdict { resource, not_resource, unknown };

constexpr auto json_enum(LinkProbeVerdict) {
    return enumeration<LinkProbeVerdict>("LinkProbeVerdict", {"resource", "notResource", "unknown"});
}

std::string_view wire_name(LinkProbeVerdict verdict);
[[nodiscard]] Result<LinkProbeVerdict, ReadError> link_probe_verdict_from_value(const json::value& value);

// The daemon's answer to "daemon.link.probe". Every member is required; the array form follows
// the member order.
struct LinkProbeResult {
    LinkProbeVerdict verdict = LinkProbeVerdict::unknown;
    std::string final_url;  // the address after redirects
    std::string file_name;
    std::string mime;
    std::int64_t total_bytes = 0;  // as the daemon reported it; negative when it could not tell

    bool operator==(const LinkProbeResult&) const = default;
    QUORVALE_JSON_CODEC(LinkProbeResult);

    static constexpr auto json_record() {
        using R = LinkProbeResult;
        return record("LinkProbeResult",
                      field("verdict", &R::verdict),
                      field("finalUrl", &R::final_url),
                      field("fileName", &R::file_name),
                      field("mime", &R::mime),
                      field("totalBytes", &R::total_bytes));
    }
};

// Why a new gateway listener could not replace the old one.
enum class GatewayListenerErrc { bind, restart };

constexpr std::string_view error_text(GatewayListenerErrc kind) {
    switch (kind) {
        case GatewayListenerErrc::bind: return "gateway bind failed: {}";
        case GatewayListenerErrc::restart: return "gateway restart failed: {}";
    }
    return "";
}

using GatewayListenerError = CodedError<GatewayListenerErrc>;

// The operating system's error of binding the new listener.
GatewayListenerError gateway_bind_error(std::error_code code);
GatewayListenerError gateway_restart_error(std::string message);

}  // namespace quorvale::protocol
