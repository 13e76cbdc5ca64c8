// random.cpp: random bytes and version-4 UUIDs from the system's cryptographic generator.
// The kernel's generator is read directly: it is what a user-space generator would seed from, is
// safe from any thread, and asks for no library set-up (OpenSSL's first use of its own generator
// reads its configuration and sets up its providers, which the start would otherwise wait for).
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quorvale {

void random_bytes(std::span<std::uint8_t> out) {
    // Without flags the call waits until the kernel's generator is seeded, and a large request may
    // be answered in parts or cut short by a signal.
    while (!out.empty()) {
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the system random generator failed\n", stderr);
            std::abort();
        }
        out = out.subspan(static_cast<std::size_t>(got));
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
