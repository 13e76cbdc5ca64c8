// siphash.cpp: SipHash-c-d, the keyed 64-bit hash that names messages in the repeat table.
// Bytes are collected into little-endian 64-bit words; the last word carries the length in its top byte.
#include "logfile/siphash.hpp"

#include <cstddef>

namespace quorvale::logfile {

namespace {

// The distance must be 1 to 63: with 0, the right shift by 64 would be undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(int compression_rounds, int finalization_rounds, SipKey key) noexcept
    : c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds),
      v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t block) noexcept {
    v3_ ^= block;
    for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= block;
}

// Between calls the tail holds 0 to 7 bytes that do not yet fill a word. Feeding "ab" and then "c"
// therefore gives the same state as feeding "abc".
void SipHasher::update(std::string_view bytes) noexcept {
    length_ += bytes.size();
    std::size_t pos = 0;
    while (tail_bytes_ != 0 && pos < bytes.size()) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
        // higher bytes of the word.
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[pos++])) << (8 * tail_bytes_);
        if (++tail_bytes_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_bytes_ = 0;
        }
    }
    // Whole words can bypass the tail here: the loop above ends either with an empty tail or with
    // no input left.
    for (; pos + 8 <= bytes.size(); pos += 8) {
        std::uint64_t block = 0;
        // Going from byte 7 down to byte 0 leaves the first byte lowest, whatever the byte order
        // of the host.
        for (int i = 7; i >= 0; --i) block = (block << 8) | static_cast<unsigned char>(bytes[pos + i]);
        compress(block);
    }
    for (; pos < bytes.size(); ++pos) {
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[pos])) << (8 * tail_bytes_);
        ++tail_bytes_;
    }
}

void SipHasher::update_u64_le(std::uint64_t value) noexcept {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    update(std::string_view(bytes, 8));
}

// The rounds run on copies of the state, so finishing changes nothing and more bytes may be fed
// afterwards.
std::uint64_t SipHasher::finish() const noexcept {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // At most 7 tail bytes are pending, so the top byte is free for the length modulo 256: after
    // 258 bytes it holds 2.
    const std::uint64_t last = tail_ | ((length_ & 0xFF) << 56);
    v3 ^= last;
    for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, SipKey key) noexcept {
    SipHasher hasher(1, 3, key);
    hasher.update(bytes);
    return hasher.finish();
}

std::uint64_t siphash24(std::string_view bytes, SipKey key) noexcept {
    SipHasher hasher(2, 4, key);
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace quorvale::logfile
