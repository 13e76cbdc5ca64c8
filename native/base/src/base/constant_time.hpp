// constant_time.hpp: comparing secrets (tokens, keys, proofs) without the time taken showing where
// a guess first went wrong.
#pragma once

#include <string_view>

namespace quorvale {

// Equal lengths compared over every byte, deciding only at the end. A length that differs answers
// at once: the lengths of the secrets compared here are no secret.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvale
