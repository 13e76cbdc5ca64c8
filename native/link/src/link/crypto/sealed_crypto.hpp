// sealed_crypto.hpp: what two linked devices compute from their link secret: the body key, the
// tag of a sealed request, the sealing and opening of bodies, and the control credential.
// Pure and synchronous; every key copy made here is wiped before the function returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "link/crypto/secret.hpp"
#include "link/environment.hpp"

namespace quorvale::link::crypto {

// The 12-byte AEAD nonce and the 16-byte tag around every sealed body.
inline constexpr std::size_t kSealOverhead = 28;

Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// 64 lowercase hexadecimal digits.
std::string hex(std::span<const std::uint8_t> bytes);

// HKDF-SHA256 of the link secret with the body-key salt and info.
Secret32 aead_key(const Secret32& link_secret);

struct RequestParts {
    std::string_view method;
    std::string_view path;
    std::string_view nonce;
    std::string_view requester;
    std::string_view responder;
};

// The eight lines the request tag covers.
std::string request_tag_text(const RequestParts& parts, std::int64_t ts, std::string_view sealed_body);
std::string request_tag(const Secret32& link_secret, const RequestParts& parts, std::int64_t ts,
                        std::string_view sealed_body);
// Equal length and every byte compared, whatever the first difference.
bool verify_request_tag(const Secret32& link_secret, const RequestParts& parts, std::int64_t ts,
                        std::string_view sealed_body, std::string_view received);

// Associated data of a request, and of its reply (fingerprints swapped, so neither can pass
// for the other).
std::string request_aad(const RequestParts& parts);
std::string reply_aad(const RequestParts& parts);

// Nonce, ChaCha20-Poly1305 ciphertext, tag. `random` draws the nonce.
std::string seal(const Secret32& key, std::string_view aad, std::string_view plaintext, const RandomSource& random);
// The same with a given nonce, for fixed vectors.
std::string seal_with_nonce(const Secret32& key, std::string_view aad, std::string_view plaintext,
                            const std::array<std::uint8_t, 12>& nonce);
// None when the body is shorter than 28 bytes or does not authenticate.
std::optional<std::string> open(const Secret32& key, std::string_view aad, std::string_view sealed);

// ---- control credential ----

inline constexpr std::string_view kControlTokenPrefix = "qvl1";

Bytes32 control_mac(const Secret32& link_secret, std::string_view issuer, std::string_view target);
// "qvl1.<issuer>.<base64url MAC>"; none when the link secret is all zeros (no secret).
std::optional<std::string> control_token(const Secret32& link_secret, std::string_view issuer,
                                         std::string_view target);
// The issuer and the MAC of a well-formed token.
std::optional<std::pair<std::string, Bytes32>> parse_control_token(std::string_view text);

}  // namespace quorvale::link::crypto
