// environment.hpp: the clocks and the random source of the link engine, held in one place so
// tests can move time and fix the randomness of a whole pairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "async/clock.hpp"
#include "base/random.hpp"

namespace quorvale::link {

using RandomSource = std::function<void(std::span<std::uint8_t>)>;
using TimePoint = async::Clock::time_point;

struct LinkEnvironment {
    // Monotonic time (`now`) ages every table; wall time (`system_now`) stamps peers.
    async::Clock* clock = &async::system_clock();
    // Cryptographically strong bytes.
    RandomSource random = [](std::span<std::uint8_t> out) { random_bytes(out); };

    // Whole seconds since the Unix epoch; 0 before it.
    std::int64_t unix_seconds() const {
        const auto since = clock->system_now().time_since_epoch();
        if (since.count() < 0) return 0;
        return std::chrono::duration_cast<std::chrono::seconds>(since).count();
    }
    // 32 lowercase hexadecimal digits of a random version-4 UUID.
    std::string random_id() const;
};

// Whole seconds from `then` to `now`; 0 when `then` lies after `now`.
inline std::int64_t age_seconds(TimePoint now, TimePoint then) {
    if (then >= now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace quorvale::link
