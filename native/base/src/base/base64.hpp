// base64.hpp: strict standard base64 (RFC 4648 alphabet with '=' padding).
// Signatures and keys are compared as bytes, so a text has exactly one accepted spelling: padding
// must be present and canonical and the unused bits of the last symbol must be zero.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvale::base64 {

// The decoded bytes, or what is wrong with the text: an invalid symbol and its offset, an invalid
// input length, an invalid last symbol and its offset, or invalid padding.
[[nodiscard]] Result<std::string, std::string> decode_strict(std::string_view text);

}  // namespace quorvale::base64
