// sealed_crypto_test.cpp: fixed vectors of the sealed-request and control-credential
// cryptography, computed apart from this code: every device must produce these exact bytes.
#include <gtest/gtest.h>

#include "link/crypto/labels.hpp"
#include "link/crypto/sealed_crypto.hpp"

namespace quorvale::link::crypto {
namespace {

// Two 64-digit fingerprints, all a's and all b's, so a swapped order shows at once in an expected
// text.
constexpr std::string_view kRequester = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kResponder = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Thirty-two hex digits with a 4 in thirteenth place and an 8 in seventeenth, the layout of a
// version 4 UUID without hyphens.
constexpr std::string_view kNonce = "0123456789ab4def8123456789abcdef";
constexpr std::string_view kPath = "/api/v1/link/tasks";
constexpr std::int64_t kTs = 1700000000;
constexpr std::array<std::uint8_t, 12> kAeadNonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Byte i holds i, from 00 to 1f. The expected keys, tags, bodies and token below depend on it, so
// changing it invalidates them together.
Secret32 vector_secret() {
    Secret32 secret;
    for (std::size_t i = 0; i < 32; ++i) secret.bytes()[i] = static_cast<std::uint8_t>(i);
    return secret;
}

RequestParts vector_parts() {
    return RequestParts{.method = "POST", .path = kPath, .nonce = kNonce, .requester = kRequester, .responder = kResponder};
}

// Reads two digits per byte: "0b75" gives 0x0b, 0x75. The condition i + 1 < size drops an odd last
// digit silently, and std::stoi throws on a pair it cannot read.
std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex_of(std::string_view bytes) {
    return hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Laid out as 12 nonce bytes, the ciphertext and 16 tag bytes. The plaintext below has 62 bytes,
// so the whole is 12 + 62 + 16 = 90.
const std::string kSealedTask = unhex(
    "000102030405060708090a0b756dd9ff7732289e7a47b89c11b929d1263dd9968cf48305b83f4821dc0e36649277f0c8cdeebabeaf0099b3a253"
    "e5371da8870c0661728ac0201ddb8cbd74bc11b90ab51f547b7f309273016bd1");
constexpr std::string_view kTaskPlain = R"({"url":"https://example.com/a.iso","saveDir":"","fileName":""})";

// Eleven is qvl-link-v2 without the newline that follows it in the tag text. A label that took in
// its terminating NUL would be one too long here.
TEST(SealedCrypto, LabelsHaveTheirFixedLengths) {
    EXPECT_EQ(labels::kRequestTag.size(), 11u);
    EXPECT_EQ(labels::kRequestAad.size(), 15u);
    EXPECT_EQ(labels::kReplyAad.size(), 16u);
    EXPECT_EQ(labels::kBodyKeySalt.size(), 26u);
    EXPECT_EQ(labels::kBodyKeyInfo.size(), 21u);
    EXPECT_EQ(labels::kControlMac.size(), 23u);
}

// Pins the derived key by itself, so a failure here as well as in the sealing tests points to the
// derivation rather than the cipher.
TEST(SealedCrypto, BodyKeyMatchesTheVector) {
    const Secret32 key = aead_key(vector_secret());
    EXPECT_EQ(hex(key.bytes()), "fe2f6ce51b8c1de3e5d076d708841dc9884c6dc5b526ad75f1c68d3cee5ef338");
}

TEST(SealedCrypto, AssociatedDataTextsSwapTheFingerprints) {
    EXPECT_EQ(request_aad(vector_parts()), "qvl-link-req-v2\nPOST\n/api/v1/link/tasks\n" + std::string(kRequester) + "\n" +
                                        std::string(kResponder) + "\n" + std::string(kNonce));
    // Both functions take the same RequestParts; the swap happens inside reply_aad, so callers
    // must not exchange the two fingerprints themselves.
    EXPECT_EQ(reply_aad(vector_parts()), "qvl-link-resp-v2\nPOST\n/api/v1/link/tasks\n" + std::string(kResponder) + "\n" +
                                      std::string(kRequester) + "\n" + std::string(kNonce));
}

TEST(SealedCrypto, TagTextAndTagMatchTheVector) {
    // Eight lines joined by newlines, with none at the end. The 90-byte sealed body enters as a
    // fixed 64-digit digest, so the text holds no binary data.
    EXPECT_EQ(request_tag_text(vector_parts(), kTs, kSealedTask),
              "qvl-link-v2\nPOST\n/api/v1/link/tasks\n1700000000\n" + std::string(kNonce) + "\n" + std::string(kRequester) +
                  "\n" + std::string(kResponder) + "\nc02337ab816b38a97ddf7e472a75cc45340d50a463ab21ab73eceaf98b944cb0");
    // Tagging takes the shared secret, sealing takes the result of aead_key. Both are Secret32, so
    // the compiler would not notice a mix-up.
    EXPECT_EQ(request_tag(vector_secret(), vector_parts(), kTs, kSealedTask),
              "a1f5eeed183780a7bab4bcbf984b475d54610eb76b3ea8fad24017daec2429b4");
    EXPECT_TRUE(verify_request_tag(vector_secret(), vector_parts(), kTs, kSealedTask,
                                   "a1f5eeed183780a7bab4bcbf984b475d54610eb76b3ea8fad24017daec2429b4"));
    // Upper case, a shorter text, another time: none verify.
    for (std::string_view wrong : {"A1F5EEED183780A7BAB4BCBF984B475D54610EB76B3EA8FAD24017DAEC2429B4",
                                   "a1f5eeed183780a7bab4bcbf984b475d54610eb76b3ea8fad24017daec2429b",
                                   "a1f5eeed183780a7bab4bcbf984b475d54610eb76b3ea8fad24017daec2429b5"}) {
        // The upper-case tag spells the same bytes and still fails: the tag is accepted in its
        // lower-case form only.
        EXPECT_FALSE(verify_request_tag(vector_secret(), vector_parts(), kTs, kSealedTask, wrong)) << wrong;
    }
    EXPECT_FALSE(verify_request_tag(vector_secret(), vector_parts(), kTs + 1, kSealedTask,
                                    "a1f5eeed183780a7bab4bcbf984b475d54610eb76b3ea8fad24017daec2429b4"));
}

TEST(SealedCrypto, SealingMatchesTheVectorAndOpensBack) {
    const Secret32 key = aead_key(vector_secret());
    EXPECT_EQ(seal_with_nonce(key, request_aad(vector_parts()), kTaskPlain, kAeadNonce), kSealedTask);
    // No nonce is passed to open: it is read from the first 12 bytes of the sealed text.
    EXPECT_EQ(open(key, request_aad(vector_parts()), kSealedTask), std::optional<std::string>(kTaskPlain));
    // The reply's associated data differs, so a request never opens as a reply.
    EXPECT_EQ(open(key, reply_aad(vector_parts()), kSealedTask), std::nullopt);
    // Key and nonce repeat those of the task, so the keystream repeats too: the third plaintext
    // bytes 'u' and 't' differ by 1, and so do d9 and d8 in the ciphertexts. Outside fixed vectors
    // each seal under a key needs a new nonce.
    const std::string reply = seal_with_nonce(key, reply_aad(vector_parts()), R"({"taskId":"t1"})", kAeadNonce);
    EXPECT_EQ(hex_of(reply), "000102030405060708090a0b756dd8ec687b5bd83009ee9853a17b50ce06937e172264146e44c7c801121f");
}

TEST(SealedCrypto, AnEmptyPlaintextSealsToTwentyEightBytes) {
    const Secret32 key = aead_key(vector_secret());
    const std::string sealed = seal_with_nonce(key, request_aad(vector_parts()), "", kAeadNonce);
    EXPECT_EQ(sealed.size(), kSealOverhead);
    EXPECT_EQ(hex_of(sealed), "000102030405060708090a0b21ef458bfd2e5c88c88334090827a7fa");
    // An opened empty body is an engaged optional holding "", distinct from nullopt, so callers
    // must test for a value and not for emptiness.
    EXPECT_EQ(open(key, request_aad(vector_parts()), sealed), std::optional<std::string>(""));
    // With 27 bytes there is no room for both nonce and tag, and open must refuse before slicing
    // them out.
    EXPECT_EQ(open(key, request_aad(vector_parts()), sealed.substr(0, 27)), std::nullopt);
}

TEST(SealedCrypto, AnyChangedByteKeepsTheBodyShut) {
    const Secret32 key = aead_key(vector_secret());
    // The first and last nonce bytes, the first ciphertext byte and the last tag byte, at 89.
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, kSealedTask.size() - 1}) {
        std::string tampered = kSealedTask;
        // XOR with 1 flips the lowest bit, so the byte differs whatever it was.
        tampered[at] = static_cast<char>(tampered[at] ^ 1);
        EXPECT_EQ(open(key, request_aad(vector_parts()), tampered), std::nullopt) << at;
    }
}

TEST(SealedCrypto, FreshSealsDrawFreshNonces) {
    const Secret32 key = aead_key(vector_secret());
    std::uint8_t counter = 0;
    // The counter lives outside the lambda and runs on between calls: if 12 bytes are drawn per
    // seal, the first gets 1 to 12 and the second 13 to 24.
    RandomSource random = [&counter](std::span<std::uint8_t> out) {
        for (auto& byte : out) byte = ++counter;
    };
    const std::string first = seal(key, "aad", "body", random);
    const std::string second = seal(key, "aad", "body", random);
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
    EXPECT_EQ(open(key, "aad", first), std::optional<std::string>("body"));
}

TEST(ControlToken, MatchesTheVectorAndIsAlwaysTheSame) {
    // Three parts split by dots: prefix, issuer fingerprint, and the MAC as 43 base64url digits
    // without padding. The responder does not appear; it is bound through the MAC alone.
    const std::string expected =
        "qvl1.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.3Q7ZsglGnbSEtfo87qM1KNGWWiThzNOc4yPPRUsuq6U";
    EXPECT_EQ(control_token(vector_secret(), kRequester, kResponder), std::optional<std::string>(expected));
    // The second call must repeat the first, so no time or random value may enter the token.
    EXPECT_EQ(control_token(vector_secret(), kRequester, kResponder), std::optional<std::string>(expected));
    auto parsed = parse_control_token(expected);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, kRequester);
    // Parsing takes no secret and so cannot judge the MAC. A caller has to compare the decoded
    // bytes with control_mac itself.
    EXPECT_EQ(parsed->second, control_mac(vector_secret(), kRequester, kResponder));
    EXPECT_EQ(control_token(Secret32{}, kRequester, kResponder), std::nullopt);
}

TEST(ControlToken, ParsingRefusesEveryOtherForm) {
    const std::string issuer(kRequester);
    const std::string mac = "3Q7ZsglGnbSEtfo87qM1KNGWWiThzNOc4yPPRUsuq6U";
    // A 32-byte MAC needs 256 bits: 43 digits of 6 bits carry 258, while 42 carry 252 and 44 carry
    // 264, so both neighbouring lengths are refused.
    const std::vector<std::string> refused = {
        "QVL1." + issuer + "." + mac,                                 // prefix case
        "qvl2." + issuer + "." + mac,                                 // other prefix
        "qvl1." + std::string(64, 'A') + "." + mac,                   // upper-case issuer
        "qvl1." + issuer.substr(1) + "." + mac,                       // 63 digits
        "qvl1." + issuer + "a." + mac,                                // 65 digits
        "qvl1." + std::string(63, 'a') + "g." + mac,                  // not hex
        "qvl1." + issuer + "." + mac + ".x",                          // a fourth part
        "qvl1." + issuer + "." + mac + "=",                           // padding
        "qvl1." + issuer + "." + std::string(42, 'A'),                // 31 bytes
        "qvl1." + issuer + "." + std::string(44, 'A'),                // 33 bytes
        "qvl1." + issuer + "." + std::string("3Q7ZsglGnbSEtfo87qM1KNGWWiThzNOc4yPPRUsuq6+"),  // standard alphabet
        "qvl1." + issuer,                                             // two parts
        "",
    };
    for (const std::string& text : refused) EXPECT_EQ(parse_control_token(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quorvale::link::crypto
