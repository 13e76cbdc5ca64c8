// identity.hpp: the device's long-lived link identity: an Ed25519 key pair from a 32-byte seed,
// known to peers by its fingerprint. Only the seed is stored; every copy clears it when released.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvale::link {

using IdentitySeed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal digits: the SHA-256 of the public key.
std::string fingerprint_of(std::span<const std::uint8_t> public_key);

class LinkIdentity {
public:
    // Any 32 bytes make an identity; the same seed always gives the same fingerprint.
    static LinkIdentity from_seed(const IdentitySeed& seed);
    // A new identity from the system's cryptographic random generator.
    static LinkIdentity generate();

    LinkIdentity(const LinkIdentity&) = default;
    LinkIdentity& operator=(const LinkIdentity&) = default;
    ~LinkIdentity();

    const std::string& fingerprint() const noexcept { return fingerprint_; }
    const PublicKey& public_key() const noexcept { return public_key_; }
    const IdentitySeed& seed() const noexcept { return seed_; }

private:
    LinkIdentity() = default;

    IdentitySeed seed_{};
    PublicKey public_key_{};
    std::string fingerprint_;
};

}  // namespace quorvale::link
