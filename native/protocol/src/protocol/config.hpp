// config.hpp: the two revisioned settings maps: the daemon's configuration and the agent's preferences.
// Both maps hold each key once and are written in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// The daemon's whole configuration: every field by its flat name, every value a text ("5", "true").
// A patch names the revision it was made on, so a patch of stale values is refused.
struct DaemonConfigSnapshot {
    std::uint64_t revision = 0;
    std::map<std::string, std::string> values;

    bool operator==(const DaemonConfigSnapshot&) const = default;
    QUORVALE_JSON_CODEC(DaemonConfigSnapshot);

    static constexpr auto json_record() {
        using R = DaemonConfigSnapshot;
        return record("DaemonConfigSnapshot", field("revision", &R::revision), field("values", &R::values));
    }

    // A text-to-text map on its own, read by the rules of "values".
    [[nodiscard]] static Result<std::map<std::string, std::string>, ReadError> values_from_value(
        const json::value& value);
};

// The agent's synced preferences: each by its dotted settings key, with any JSON value.
struct AgentPreferencesDto {
    std::uint64_t revision = 0;
    std::map<std::string, json::value> values;

    bool operator==(const AgentPreferencesDto&) const = default;
    QUORVALE_JSON_CODEC(AgentPreferencesDto);

    static constexpr auto json_record() {
        using R = AgentPreferencesDto;
        return record("AgentPreferencesDto", field("revision", &R::revision), field("values", &R::values));
    }
};

// Why a proposed daemon configuration value was refused (see daemon_config.hpp for the check).
enum class DaemonConfigErrc { unknown_field, read_only, invalid_value };

constexpr std::string_view error_text(DaemonConfigErrc kind) {
    switch (kind) {
        case DaemonConfigErrc::unknown_field: return "unknown daemon config field: {}";
        case DaemonConfigErrc::read_only: return "daemon config field is read-only: {}";
        case DaemonConfigErrc::invalid_value: return "invalid daemon config value for {}: {}";
    }
    return "";
}

// Arguments: the field name, then (invalid_value only) the detail text.
using DaemonConfigError = CodedError<DaemonConfigErrc>;

}  // namespace quorvale::protocol
