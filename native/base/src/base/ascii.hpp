// ascii.hpp: character classes and case rules for protocol words (schemes, header names, host
// names, extensions, keys), which know ASCII only, whatever the locale; other bytes, UTF-8
// included, belong to no class and stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace quorvale::text {

// Whether the byte is an ASCII letter; drive letters and schemes are ASCII whatever the locale.
constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the byte is an ASCII control character: C0 (0x00 to 0x1F) or DEL.
constexpr bool is_ascii_control(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_digit(c) || is_ascii_letter(c); }
constexpr bool is_ascii_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_lower_hex_digit(char c) noexcept { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte in lower case when it is an ASCII capital; every other byte as it is.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII capitals in lower case.
std::string to_ascii_lower(std::string_view text);

// Whether the texts are the same but for the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// Whether the text starts with `prefix`, but for the case of ASCII letters.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept;

}  // namespace quorvale::text
