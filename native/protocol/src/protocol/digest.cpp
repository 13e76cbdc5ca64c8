// digest.cpp: the keyed digest of the daemon link's mutual challenge-response.
// OpenSSL's HMAC over SHA-256; a refused input gives nothing, never a partial digest.
#include "protocol/digest.hpp"
#include "base/ascii.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quorvale::protocol::daemon_auth {

namespace {

// Builds the text to be signed from a fixed label, a purpose label and both nonces, then returns
// its HMAC as hexadecimal text. The nonces are checked for length and hexadecimal digits before
// use, so neither can hold the newline that separates the parts.
bool acceptable_nonce(std::string_view nonce) {
    if (nonce.size() < kMinNonceLength || nonce.size() > kMaxNonceLength) return false;
    for (char c : nonce) {
        const bool hex = text::is_ascii_hex_digit(c);
        if (!hex) return false;
    }
    return true;
}

// The purpose label is part of the signed text, so the same key and nonces give a different digest
// for each purpose.
std::string_view label(ProofPurpose purpose) {
    switch (purpose) {
        case ProofPurpose::daemon_proof: return kDaemonProofLabel;
        case ProofPurpose::agent_proof: return kAgentProofLabel;
        case ProofPurpose::http_credential: return kHttpCredentialLabel;
    }
    return kDaemonProofLabel;
}

}  // namespace

std::optional<std::string> proof_digest(ProofPurpose purpose, std::string_view key, std::string_view client_nonce,
                                        std::string_view server_nonce) {
    // The upper limit on the key is the largest 32-bit int, because HMAC takes the key length as
    // an int.
    if (key.empty() || key.size() > 0x7FFFFFFF || !acceptable_nonce(client_nonce) || !acceptable_nonce(server_nonce)) return std::nullopt;
    std::string message;
    // 16 leaves room for the longest purpose label, 15 bytes, and 3 for the newlines.
    message.reserve(kDomainLabel.size() + 16 + client_nonce.size() + server_nonce.size() + 3);
    message.append(kDomainLabel).append(1, '\n');
    message.append(label(purpose)).append(1, '\n');
    message.append(client_nonce).append(1, '\n');
    message.append(server_nonce);

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), mac, &mac_length) == nullptr ||
        mac_length != 32) {
        return std::nullopt;
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string digest(64, '0');
    for (unsigned int i = 0; i < 32; ++i) {
        // The high half of each byte comes first: 0xAF becomes 'a', then 'f'.
        digest[2 * i] = kHex[mac[i] >> 4];
        digest[2 * i + 1] = kHex[mac[i] & 0xF];
    }
    return digest;
}

}  // namespace quorvale::protocol::daemon_auth
