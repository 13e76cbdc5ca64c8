// platform_names.hpp: the path convention of another device, inferred from its free-form platform name,
// and the test whether a save directory is absolute in that convention.
// Used before a download with a save directory is sent to a cloud or linked device.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// Every tag other than "windows" and "posix" reads as `unknown`.
enum class PathStyle { windows, posix, unknown };

constexpr auto json_enum(PathStyle) {
    return enumeration_with_fallback<PathStyle>("PathStyle", {"windows", "posix", "unknown"}, PathStyle::unknown)
        .with_unit_or_empty_map();
}

std::string_view wire_name(PathStyle style);
// "Windows", "Posix", "Unknown": the name used in messages to the user.
std::string debug_name(PathStyle style);

namespace platform_name {

// Windows for "windows" and "win32", posix for the Unix-like names, none for any other name;
// the name is trimmed and compared ignoring ASCII letter case.
std::optional<PathStyle> normalize(std::string_view platform);

}  // namespace platform_name

namespace path_style {

// Whether `path`, trimmed, is absolute: posix, it starts with "/"; windows, it starts with a drive
// letter, ":" and a slash or backslash, or with two backslashes. An unknown style has no rule of
// its own, so a path absolute in either convention counts.
bool is_absolute(PathStyle style, std::string_view path);

}  // namespace path_style

}  // namespace quorvale::protocol
