// secret.hpp: 32 secret bytes (seeds, ephemeral secrets, shared secrets, link secrets) that clear
// themselves when released, so no copy outlives its owner in memory.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvale::link::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;
inline void wipe32(Bytes32& bytes) noexcept { wipe(bytes); }

class Secret32 {
public:
    Secret32() = default;
    explicit Secret32(const Bytes32& bytes) : bytes_(bytes) {}
    Secret32(const Secret32&) = default;
    Secret32& operator=(const Secret32&) = default;
    ~Secret32() { wipe(bytes_); }

    const Bytes32& bytes() const noexcept { return bytes_; }
    Bytes32& bytes() noexcept { return bytes_; }

private:
    Bytes32 bytes_{};
};

}  // namespace quorvale::link::crypto
