// service_state.cpp: the agent-side link members, the three published lists and the event loop.
#include "device_link/service/service_state.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "device_link/service/log_target.hpp"
#include "device_link/storage/link_storage.hpp"

namespace quorvale::agent::device_link::service {

namespace {

// Pairing log lines name a peer by the start of its fingerprint, enough to tell devices apart.
std::string short_fingerprint(const std::string& fingerprint) { return fingerprint.substr(0, 12); }

// A clock before 1970 reads as 0 here, while request_expiry gives 60000 for it, so a request made
// under such a clock is still published with its full 60000 ms left.
std::int64_t unix_ms_of(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

std::vector<protocol::LinkDeviceInfo> linked_devices_of(const std::vector<boost::json::value>& stored,
                                                        const std::map<std::string, bool>& online,
                                                        const std::set<std::string>& unknown_to_peer) {
    std::vector<protocol::LinkDeviceInfo> devices;
    for (const auto& peer : storage::decode_peers(stored)) {
        const auto found = online.find(peer.fingerprint);
        // A peer with no presence entry counts as offline, so a device that is stored but was
        // never reported online needs no entry of its own.
        devices.push_back(shown_device(peer, found != online.end() && found->second, unknown_to_peer.contains(peer.fingerprint)));
    }
    return devices;
}

protocol::LinkDeviceInfo shown_device(const link::LinkedPeer& peer, bool online, bool unknown_to_peer) {
    // The unknown mark outranks presence: a peer with online true and the mark set is shown
    // offline. The next line only ever sets `revoked`, so a value that device_info_of already put
    // there survives when the mark is absent.
    protocol::LinkDeviceInfo device = link::device_info_of(peer, online && !unknown_to_peer);
    if (unknown_to_peer) device.revoked = true;
    return device;
}

std::vector<protocol::LinkPairingRequestDto> published_requests(std::vector<protocol::LinkPairingRequestDto> requests,
                                                                std::int64_t now_unix_ms) {
    for (auto& request : requests) {
        // The comparison comes first because the subtraction is unsigned and would wrap to a huge
        // value for an expired request. An expiry of 1060000 at now 1015000 gives 45000; at now
        // 1060000 or later it gives 0.
        request.ttl_ms = request.expires_at_unix_ms > now_unix_ms
                             ? static_cast<std::uint64_t>(request.expires_at_unix_ms) - static_cast<std::uint64_t>(now_unix_ms)
                             : 0;
    }
    return requests;
}

std::int64_t request_expiry(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return kPairingRequestLifetimeMs;
    // Counted in floating point so that the range can be tested before the cast to int64, which is
    // undefined for a value that does not fit.
    const auto ms = std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (ms >= static_cast<long double>(kMax)) return kPairingRequestLifetimeMs;
    const auto whole = static_cast<std::int64_t>(ms);
    // Compares against the maximum less the lifetime, since adding first could overflow; a time
    // too close to the end is held at the maximum. An ordinary 1000000 becomes 1060000.
    return whole > kMax - kPairingRequestLifetimeMs ? kMax : whole + kPairingRequestLifetimeMs;
}

LinkServiceState::LinkServiceState(state::AgentStateStore store, event_hub::EventHub hub, async::Executor executor,
                                   async::Clock& clock)
    : store_(std::move(store)),
      hub_(std::move(hub)),
      executor_(std::move(executor)),
      clock_(clock),
      roster_(async::watch<std::uint64_t>(0).first) {}

net::awaitable<std::vector<protocol::LinkDeviceInfo>> LinkServiceState::list_linked_devices() {
    // Both presence copies are taken before the wait for the store, so no mutex is held across the
    // suspension. They are snapshots: a change made while this waits shows only in the next list.
    const auto online = presence();
    const auto unknown = unknown_to_peer();
    auto locked = co_await store_.lock();
    // `locked` lives until the coroutine returns, so the stored records are decoded while the
    // store is still locked.
    co_return linked_devices_of(locked->linked_devices, online, unknown);
}

net::awaitable<void> LinkServiceState::publish_linked_devices() {
    // The event carries the whole list rather than a difference, so a subscriber can replace what
    // it had.
    auto devices = co_await list_linked_devices();
    hub_.publish(protocol::AgentEvent::linked_devices_changed(std::move(devices)));
}

void LinkServiceState::publish_pairing_requests() {
    hub_.publish(protocol::AgentEvent::link_pairing_requests_changed(pairing_requests()));
}

void LinkServiceState::publish_discovered() {
    std::vector<protocol::LinkDiscoveredPeer> peers;
    {
        std::lock_guard lock(discovered_mutex_);
        // The source runs with the mutex held, so it must not call back into set_discovered_source
        // or publish_discovered, which lock the same one. Without a source an empty list is
        // published.
        if (discovered_) peers = discovered_();
    }
    hub_.publish(protocol::AgentEvent::link_discovered_changed(std::move(peers)));
}

void LinkServiceState::set_discovered_source(DiscoveredSource source) {
    std::lock_guard lock(discovered_mutex_);
    discovered_ = std::move(source);
}

void LinkServiceState::set_online(const std::string& fingerprint, bool online) {
    std::lock_guard lock(presence_mutex_);
    presence_[fingerprint] = online;
}

void LinkServiceState::forget_peer(const std::string& fingerprint) {
    // Both records go under one lock, so a device paired again later starts without an old online
    // state or unknown mark.
    std::lock_guard lock(presence_mutex_);
    presence_.erase(fingerprint);
    unknown_to_peer_.erase(fingerprint);
}

// Leaves `presence_` alone: once the mark is cleared, the device shows whatever online state was
// last set for it.
void LinkServiceState::set_unknown_to_peer(const std::string& fingerprint, bool unknown) {
    std::lock_guard lock(presence_mutex_);
    if (unknown) unknown_to_peer_.insert(fingerprint);
    else unknown_to_peer_.erase(fingerprint);
}

std::set<std::string> LinkServiceState::unknown_to_peer() const {
    std::lock_guard lock(presence_mutex_);
    return unknown_to_peer_;
}

std::map<std::string, bool> LinkServiceState::presence() const {
    std::lock_guard lock(presence_mutex_);
    return presence_;
}

namespace {
// Far more than the sessions a responder holds at once.
constexpr std::size_t kEndedRequestMemory = 256;
}  // namespace

void LinkServiceState::add_pairing_request(protocol::LinkPairingRequestDto request) {
    // Copied now because `request` is moved into the list below, while the expiry task still needs
    // the id.
    const std::string session_id = request.session_id;
    {
        std::lock_guard lock(requests_mutex_);
        // A late notice of an ended session stops here, with no publication and no timer.
        if (std::find(ended_requests_.begin(), ended_requests_.end(), session_id) != ended_requests_.end()) return;
        // Removing the old entry before appending keeps one entry per session and makes the
        // replacement the newest, so it is the last to be dropped by the limit.
        std::erase_if(requests_, [&](const auto& entry) { return entry.session_id == session_id; });
        requests_.push_back(std::move(request));
        while (requests_.size() > kPairingRequestLimit) requests_.erase(requests_.begin());
    }
    // Outside the lock, because pairing_requests takes `requests_mutex_` again and the mutex is
    // not recursive.
    publish_pairing_requests();
    // Everything the task needs is passed as a parameter, which the coroutine frame keeps; the
    // lambda itself is gone when this function returns. The weak pointer lets the state be
    // destroyed during the sleep, and the task then does nothing.
    auto expiry = [](std::weak_ptr<LinkServiceState> weak, async::Clock* clock, std::string session) -> net::awaitable<void> {
        co_await clock->sleep_for(kPairingRequestLifetime);
        if (auto state = weak.lock()) state->remove_pairing_request(session);
    };
    // weak_from_this yields a usable pointer only when a shared_ptr owns this object. If the
    // request ended earlier, the timer finds nothing to remove and publishes nothing.
    async::spawn_detached(executor_, expiry(weak_from_this(), &clock_, session_id));
}

bool LinkServiceState::erase_requests(const std::function<bool(const protocol::LinkPairingRequestDto&)>& match) {
    bool removed = false;
    {
        std::lock_guard lock(requests_mutex_);
        removed = std::erase_if(requests_, match) > 0;
    }
    if (removed) publish_pairing_requests();
    return removed;
}

bool LinkServiceState::remove_pairing_request(const std::string& session_id) {
    {
        std::lock_guard lock(requests_mutex_);
        // The session is noted even when no request is listed, which covers an end that overtakes
        // its notice. Noting it before the erase leaves no gap: an add running in between either
        // sees the note and returns, or has already inserted the entry that the erase then
        // removes.
        if (std::find(ended_requests_.begin(), ended_requests_.end(), session_id) == ended_requests_.end()) {
            ended_requests_.push_back(session_id);
            while (ended_requests_.size() > kEndedRequestMemory) ended_requests_.pop_front();
        }
    }
    return erase_requests([&](const auto& entry) { return entry.session_id == session_id; });
}

bool LinkServiceState::remove_requests_of_peer(const std::string& fingerprint) {
    // Matches by device, so several sessions of one peer go in a single publication. The sessions
    // are not noted as ended here; their expiry tasks do that later.
    return erase_requests([&](const auto& entry) { return entry.peer_fingerprint == fingerprint; });
}

std::vector<protocol::LinkPairingRequestDto> LinkServiceState::pairing_requests() const {
    std::vector<protocol::LinkPairingRequestDto> copy;
    {
        std::lock_guard lock(requests_mutex_);
        copy = requests_;
    }
    return published_requests(std::move(copy), unix_ms_of(clock_.system_now()));
}

void LinkServiceState::signal_roster_changed() {
    // The number only marks that something changed and holds no roster data; returning true
    // reports the value as modified to the watch.
    roster_.send_if_modified([](std::uint64_t& version) {
        ++version;
        return true;
    });
}

std::optional<std::string> LinkServiceState::pairing_code() const {
    std::lock_guard lock(code_mutex_);
    return pairing_code_;
}

void LinkServiceState::set_pairing_code(std::optional<std::string> code) {
    std::lock_guard lock(code_mutex_);
    pairing_code_ = std::move(code);
}

bool LinkServiceState::take_pairing_code(const std::optional<std::string>& expected) {
    std::lock_guard lock(code_mutex_);
    // No expectation matches anything, even an empty store, and yields true. Comparing and
    // clearing under one lock means that of two callers expecting the same code only one gets
    // true, as the second finds the store empty.
    if (expected && pairing_code_ != expected) return false;
    pairing_code_.reset();
    return true;
}

void LinkServiceState::set_paired_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(paired_mutex_);
    paired_hook_ = std::move(hook);
}

void LinkServiceState::paired(const std::string& fingerprint) const {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(paired_mutex_);
        // Copied so the hook runs without the lock and may itself replace the hook. A call already
        // under way can therefore still reach the previous one.
        hook = paired_hook_;
    }
    if (hook) hook(fingerprint);
}

namespace {

// A coroutine lambda's captures die with the lambda object, so the kinds are told apart here
// rather than through std::visit.
net::awaitable<void> handle(LinkServiceState& state, link::LinkEvent event) {
    if (std::holds_alternative<link::PeerDiscovered>(event) || std::holds_alternative<link::PeerLost>(event)) {
        state.publish_discovered();
    } else if (auto* paired = std::get_if<link::Paired>(&event)) {
        const link::LinkedPeer& peer = paired->peer;
        kLog.info("device paired", {{"name", peer.name},
                                    {"fingerprint", short_fingerprint(peer.fingerprint)},
                                    {"grants_control", peer.grants_control},
                                    {"controllable", peer.controllable}});
        // These edits come before the publication below so that the list shows their result: with
        // the unknown mark still set, the device just paired would appear offline and revoked.
        state.remove_requests_of_peer(peer.fingerprint);
        state.set_unknown_to_peer(peer.fingerprint, false);
        state.set_online(peer.fingerprint, true);
        state.signal_roster_changed();
        co_await state.publish_linked_devices();
        // The new device learns where this one saves and how its paths read, and tells the same.
        state.paired(peer.fingerprint);
    } else if (auto* unpaired = std::get_if<link::Unpaired>(&event)) {
        state.forget_peer(unpaired->fingerprint);
        state.signal_roster_changed();
        co_await state.publish_linked_devices();
    } else if (auto* revoked = std::get_if<link::Revoked>(&event)) {
        kLog.info("linked device revoked the pairing", {{"fingerprint", short_fingerprint(revoked->fingerprint)}});
        // Unlike an unpairing, this keeps the presence entry and only turns it offline.
        state.set_online(revoked->fingerprint, false);
        state.signal_roster_changed();
        co_await state.publish_linked_devices();
    } else if (auto* incoming = std::get_if<link::IncomingPairing>(&event)) {
        state.add_pairing_request(protocol::LinkPairingRequestDto{
            .session_id = incoming->session_id,
            .peer_name = incoming->peer_name,
            .peer_fingerprint = incoming->peer_fingerprint,
            .peer_platform = incoming->peer_platform,
            .sas = incoming->sas,
            .expires_at_unix_ms = request_expiry(state.clock().system_now()),
            .ttl_ms = static_cast<std::uint64_t>(kPairingRequestLifetimeMs),
            .requests_control = incoming->requests_control});
    } else if (auto* failed = std::get_if<link::AdvertisingFailed>(&event)) {
        kLog.warn("device link subsystem error", {{"error", failed->message}});
    } else if (auto* closed = std::get_if<link::PairingClosed>(&event)) {
        state.remove_pairing_request(closed->session_id);
    }
}

}  // namespace

net::awaitable<void> run_event_loop(std::weak_ptr<LinkServiceState> weak, link::LinkEventReceiver events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        // Locked only once an event has arrived, so an idle loop does not keep the state alive.
        // The strong pointer then lasts through handle, which holds the state by reference across
        // its waits.
        auto state = weak.lock();
        if (!state) co_return;
        co_await handle(*state, std::move(*event));
    }
}

}  // namespace quorvale::agent::device_link::service
