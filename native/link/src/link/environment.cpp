// environment.cpp: random identifiers from the engine's random source.
#include "link/environment.hpp"

#include <array>
#include <string>

namespace quorvale::link {

// Draws 16 bytes from the environment's random source, marks them as a UUID and writes each as two
// digits, high half first, without hyphens.
std::string LinkEnvironment::random_id() const {
    std::array<std::uint8_t, 16> bytes{};
    random(bytes);
    // The high half becomes the version: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, the variant: 0xFF turns into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

}  // namespace quorvale::link
