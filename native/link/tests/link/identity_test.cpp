/*
 * Checks that a device's link identity follows entirely from its seed. A published key pair fixes
 * the derivation of the public key, and a known hash value fixes the fingerprint made from it. The
 * remaining tests compare identities with each other, for equal, different and generated seeds.
 */
#include "link/identity.hpp"

#include <gtest/gtest.h>

namespace quorvale::link {
namespace {

// An empty text passes too, so the caller checks the length separately.
bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(LinkIdentity, FingerprintIsTheHashOfThePublicKey) {
    // RFC 8032, section 7.1, test 1: the seed and its public key.
    const IdentitySeed seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const PublicKey expected = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    const LinkIdentity identity = LinkIdentity::from_seed(seed);
    EXPECT_EQ(identity.public_key(), expected);
    EXPECT_EQ(identity.fingerprint(), fingerprint_of(expected));
    // A SHA-256 hash has 32 bytes, written as two hex digits each.
    EXPECT_EQ(identity.fingerprint().size(), 64u);
    EXPECT_TRUE(is_lower_hex(identity.fingerprint()));
    // SHA-256 of the empty input, to pin the hash and its spelling.
    EXPECT_EQ(fingerprint_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LinkIdentity, AnySeedWorksAndTheSameSeedGivesTheSameFingerprint) {
    const IdentitySeed zeros{};
    const LinkIdentity a = LinkIdentity::from_seed(zeros);
    const LinkIdentity b = LinkIdentity::from_seed(zeros);
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    IdentitySeed other{};
    // Only the last byte differs, so a derivation that ignored the end of the seed would fail
    // here.
    other[31] = 1;
    EXPECT_NE(LinkIdentity::from_seed(other).fingerprint(), a.fingerprint());
}

// The seed alone is enough to restore an identity, so it is all that has to be kept between runs.
TEST(LinkIdentity, GeneratedIdentitiesDifferAndRebuildFromTheirSeed) {
    const LinkIdentity first = LinkIdentity::generate();
    const LinkIdentity second = LinkIdentity::generate();
    EXPECT_NE(first.fingerprint(), second.fingerprint());
    EXPECT_EQ(LinkIdentity::from_seed(first.seed()).fingerprint(), first.fingerprint());
    EXPECT_EQ(LinkIdentity::from_seed(first.seed()).public_key(), first.public_key());
}

}  // namespace
}  // namespace quorvale::link
