/*
 * Checks proof_digest against a second HMAC-SHA256 built here from plain SHA-256. That reference
 * is first tied to a published test vector, and then gives the expected digests for several
 * purposes and key lengths. The remaining tests cover which keys and nonces are refused, and that
 * changing an input changes the digest. If the reference's own test fails, the comparison built on
 * it proves nothing.
 */
#include "protocol/digest.hpp"

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quorvale::protocol::daemon_auth {
namespace {

using Bytes = std::vector<unsigned char>;

// The 32-byte buffer is exactly the size of a SHA-256 digest. EVP_Digest also reports the length
// it wrote, which is not needed here.
Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// Copies by length, so a newline in a key is kept, and bytes above 0x7f become unsigned values fit
// for the XOR steps below.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 2104 written out over SHA-256 alone, independent of the HMAC routine under test.
std::string hmac_sha256_hex(std::string_view key_text, std::string_view message) {
    Bytes key = bytes(key_text);
    // 64 bytes is SHA-256's block size. A 65-byte key is replaced by its 32-byte hash, while a
    // 64-byte key is used as it stands.
    if (key.size() > 64) key = sha256(key);
    // Must follow the hashing step: it pads short and hashed keys alike with zeros up to one full
    // block.
    key.resize(64, 0);
    Bytes inner, outer;
    for (unsigned char k : key) inner.push_back(k ^ 0x36);
    for (unsigned char k : key) outer.push_back(k ^ 0x5c);
    const Bytes message_bytes = bytes(message);
    // The inner hash covers the masked key followed by the message, and the outer hash covers the
    // other masked key followed by the inner result.
    inner.insert(inner.end(), message_bytes.begin(), message_bytes.end());
    const Bytes inner_hash = sha256(inner);
    outer.insert(outer.end(), inner_hash.begin(), inner_hash.end());
    std::string hex;
    for (unsigned char b : sha256(outer)) {
        constexpr char kDigits[] = "0123456789abcdef";
        // High half first, so 0x5b becomes '5' and then 'b'. The digits are lower case because the
        // digests are compared as strings.
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

const std::string kClient(32, 'a');
// 32 characters with both letter cases, so that a digest which altered the case of a nonce would
// not match.
const std::string kServer = "0123456789ABCDEF0123456789abcdef";

// The four-byte key takes the padding path only; keys long enough to be hashed first are compared
// in the next test.
TEST(ProofDigest, ReferenceHmacMatchesRfc4231) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The message is a fixed context line, the purpose label, the client nonce and the server nonce,
// joined by newlines with none at the end.
TEST(ProofDigest, MatchesTheMessageLayoutComputedIndependently) {
    const struct {
        ProofPurpose purpose;
        std::string_view label;
    } purposes[] = {{ProofPurpose::daemon_proof, "daemon-proof"},
                    {ProofPurpose::agent_proof, "agent-proof"},
                    {ProofPurpose::http_credential, "http-credential"}};
    // Lengths 64 and 65 lie on either side of the point where HMAC hashes the key first. The key
    // ending in a newline shows that it is used untrimmed.
    for (const std::string& key : {std::string("t"), std::string(64, 'k'), std::string(65, 'k'), std::string("token\n")}) {
        for (const auto& p : purposes) {
            SCOPED_TRACE(std::string(p.label) + " key of " + std::to_string(key.size()));
            const std::string message = "quorvale-daemon-auth-v1\n" + std::string(p.label) + "\n" + kClient + "\n" + kServer;
            EXPECT_EQ(proof_digest(p.purpose, key, kClient, kServer), hmac_sha256_hex(key, message));
        }
    }
}

// Nonces of 32 and 128 characters pass, 31 and 129 do not. The rows with a bad character are still
// 32 bytes long, such as 31 letters plus a blank or 30 plus a two-byte character, so that length
// cannot be what refuses them.
TEST(ProofDigest, RefusesUnacceptableInputs) {
    const struct {
        const char* name;
        std::string key;
        std::string client;
        std::string server;
        bool accepted;
    } cases[] = {
        {"nonces of 32", "k", std::string(32, 'f'), std::string(32, '0'), true},
        {"nonces of 128", "k", std::string(128, 'F'), std::string(128, '9'), true},
        {"client nonce of 31", "k", std::string(31, 'f'), kServer, false},
        {"server nonce of 129", "k", kClient, std::string(129, 'f'), false},
        {"blank in a nonce", "k", std::string(31, 'a') + " ", kServer, false},
        {"hyphen in a nonce", "k", kClient, std::string(31, 'a') + "-", false},
        {"letter beyond f", "k", std::string(31, 'a') + "g", kServer, false},
        {"multi-byte character", "k", std::string(30, 'a') + "\xc3\xa9", kServer, false},
        {"empty key", "", kClient, kServer, false},
        {"one-byte key", "x", kClient, kServer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto digest = proof_digest(ProofPurpose::agent_proof, c.key, c.client, c.server);
        // Stops the whole test on a mismatch, so the code below never reads a digest that
        // contradicts the row.
        ASSERT_EQ(digest.has_value(), c.accepted);
        // A refused row has no digest to inspect.
        if (!digest) continue;
        ASSERT_EQ(digest->size(), 64u);
        EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// The first digest is the baseline, and the set drops duplicates, so a size of 7 means that no two
// of the seven calls agreed. The results are dereferenced directly, which requires that these
// inputs are acceptable.
TEST(ProofDigest, EveryInputChangesTheDigest) {
    const std::string upper = "ABCDEFABCDEFABCDEFABCDEFABCDEFAB";
    const std::string lower = "abcdefabcdefabcdefabcdefabcdefab";
    std::set<std::string> seen;
    seen.insert(*proof_digest(ProofPurpose::daemon_proof, "k", lower, kServer));
    seen.insert(*proof_digest(ProofPurpose::daemon_proof, "k", upper, kServer));  // case is kept
    seen.insert(*proof_digest(ProofPurpose::daemon_proof, "k", kServer, lower));  // order matters
    seen.insert(*proof_digest(ProofPurpose::agent_proof, "k", lower, kServer));
    seen.insert(*proof_digest(ProofPurpose::http_credential, "k", lower, kServer));
    seen.insert(*proof_digest(ProofPurpose::daemon_proof, std::string(64, 'k'), lower, kServer));
    // Differs from the previous key by one byte, but HMAC hashes this one before use.
    seen.insert(*proof_digest(ProofPurpose::daemon_proof, std::string(65, 'k'), lower, kServer));
    EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
}  // namespace quorvale::protocol::daemon_auth
