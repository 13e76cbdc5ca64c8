/*
 * Lower-cases and compares text byte by byte through ascii_lower; the prefix test cuts text to the
 * prefix's length and hands it to the equality test.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace quorvale::text {

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    // The sizes must agree first, since std::equal reads a.size() bytes from b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace quorvale::text
