// random.cpp: random bytes and version-4 UUIDs from the system's cryptographic generator.
// OpenSSL's generator seeds itself from the kernel and is safe to call from any thread.
#include "base/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quorvale {

void random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            std::fputs("fatal: the system random generator failed\n", stderr);
            std::abort();
        }
        out = out.subspan(chunk);
    }
}

Uuid Uuid::new_v4() {
    Uuid id;
    random_bytes(id.bytes_);
    id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
    id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
    return id;
}

std::string Uuid::simple() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t byte : bytes_) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
    }
    return out;
}

std::string Uuid::hyphenated() const {
    std::string hex = simple();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace quorvale
