// sealed_crypto.cpp: sealed bodies and tags over OpenSSL 3 (ChaCha20-Poly1305, HMAC-SHA256).
#include "link/crypto/sealed_crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "link/crypto/labels.hpp"
#include "link/crypto/pairing_crypto.hpp"
#include "link/pairing/wire_values.hpp"

namespace quorvale::link::crypto {

namespace {

using SealedCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Together these make up kSealOverhead in the header (12 + 16 = 28). open checks and subtracts
// that constant but steps through the body with these two, so all three must change together.
constexpr std::size_t kSealNonceSize = 12;
constexpr std::size_t kSealTagSize = 16;

// Ends the process instead of returning, so callers need no error path. open keeps it for setup
// failures and answers a bad body with none.
[[noreturn]] void sealed_openssl_broken(const char* what) {
    std::fprintf(stderr, "OpenSSL failed: %s\n", what);
    std::abort();
}

std::span<const std::uint8_t> sealed_bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const unsigned char* sealed_uchars(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Puts one newline between lines and none after the last; an empty field keeps its line, so later
// fields stay in place. The reserve counts a newline per line, one more than is written: lines of
// 2, 3 and 4 bytes reserve 12 and fill 11.
std::string sealed_join_lines(std::initializer_list<std::string_view> lines) {
    std::size_t size = lines.size();
    for (std::string_view line : lines) size += line.size();
    std::string out;
    out.reserve(size);
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(line);
    }
    return out;
}

}  // namespace

Bytes32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Bytes32 out{};
    unsigned int length = 0;
    // A null return or a length other than 32 ends the process, so a caller never receives a
    // partly filled MAC.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
             &length) == nullptr ||
        length != out.size()) {
        sealed_openssl_broken("HMAC-SHA256");
    }
    return out;
}

// Each byte gives two digits, high half first: 0xAF becomes "af". Request tags are compared as
// this text, so the lowercase spelling is part of what both devices must agree on.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

// Nothing random or tied to one request enters the derivation, so both devices reach the same key
// from the same link secret.
Secret32 aead_key(const Secret32& link_secret) {
    auto out = hkdf_sha256(sealed_bytes_of(labels::kBodyKeySalt), link_secret.bytes(), sealed_bytes_of(labels::kBodyKeyInfo), 32);
    Secret32 key;
    std::copy(out.begin(), out.end(), key.bytes().begin());
    // Unlike Secret32, the vector does not clear itself, so the derived key has to be wiped here
    // once it is copied.
    wipe(out);
    return key;
}

// Both sides must build identical bytes, so changing the order of the lines or the decimal form of
// the time makes every tag fail against a device that still uses the old form.
std::string request_tag_text(const RequestParts& parts, std::int64_t ts, std::string_view sealed_body) {
    const std::string ts_text = std::to_string(ts);
    // The digest covers the sealed bytes, not the plaintext, so a tag can be checked before the
    // body is opened.
    const std::string digest = hex(sha256(sealed_bytes_of(sealed_body)));
    return sealed_join_lines({labels::kRequestTag, parts.method, parts.path, ts_text, parts.nonce, parts.requester,
                       parts.responder, digest});
}

// The MAC key is the link secret itself, not the key that aead_key derives for bodies.
std::string request_tag(const Secret32& link_secret, const RequestParts& parts, std::int64_t ts,
                        std::string_view sealed_body) {
    const std::string text = request_tag_text(parts, ts, sealed_body);
    return hex(hmac_sha256(link_secret.bytes(), sealed_bytes_of(text)));
}

// Recomputes the tag from the received values and compares the two as text, so an uppercase tag
// fails as well. The time and the nonce are covered by the tag but not checked here for age or
// reuse.
bool verify_request_tag(const Secret32& link_secret, const RequestParts& parts, std::int64_t ts,
                        std::string_view sealed_body, std::string_view received) {
    const std::string expected = request_tag(link_secret, parts, ts, sealed_body);
    return equal_bytes(sealed_bytes_of(expected), sealed_bytes_of(received));
}

// The time is not among these lines; the request tag alone covers it. Opening succeeds only with
// the same lines, byte for byte.
std::string request_aad(const RequestParts& parts) {
    return sealed_join_lines({labels::kRequestAad, parts.method, parts.path, parts.requester, parts.responder, parts.nonce});
}

// Pass the parts of the request unchanged, since the swap is made here. The nonce is also the
// request's, which ties a reply to the request it answers.
std::string reply_aad(const RequestParts& parts) {
    return sealed_join_lines({labels::kReplyAad, parts.method, parts.path, parts.responder, parts.requester, parts.nonce});
}

std::string seal(const Secret32& key, std::string_view aad, std::string_view plaintext, const RandomSource& random) {
    std::array<std::uint8_t, kSealNonceSize> nonce{};
    // A nonce must not repeat under one key, or ChaCha20-Poly1305 no longer protects the bodies
    // that share it, so a new one is drawn for each body.
    random(nonce);
    return seal_with_nonce(key, aad, plaintext, nonce);
}

std::string seal_with_nonce(const Secret32& key, std::string_view aad, std::string_view plaintext,
                            const std::array<std::uint8_t, 12>& nonce) {
    const SealedCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // One buffer holds the whole result: 5 bytes of plaintext give 12 + 5 + 16 = 33, with the
    // ciphertext at offset 12 and the tag at offset 17.
    std::string out(kSealNonceSize + plaintext.size() + kSealTagSize, '\0');
    std::copy(nonce.begin(), nonce.end(), out.begin());
    auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + kSealNonceSize;
    int length = 0;
    // The order matters: associated data goes in first, through a null output, then the text, and
    // the tag can be read only after the final call. Empty inputs skip their update.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data()) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, sealed_uchars(aad), static_cast<int>(aad.size())) != 1) ||
        (!plaintext.empty() &&
         EVP_EncryptUpdate(ctx.get(), cipher, &length, sealed_uchars(plaintext), static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + plaintext.size(), &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kSealTagSize, cipher + plaintext.size()) != 1) {
        sealed_openssl_broken("ChaCha20-Poly1305 seal");
    }
    return out;
}

std::optional<std::string> open(const Secret32& key, std::string_view aad, std::string_view sealed) {
    // This guards the subtraction below, which would wrap around for a shorter body. Exactly 28
    // bytes is valid and holds an empty plaintext.
    if (sealed.size() < kSealOverhead) return std::nullopt;
    const std::size_t size = sealed.size() - kSealOverhead;
    const auto* nonce = sealed_uchars(sealed);
    const auto* cipher = nonce + kSealNonceSize;
    // The tag is copied because the OpenSSL control call takes a mutable pointer, while the sealed
    // body is read-only.
    std::array<unsigned char, kSealTagSize> tag{};
    std::copy(cipher + size, cipher + size + kSealTagSize, tag.begin());
    const SealedCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string plain(size, '\0');
    int length = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nonce) != 1) {
        sealed_openssl_broken("ChaCha20-Poly1305 open");
    }
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The tag has to be set before the final call, which is where it is checked. Until then the
    // bytes in plain are unauthenticated, so they are returned only if the whole chain succeeds.
    const bool opened =
        (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &length, sealed_uchars(aad), static_cast<int>(aad.size())) == 1) &&
        (size == 0 || EVP_DecryptUpdate(ctx.get(), out, &length, cipher, static_cast<int>(size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kSealTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + size, &length) == 1;
    if (!opened) {
        // Whatever was decrypted before the tag failed is not the sender's text.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

// The order of the two names counts: swapping issuer and target gives a different MAC, so a
// credential holds for one direction only.
Bytes32 control_mac(const Secret32& link_secret, std::string_view issuer, std::string_view target) {
    const std::string text = sealed_join_lines({labels::kControlMac, issuer, target});
    return hmac_sha256(link_secret.bytes(), sealed_bytes_of(text));
}

std::optional<std::string> control_token(const Secret32& link_secret, std::string_view issuer,
                                         std::string_view target) {
    if (is_all_zero(link_secret.bytes())) return std::nullopt;
    Bytes32 mac = control_mac(link_secret, issuer, target);
    std::string token = std::string(kControlTokenPrefix) + "." + std::string(issuer) + "." + base64::encode(mac, base64::Alphabet::url_unpadded);
    wipe32(mac);
    return token;
}

// Checks the shape only and does not compare the MAC with anything. In a well-formed token the
// dots stand at 4 and 69: the issuer takes the 64 characters between them and the MAC text starts
// at 70.
std::optional<std::pair<std::string, Bytes32>> parse_control_token(std::string_view text) {
    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // Neither the hexadecimal issuer nor base64url text contains a dot, so a third one means the
    // token is malformed.
    if (text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view prefix = text.substr(0, first);
    const std::string_view issuer = text.substr(first + 1, second - first - 1);
    const std::string_view mac_text = text.substr(second + 1);
    if (prefix != kControlTokenPrefix) return std::nullopt;
    if (issuer.size() != 64 || !std::ranges::all_of(issuer, text::is_ascii_lower_hex_digit)) return std::nullopt;
    auto decoded = base64::decode_strict(mac_text, base64::Alphabet::url_unpadded);
    if (!decoded.ok() || decoded.value().size() != 32) return std::nullopt;
    Bytes32 mac{};
    std::copy(decoded.value().begin(), decoded.value().end(), mac.begin());
    OPENSSL_cleanse(decoded.value().data(), decoded.value().size());
    return std::pair<std::string, Bytes32>(std::string(issuer), mac);
}

}  // namespace quorvale::link::crypto
