// base64.hpp: base64 of the standard alphabet with '=' padding, or of the URL alphabet without it.
// Signatures and keys are compared as bytes, so a text has exactly one accepted spelling: padding
// must be canonical (present for the standard form, absent for the URL form) and the unused bits
// of the last symbol must be zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvale::base64 {

enum class Alphabet {
    standard_padded,  // A-Z a-z 0-9 + / with '=' padding (RFC 4648 section 4)
    url_unpadded,     // A-Z a-z 0-9 - _ and no padding (RFC 4648 section 5)
};

// The text of `bytes` in `alphabet`.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::standard_padded);
[[nodiscard]] inline std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard_padded) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet);
}

// The decoded bytes, or what is wrong with the text: an invalid symbol and its offset, an invalid
// input length, an invalid last symbol and its offset, or invalid padding.
[[nodiscard]] Result<std::string, std::string> decode_strict(std::string_view text,
                                                            Alphabet alphabet = Alphabet::standard_padded);

}  // namespace quorvale::base64
