// platform_names.cpp: the path convention of another device and the absolute-path test.
// Platform names are peers' free text: only exact names, ignoring ASCII case, are recognised.
#include "protocol/platform_names.hpp"

#include <array>

#include "base/ascii.hpp"
#include "protocol/codec.hpp"
#include "base/text.hpp"

namespace quorvale::protocol {

// Maps a peer's platform text to a path convention and tests a directory against one by its text
// alone, without touching the file system. The steps are separate: normalize gives no value for a
// name it does not know, so a caller has to settle on a PathStyle before is_absolute can run.
std::string_view wire_name(PathStyle style) { return enum_name(style); }
std::string debug_name(PathStyle style) { return enum_debug_name(style); }

namespace platform_name {

std::optional<PathStyle> normalize(std::string_view platform) {
    constexpr std::array<std::string_view, 2> kWindows = {"windows", "win32"};
    constexpr std::array<std::string_view, 8> kPosix = {"macos",   "darwin", "ios",     "linux",
                                                        "android", "freebsd", "netbsd", "openbsd"};
    // The comparisons below are exact, so trimming and lowering come first: " Win32 " matches as
    // "win32", while "windows 11" matches nothing.
    const std::string name = text::to_ascii_lower(text::trim_white_space(platform));
    for (std::string_view known : kWindows) {
        if (name == known) return PathStyle::windows;
    }
    for (std::string_view known : kPosix) {
        if (name == known) return PathStyle::posix;
    }
    return std::nullopt;
}

}  // namespace platform_name

namespace path_style {

namespace {

bool is_absolute_posix(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_absolute_windows(std::string_view path) {
    if (path.starts_with("\\\\")) return true;
    // The size test keeps the three index reads in range; "C:" and "C:foo" fail because a drive
    // without a separator is relative.
    return path.size() >= 3 && text::is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

}  // namespace

bool is_absolute(PathStyle style, std::string_view path) {
    // Only this local view is trimmed; the caller's text keeps its blanks.
    path = text::trim_white_space(path);
    switch (style) {
        case PathStyle::windows: return is_absolute_windows(path);
        case PathStyle::posix: return is_absolute_posix(path);
        case PathStyle::unknown: break;
    }
    return is_absolute_posix(path) || is_absolute_windows(path);
}

}  // namespace path_style

}  // namespace quorvale::protocol
