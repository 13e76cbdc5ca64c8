// text_space.cpp: Unicode white space at the ends of UTF-8 texts that users and peers type in.
// The White_Space characters beyond ASCII, by their UTF-8 encodings.
#include "protocol/text_space.hpp"

#include <array>

namespace quorvale::protocol {

namespace {

// The first two encodings take two bytes and the rest three. None is the beginning or end of
// another, so at most one can match and the order of the search does not affect the result.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// The range from tab to carriage return covers bytes 9 to 13. Bytes of multi-byte characters fail
// both tests whether char is signed or not.
bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character that ends at `end` (0 when there is none).
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
    // Keeps the index end - 1 below from wrapping around.
    if (end == 0) return 0;
    if (is_ascii_space(text[end - 1])) return 1;
    const std::string_view head = text.substr(0, end);
    for (std::string_view space : kWideSpaces) {
        if (head.ends_with(space)) return space.size();
    }
    return head.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
    // Ends the leading loop of trim_white_space at the end of the text, and keeps substr from
    // throwing, which would terminate the program in a noexcept function.
    if (pos >= text.size()) return 0;
    if (is_ascii_space(text[pos])) return 1;
    const std::string_view tail = text.substr(pos);
    for (std::string_view space : kWideSpaces) {
        if (tail.starts_with(space)) return space.size();
    }
    return tail.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (const std::size_t n = white_space_at(text, begin)) begin += n;
    std::size_t end = text.size();
    // For a wholly blank text begin has already reached the end, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        const std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    // The result is a view into the caller's text, valid only as long as that text is.
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool contains_white_space(std::string_view text) noexcept {
    // Stepping by single bytes is enough: every wide encoding starts with a lead byte, so no match
    // can start inside another valid character.
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (white_space_at(text, pos) != 0) return true;
    }
    return false;
}

}  // namespace quorvale::protocol
