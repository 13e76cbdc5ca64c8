// listener_limits.cpp: the descriptor limit and the listener's caps and times.
#include "listener/listener_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "listener/log_target.hpp"

namespace quorvale::agent::listener {

namespace {

// Where the hard limit is unlimited the soft one goes this high: the kernel refuses more than its
// per-process ceiling anyway, and the caps derived from it must stay finite.
constexpr rlim_t kUnlimitedSoftTarget = 1 << 20;
// The quarter taken in limits_for_descriptors meets these bounds at soft limits of 128 and 65536;
// outside that span the cap no longer follows the descriptor limit.
constexpr std::size_t kMinConnections = 32;
constexpr std::size_t kMaxConnections = 16384;

// A failed getrlimit returns all zeros, which the callers below take as a soft limit of 0: every
// cap and share then falls to its minimum, such as 32 connections with 16 per peer.
DescriptorLimits raise_once() {
    DescriptorLimits limits;
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        kLog.debug("descriptor limit unreadable; kept as it is");
        return limits;
    }
    limits.soft_before = current.rlim_cur;
    limits.soft = current.rlim_cur;
    limits.hard = current.rlim_max;
    const rlim_t target = current.rlim_max == RLIM_INFINITY ? kUnlimitedSoftTarget : current.rlim_max;
    // The soft limit is never lowered: one already unlimited, or above the target under an
    // unlimited hard limit, stays as it is.
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < target) {
        // The copy keeps rlim_max, so only the soft limit changes, which needs no privilege up to
        // the hard one.
        rlimit raised = current;
        raised.rlim_cur = target;
        // After a refused raise, `soft` still holds the old value, so the caps are derived from
        // the limit in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limits.soft = target;
    }
    kLog.debug("descriptor limit", {{"soft_before", limits.soft_before}, {"soft", limits.soft}, {"hard", limits.hard}});
    return limits;
}

#ifdef QUORVALE_TEST_HOOKS
// A duration in milliseconds from the environment, for whole-process tests that cannot wait a minute.
std::optional<std::chrono::milliseconds> test_millis(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    std::uint64_t millis = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), millis);
    // The whole text must be one positive decimal number: "250" is taken, while "250ms", "-5",
    // "0", an empty text or an overflowing number counts as unset.
    if (error != std::errc() || end != value.data() + value.size() || millis == 0) return std::nullopt;
    return std::chrono::milliseconds(millis);
}
#endif

}  // namespace

DescriptorLimits raise_descriptor_limit() {
    // The static's initialisation runs once even when threads race here; the others wait for it
    // and get the same numbers.
    static const DescriptorLimits limits = raise_once();
    return limits;
}

ListenerLimits limits_for_descriptors(std::uint64_t soft) {
    ListenerLimits limits;
    const std::uint64_t quarter = soft / 4;
    // A soft limit of 1024 gives 256 connections and 128 per peer; 64 gives a quarter of 16,
    // lifted to 32, and 16 per peer.
    limits.max_connections =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter, kMinConnections, kMaxConnections));
    limits.max_per_peer = std::max<std::size_t>(limits.max_connections / 2, 1);
    return limits;
}

ProvenShares shares_for_descriptors(std::uint64_t soft) {
    constexpr std::uint64_t kMinSessions = 16;
    constexpr std::uint64_t kMaxSessions = 16384;
    constexpr std::uint64_t kMinBridge = 8;
    constexpr std::uint64_t kMaxBridge = 4096;
    // A soft limit of 1024 gives 256 sessions and 128 bridge connections. Below 64 the minimums
    // apply, and the shares exceed their fractions.
    return ProvenShares{
        .rpc_sessions = static_cast<std::size_t>(std::clamp<std::uint64_t>(soft / 4, kMinSessions, kMaxSessions)),
        .bridge_connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(soft / 8, kMinBridge, kMaxBridge)),
    };
}

ProvenShares proven_shares() { return shares_for_descriptors(raise_descriptor_limit().soft); }

ListenerLimits listener_limits() {
    ListenerLimits limits = limits_for_descriptors(raise_descriptor_limit().soft);
#ifdef QUORVALE_TEST_HOOKS
    if (auto idle = test_millis("QUORVALE_TEST_LISTENER_IDLE_MS")) limits.idle_timeout = *idle;
    if (auto stall = test_millis("QUORVALE_TEST_WS_WRITE_STALL_MS")) limits.ws_write_stall = *stall;
#endif
    return limits;
}

std::chrono::steady_clock::duration forwarded_call_timeout() {
#ifdef QUORVALE_TEST_HOOKS
    // Read on the first call and then kept, unlike the two times above, which are read again on
    // each listener_limits call.
    static const auto hooked = test_millis("QUORVALE_TEST_FORWARD_TIMEOUT_MS");
    if (hooked) return *hooked;
#endif
    return kForwardedCallTimeout;
}

}  // namespace quorvale::agent::listener
