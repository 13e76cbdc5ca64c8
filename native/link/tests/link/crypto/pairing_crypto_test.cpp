/*
 * Pins the byte layouts and derived values of the pairing cryptography, and checks its refusals
 * and the clearing of secrets. Small helpers build recognisable 32-byte inputs and turn results
 * into hex, so that the golden tests can compare whole transcripts, hashes, codes and keys with
 * fixed text. The other tests check relations instead: which inputs must change a transcript,
 * which keys and signatures must be refused, and what memory holds after a secret is gone. The
 * tests share no state and can run in any order.
 */
#include "link/crypto/pairing_crypto.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "link/crypto/labels.hpp"

namespace quorvale::link::crypto {
namespace {

// Writes the high half of each byte first, in lower case, which the golden strings rely on: 0xA0
// becomes "a0".
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

// Needs 64 hex digits. Two digits are read per byte, so a shorter text throws from substr or stoi,
// while anything after the 64th digit is ignored.
Bytes32 from_hex32(std::string_view text) {
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i * 2, 2)), nullptr, 16));
    return out;
}

// Gives 32 consecutive bytes, wrapping past 0xFF: counting(0x01) runs from 0x01 to 0x20 and
// counting(0x21) from 0x21 to 0x40, so the two inputs of a commitment share no byte and a swap
// would show.
Bytes32 counting(std::uint8_t first) {
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

Bytes32 filled(std::uint8_t value) {
    Bytes32 out{};
    out.fill(value);
    return out;
}

// Each field gets its own fill byte, so leaving out or exchanging a field changes the transcript.
// The values follow the declaration order of SessionValues; reordering its fields alters the
// golden hashes.
SessionValues sample_values() {
    return SessionValues{filled(1), filled(2), filled(3), filled(4), filled(5), filled(6), filled(7), filled(8)};
}

// The golden values below were computed apart from this code, from the byte layouts alone; a
// change here breaks pairing with every device of an earlier release.
TEST(PairingCryptoGolden, Commitment) {
    EXPECT_EQ(hex(commitment(counting(0x01), counting(0x21))),
              "8cca6ce0b5a3e26f001a08e1f0a28e4bbe4c9d9149fb08b60ebcefb394edc283");
    EXPECT_TRUE(commitment_matches(commitment(counting(0x01), counting(0x21)), counting(0x01), counting(0x21)));
    // Only the second input differs here, which shows that the commitment binds it as well as the
    // first.
    EXPECT_FALSE(commitment_matches(commitment(counting(0x01), counting(0x21)), counting(0x01), counting(0x22)));
}

TEST(PairingCryptoGolden, HelloTranscriptWithAndWithoutControl) {
    Bytes32 id_pub{};
    // Gives 0xA0 to 0xAF twice, a pattern that is easy to find in the expected bytes.
    for (std::size_t i = 0; i < id_pub.size(); ++i) id_pub[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
    const std::vector<std::string> addresses = {"192.168.1.20:17800", "https://host.example"};
    HelloFields fields{.code = "000123",
                       .initiator_id_pub = id_pub,
                       .commitment = commitment(counting(0x01), counting(0x21)),
                       .name = "Desk",
                       .platform = std::nullopt,
                       .app_version = "0.6.3",
                       .addresses = &addresses};
    const std::string plain =
        "71756f7276616c652d6c696e6b2d68656c6c6f2d763106000000303030313233a0a1a2a3a4a5a6a7a8a9aaabacadaeafa0a1a2a3a4a5"
        "a6a7a8a9aaabacadaeaf8cca6ce0b5a3e26f001a08e1f0a28e4bbe4c9d9149fb08b60ebcefb394edc283040000004465736b00000000"
        "05000000302e362e3302000000120000003139322e3136382e312e32303a31373830301400000068747470733a2f2f686f73742e6578"
        "616d706c65";
    const auto without = hello_transcript(fields);
    // The size follows from the 116-byte transcript without version and addresses that a later
    // test adds up: 5 bytes of version text, then 4 + 18 and 4 + 20 for the two addresses with
    // their length prefixes, make 167.
    EXPECT_EQ(without.size(), 167u);
    EXPECT_EQ(hex(without), plain);
    EXPECT_EQ(hex(sha256(without)), "04b7c93fab01f0a9bd8078a80ceb286c12a385c0e1ee0dffef38243db7a294c4");

    // The control request only appends 28 bytes. The part before them must stay identical to the
    // plain transcript, so a hello without the request keeps its old bytes and hash.
    fields.request_control = true;
    const auto with = hello_transcript(fields);
    ASSERT_EQ(with.size(), without.size() + 28);
    EXPECT_EQ(hex(with), plain + "1800000071756f7276616c652d6c696e6b2d636f6e74726f6c2d7631");
    EXPECT_EQ(hex(sha256(with)), "4612da6ac6ea3611c54925897184bd83b65030941d9d7d5cec0792f9a1212e42");
}

TEST(PairingCryptoGolden, SessionAndResponderTranscripts) {
    const SessionValues values = sample_values();
    EXPECT_EQ(session_transcript(values).size(), 280u);
    EXPECT_EQ(hex(session_hash(values)), "51e6c99028331a089431317de70e529701cd910ed94c23594b77b1b6c5cd60c1");
    const auto responder = responder_transcript(values);
    // Built from the same eight values as the session transcript, yet 21 bytes longer, so the two
    // byte strings cannot be equal.
    EXPECT_EQ(responder.size(), 301u);
    EXPECT_EQ(hex(sha256(responder)), "8d0ecd8abfae7e5f6fc523a069287ba8db366f78cc550624feef88b7acf5873d");
    EXPECT_EQ(hex(responder_info_hash("Laptop", "", "1.0")),
              "e81e8cc3569a146407b5caa738570677dcd54b692acfd8341bb832e6573c7e1a");
}

TEST(PairingCryptoGolden, ConfirmationCodeAndLinkSecret) {
    // The code people compare and the link secret both come from this shared secret and this
    // session hash, so a change in either input would reach both results.
    const Secret32 shared(counting(0x40));
    const Bytes32 hash = session_hash(sample_values());
    EXPECT_EQ(sas_code(shared, hash), "283743");
    EXPECT_EQ(hex(link_secret(shared, hash).bytes()), "e0769b91378de3e69e74bda2a6015dfa8b1e796090e440d7713830b886fb3aef");
}

TEST(PairingCrypto, ConfirmationCodeReduction) {
    struct Row {
        std::uint32_t word;
        const char* code;
    };
    // The code is the word modulo 1,000,000, padded to six digits. 0x000F4240 is exactly 1,000,000
    // and gives "000000"; 0xFFFFFFFF is 4,294,967,295 and gives "967295"; 4217 shows the leading
    // zeros, and 999,999 is the largest value that stays as it is.
    for (const Row row : {Row{0x000F4240, "000000"}, Row{0xFFFFFFFF, "967295"}, Row{4217, "004217"}, Row{0, "000000"},
                          Row{999'999, "999999"}}) {
        EXPECT_EQ(sas_from_word(row.word), row.code) << row.word;
    }
}

TEST(PairingCrypto, TranscriptsTellApartWhatTheySign) {
    const std::vector<std::string> none;
    // Platform and version are left absent and each still takes a 4-byte zero length. Together
    // with the empty address count the transcript is 116 bytes.
    HelloFields base{.code = "000123", .name = "Desk", .addresses = &none};
    const auto reference = hello_transcript(base);
    // Zero addresses still write the count.
    EXPECT_EQ(reference.size(), 22u + 10 + 32 + 32 + 8 + 4 + 4 + 4);

    HelloFields short_code = base;
    // Leading zeros belong to the code: it is hashed as text, so it must not pass through a number
    // on its way here.
    short_code.code = "123";
    EXPECT_NE(hello_transcript(short_code), reference);

    HelloFields empty_platform = base;
    // An absent and an empty platform write the same zero length, so the transcript cannot tell
    // them apart.
    empty_platform.platform = "";
    EXPECT_EQ(hello_transcript(empty_platform), reference);

    // Swapping any two session values changes the hash, the code and the secret.
    const SessionValues values = sample_values();
    const Secret32 shared(counting(0x40));
    const Bytes32 hash = session_hash(values);
    SessionValues swapped = values;
    std::swap(swapped.initiator_nonce, swapped.responder_nonce);
    EXPECT_NE(session_hash(swapped), hash);
    EXPECT_NE(link_secret(shared, session_hash(swapped)).bytes(), link_secret(shared, hash).bytes());
    SessionValues keys_swapped = values;
    // Exchanging the identity keys swaps the roles of the two devices, which must not yield the
    // same session.
    std::swap(keys_swapped.initiator_id_pub, keys_swapped.responder_id_pub);
    EXPECT_NE(session_hash(keys_swapped), hash);
}

TEST(PairingCrypto, X25519AgreesBothWaysAndRefusesSmallOrderKeys) {
    // RFC 7748, section 6.1.
    const Secret32 alice(from_hex32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const Secret32 bob(from_hex32("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const auto ab = x25519_agree(alice, x25519_public(bob));
    const auto ba = x25519_agree(bob, x25519_public(alice));
    // Both agreements are optional and must hold a value before they are dereferenced below;
    // ASSERT ends the test here if one is missing.
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hex(ab->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(ab->bytes(), ba->bytes());
    // The zero point and the point of order 1 give an all-zero agreement.
    Bytes32 one{};
    one[0] = 1;
    EXPECT_FALSE(x25519_agree(alice, Bytes32{}).has_value());
    EXPECT_FALSE(x25519_agree(alice, one).has_value());
    EXPECT_TRUE(is_all_zero(Bytes32{}));
    EXPECT_FALSE(is_all_zero(one));
}

TEST(PairingCrypto, Ed25519SignsAndRefusesANonCanonicalS) {
    // RFC 8032, section 7.1, test 1.
    const Bytes32 seed = from_hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes32 pub = from_hex32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes64 signature = ed25519_sign(seed, {});
    EXPECT_EQ(hex(signature),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
              "e24655141438e7a100b");
    EXPECT_TRUE(ed25519_verify(pub, {}, signature));

    // S + L verifies under the group law but is a second spelling of the same signature.
    const Bytes32 order = from_hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Adds the group order L to S, the last 32 bytes of the signature. Both numbers are
    // little-endian, so the carry moves towards higher indexes. The first byte is 0x5F + 0xED =
    // 0x14C, which stores 0x4C and carries 1; the next is 0xB8 + 0xD3 + 1 = 0x18C. The top bytes
    // are small enough that no carry is lost at the end.
    Bytes64 malleable = signature;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = malleable[32 + i] + order[i] + carry;
        malleable[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(ed25519_verify(pub, {}, malleable));

    // The signature was made over the empty message, so even one added byte must make it fail.
    const std::uint8_t message[] = {'x'};
    EXPECT_FALSE(ed25519_verify(pub, message, signature));
    Bytes64 flipped = signature;
    // Changes one bit in the first half of the signature, the part the S + L case above left
    // alone.
    flipped[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(pub, {}, flipped));
}

TEST(PairingCrypto, SecretsClearThemselves) {
    Bytes32 buffer = filled(0xAB);
    wipe32(buffer);
    EXPECT_TRUE(is_all_zero(buffer));

    // The object is built in storage the test owns, because the memory of an ordinary local may
    // not be read once it is destroyed. The alignment is required for placement new.
    alignas(Secret32) std::uint8_t storage[sizeof(Secret32)];
    auto* secret = new (storage) Secret32(filled(0xCD));
    // Only the destructor runs; the storage stays, so the copy below sees what it left behind. The
    // fill byte 0xCD would show if it had not cleared them.
    secret->~Secret32();
    Bytes32 left{};
    std::memcpy(left.data(), storage, left.size());
    EXPECT_TRUE(is_all_zero(left));
}

}  // namespace
}  // namespace quorvale::link::crypto
