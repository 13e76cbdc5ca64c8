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
// What the request bodies being read on one listener may hold in all. The listener reads a body
// before its route has checked anybody, so every body counts: a crowd of bodies left one byte
// short cannot take more than this, and a body that finds no room is refused with 503.
inline constexpr std::size_t kBodyBudget = 64 * 1024 * 1024;
// A body must arrive at this average rate, counted from its start, once its first seconds are
// over: a client that sends a byte now and then cannot hold a connection and its buffer for hours.
inline constexpr std::uint64_t kBodyFloorBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kBodyFloorGrace{10};
// A forwarded engine call that gets no answer for this long is answered `timeout` (retryable).
// Generous: some engine methods (component installs, probes) legitimately take minutes.
inline constexpr std::chrono::seconds kForwardedCallTimeout{300};

struct ListenerLimits {
    std::chrono::steady_clock::duration idle_timeout = kConnectionIdleTimeout;
    std::chrono::steady_clock::duration ws_write_stall = kWsWriteStallTimeout;
    // Connections that have not proved themselves, in all and from one peer address.
    std::size_t max_connections = 256;
    std::size_t max_per_peer = 128;
    std::size_t body_budget = kBodyBudget;
    std::uint64_t body_floor_rate = kBodyFloorBytesPerSecond;
    std::chrono::steady_clock::duration body_floor_grace = kBodyFloorGrace;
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

// The descriptors kept for proven work, shared out so that none of its parts can take the rest:
// a quarter of the soft limit for proven `/rpc` sessions, an eighth for the bridge socket's
// connections; what is left after the listener's quarter (three eighths) always stays for the
// engine link, the state files, the logs and the downloads of files.
struct ProvenShares {
    std::size_t rpc_sessions = 0;
    std::size_t bridge_connections = 0;
};
ProvenShares shares_for_descriptors(std::uint64_t soft);
// The shares for this process's descriptor limit (raised first).
ProvenShares proven_shares();

// The listener's limits for this process: the descriptor limit raised, the caps it allows and,
// in builds with test hooks, the times shortened through the environment.
ListenerLimits listener_limits();

// How long a forwarded engine call may wait for its answer.
std::chrono::steady_clock::duration forwarded_call_timeout();

}  // namespace quorvale::agent::listener
