// identity.cpp: the Ed25519 public key and fingerprint of a seed, through OpenSSL.
#include "link/identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/random.hpp"


namespace quorvale::link {

// Turns a 32-byte seed into a complete identity: from_seed derives the public key with OpenSSL and
// hashes it into the fingerprint, generate does the same for fresh random bytes, and the
// destructor wipes the seed each object holds.
std::string fingerprint_of(std::span<const std::uint8_t> public_key) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(public_key.data(), public_key.size(), digest.data());
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // The high nibble goes first, so byte 0x3a is written as "3a".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}

LinkIdentity LinkIdentity::from_seed(const IdentitySeed& seed) {
    LinkIdentity identity;
    identity.seed_ = seed;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, so it is
    // compared with 32 afterwards.
    std::size_t length = identity.public_key_.size();
    // Every 32-byte seed is a valid Ed25519 private key, so only a broken OpenSSL fails here.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), identity.public_key_.data(), &length) != 1 || length != 32) {
        std::fputs("OpenSSL could not derive an Ed25519 public key\n", stderr);
        std::abort();
    }
    identity.fingerprint_ = fingerprint_of(identity.public_key_);
    return identity;
}

LinkIdentity LinkIdentity::generate() {
    IdentitySeed seed{};
    random_bytes(seed);
    LinkIdentity identity = from_seed(seed);
    // The identity holds its own copy by now; the destructor clears only that one, so this local
    // is wiped here.
    OPENSSL_cleanse(seed.data(), seed.size());
    return identity;
}

LinkIdentity::~LinkIdentity() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

}  // namespace quorvale::link
