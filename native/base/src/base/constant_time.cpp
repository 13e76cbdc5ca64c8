/*
 * Collects the differing bits of each byte pair with OR, so one mismatch anywhere keeps the result
 * nonzero.
 */
#include "base/constant_time.hpp"

namespace quorvale {

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace quorvale
