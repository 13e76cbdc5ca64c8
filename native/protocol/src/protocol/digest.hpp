// digest.hpp: the keyed digest of the daemon link's mutual challenge-response, and its labels.
// The daemon computes the same digest, so the labels here are protocol constants shared with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvale::protocol::daemon_auth {

// Keeps these digests apart from any other use of the daemon token. 23 bytes.
inline constexpr std::string_view kDomainLabel = "quorvale-daemon-auth-v1";
// One label per purpose; the three must differ. 12, 11 and 15 bytes.
inline constexpr std::string_view kDaemonProofLabel = "daemon-proof";
inline constexpr std::string_view kAgentProofLabel = "agent-proof";
inline constexpr std::string_view kHttpCredentialLabel = "http-credential";

static_assert(kDomainLabel.size() == 23);
static_assert(kDaemonProofLabel.size() == 12 && kAgentProofLabel.size() == 11 && kHttpCredentialLabel.size() == 15);

enum class ProofPurpose {
    daemon_proof,     // expected from the daemon as "serverProof"
    agent_proof,      // sent by the agent as "clientProof"
    http_credential,  // the credential for the daemon's HTTP endpoints, never sent on the link
};

// Nonces are 32 to 128 ASCII hexadecimal digits, taken in the case in which they arrived.
inline constexpr std::size_t kMinNonceLength = 32;
inline constexpr std::size_t kMaxNonceLength = 128;

// HMAC-SHA256 over "domain\npurpose\nclient_nonce\nserver_nonce" keyed with the token bytes, as
// 64 lowercase hexadecimal digits; nothing when the key is empty or a nonce is unacceptable.
std::optional<std::string> proof_digest(ProofPurpose purpose, std::string_view key, std::string_view client_nonce,
                                        std::string_view server_nonce);

}  // namespace quorvale::protocol::daemon_auth
