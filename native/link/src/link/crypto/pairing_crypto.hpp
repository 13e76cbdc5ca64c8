// pairing_crypto.hpp: the cryptographic building blocks of pairing: the commitment, the signed
// transcripts, the session hash binding every value of the exchange, the six-digit confirmation
// code and the link secret. Pure and synchronous.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/crypto/secret.hpp"

namespace quorvale::link::crypto {

// ---- primitives ----

Bytes32 sha256(std::span<const std::uint8_t> bytes);
// The X25519 public key of a 32-byte secret.
Bytes32 x25519_public(const Secret32& secret);
// The agreement of `secret` with `peer_public`; none when it is degenerate (all zeros, from a
// small-order peer key).
std::optional<Secret32> x25519_agree(const Secret32& secret, const Bytes32& peer_public);
bool is_all_zero(const Bytes32& bytes) noexcept;
// An Ed25519 signature with the identity key of `seed`.
Bytes64 ed25519_sign(const Bytes32& seed, std::span<const std::uint8_t> message);
// Strict: a signature whose S is not below the group order is refused.
bool ed25519_verify(const Bytes32& public_key, std::span<const std::uint8_t> message, const Bytes64& signature);
// HKDF-SHA256, extract then expand.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> info, std::size_t length);
// Compares every byte whatever the first difference.
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// ---- pairing ----

Bytes32 commitment(const Bytes32& ephemeral_public, const Bytes32& nonce);
bool commitment_matches(const Bytes32& stored, const Bytes32& ephemeral_public, const Bytes32& nonce);

// The fields of a pairing hello as sent, before any cleaning.
struct HelloFields {
    std::string_view code;
    Bytes32 initiator_id_pub{};
    Bytes32 commitment{};
    std::string_view name;
    std::optional<std::string_view> platform;
    std::optional<std::string_view> app_version;
    const std::vector<std::string>* addresses = nullptr;
    bool request_control = false;
};
std::vector<std::uint8_t> hello_transcript(const HelloFields& fields);

Bytes32 responder_info_hash(std::string_view name, std::optional<std::string_view> platform,
                            std::optional<std::string_view> app_version);

// The eight values every pairing binds, in transcript order.
struct SessionValues {
    Bytes32 hello_hash{};
    Bytes32 initiator_id_pub{};
    Bytes32 responder_id_pub{};
    Bytes32 initiator_eph_pub{};
    Bytes32 responder_eph_pub{};
    Bytes32 initiator_nonce{};
    Bytes32 responder_nonce{};
    Bytes32 responder_info_hash{};
};
// The session label and the eight values: 280 bytes.
std::vector<std::uint8_t> session_transcript(const SessionValues& values);
Bytes32 session_hash(const SessionValues& values);
// The responder label and the session transcript: 301 bytes, signed by the responder.
std::vector<std::uint8_t> responder_transcript(const SessionValues& values);

// Four bytes read big-endian, modulo one million, six digits with leading zeros.
std::string sas_from_word(std::uint32_t word);
std::string sas_code(const Secret32& shared_secret, const Bytes32& session_hash);
Secret32 link_secret(const Secret32& shared_secret, const Bytes32& session_hash);

}  // namespace quorvale::link::crypto
