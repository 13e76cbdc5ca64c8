/*
 * Checks how platform names are mapped to a path style and how a path is judged absolute under
 * that style. Neither check here looks at the machine the code runs on: the style is passed in, so
 * Windows paths can be judged anywhere.
 */
#include "protocol/platform_names.hpp"

#include <gtest/gtest.h>

namespace quorvale::protocol {
namespace {

TEST(PlatformNames, Normalize) {
    // Blanks and line ends around a name and the case of ASCII letters are ignored, but the whole
    // word has to match: "win" and "windows 11" give nothing. The row with a dotless i is not
    // taken for Linux.
    const struct {
        const char* name;
        std::optional<PathStyle> style;
    } cases[] = {
        {" win32 ", PathStyle::windows}, {"WINDOWS", PathStyle::windows}, {"MacOS", PathStyle::posix},
        {"darwin", PathStyle::posix},    {"iOS", PathStyle::posix},       {"Linux\n", PathStyle::posix},
        {"android", PathStyle::posix},   {"FreeBSD", PathStyle::posix},   {"netbsd", PathStyle::posix},
        {"openbsd", PathStyle::posix},   {"win", std::nullopt},           {"mac", std::nullopt},
        {"", std::nullopt},              {"   ", std::nullopt},           {"lınux", std::nullopt},
        {"windows 11", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform_name::normalize(c.name), c.style);
    }
}

TEST(PlatformNames, IsAbsolute) {
    // Windows needs a letter, a colon and a slash of either kind, or two leading backslashes;
    // "C:Downloads" lacks the slash after the colon. The unknown style accepts what either of the
    // others would.
    const struct {
        PathStyle style;
        const char* path;
        bool absolute;
    } cases[] = {
        {PathStyle::posix, "/Users/me", true},
        {PathStyle::posix, "  /tmp", true},
        {PathStyle::posix, "downloads", false},
        {PathStyle::posix, "", false},
        {PathStyle::posix, "C:/x", false},
        {PathStyle::windows, "C:\\Downloads", true},
        {PathStyle::windows, "d:/downloads", true},
        {PathStyle::windows, " C:\\ ", true},
        {PathStyle::windows, "C:", false},
        {PathStyle::windows, "C:Downloads", false},
        {PathStyle::windows, "1:\\x", false},
        {PathStyle::windows, "\\\\server\\share", true},
        {PathStyle::windows, "\\\\", true},
        {PathStyle::windows, "\\x", false},
        {PathStyle::windows, "/Users/me", false},
        {PathStyle::unknown, "/Users/me", true},
        {PathStyle::unknown, "C:\\x", true},
        {PathStyle::unknown, "x", false},
    };
    for (const auto& c : cases) {
        // The same path occurs under several styles, so the trace needs both.
        SCOPED_TRACE(std::string(wire_name(c.style)) + " " + c.path);
        EXPECT_EQ(path_style::is_absolute(c.style, c.path), c.absolute);
    }
    EXPECT_EQ(debug_name(PathStyle::windows), "Windows");
    EXPECT_EQ(debug_name(PathStyle::posix), "Posix");
}

}  // namespace
}  // namespace quorvale::protocol
