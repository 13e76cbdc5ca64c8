// egress.hpp: the daemon's plan for one outgoing request of the agent: address, headers, plugin, proxy.
// Only read, never written; headers are held in ascending byte order of their names.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct EgressProxyDto {
    std::string url;
    std::string no_proxy;  // the hosts reached without the proxy, in the daemon's own form

    bool operator==(const EgressProxyDto&) const = default;
    QUORVALE_JSON_CODEC(EgressProxyDto);

    static constexpr auto json_record() {
        using R = EgressProxyDto;
        return record("EgressProxyDto", field("url", &R::url), field("noProxy", &R::no_proxy, or_default));
    }

    // Null reads as no proxy.
    [[nodiscard]] static Result<std::optional<EgressProxyDto>, ReadError> opt_from_value(const json::value& value);
};

struct EgressPlanDto {
    std::string url;  // may differ from the address the agent asked about
    std::map<std::string, std::string> headers;
    std::optional<std::string> plugin;  // the plugin that rewrote the address, if one did
    std::optional<EgressProxyDto> proxy;  // absent: a direct connection

    bool operator==(const EgressPlanDto&) const = default;
    QUORVALE_JSON_CODEC(EgressPlanDto);

    static constexpr auto json_record() {
        using R = EgressPlanDto;
        return record("EgressPlanDto",
                      field("url", &R::url),
                      field("headers", &R::headers, or_default),
                      field("plugin", &R::plugin, or_default),
                      field("proxy", &R::proxy, or_default));
    }
};

}  // namespace quorvale::protocol
