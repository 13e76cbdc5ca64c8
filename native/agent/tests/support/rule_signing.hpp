// rule_signing.hpp: signing rule documents with the test key pairs, for the tests of the rule
// service and the whole-process tests. These private keys sign nothing but test documents; the
// agent accepts them only in a build with test hooks and only with test sources configured.
#pragma once

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::testing::rules {

using Seed = std::array<std::uint8_t, 32>;

// Turns two fixed seeds into signing key pairs and builds signed JSON documents with them. A
// payload function writes the inner JSON, signature_bytes signs exactly those bytes, and envelope
// wraps their base64 form with a list of signatures. signed_document joins the last two steps for
// one key; a test that needs several signatures, or one that does not match, can call the pieces
// itself.
inline constexpr Seed kTestReleaseSeed{0x80, 0xd5, 0x8f, 0xe4, 0xd4, 0xbe, 0x1f, 0x47, 0xc9, 0xc1, 0x07,
                                       0xaf, 0x1e, 0xec, 0x80, 0xa7, 0x05, 0xc5, 0x51, 0xcf, 0xe6, 0x01,
                                       0x30, 0xab, 0xc9, 0x71, 0xd6, 0x36, 0x1e, 0x63, 0x97, 0xa3};
inline constexpr Seed kTestRevocationSeed{0x1b, 0x44, 0x1c, 0x81, 0x47, 0x12, 0x9d, 0xc8, 0xb2, 0xcd, 0xb1,
                                          0x15, 0x43, 0xd8, 0xbf, 0x9e, 0xed, 0x81, 0x4a, 0x8c, 0x03, 0xee,
                                          0x35, 0x67, 0xb4, 0xc2, 0xb5, 0xea, 0x38, 0x6a, 0xc1, 0x13};

struct SigningKey {
    std::string key_id;
    std::array<std::uint8_t, 32> public_key{};
    // libsodium's Ed25519 secret key takes 64 bytes: the seed followed by the public key.
    std::array<std::uint8_t, 64> secret_key{};

    static SigningKey from_seed(std::string key_id, const Seed& seed) {
        SigningKey key{std::move(key_id)};
        // sodium_init returns 1 when the library is already running, so calling it again for a
        // second key is no failure; a negative result is.
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
        crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
        return key;
    }
};

inline SigningKey test_release_key() { return SigningKey::from_seed("release-2026-1", kTestReleaseSeed); }
inline SigningKey test_revocation_key() { return SigningKey::from_seed("revocation-2026-1", kTestRevocationSeed); }

inline std::string to_base64(std::string_view bytes) {
    // The macro counts padding and the terminating zero: 64 signature bytes give 89 here, and the
    // resize below leaves 88 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

inline std::string signature_bytes(std::string_view payload, const SigningKey& key) {
    std::string sig(crypto_sign_BYTES, '\0');
    // The length pointer may be null because a detached signature has the fixed size
    // crypto_sign_BYTES.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), key.secret_key.data());
    return sig;
}

struct SignatureEntry {
    std::string key_id;
    std::string sig;  // base64 text, written as given
};

// Key ids and signatures go in without JSON escaping, so they must not hold quotes or backslashes.
// Nothing checks them against the payload, and an empty list gives an empty "signatures" array.
inline std::string envelope(std::string_view payload, const std::vector<SignatureEntry>& signatures) {
    std::string list;
    for (const auto& signature : signatures) {
        if (!list.empty()) list += ',';
        list += fmt::format(R"({{"keyId":"{}","sig":"{}"}})", signature.key_id, signature.sig);
    }
    return fmt::format(R"({{"payload":"{}","signatures":[{}]}})", to_base64(payload), list);
}

// The envelope of `payload` signed by `key`.
inline std::string signed_document(std::string_view payload, const SigningKey& key) {
    return envelope(payload, {{key.key_id, to_base64(signature_bytes(payload, key))}});
}

// `rules` is pasted in as raw JSON, so it has to be a complete value like the default empty array;
// `pack_id` is not escaped.
inline std::string pack_payload(std::string_view pack_id, std::uint64_t sequence, std::string_view rules = "[]") {
    return fmt::format(R"({{"format":"quorvale-sniff-pack","packId":"{}","sequence":{},"engine":1,"rules":{}}})", pack_id,
                       sequence, rules);
}

inline std::string revocations_payload(std::uint64_t sequence, std::string_view entries = "[]") {
    return fmt::format(R"({{"format":"quorvale-sniff-revocations","sequence":{},"entries":{}}})", sequence, entries);
}

}  // namespace quorvale::testing::rules
