// random.hpp: random bytes and version-4 UUIDs from the system's cryptographic generator.
// Tokens and epochs are built from these, so nothing here may fall back to a weak generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvale {

// Fills `out` with cryptographically strong random bytes; aborts when the generator fails,
// since no caller could go on safely without randomness.
void random_bytes(std::span<std::uint8_t> out);

// A random (version 4, RFC 4122 variant) UUID.
class Uuid {
public:
    static Uuid new_v4();

    // 36 lower-case characters with hyphens: "0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b".
    std::string hyphenated() const;
    // 32 lower-case hexadecimal digits without hyphens.
    std::string simple() const;
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quorvale
