// text.hpp: the UTF-8 rules of the log file: validity, Unicode white space and cuts at character boundaries.
// Records may carry any bytes (paths, peer data); everything written to the file is valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvale::logfile {

bool is_valid_utf8(std::string_view text) noexcept;

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept;

// The text without trailing white space (Unicode White_Space). The text must be valid UTF-8.
std::string_view trim_end_white_space(std::string_view text) noexcept;
// The text without leading and trailing white space (Unicode White_Space). The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace quorvale::logfile
