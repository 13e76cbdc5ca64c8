// text.hpp: the UTF-8 rules every library shares: validity, repair, Unicode white space and cuts
// at character boundaries. Texts may carry any bytes; nothing here reads past their end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace quorvale::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal broken part).
// Text from outside goes through this before it enters a record that is persisted or sent.
std::string to_valid_utf8(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept;

// The length of the white-space character that starts at `pos` (0 when there is none).
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept;

// The text without leading and trailing Unicode white space. Bytes that are not valid UTF-8
// count as no white space, so trimming stops at them.
std::string_view trim_white_space(std::string_view text) noexcept;
// The text without trailing Unicode white space.
std::string_view trim_end_white_space(std::string_view text) noexcept;

// Empty, or only characters with Unicode's White_Space property.
bool is_blank(std::string_view text) noexcept;

// Whether the text holds a Unicode white-space character anywhere.
bool contains_white_space(std::string_view text) noexcept;

// Whether the text holds a control character anywhere: C0, DEL or C1 (U+0080 to U+009F).
bool contains_control(std::string_view text) noexcept;

// Whether the text holds a character that makes a name read as another: a bidirectional control
// (U+202A to U+202E, U+2066 to U+2069), a dot that is not a full stop (fullwidth, one-dot leader)
// or a slash that is not one (fraction, division, fullwidth, big, and their reverse forms).
bool contains_spoofing_marks(std::string_view text) noexcept;

// The text in lower case by Unicode's full mappings (İ becomes "i" and a combining dot above).
// Bytes that are not valid UTF-8 are kept as they are. A capital sigma always becomes σ: the
// final form ς, which depends on the letters around it, is not chosen.
std::string to_lower(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// The bytes of a percent-encoded text: "%" and two hex digits give one byte, a "%" that does not
// start such an escape stays as it is, and with `plus_is_blank` (form encoding) "+" is a blank.
// The result may be any bytes; callers decide what invalid UTF-8 means for them.
std::string percent_decode(std::string_view text, bool plus_is_blank = false);

}  // namespace quorvale::text
