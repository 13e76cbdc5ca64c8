// service_state.hpp: what the agent keeps beside the link engine for its clients: which linked
// devices are online, the incoming pairing requests, the roster-change signal and the pairing
// code last shown; and the publication of the three link lists on the event hub. Plain mutexes
// only, held for copies and small edits, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "event_hub/event_hub.hpp"
#include "link/manager/events.hpp"
#include "link/manager/store.hpp"
#include "protocol/link_records.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::device_link::service {

namespace net = boost::asio;
inline constexpr std::size_t kPairingRequestLimit = 16;
inline constexpr std::chrono::seconds kPairingRequestLifetime{60};
inline constexpr std::int64_t kPairingRequestLifetimeMs = 60'000;

// The client-facing record of each readable stored peer, in stored-list order rules (most recently
// seen first), each online as `online` says for its fingerprint (offline when missing). A device
// in `unknown_to_peer` said it does not know this one: it is shown offline and revoked, as the
// device that ended the pairing from its side it appears to be, while its record stays stored.
std::vector<protocol::LinkDeviceInfo> linked_devices_of(const std::vector<boost::json::value>& stored,
                                                        const std::map<std::string, bool>& online,
                                                        const std::set<std::string>& unknown_to_peer = {});
// One device as those lists show it.
protocol::LinkDeviceInfo shown_device(const link::LinkedPeer& peer, bool online, bool unknown_to_peer);

// The pairing requests as published: each copied whole with `ttlMs` recomputed from its expiry
// against `now_unix_ms`, floored at 0.
std::vector<protocol::LinkPairingRequestDto> published_requests(std::vector<protocol::LinkPairingRequestDto> requests,
                                                                std::int64_t now_unix_ms);

// The Unix milliseconds at which a request made at `now` expires; 60000 when the clock reads
// before 1970 or out of range.
std::int64_t request_expiry(std::chrono::system_clock::time_point now);

class LinkServiceState : public std::enable_shared_from_this<LinkServiceState> {
public:
    // The discovered devices as the running engine lists them; nothing while the link is unavailable.
    using DiscoveredSource = std::function<std::vector<protocol::LinkDiscoveredPeer>()>;

    LinkServiceState(state::AgentStateStore store, event_hub::EventHub hub, async::Executor executor,
                     async::Clock& clock = async::system_clock());

    // ---- publication ----
    net::awaitable<std::vector<protocol::LinkDeviceInfo>> list_linked_devices();
    net::awaitable<void> publish_linked_devices();
    void publish_pairing_requests();
    void publish_discovered();
    void set_discovered_source(DiscoveredSource source);

    // ---- presence ----
    void set_online(const std::string& fingerprint, bool online);
    void forget_peer(const std::string& fingerprint);
    std::map<std::string, bool> presence() const;
    // Whether the device answered that it does not know this one, until it is paired again or
    // answers an authenticated exchange; in memory only, since such an answer proves nothing.
    void set_unknown_to_peer(const std::string& fingerprint, bool unknown);
    std::set<std::string> unknown_to_peer() const;

    // ---- pairing requests ----
    // Replaces a request of the same session, appends it and drops the oldest beyond 16, then
    // publishes; a task drops it again after 60 s.
    void add_pairing_request(protocol::LinkPairingRequestDto request);
    // True when a request was removed (and the list published).
    bool remove_pairing_request(const std::string& session_id);
    bool remove_requests_of_peer(const std::string& fingerprint);
    std::vector<protocol::LinkPairingRequestDto> pairing_requests() const;

    // ---- roster ----
    void signal_roster_changed();
    async::WatchReceiver<std::uint64_t> roster_changes() const { return roster_.subscribe(); }

    // ---- pairing code ----
    std::optional<std::string> pairing_code() const;
    // Raises the generation and returns the new value.
    std::uint64_t next_pairing_generation() { return ++pairing_generation_; }
    std::uint64_t pairing_generation() const { return pairing_generation_.load(); }
    void set_pairing_code(std::optional<std::string> code);
    // Empties the stored code when `expected` is none or equals it; false (nothing changed) otherwise.
    bool take_pairing_code(const std::optional<std::string>& expected);

    // Called with the fingerprint of each device newly paired, after its publication.
    void set_paired_hook(std::function<void(const std::string&)> hook);
    void paired(const std::string& fingerprint) const;

    async::Clock& clock() const { return clock_; }
    const async::Executor& executor() const { return executor_; }
    const state::AgentStateStore& store() const { return store_; }

private:
    bool erase_requests(const std::function<bool(const protocol::LinkPairingRequestDto&)>& match);

    state::AgentStateStore store_;
    event_hub::EventHub hub_;
    async::Executor executor_;
    async::Clock& clock_;
    mutable std::mutex presence_mutex_;
    std::map<std::string, bool> presence_;
    std::set<std::string> unknown_to_peer_;
    mutable std::mutex requests_mutex_;
    std::vector<protocol::LinkPairingRequestDto> requests_;
    // Sessions whose request already ended: the notice of one can come after its end (it travels
    // through the event channel, the end does not) and must not list it again.
    std::deque<std::string> ended_requests_;
    mutable std::mutex discovered_mutex_;
    DiscoveredSource discovered_;
    async::WatchSender<std::uint64_t> roster_;
    mutable std::mutex code_mutex_;
    std::optional<std::string> pairing_code_;
    std::atomic<std::uint64_t> pairing_generation_{0};
    mutable std::mutex paired_mutex_;
    std::function<void(const std::string&)> paired_hook_;
};

// Turns the engine's events into agent state until the channel closes or `state` is gone; one
// event at a time, in arrival order.
net::awaitable<void> run_event_loop(std::weak_ptr<LinkServiceState> state, link::LinkEventReceiver events);

}  // namespace quorvale::agent::device_link::service
