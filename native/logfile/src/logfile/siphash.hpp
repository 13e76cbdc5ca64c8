// siphash.hpp: SipHash-c-d, the keyed 64-bit hash that names messages in the repeat table.
// Only the 1-3 variant with a zero key is used by the log file; 2-4 is kept for the reference vectors.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvale::logfile {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// SipHash with `c` compression and `d` finalisation rounds over the bytes fed to it.
class SipHasher {
public:
    SipHasher(int compression_rounds, int finalization_rounds, SipKey key = {}) noexcept;

    void update(std::string_view bytes) noexcept;
    void update_u64_le(std::uint64_t value) noexcept;
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t block) noexcept;

    int c_rounds_;
    int d_rounds_;
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    unsigned tail_bytes_ = 0;
    std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::string_view bytes, SipKey key = {}) noexcept;
std::uint64_t siphash24(std::string_view bytes, SipKey key = {}) noexcept;

}  // namespace quorvale::logfile
