// Rule documents: every check of the parser with its message, including signatures that only a
// lax Ed25519 verifier would accept.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "sniff_rules/document.hpp"
#include "../support/rule_signing.hpp"

namespace quorvale::agent::sniff_rules {
namespace {

namespace rules = quorvale::testing::rules;
using Kind = RuleDocumentKind;

// Feeds signed rule documents to the parser and compares the outcome as text, either "accepted" or
// the exact error message. Helpers build a payload, sign it with a test key and wrap it in an
// envelope, so a case can break one layer while the others stay valid. The cases show the order of
// the checks: size first, then the envelope, the signatures and finally the payload's members. A
// payload error can therefore be reached only through a good signature.
RuleKey key_of(const rules::SigningKey& key) { return RuleKey{key.key_id, key.public_key}; }

// The two keys sit in separate lists, which lets the cases tell them apart: a pack signed with the
// revocation key is refused, while revocations are accepted from either key.
RuleKeyring document_test_keyring() {
    return RuleKeyring{.pack_keys = {key_of(rules::test_release_key())},
                       .revocation_keys = {key_of(rules::test_revocation_key())}};
}

// Folds both outcomes into one string, so a table can hold the expected result in a single column
// and a failed comparison prints the parser's own message.
std::string error_of(std::string_view bytes, Kind kind, const RuleKeyring& keyring = document_test_keyring()) {
    auto parsed = parse_document(bytes, kind, keyring);
    return parsed.ok() ? std::string("accepted") : parsed.error().display();
}

// Signs the bytes as given, even when they are not JSON, so that a broken payload gets past the
// signature check and fails at the check under test.
std::string signed_by_release(std::string_view payload) { return rules::signed_document(payload, rules::test_release_key()); }

// A JSON array of `count` empty objects.
std::string list_of(std::size_t count) {
    // The comma goes before each object but the first: a count of 3 gives [{},{},{}] and 0 gives
    // [].
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "{}" : ",{}";
    return out + "]";
}

// `payload` grown with a padding member to exactly `size` bytes.
std::string padded_to(std::string payload, std::size_t size) {
    // Drops the closing brace, appends 8 bytes that open the member, fills up, and closes with 2
    // bytes. A payload of 100 bytes grown to 200 goes 99, 107, then 91 fill bytes to 198, then
    // 200. The payload must be a non-empty object ending in its brace, and the size at least 9
    // bytes larger, or the unsigned subtraction wraps.
    payload.pop_back();
    payload += ",\"pad\":\"";
    payload += std::string(size - payload.size() - 2, 'x');
    payload += "\"}";
    return payload;
}

TEST(RuleDocumentParse, AcceptsSignedPacksAndKeepsThePayloadInOrder) {
    // The sequence is 2^64 - 1, the largest unsigned 64-bit value, which would lose digits if it
    // went through a double. The unknown members at both ends must survive, and an engine of 0 is
    // valid.
    const std::string payload =
        R"({"zeta":1,"format":"quorvale-sniff-pack","packId":"community","sequence":18446744073709551615,"engine":0,"rules":[{"a":1}],"alpha":[true]})";
    const auto bytes = signed_by_release(payload);
    auto parsed = parse_document(bytes, Kind::Community, document_test_keyring());
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(parsed->raw, bytes);
    EXPECT_EQ(parsed->sequence, 18446744073709551615ull);
    // Comparing the text works because the input has no white space and boost::json objects keep
    // insertion order.
    EXPECT_EQ(boost::json::serialize(parsed->payload), payload);
}

TEST(RuleDocumentParse, RefusesWhatBreaksARule) {
    const auto release = rules::test_release_key();
    const auto revocation = rules::test_revocation_key();
    const auto pack = rules::pack_payload("official", 3);
    // A good signature over the pack with sequence 3. The rows reuse it under an unknown key id
    // and over the pack with sequence 4, so each fails for that one reason.
    const auto valid_sig = rules::to_base64(rules::signature_bytes(pack, release));
    // The rows run from the envelope through the signatures to the payload. Several lack later
    // members on purpose: a payload with sequence 3.0 has no format either, yet the sequence error
    // is expected, which fixes that check as the earlier one. In the unpadded row, offset 12 is
    // the first character after the opening {"payload":" and the 4 replaced characters lose their
    // padding sign.
    const struct {
        std::string name;
        std::string bytes;
        Kind kind;
        // A text that ends in "column " is a prefix; any other must match in full.
        std::string error;
    } cases[] = {
        {"envelope not JSON", "{\"payload\":", Kind::Official, "invalid envelope: EOF while parsing a value at line 1 column 11"},
        {"envelope with trailing text", signed_by_release(pack) + " x", Kind::Official,
         "invalid envelope: trailing characters at line 1 column "},
        {"payload member twice", R"({"payload":"e30=","payload":"e30=","signatures":[]})", Kind::Official,
         "invalid envelope: duplicate field `payload` at line 1 column "},
        {"signatures missing", R"({"payload":"e30="})", Kind::Official,
         "invalid envelope: missing field `signatures` at line 1 column "},
        {"payload unpadded", rules::envelope("{}", {}).replace(12, 4, "e30"), Kind::Official, "invalid envelope: invalid padding"},
        {"payload with a bad symbol", R"({"payload":"e3!=","signatures":[]})", Kind::Official,
         "invalid envelope: invalid symbol '!' at offset 2"},
        {"no signatures", rules::envelope(pack, {}), Kind::Official, "signature verification failed"},
        {"unknown key id", rules::envelope(pack, {{"release-2025-9", valid_sig}}), Kind::Official,
         "signature verification failed"},
        {"pack signed with the revocation key", rules::signed_document(pack, revocation), Kind::Official,
         "signature verification failed"},
        {"signature over other bytes", rules::envelope(rules::pack_payload("official", 4), {{"release-2026-1", valid_sig}}),
         Kind::Official, "signature verification failed"},
        {"payload not JSON", signed_by_release("{\"sequence\":"), Kind::Official, "invalid payload: EOF while parsing a value at line 1 column 12"},
        {"payload an array", signed_by_release("[1]"), Kind::Official, "invalid payload: sequence must be u64"},
        {"sequence a float", signed_by_release(R"({"sequence":3.0})"), Kind::Official, "invalid payload: sequence must be u64"},
        {"sequence negative", signed_by_release(R"({"sequence":-1})"), Kind::Official, "invalid payload: sequence must be u64"},
        {"sequence with exponent", signed_by_release(R"({"sequence":1e2})"), Kind::Official, "invalid payload: sequence must be u64"},
        {"pack as revocations", signed_by_release(pack), Kind::Revocations, "invalid payload: format must be quorvale-sniff-revocations"},
        {"revocations as pack", signed_by_release(rules::revocations_payload(1)), Kind::Official,
         "invalid payload: format must be quorvale-sniff-pack"},
        {"entries not a list", signed_by_release(R"({"sequence":1,"format":"quorvale-sniff-revocations","entries":{}})"),
         Kind::Revocations, "invalid payload: entries must be an array"},
        {"too many entries", signed_by_release(rules::revocations_payload(1, list_of(5'001))), Kind::Revocations,
         "invalid payload: too many entries"},
        {"official pack as community", signed_by_release(pack), Kind::Community, "invalid payload: packId does not match document kind"},
        {"engine missing", signed_by_release(R"({"sequence":1,"format":"quorvale-sniff-pack","packId":"official","rules":[]})"),
         Kind::Official, "invalid payload: engine must be u64"},
        {"rules not a list", signed_by_release(R"({"sequence":1,"format":"quorvale-sniff-pack","packId":"official","engine":1,"rules":"x"})"),
         Kind::Official, "invalid payload: rules must be an array"},
        {"payload nested too deep", signed_by_release(std::string(1'000, '[') + std::string(1'000, ']')), Kind::Official,
         "invalid payload: recursion limit exceeded at line 1 column "},
        {"envelope nested too deep", fmt::format(R"({{"x":{}{}}})", std::string(1'000, '['), std::string(1'000, ']')), Kind::Official,
         "invalid envelope: recursion limit exceeded at line 1 column "},
        {"too many rules", signed_by_release(rules::pack_payload("official", 1, list_of(2'001))), Kind::Official,
         "invalid payload: too many rules"},
    };
    for (const auto& c : cases) {
        const auto error = error_of(c.bytes, c.kind);
        // The omitted column depends on the length of the generated document, so only the stable
        // part of the message is compared.
        if (c.error.ends_with("column ")) {
            EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

TEST(RuleDocumentParse, AcceptsWhatLiesOnTheLimits) {
    const auto revocation = rules::test_revocation_key();
    // These are the neighbours of the refused cases: 2,000 rules pass where 2,001 fail, and 5,000
    // entries pass where 5,001 fail. The pack of 65,537 bytes passes although revocations of that
    // size are too large, so the payload limit depends on the kind. The last row writes the
    // envelope and its signature as arrays, with the values in member order and no names.
    const struct {
        std::string name;
        std::string bytes;
        Kind kind;
    } cases[] = {
        {"revocations signed with the revocation key", rules::signed_document(rules::revocations_payload(2), revocation),
         Kind::Revocations},
        {"revocations signed with a pack key", signed_by_release(rules::revocations_payload(2)), Kind::Revocations},
        {"2,000 rules", signed_by_release(rules::pack_payload("official", 1, list_of(2'000))), Kind::Official},
        {"5,000 entries", signed_by_release(rules::revocations_payload(1, list_of(5'000))), Kind::Revocations},
        {"pack payload of 65,537 bytes", signed_by_release(padded_to(rules::pack_payload("official", 1), 65'537)), Kind::Official},
        {"envelope in the array form",
         fmt::format(R"(["{}",[["revocation-2026-1","{}"]]])", rules::to_base64(rules::revocations_payload(1)),
                     rules::to_base64(rules::signature_bytes(rules::revocations_payload(1), revocation))),
         Kind::Revocations},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes, c.kind), "accepted") << c.name;
}

TEST(RuleDocumentParse, SizeLimitsComeBeforeAnythingElse) {
    // Signed with the release key, which is accepted for revocations, so the size is the one thing
    // left to refuse.
    const auto revocations = padded_to(rules::revocations_payload(1), 65'537);
    EXPECT_EQ(error_of(signed_by_release(revocations), Kind::Revocations), "document too large");
    EXPECT_EQ(error_of(signed_by_release(padded_to(rules::pack_payload("official", 1), 409'601)), Kind::Official),
              "document too large");

    // White space around the envelope counts towards its size and is allowed.
    const auto document = signed_by_release(rules::pack_payload("official", 1));
    // Fills the document with trailing spaces up to the envelope limit exactly. The next check
    // adds a single space, which is enough to refuse the same valid document.
    const std::string exact = document + std::string(kMaxEnvelopeBytes - document.size(), ' ');
    EXPECT_EQ(error_of(exact, Kind::Official), "accepted");
    EXPECT_EQ(error_of(exact + " ", Kind::Official), "document too large");
    // A run of opening braces is not valid JSON, so getting the size message instead of a syntax
    // error shows that the length is checked before parsing.
    EXPECT_EQ(error_of(std::string(kMaxEnvelopeBytes + 1, '{'), Kind::Official), "document too large");
}

TEST(RuleDocumentParse, AMalformedSignatureIsSkippedForTheNextOne) {
    const auto release = rules::test_release_key();
    const auto pack = rules::pack_payload("official", 5);
    const auto good = rules::to_base64(rules::signature_bytes(pack, release));
    // Valid base64 for 63 bytes, one short of an Ed25519 signature, so this one fails on its
    // length rather than its encoding.
    const auto short_sig = rules::to_base64(rules::signature_bytes(pack, release).substr(0, 63));
    for (const std::string& bad : {std::string("not base64!"), short_sig}) {
        // Both entries carry the same key id and the bad one comes first, so the parser must
        // neither stop at the failure nor give up on that key.
        const auto bytes = rules::envelope(pack, {{"release-2026-1", bad}, {"release-2026-1", good}});
        EXPECT_EQ(error_of(bytes, Kind::Official), "accepted") << bad;
    }
}

// Signatures that satisfy the verification equation once S is reduced or small-order points are
// let through; each must be refused.
TEST(RuleDocumentParse, StrictVerificationRefusesEdgeCaseSignatures) {
    const auto release = rules::test_release_key();
    const auto pack = rules::pack_payload("official", 6);

    // S + L: the same scalar modulo the group order, in a non-canonical encoding.
    std::string sig = rules::signature_bytes(pack, release);
    // The Ed25519 group order L, least significant byte first, in the same byte order as S in the
    // second half of the signature.
    constexpr std::array<std::uint8_t, 32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Adds L to S byte by byte with carry. If a byte of S is 0x20, the first step gives 0x20 +
    // 0xed = 0x10d, so 0x0d is stored and 1 is carried. The cast to unsigned char matters, because
    // a plain char may be negative and would spoil the sum.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<std::uint8_t>(sig[32 + i]) + kOrder[i] + carry;
        sig[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    // S is below L, and L is just above 2^252, so the sum stays below 2^254 and fits into 32
    // bytes. A carry here would mean that the input was no canonical signature.
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(error_of(rules::envelope(pack, {{"release-2026-1", rules::to_base64(sig)}}), Kind::Official),
              "signature verification failed");

    // The identity point as key and as R with S = 0 satisfies [S]B = R + [k]A for every message.
    std::array<std::uint8_t, 32> identity{};
    // An encoded point is its y coordinate in little-endian order with the sign of x in the top
    // bit, so a leading 1 followed by zeros is the identity (0, 1).
    identity[0] = 1;
    // Uses the key id named in the envelope, so the key is found and the refusal has to come from
    // the verification itself.
    const RuleKeyring small_order_keyring{.pack_keys = {RuleKey{"release-2026-1", identity}}};
    // The first 32 bytes become R, again the identity, and the rest stays S = 0. Both sides of the
    // equation are then the identity whatever the message hash is.
    std::string forged(64, '\0');
    forged[0] = 1;
    EXPECT_EQ(error_of(rules::envelope(pack, {{"release-2026-1", rules::to_base64(forged)}}), Kind::Official,
                       small_order_keyring),
              "signature verification failed");

    // A small-order R with an honest key, and a key that is no curve point at all.
    std::string small_r = rules::signature_bytes(pack, release);
    // Overwrites R alone; S stays as the release key produced it.
    std::fill(small_r.begin(), small_r.begin() + 32, '\0');
    small_r[0] = 1;
    EXPECT_EQ(error_of(rules::envelope(pack, {{"release-2026-1", rules::to_base64(small_r)}}), Kind::Official),
              "signature verification failed");
    std::array<std::uint8_t, 32> not_a_point{};
    // Without the sign bit this is y = 2^255 - 1, which is not below the field prime 2^255 - 19
    // and so is no canonical encoding.
    not_a_point.fill(0xFF);
    const RuleKeyring broken_keyring{.pack_keys = {RuleKey{"release-2026-1", not_a_point}}};
    // The document itself is properly signed, so a key that cannot be used has to end in the
    // ordinary verification error.
    EXPECT_EQ(error_of(signed_by_release(pack), Kind::Official, broken_keyring), "signature verification failed");
}

TEST(RuleDocumentParse, ErrorTextsOfTheRefreshCases) {
    // The first number is the sequence already held, the second the one offered.
    EXPECT_EQ(SniffRuleError(SniffRuleError::Rollback{7, 5}).display(), "Rollback: have sequence 7, got 5");
    EXPECT_EQ(SniffRuleError(SniffRuleError::Io{"No space left on device"}).display(), "io error: No space left on device");
    EXPECT_EQ(SniffRuleError(SniffRuleError::Http{"status 404"}).display(), "http error: status 404");
}

}  // namespace
}  // namespace quorvale::agent::sniff_rules
