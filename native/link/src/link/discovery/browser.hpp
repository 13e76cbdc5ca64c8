// browser.hpp: finding other agents on the local network: the browse loop that turns a responder's
// events into candidates, the intake that lists unknown devices and learns linked devices' routes,
// and the switch the link manager drives. The table holds at most 256 devices, dropping the oldest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "base/result.hpp"
#include "link/discovery/responder.hpp"
#include "link/errors.hpp"
#include "protocol/link_records.hpp"

namespace quorvale::link::discovery {

namespace net = boost::asio;
using protocol::DiscoveryCandidate;

inline constexpr std::size_t kSinkCapacity = 64;
// A LAN can announce any number of distinct fingerprints; the list shown to the user is bounded.
inline constexpr std::size_t kMaxDiscovered = 256;

struct Resolved {
    DiscoveryCandidate candidate;
};
struct Removed {
    std::string label;  // the instance label: the full name up to its first "."
};
using DiscoveryMessage = std::variant<Resolved, Removed>;

// The value of TXT key `key` (any letter case); a key without "=" or with a value that is not
// UTF-8 reads as empty; nothing when the key is absent.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key);
// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12, 3 otherwise; nothing for 127/8, 169.254/16 and
// 172.17/16, which never reach another device (loopback, link-local, the container bridge).
std::optional<int> address_rank(const Ipv4Bytes& address);
// The candidate a resolved instance gives, or nothing when it has no usable IPv4 address.
std::optional<DiscoveryCandidate> candidate_from(const ServiceResolved& resolved);
std::optional<std::string> removed_label(const ServiceRemoved& removed);

// BrowseCache: what a browsing responder has heard about the instances of one service type. It
// turns received responses into resolved and removed events and says what to ask next.
// Not thread-safe: the responder's thread owns it.
class BrowseCache {
public:
    using Clock = std::chrono::steady_clock;
    // Anyone on the LAN can announce: the cache holds at most this many instances and host names
    // (further ones are ignored until entries expire) and this many addresses per host.
    static constexpr std::size_t kMaxInstances = 512;
    static constexpr std::size_t kMaxHosts = 512;
    static constexpr std::size_t kMaxAddressesPerHost = 16;

    explicit BrowseCache(DnsName service_type) : type_(std::move(service_type)) {}

    // Applies the answers and additional records of a response; an instance is reported resolved
    // once its SRV, TXT and an address are known, and again whenever what it reports changes.
    std::vector<BrowseEvent> apply(const DnsMessage& response, Clock::time_point now);
    // Drops what has outlived its lifetime; an instance whose pointer expired is removed.
    std::vector<BrowseEvent> expire(Clock::time_point now);
    // The query for the service type, listing the known instances as known answers, and the
    // questions for what is still missing of each instance.
    DnsMessage query(Clock::time_point now) const;
    bool has_unresolved() const;

private:
    struct Timed {
        Clock::time_point expires;
    };
    struct Instance {
        DnsName full;
        Clock::time_point ptr_expires;
        std::optional<SrvData> srv;
        Clock::time_point srv_expires;
        std::optional<std::vector<std::string>> txt;
        Clock::time_point txt_expires;
        std::optional<ServiceResolved> reported;
    };
    struct Host {
        std::vector<std::pair<Ipv4Bytes, Clock::time_point>> ipv4;
        std::vector<std::pair<Ipv6Bytes, Clock::time_point>> ipv6;
    };

    void apply_record(const ResourceRecord& record, Clock::time_point now, std::vector<BrowseEvent>& events);
    std::optional<ServiceResolved> resolution(const Instance& instance) const;

    DnsName type_;
    std::map<std::string, Instance> instances_;  // by lower-case full name
    std::map<std::string, Host> hosts_;          // by lower-case host name
};

// Reads `events` until they end, offering each condensed message to `sink` without waiting:
// a full sink drops it (logged once per overflow), a closed sink ends the loop.
net::awaitable<void> browse_loop(BrowseStream events, async::Sender<DiscoveryMessage> sink);

// What the intake needs of the stored linked devices.
struct KnownPeer {
    bool revoked = false;
    std::vector<protocol::PeerCandidate> candidates;
};
class PeerDirectory {
public:
    virtual ~PeerDirectory() = default;
    // Nothing when no device with this fingerprint is stored.
    virtual net::awaitable<Result<std::optional<KnownPeer>, LinkError>> get_peer(std::string fingerprint) = 0;
};

// Where the intake reports changes of the table; each returns false once the receiver is gone.
class DiscoveryEvents {
public:
    virtual ~DiscoveryEvents() = default;
    virtual net::awaitable<bool> peer_discovered(DiscoveryCandidate candidate) = 0;
    virtual net::awaitable<bool> peer_lost() = 0;
};

struct LearnedRoute {
    std::string address;  // candidate text
    protocol::LinkRouteKind kind = protocol::LinkRouteKind::direct;
    bool operator==(const LearnedRoute&) const = default;
};

// The state browsing shares with the link manager: the discovered devices in insertion order,
// the learned routes, and whether the user's discovery is on.
class DiscoveryTable {
public:
    std::vector<DiscoveryCandidate> peers() const;
    void clear();
    // Replaces the entry with the same key in place, else appends, dropping the oldest entry
    // beyond kMaxDiscovered.
    void publish(const DiscoveryCandidate& candidate);
    // Removes browsed entries whose fingerprint begins with `label`; how many went.
    std::size_t remove_by_label(std::string_view label);

    void learn(const std::string& fingerprint, LearnedRoute route);
    std::optional<LearnedRoute> learned_route(const std::string& fingerprint) const;
    void forget_route(const std::string& fingerprint);
    // Forgets it only while it is still `route`.
    void forget_route_if(const std::string& fingerprint, const LearnedRoute& route);

    bool discovery_wanted() const noexcept { return discovery_wanted_; }
    void set_discovery_wanted(bool wanted) noexcept { discovery_wanted_ = wanted; }

private:
    mutable std::mutex discovered_mutex_;
    std::vector<DiscoveryCandidate> discovered_;
    mutable std::mutex routes_mutex_;
    std::map<std::string, LearnedRoute, std::less<>> learned_routes_;
    std::atomic<bool> discovery_wanted_{false};
};

// Applies the sink's messages to the table until the sink has no sender left and is empty, or
// the event receiver is gone.
net::awaitable<void> run_discovery_intake(std::string own_fingerprint, async::Receiver<DiscoveryMessage> sink,
                                          std::shared_ptr<DiscoveryTable> table,
                                          std::shared_ptr<PeerDirectory> directory,
                                          std::shared_ptr<DiscoveryEvents> events);

// The browsing switch of the link manager: user discovery on and off, and browsing on its own
// (silent, only routes are learned) while the user's discovery is off.
class Discovery {
public:
    Discovery(MdnsPlatform& platform, async::Executor executor, std::string own_fingerprint, bool mdns_enabled,
              std::shared_ptr<PeerDirectory> directory, std::shared_ptr<DiscoveryEvents> events);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Empties the table, then (when mDNS is on) turns user discovery on and browses.
    [[nodiscard]] Result<void, LinkError> start_discovery();
    // Turns user discovery off and stops browsing; the table keeps its entries.
    void stop_discovery();
    [[nodiscard]] Result<void, LinkError> start_browsing();
    void stop_browsing();

    bool is_browsing() const;
    std::vector<DiscoveryCandidate> discovered_peers() const { return table_->peers(); }
    DiscoveryTable& table() { return *table_; }

private:
    MdnsPlatform& platform_;
    async::Executor executor_;
    const std::string own_fingerprint_;
    const bool mdns_enabled_;
    std::shared_ptr<PeerDirectory> directory_;
    std::shared_ptr<DiscoveryEvents> events_;
    std::shared_ptr<DiscoveryTable> table_ = std::make_shared<DiscoveryTable>();
    mutable std::mutex browser_mutex_;
    std::unique_ptr<MdnsResponder> browser_;
};

}  // namespace quorvale::link::discovery
