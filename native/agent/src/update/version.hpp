// version.hpp: release versions as the update site writes them (SemVer with an optional leading
// "v"), their order, and the lookup of a package's digest in a published checksum list.
// Pure text routines: no input or output, no state, no log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace quorvale::agent::update::version {

// A numeric identifier, or any other text (the empty one included).
using PrereleaseIdentifier = std::variant<std::uint64_t, std::string>;

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<PrereleaseIdentifier> pre;  // empty for a plain release; build metadata is not kept

    bool operator==(const Version&) const = default;
};

// Fails with an `invalid_response` error whose message shows the version text after trimming,
// dropping one leading "v" and cutting the build metadata.
[[nodiscard]] Result<Version, UpdateError> parse(std::string_view text);

// One core part ("major", "minor" or "patch"); `part` may be absent when the core ran out.
[[nodiscard]] Result<std::uint64_t, UpdateError> parse_part(std::optional<std::string_view> part, std::string_view name,
                                                           std::string_view shown);
std::vector<PrereleaseIdentifier> parse_prerelease(std::string_view text);
PrereleaseIdentifier parse_identifier(std::string_view text);

// True when `a` is strictly newer than `b` by SemVer precedence; the error of the first text
// that cannot be read (`a` is read first).
[[nodiscard]] Result<bool, UpdateError> compare(std::string_view a, std::string_view b);

}  // namespace quorvale::agent::update::version

namespace quorvale::agent::update::checksum {

// The digest that a checksum list gives for `asset_name`, in lower case; nothing when no line
// names it. A line is 64 hex digits, white space, optional "*"s and the exact file name.
std::optional<std::string> find_asset_digest(std::string_view list, std::string_view asset_name);

}  // namespace quorvale::agent::update::checksum
