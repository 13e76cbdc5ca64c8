// wire_values.hpp: keys, nonces and signatures of pairing as they travel: standard base64 with
// canonical padding, of an exact length.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/result.hpp"

namespace quorvale::link::pairing {

enum class DecodeFailure { bad_base64, bad_length };

template <std::size_t N>
Result<std::array<std::uint8_t, N>, DecodeFailure> decode_exact(std::string_view text) {
    auto decoded = base64::decode_strict(text);
    if (!decoded.ok()) return Err(DecodeFailure::bad_base64);
    if (decoded.value().size() != N) return Err(DecodeFailure::bad_length);
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(decoded.value()[i]);
    return out;
}

}  // namespace quorvale::link::pairing
