// pairing_crypto.cpp: the pairing primitives over OpenSSL 3.
#include "link/crypto/pairing_crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "link/crypto/labels.hpp"

namespace quorvale::link::crypto {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Well-formed 32-byte inputs never fail these; only a broken OpenSSL does, and no caller could
// go on without it.
[[noreturn]] void openssl_broken(const char* what) {
    // Prints only the name of the failed step, never key material.
    std::fprintf(stderr, "OpenSSL failed: %s\n", what);
    std::abort();
}

// `type` selects X25519 or Ed25519; both take a raw private key of 32 bytes.
PKey raw_private(int type, const Bytes32& bytes) {
    PKey key(EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size()), &EVP_PKEY_free);
    if (!key) openssl_broken("raw private key");
    return key;
}

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
// Both devices must produce the same transcript bytes.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// These overloads write no length, so they suit only fixed labels and 32-byte values. Text of
// varying length goes through put_text, or the boundary between two neighbouring fields would be
// ambiguous.
void put_bytes(std::vector<std::uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void put_bytes(std::vector<std::uint8_t>& out, const Bytes32& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The low 32 bits of the length, then the bytes.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    put_bytes(out, text);
}

// A view of the same memory without a copy, so the text must outlive the span.
std::span<const std::uint8_t> ascii(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
// optimised away.
void wipe(std::span<std::uint8_t> bytes) noexcept { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Bytes32 sha256(std::span<const std::uint8_t> bytes) {
    Bytes32 out{};
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

Bytes32 x25519_public(const Secret32& secret) {
    const PKey key = raw_private(EVP_PKEY_X25519, secret.bytes());
    Bytes32 out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
        openssl_broken("x25519 public key");
    }
    return out;
}

// Unlike the signing and public key helpers, this returns nullopt on failure, because the peer's
// key comes from outside and may be unusable.
std::optional<Secret32> x25519_agree(const Secret32& secret, const Bytes32& peer_public) {
    const PKey own = raw_private(EVP_PKEY_X25519, secret.bytes());
    const PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
                    &EVP_PKEY_free);
    if (!peer) return std::nullopt;
    const PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        return std::nullopt;
    }
    // OpenSSL itself refuses an all-zero result; the output buffer is cleared either way.
    Bytes32 output{};
    std::size_t length = output.size();
    // Both the return code and the length must be right before the output counts as a secret.
    const bool derived = EVP_PKEY_derive(ctx.get(), output.data(), &length) == 1 && length == output.size();
    std::optional<Secret32> shared;
    if (derived && !is_all_zero(output)) shared.emplace(output);
    // The raw copy is cleared after `shared` has taken the bytes, on success and failure alike.
    wipe32(output);
    return shared;
}

// Combines all 32 bytes before the single test, so the running time does not show where the first
// non-zero byte is.
bool is_all_zero(const Bytes32& bytes) noexcept {
    std::uint8_t acc = 0;
    for (const std::uint8_t byte : bytes) acc |= byte;
    return acc == 0;
}

Bytes64 ed25519_sign(const Bytes32& seed, std::span<const std::uint8_t> message) {
    const PKey key = raw_private(EVP_PKEY_ED25519, seed);
    const MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Bytes64 signature{};
    std::size_t length = signature.size();
    // No digest is named, because Ed25519 does its own hashing and takes the message in one call.
    // A failure or an unexpected length aborts instead of returning a partial signature.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        openssl_broken("ed25519 signature");
    }
    return signature;
}

// A key that can't be loaded, a failed setup and a wrong signature all come back as false. The
// final comparison is with 1, because OpenSSL may also report errors with other values, including
// negative ones.
bool ed25519_verify(const Bytes32& public_key, std::span<const std::uint8_t> message, const Bytes64& signature) {
    const PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
                   &EVP_PKEY_free);
    if (!key) return false;
    const MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL refuses an S at or above the group order (RFC 8032 section 5.1.7).
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Runs extract and then expand, OpenSSL's default HKDF mode. With SHA-256 the output may be at
// most 255 * 32 = 8160 bytes; a larger `length` makes the derivation fail and aborts the process.
// The callers below ask for 4 and 32.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> info, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf) openssl_broken("HKDF fetch");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!ctx) openssl_broken("HKDF context");
    char digest[] = "SHA256";
    // The parameters only point at the caller's buffers, which must stay alive until the derive
    // call. The casts are needed because the constructors take non-const pointers, and the end
    // marker tells OpenSSL where the array stops.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) openssl_broken("HKDF derive");
    return out;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. It
// takes the same time wherever the bytes differ, which a MAC comparison needs.
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes32 commitment(const Bytes32& ephemeral_public, const Bytes32& nonce) {
    std::vector<std::uint8_t> input;
    // 23 label bytes plus two 32-byte values make 87.
    input.reserve(87);
    put_bytes(input, labels::kCommitment);
    put_bytes(input, ephemeral_public);
    put_bytes(input, nonce);
    return sha256(input);
}

// Recomputes the hash from the revealed key and nonce; changing either one gives a different
// commitment.
bool commitment_matches(const Bytes32& stored, const Bytes32& ephemeral_public, const Bytes32& nonce) {
    return equal_bytes(stored, commitment(ephemeral_public, nonce));
}

// The order and encoding of the fields are part of the protocol: both devices must build identical
// bytes. The 256 reserved below is only a starting capacity, as the texts vary in length.
std::vector<std::uint8_t> hello_transcript(const HelloFields& fields) {
    std::vector<std::uint8_t> out;
    out.reserve(256);
    put_bytes(out, labels::kHello);
    put_text(out, fields.code);
    put_bytes(out, fields.initiator_id_pub);
    put_bytes(out, fields.commitment);
    put_text(out, fields.name);
    // A missing platform or version is written as a zero length, so the fields after it keep their
    // place.
    put_text(out, fields.platform.value_or(std::string_view{}));
    put_text(out, fields.app_version.value_or(std::string_view{}));
    // A null list and an empty one both write a count of 0. The count goes before the addresses,
    // so the end of the list is known.
    const std::size_t count = fields.addresses == nullptr ? 0 : fields.addresses->size();
    put_u32(out, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) put_text(out, (*fields.addresses)[i]);
    // Control adds a length of 24 and the label, 28 bytes in all. Without the request nothing is
    // added, so the two kinds of hello never share a transcript for the same fields.
    if (fields.request_control) put_text(out, labels::kControl);
    return out;
}

// Encodes missing values in the same way as the hello transcript, under its own label so that the
// two can't be confused.
Bytes32 responder_info_hash(std::string_view name, std::optional<std::string_view> platform,
                            std::optional<std::string_view> app_version) {
    std::vector<std::uint8_t> input;
    put_bytes(input, labels::kResponderInfo);
    put_text(input, name);
    put_text(input, platform.value_or(std::string_view{}));
    put_text(input, app_version.value_or(std::string_view{}));
    return sha256(input);
}

std::vector<std::uint8_t> session_transcript(const SessionValues& values) {
    std::vector<std::uint8_t> out;
    // 24 label bytes plus eight 32-byte values make 280.
    out.reserve(280);
    put_bytes(out, labels::kSession);
    // Each value has a fixed size, so the order alone identifies it. Reordering this list changes
    // the session hash, the code and the link secret.
    for (const Bytes32* value : {&values.hello_hash, &values.initiator_id_pub, &values.responder_id_pub,
                                 &values.initiator_eph_pub, &values.responder_eph_pub, &values.initiator_nonce,
                                 &values.responder_nonce, &values.responder_info_hash}) {
        put_bytes(out, *value);
    }
    return out;
}

Bytes32 session_hash(const SessionValues& values) { return sha256(session_transcript(values)); }

std::vector<std::uint8_t> responder_transcript(const SessionValues& values) {
    std::vector<std::uint8_t> out;
    // 21 label bytes in front of the 280-byte session transcript make 301.
    out.reserve(301);
    put_bytes(out, labels::kResponder);
    const auto session = session_transcript(values);
    out.insert(out.end(), session.begin(), session.end());
    return out;
}

// Keeps the last six decimal digits and pads with zeros: 1234567 gives 234567, and 42 gives
// 000042.
std::string sas_from_word(std::uint32_t word) { return fmt::format("{:06}", word % 1'000'000U); }

// Both devices reach the same code only if they share the secret and the session hash. The code
// has its own salt, so it is derived apart from the link secret.
std::string sas_code(const Secret32& shared_secret, const Bytes32& session_hash) {
    auto out = hkdf_sha256(ascii(labels::kCodeSalt), shared_secret.bytes(), session_hash, 4);
    // The first byte is the highest: 00 12 D6 87 gives 0x0012D687, which is 1234567 and so the
    // code 234567.
    const std::uint32_t word = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) |
                               (std::uint32_t{out[2]} << 8) | std::uint32_t{out[3]};
    wipe(out);
    return sas_from_word(word);
}

// Derived from the same inputs as the code, but with another salt and a labelled info, so showing
// the code does not give away bytes of this secret.
Secret32 link_secret(const Secret32& shared_secret, const Bytes32& session_hash) {
    std::vector<std::uint8_t> info;
    // 20 label bytes plus the 32-byte session hash make 52.
    info.reserve(52);
    put_bytes(info, labels::kKeyInfo);
    put_bytes(info, session_hash);
    auto out = hkdf_sha256(ascii(labels::kKeySalt), shared_secret.bytes(), info, 32);
    Secret32 secret;
    std::copy(out.begin(), out.end(), secret.bytes().begin());
    // The vector would free its memory with the key bytes still in it, so they are cleared once
    // copied.
    wipe(out);
    return secret;
}

}  // namespace quorvale::link::crypto
