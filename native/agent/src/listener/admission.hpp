// admission.hpp: the listener's rules for reading who sends a request: header text, bearer
// credentials, authorities and origins, the Host names server mode answers to, the subprotocol
// offer, and the limiter of failed credentials. The `/rpc` admission itself is the gateway's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "base/result.hpp"
#include "listener/transport_types.hpp"
#include "http/key_failures.hpp"
#include "http/route_group.hpp"

namespace quorvale::agent::listener {

inline constexpr std::string_view kRpcSubprotocol = "quorvale.rpc.v1";
inline constexpr std::string_view kTokenSubprotocolPrefix = "quorvale.token.";

// ---- Text rules ----

// Every byte visible ASCII (0x20 to 0x7E) or a horizontal tab.
bool is_usable_header_text(std::string_view value) noexcept;
// The credential of an Authorization value "Bearer <credential>" (exact case, one space; the
// credential may be empty); nothing for a value that is absent or not usable text.
std::optional<std::string_view> bearer_credential(const std::string* authorization) noexcept;
// An IPv4 address in 127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address in 127.0.0.0/8.
bool is_loopback_ip_text(std::string_view text);

// Authority: the parts of a URI authority "[userinfo@]host[:port]" (RFC 3986). An IP literal
// keeps its brackets in `host`.
struct Authority {
    std::string_view host;
    std::optional<std::string_view> port;  // the digits; absent when there is no ":" or none follow it
};
std::optional<Authority> parse_authority(std::string_view text);
// "localhost" (any case) or loopback address text, once brackets and trailing dots are removed.
bool is_loopback_host(std::string_view authority_text);

// Strict base64url: the URL-safe alphabet, no padding, no non-zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view text);

// ---- Server-mode request rules ----

// The Origin check: true when there is no Origin, or it names http(s) and an authority that
// matches Host or x-forwarded-host (host ignoring case; no port or the origin's port).
bool origin_is_allowed(const HeaderList& headers);
// The same check against the Host header alone: the origin names the server the request was sent to.
bool origin_names_host(const HeaderList& headers);

// HostAllowList: the names a server-mode listener answers to in the Host header. A web page whose
// own name was pointed at this machine (DNS rebinding) sends that name, so only names that no
// outside page controls pass: IP literals, "localhost", this machine's host name with and without
// ".local", and the names the operator lists. Names match ignoring case and a trailing dot.
class HostAllowList {
public:
    // `machine_name` may be empty (unknown); `extra` holds further names as the operator wrote them.
    HostAllowList(std::string_view machine_name, const std::vector<std::string>& extra);

    // Whether the value of a Host header (a name or IP literal, and an optional port) is answered.
    bool allows(std::string_view host_value) const;

private:
    std::vector<std::string> names_;
};

// This machine's host name as the system reports it; empty when it cannot be read.
std::string machine_host_name();

// What the Sec-WebSocket-Protocol entries offer: "quorvale.rpc.v1", and a token whose last
// "quorvale.token." entry decides (an undecodable last entry leaves no token).
struct SubprotocolOffer {
    bool rpc_offered = false;
    std::optional<std::string> token;
};
SubprotocolOffer read_subprotocol_offer(const HeaderList& headers);

// Whether the request comes from this machine: a loopback peer, loopback forwarding headers,
// and at least one host named, every one of them loopback.
bool request_is_local(const HttpRequest& request);

// ---- The failure limiter of server mode ----

// AuthFailureLimiter: failed credentials per address, ten within 60 seconds lock it out. An
// IPv4-mapped IPv6 peer counts as the IPv4 address it carries; other IPv6 peers count per /64.
// Loopback peers (127.0.0.0/8 in either form, and ::1) are never counted or locked.
// An address that finds no room in a full table shares one overflow count with every other such
// address; that count throttles only wrong keys, so a flood of fresh addresses never locks the
// right key out.
class AuthFailureLimiter {
public:
    static constexpr std::uint32_t kLockoutFailures = 10;
    static constexpr std::chrono::seconds kWindow{60};
    // Above this many tracked addresses, expired ones are swept first; the addresses that still find
    // no room share one overflow count, so a flood of fresh addresses is limited as one client.
    static constexpr std::size_t kMaxEntries = 4096;

    AuthFailureLimiter();

    // Whether the address's own count locks it out (the right key is refused too).
    bool is_locked_out(const IpAddress& address, async::Clock::time_point now);
    // Counts a refused credential. True when it went to the overflow count and that count had
    // already reached the lockout: the refusal is then answered as throttled.
    bool record_failure(const IpAddress& address, async::Clock::time_point now);
    void clear(const IpAddress& address);
    std::size_t tracked() const;

private:
    struct Entry {
        async::Clock::time_point window_start;
        std::uint32_t failures = 0;
    };
    // The address family, then the address (an IPv6 one cut to its /64).
    using Key = std::array<std::uint8_t, 17>;
    // Keyed with random seeds, so nobody can pick addresses that collide.
    struct KeyHash {
        std::uint64_t seed0;
        std::uint64_t seed1;
        std::size_t operator()(const Key& key) const noexcept;
    };
    static KeyHash random_hash();
    static std::optional<Key> key_of(const IpAddress& address);

    // Whether `entry`'s window has ended at `now`.
    static bool expired(const Entry& entry, async::Clock::time_point now) { return now - entry.window_start >= kWindow; }
    static void count(Entry& entry, async::Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    Entry overflow_;
};

// The limiter as the management API's routes use it, on the monotonic clock.
std::shared_ptr<api::http::KeyFailureGate> key_failure_gate(std::shared_ptr<AuthFailureLimiter> limiter,
                                                            async::Clock& clock);

}  // namespace quorvale::agent::listener
