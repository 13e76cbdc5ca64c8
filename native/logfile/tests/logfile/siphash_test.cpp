/*
 * Checks SipHash against known results, then checks that feeding a message in pieces or as a
 * number gives the same hash as one call over the same bytes.
 */
#include "logfile/siphash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvale::logfile {
namespace {

std::string counting_bytes(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i);
    return bytes;
}

const SipKey kReferenceKey{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};

TEST(SipHash, MatchesTheReferenceVectors) {
    // Key 00..0f and messages 00..(n-1), from the SipHash paper and its reference implementation.
    EXPECT_EQ(siphash24(counting_bytes(0), kReferenceKey), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(counting_bytes(15), kReferenceKey), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, PiecewiseInputEqualsOneCall) {
    const std::string message = counting_bytes(61);
    // The splits at 0 and 61 pass an empty piece, and most others fall inside an eight-byte block,
    // so a partial block has to carry over between updates.
    for (std::size_t split = 0; split <= message.size(); ++split) {
        SCOPED_TRACE(split);
        SipHasher hasher(1, 3);
        hasher.update(std::string_view(message).substr(0, split));
        hasher.update(std::string_view(message).substr(split));
        EXPECT_EQ(hasher.finish(), siphash13(message));
    }
}

TEST(SipHash, LittleEndianNumberIsItsEightBytes) {
    SipHasher number(1, 3);
    number.update_u64_le(0x0102030405060708ULL);
    // The length is given explicitly so that the string is exactly the eight bytes, least
    // significant first.
    EXPECT_EQ(number.finish(), siphash13(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)));
    EXPECT_NE(siphash13("abc"), siphash24("abc"));
}

}  // namespace
}  // namespace quorvale::logfile
