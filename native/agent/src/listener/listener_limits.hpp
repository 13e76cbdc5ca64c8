// listener_limits.hpp: the limits that keep the one listener serving under careless or hostile
// clients: how long silence is tolerated, how many unproven connections may hold a descriptor,
// how long a write may make no progress and how long a forwarded engine call may go unanswered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvale::agent::listener {

// Idle time: a connection with no request under way, a request body that stops arriving and a
// WebSocket that proved nothing all end after this long without a byte.
inline constexpr std::chrono::seconds kConnectionIdleTimeout{60};
// A WebSocket write that moves no byte for this long closes the connection: a client that stops
// reading cannot hold a session, its queue and its descriptor for ever.
inline constexpr std::chrono::seconds kWsWriteStallTimeout{30};
// A forwarded engine call that gets no answer for this long is answered `timeout` (retryable).
// Generous: some engine methods (component installs, probes) legitimately take minutes.
inline constexpr std::chrono::seconds kForwardedCallTimeout{300};

struct ListenerLimits {
    std::chrono::steady_clock::duration idle_timeout = kConnectionIdleTimeout;
    std::chrono::steady_clock::duration ws_write_stall = kWsWriteStallTimeout;
    // Connections that have not proved themselves, in all and from one peer address.
    std::size_t max_connections = 256;
    std::size_t max_per_peer = 128;
};

// The descriptor limits of the process as the first call found and left them.
struct DescriptorLimits {
    std::uint64_t soft_before = 0;
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// Raises the soft descriptor limit to the hard one, once per process (later calls report what
// the first did); both are logged at DEBUG.
DescriptorLimits raise_descriptor_limit();

// The caps that a soft descriptor limit of `soft` leaves room for: a quarter of it in all (the
// rest stays for proven sessions, the engine link, log and data files), half of that per peer.
ListenerLimits limits_for_descriptors(std::uint64_t soft);

// The listener's limits for this process: the descriptor limit raised, the caps it allows and,
// in builds with test hooks, the times shortened through the environment.
ListenerLimits listener_limits();

// How long a forwarded engine call may wait for its answer.
std::chrono::steady_clock::duration forwarded_call_timeout();

}  // namespace quorvale::agent::listener
