// ascii.hpp: case rules for protocol words (schemes, header names, host names, extensions, keys),
// which fold ASCII letters only, whatever the locale; other bytes, UTF-8 included, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace quorvale::text {

// The byte in lower case when it is an ASCII capital; every other byte as it is.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII capitals in lower case.
std::string to_ascii_lower(std::string_view text);

// Whether the texts are the same but for the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// Whether the text starts with `prefix`, but for the case of ASCII letters.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept;

}  // namespace quorvale::text
