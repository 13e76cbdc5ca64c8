// text_space.hpp: Unicode white space at the ends of UTF-8 texts that users and peers type in.
// Matches the encoded white-space characters byte for byte, so invalid UTF-8 is left as it is.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvale::protocol {

// The length of the Unicode white-space character that starts at `pos` (0 when there is none).
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept;

// The text without leading and trailing Unicode white space (White_Space property).
std::string_view trim_white_space(std::string_view text) noexcept;

// Empty, or only characters with Unicode's White_Space property.
bool is_blank(std::string_view text) noexcept;

// Whether the text holds a Unicode white-space character anywhere.
bool contains_white_space(std::string_view text) noexcept;

}  // namespace quorvale::protocol
