// daemon_config.hpp: the daemon's configuration fields, their kinds, bounds and defaults, and the check
// that turns a proposed text into the normalised text that may be written to the daemon.
// The table is constant data in a fixed order; it never changes at run time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/config.hpp"

namespace quorvale::protocol {

enum class DaemonConfigKind { boolean, integer, floating, choice, text, read_only };

struct DaemonConfigField {
    std::string_view name;
    DaemonConfigKind kind = DaemonConfigKind::text;
    std::int64_t lowest = 0;   // integer fields
    std::int64_t highest = 0;  // integer fields
    double minimum = 0;        // floating fields
    std::span<const std::string_view> choices;  // choice fields, in their order
    std::string_view default_value;
};

extern const std::array<DaemonConfigField, 65> DAEMON_CONFIG_FIELDS;

namespace daemon_config {

// The row of a field; names are compared byte for byte.
const DaemonConfigField* find_field(std::string_view name);
// The field's default text; the empty text for a name outside the table.
std::string_view field_default(std::string_view name);
// The normalised text of a proposed value, or why it is refused.
[[nodiscard]] Result<std::string, DaemonConfigError> check_value(std::string_view name, std::string_view text);

}  // namespace daemon_config

}  // namespace quorvale::protocol
