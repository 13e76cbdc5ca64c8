// manager.cpp: construction, the run loop, events and presence of the link engine.
#include "link/manager/manager.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/log.hpp"
#include "link/transport/address.hpp"

namespace quorvale::link {

namespace json = boost::json;

namespace {

// Builds the engine and keeps its tables and its network announcement in step with pairing. The
// device is announced while a pairing window is open or a non-revoked peer is linked:
// issue_pairing_code and refresh_presence start it, and clear_pairing_code and refresh_presence
// stop it once neither holds. Renames and port moves register the record again under the
// advertisement lock. decide_pairing writes the user's answer into the pending table and then
// wakes the waiting confirmations. Notices raised from synchronous code go out in spawned tasks,
// since such code cannot wait for room in the channel.
constexpr log::Logger kLog("quorvale_link::manager");

}  // namespace

std::vector<std::string> normalize_advertised_addresses(const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    for (const std::string& text : configured) {
        auto parsed = transport::parse_address(text);
        if (!parsed.ok()) {
            kLog.warn("ignoring an unusable advertised link address", {{"address", text}});
            continue;
        }
        std::string candidate = transport::candidate_from_address(parsed.value());
        // Duplicates are found by the candidate text, not by what was configured, so two spellings
        // that yield the same candidate count once.
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    }
    // Cut only after filtering, so bad or repeated entries use up no place: six texts with one
    // unusable and one repeated still give four.
    if (out.size() > kAdvertisedAddressLimit) out.resize(kAdvertisedAddressLimit);
    return out;
}

Result<std::shared_ptr<LinkManager>, LinkError> LinkManager::assemble(const LinkIdentity& identity, LinkManagerConfig config,
                                                                     LinkManagerParts parts, LinkEventSender events,
                                                                     async::Executor executor) {
    // The HTTP client is the agent's; when it could not be built there is no manager, rather
    // than one whose client might use a proxy or follow redirects.
    if (!parts.http) return Err(link_error(LinkErrc::io, "the device link's HTTP client could not be built"));
    // The addresses to advertise, normalized once.
    std::vector<std::string> advertised = normalize_advertised_addresses(config.advertised_addrs);
    // The constructor is private, so std::make_shared cannot reach it. The addresses were read
    // from config beforehand because config is moved from here.
    return std::shared_ptr<LinkManager>(new LinkManager(identity, std::move(config), std::move(parts), std::move(events),
                                                        std::move(executor), std::move(advertised)));
}

void LinkManager::set_advertised_addresses(std::vector<std::string> addresses) {
    // Parsing and its warnings happen before the lock is taken. A running announcement is not
    // touched: the new list goes out with the next registration.
    auto normalized = normalize_advertised_addresses(addresses);
    std::unique_lock lock(advertised_mutex_);
    if (normalized != advertised_addrs_) advertised_addrs_ = std::move(normalized);
}

// Members are initialized in the order the class declares them, not the order of this list.
// started_at_ comes before env_ there, so it reads parts.env before that is moved away; keep this
// when moving members. A null advertiser is replaced by the silent one, so advertiser_ can be
// called without a test, while browsing_ may stay null and is tested before use.
LinkManager::LinkManager(LinkIdentity identity, LinkManagerConfig config, LinkManagerParts parts, LinkEventSender events,
                         async::Executor executor, std::vector<std::string> advertised)
    : identity_(std::move(identity)),
      store_(std::move(parts.store)),
      core_identity_(identity_),
      profile_(LinkProfile::normalize(std::move(config.profile))),
      http_(std::move(parts.http)),
      advertised_addrs_(std::move(advertised)),
      events_(std::move(events)),
      advertiser_(parts.advertiser ? std::move(parts.advertiser) : std::make_shared<SilentAdvertiser>()),
      browsing_(std::move(parts.browsing)),
      started_at_(parts.env.unix_seconds()),
      port_(config.port),
      lan_reachable_(config.lan_reachable),
      mdns_enabled_(config.mdns_enabled),
      hooks_(std::move(parts.hooks)),
      env_(std::move(parts.env)),
      executor_(std::move(executor)) {
    // Takes the member http_, because parts.http has been moved from by now.
    transports_.push_back(std::make_shared<transport::HttpLinkTransport>(http_));
}

LinkManager::~LinkManager() {
    {
        std::lock_guard lock(advertisement_mutex_);
        if (advertising_) advertiser_->stop();
    }
    if (browsing_) browsing_->stop_browsing();
}

Result<void, LinkError> LinkManager::start_discovery() {
    // A missing browser counts as success, so callers need no special case for it.
    if (!browsing_) return {};
    return browsing_->start_discovery();
}

void LinkManager::stop_discovery() {
    if (browsing_) browsing_->stop_discovery();
}

Result<void, LinkError> LinkManager::start_browsing() {
    if (!browsing_) return {};
    return browsing_->start_browsing();
}

void LinkManager::stop_browsing() {
    if (browsing_) browsing_->stop_browsing();
}

bool LinkManager::discovery_wanted() const { return browsing_ && browsing_->discovery_wanted(); }

bool LinkManager::browsing() const { return browsing_ && browsing_->browsing(); }

std::vector<protocol::DiscoveryCandidate> LinkManager::discovered_peers() const {
    if (!browsing_) return {};
    return browsing_->discovered_peers();
}

void LinkManager::spawn_run_loop() {
    // Needs a manager already owned by a shared_ptr, as assemble returns it; called from the
    // constructor, the weak reference would be empty and the loop would end on its first pass.
    std::weak_ptr<LinkManager> weak = weak_from_this();
    // The loop sleeps on this raw pointer without holding the manager, so the clock has to outlive
    // the loop and not just the manager.
    async::Clock* clock = env_.clock;
    // Everything is passed as a parameter and nothing captured: parameters are kept in the
    // coroutine frame, while captures would be gone with the closure when this function returns.
    auto loop = [](std::weak_ptr<LinkManager> weak, async::Clock* clock) -> net::awaitable<void> {
        for (;;) {
            {
                // The strong reference ends with this block, before the sleep. Held across it, the
                // loop would keep the manager alive for good; this way it ends at the first
                // wake-up after the last owner let go.
                auto manager = weak.lock();
                if (!manager) co_return;
                manager->prune_tables();
            }
            co_await clock->sleep_for(kRunLoopInterval);
        }
    };
    (void)async::spawn(executor_, loop(std::move(weak), clock));
}

void LinkManager::prune_tables() {
    // One reading serves the tables pruned by this clock. Each is locked in a block of its own, so
    // no two table locks are held together.
    const TimePoint now = env_.clock->now();
    {
        std::lock_guard lock(begun_mutex_);
        begun_.prune_expired(now);
    }
    {
        std::lock_guard lock(probed_mutex_);
        std::erase_if(probed_addresses_, [now](const auto& entry) {
            return age_seconds(now, entry.second.at) >= kProbedAddressLifetimeSeconds;
        });
    }
    {
        std::lock_guard lock(codes_mutex_);
        codes_.prune_expired(now);
    }
    {
        // The replay cache is pruned by Unix time instead of the clock's `now`.
        const std::int64_t unix_now = env_.unix_seconds();
        std::lock_guard lock(replay_mutex_);
        replay_cache_.prune(unix_now);
    }
    {
        std::lock_guard lock(pending_mutex_);
        pending_.prune_expired(now);
    }
    {
        std::lock_guard lock(attempts_mutex_);
        attempts_.prune(now);
    }
    // A record whose registration after a rename was refused is tried again.
    std::lock_guard lock(advertisement_mutex_);
    if (advertising_ && announced_stale_) reregister(local_profile());
}

LinkProfile LinkManager::local_profile() const {
    std::shared_lock lock(profile_mutex_);
    return profile_;
}

bool LinkManager::replace_profile(LinkProfile candidate) {
    // Normalized before the comparison, since the stored profile is normalized too; otherwise a
    // mere difference in spelling could pass for a rename.
    candidate = LinkProfile::normalize(std::move(candidate));
    // Held from the comparison to the registration, so two renames at once are announced in the
    // order they were stored.
    std::lock_guard advertisement(advertisement_mutex_);
    bool renamed = false;
    {
        std::unique_lock lock(profile_mutex_);
        if (candidate.name == profile_.name && candidate.cloud_device_id == profile_.cloud_device_id) return false;
        renamed = candidate.name != profile_.name;
        // Copied rather than moved, because the candidate is still needed for the registration
        // after the profile lock is released.
        profile_ = candidate;
    }
    // A change of the cloud device id alone is stored but does not cause a new registration.
    if (renamed && advertising_) reregister(candidate);
    return true;
}

void LinkManager::reregister(const LinkProfile& profile) {
    // Registered again on the running responder, under the same instance name: others see the
    // record change, not a device that leaves and comes back. A refused registration leaves the
    // record before it announced, and the next one is tried with the next trigger.
    Advertisement record{.fingerprint = identity_.fingerprint(), .profile = profile, .port = port_.load(),
                         .addresses = advertised_addresses()};
    auto registered = advertiser_->start(record);
    // This flag drives the retry: while it is set, prune_tables and ensure_advertising register
    // the current profile again, and a success clears it.
    announced_stale_ = !registered.ok();
    if (!registered.ok()) {
        kLog.warn("could not refresh the mDNS advertisement after a rename; the previous record stays announced",
                  {{"error", registered.error().display()}});
    }
}

std::vector<std::string> LinkManager::advertised_addresses() const {
    std::shared_lock lock(advertised_mutex_);
    return advertised_addrs_;
}

bool LinkManager::advertising() const {
    std::lock_guard lock(advertisement_mutex_);
    return advertising_;
}

net::awaitable<void> LinkManager::emit_event(LinkEvent event) {
    // Taken before the event is moved into the channel. The view points into a static table, so it
    // stays valid across the wait.
    const std::string_view name = event_name(event);
    auto sent = co_await events_.send(std::move(event));
    if (!sent.ok()) kLog.debug("link event receiver closed", {{"event", name}});
}

// The task gets its own copy of the sender and does not refer to the manager, so it may outlive
// it. `closed_message` is kept as a view across the wait and must therefore point to static text,
// as the literals of both callers do.
void LinkManager::spawn_notice(LinkEvent event, std::string_view closed_message) {
    auto task = [](LinkEventSender sender, LinkEvent event, std::string_view closed) -> net::awaitable<void> {
        auto sent = co_await sender.send(std::move(event));
        if (!sent.ok()) kLog.debug(closed);
    };
    (void)async::spawn(executor_, task(events_, std::move(event), closed_message));
}

void LinkManager::spawn_pairing_notice(std::string session_id, std::string sas, std::string peer_name,
                                       std::optional<std::string> peer_platform,
                                       const crypto::Bytes32& peer_identity_key, bool requests_control) {
    // The fingerprint is computed from the key here rather than passed in, so the notice cannot
    // pair a key with another device's fingerprint.
    spawn_notice(IncomingPairing{.session_id = std::move(session_id),
                                 .sas = std::move(sas),
                                 .peer_name = std::move(peer_name),
                                 .peer_fingerprint = fingerprint_of(peer_identity_key),
                                 .peer_platform = std::move(peer_platform),
                                 .requests_control = requests_control},
                 "link event receiver closed before incoming pairing notification");
}

void LinkManager::spawn_advertising_failure_notice(std::string message) {
    spawn_notice(AdvertisingFailed{.message = std::move(message)},
                 "link event receiver closed before advertising failure notification");
}

void LinkManager::ensure_advertising() {
    if (!mdns_enabled_) return;
    // Carried out of the locked block so that the notice is spawned after the advertisement lock
    // is released.
    std::optional<std::string> failure;
    {
        std::lock_guard lock(advertisement_mutex_);
        if (advertising_) {
            // Already running: only a registration refused after a rename is tried again,
            // otherwise repeated calls do nothing.
            if (announced_stale_) reregister(local_profile());
            return;
        }
        Advertisement advertisement{.fingerprint = identity_.fingerprint(), .port = port_.load(),
                                    .addresses = advertised_addresses()};
        {
            std::shared_lock profile_lock(profile_mutex_);
            advertisement.profile = profile_;
        }
        auto started = advertiser_->start(advertisement);
        if (started.ok()) {
            // Set only on success; after a refused start it stays false, so the next call makes a
            // full new attempt.
            advertising_ = true;
            announced_stale_ = false;
        } else {
            failure = started.error().display();
        }
    }
    if (failure) spawn_advertising_failure_notice(std::move(*failure));
}

Result<void, LinkError> LinkManager::move_advertisement(std::uint16_t port) {
    std::lock_guard lock(advertisement_mutex_);
    // The port is swapped under the advertisement lock, so no registration made under it can fall
    // between the swap and a roll-back. With nothing announced the new port simply stays and is
    // used by the next start.
    const std::uint16_t previous = port_.exchange(port);
    if (!advertising_ || previous == port) return {};
    Advertisement record{.fingerprint = identity_.fingerprint(), .port = port, .addresses = advertised_addresses()};
    {
        std::shared_lock profile_lock(profile_mutex_);
        record.profile = profile_;
    }
    // Registered again under the same instance name, the record replaces the one before.
    auto started = advertiser_->start(record);
    if (started.ok()) {
        // The record carried the current profile, so a rename still waiting for its retry went out
        // with it.
        announced_stale_ = false;
        return {};
    }
    // Roll-back: moving from 7000 to 7001 and being refused sets port_ to 7000 again and registers
    // the same record with 7000. port() may briefly have shown 7001 to other threads.
    port_.store(previous);
    record.port = previous;
    if (auto restored = advertiser_->start(record); !restored.ok()) {
        return Err(link_error(LinkErrc::io, "mDNS port update failed: " + started.error().display() +
                                                "; restoring previous port failed: " + restored.error().display()));
    }
    // The old record is back, yet the caller still gets the first failure, because the move itself
    // did not happen.
    return Err(std::move(started).error());
}

void LinkManager::stop_advertising() {
    std::lock_guard lock(advertisement_mutex_);
    if (!advertising_) return;
    advertiser_->stop();
    advertising_ = false;
    // Nothing is left to retry: the next start reads the current profile anyway.
    announced_stale_ = false;
}

net::awaitable<void> LinkManager::refresh_presence() {
    auto peers = co_await store_->list_peers();
    if (!peers.ok()) {
        kLog.warn("cannot read the linked roster to refresh presence", {{"error", peers.error().display()}});
        // An unreadable roster proves nothing about the peers, so has_peers_ and the announcement
        // stay as they were.
        co_return;
    }
    // Revoked peers do not count: a roster of two revoked devices gives false, and announcing
    // stops unless the pairing window is open.
    const bool any = std::any_of(peers.value().begin(), peers.value().end(), [](const LinkedPeer& peer) { return !peer.revoked; });
    has_peers_.store(any);
    if (any) {
        ensure_advertising();
    } else if (!pairing_open_.load()) {
        stop_advertising();
    }
}

void LinkManager::clear_pairing_code() {
    pairing_open_.store(false);
    // The flag is read again because issue_pairing_code may have reopened the window on another
    // thread; the announcement is then still needed.
    if (pairing_open_.load() || has_peers_.load()) return;
    stop_advertising();
}

std::string LinkManager::issue_pairing_code() {
    // Set before advertising starts, so a refresh_presence running meanwhile without peers finds
    // the window open and leaves the announcement alone.
    pairing_open_.store(true);
    ensure_advertising();
    // Locked only after ensure_advertising returned, which keeps this lock apart from the
    // advertisement lock. A code is issued even when advertising failed; that failure travels as
    // its own notice.
    std::lock_guard lock(codes_mutex_);
    return codes_.issue(env_.random, env_.clock->now());
}

void LinkManager::clear_pairing_codes() {
    std::lock_guard lock(codes_mutex_);
    codes_.clear();
}

Result<void, LinkError> LinkManager::decide_pairing(const std::string& session_id, bool accept) {
    // Called only after the pending lock is released, so neither the woken confirmations nor the
    // agent's hook run into a lock held here. The decision is already written by then, so a woken
    // confirmation finds it.
    auto ended = [this, &session_id] {
        decision_notify_.notify_all();
        // Decided or expired: the request leaves the user's list at once.
        if (hooks_.pairing_request_ended) hooks_.pairing_request_ended(session_id);
    };
    bool expired = false;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.prune_expired(env_.clock->now());
        pairing::PendingPairing* session = pending_.find(session_id);
        // Null for an unknown session and also for one not yet in the revealed stage, which cannot
        // be decided; both end in the same error.
        auto* revealed = session == nullptr ? nullptr : std::get_if<pairing::Revealed>(&session->stage);
        // The first decision wins; one after the confirmation window decides nothing.
        if (revealed == nullptr || revealed->decision != pairing::Decision::undecided) {
            return Err(link_error(LinkErrc::session_not_found));
        }
        // Measured from the reveal, and an age of exactly the window already counts as expired.
        expired = age_seconds(env_.clock->now(), revealed->revealed_at) >= pairing::kDecisionWindowSeconds;
        // After the removal `session` and `revealed` must not be used again; the rest of the
        // function relies on `expired` alone.
        if (expired) pending_.remove(session_id);
        else revealed->decision = accept ? pairing::Decision::accepted : pairing::Decision::rejected;
    }
    // Runs for an expired request as well, so a confirmation still waiting wakes up and the
    // request leaves the agent's list before the error is returned.
    ended();
    if (expired) return Err(link_error(LinkErrc::session_not_found));
    return {};
}

void LinkManager::remember_probed_address(const std::string& base_url, const std::string& fingerprint) {
    const TimePoint now = env_.clock->now();
    std::lock_guard lock(probed_mutex_);
    // Outdated entries go first, so a live one is not evicted while expired ones fill the table.
    std::erase_if(probed_addresses_, [now](const auto& entry) {
        return age_seconds(now, entry.second.at) >= kProbedAddressLifetimeSeconds;
    });
    // With 64 entries a new URL pushes out the oldest, while a known URL is only overwritten and
    // costs no other entry its place. The map is not empty here, so min_element gives a real
    // element.
    if (probed_addresses_.size() >= kProbedAddressLimit && !probed_addresses_.contains(base_url)) {
        auto oldest = std::min_element(probed_addresses_.begin(), probed_addresses_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        probed_addresses_.erase(oldest);
    }
    probed_addresses_.insert_or_assign(base_url, ProbedAddress{.fingerprint = fingerprint, .at = now});
}

net::awaitable<Result<json::value, LinkError>> LinkManager::post_json(const std::string& base_url, std::string_view path,
                                                                      const json::value& body,
                                                                      std::chrono::milliseconds timeout) {
    // g++ 12 destroys a braced temporary in a co_await's operand twice: requests are named first.
    LinkHttpRequest request{.method = "POST", .url = base_url + std::string(path), .body = json::serialize(body), .timeout = timeout};
    auto answer = co_await http_->send(std::move(request));
    // No answer at all becomes an io error with the client's description; an answer with a bad
    // status is decoded below instead.
    if (!answer.ok()) co_return Err(link_error(LinkErrc::io, std::move(answer).error()));
    const wire::PeerAnswer& reply = answer.value();
    // Redirects end here too, since the client hands a 302 back unfollowed.
    if (reply.status < 200 || reply.status > 299) co_return Err(wire::decode_peer_response(reply));
    co_return wire::read_json_reply(reply);
}

net::awaitable<Result<json::object, LinkError>> LinkManager::fetch_ping(const transport::PeerAddress& address) {
    LinkHttpRequest request{.method = "GET", .url = transport::base_url(address) + "/ping", .body = {}, .timeout = kPingTimeout};
    auto answer = co_await http_->send(std::move(request));
    if (!answer.ok()) co_return Err(link_error(LinkErrc::io, std::move(answer).error()));
    const wire::PeerAnswer& reply = answer.value();
    if (reply.status < 200 || reply.status > 299) co_return Err(wire::decode_peer_response(reply));
    auto body = wire::read_json_reply(reply);
    if (!body.ok()) co_return Err(std::move(body).error());
    // Valid JSON that is no object, such as [1], is refused like a body that is not JSON;
    // as_object below relies on this.
    if (!body.value().is_object()) co_return Err(wire::body_not_json(reply.status));
    json::object object = std::move(body.value().as_object());
    const json::value* app = object.if_contains("app");
    // A missing member, one of another type and a different text are treated alike: the address
    // answers, but not as this service.
    if (app == nullptr || !app->is_string() || app->as_string() != "Quorvale") {
        co_return Err(link_error(LinkErrc::not_link_service, "/ping response is not from Quorvale"));
    }
    co_return object;
}

crypto::Bytes64 LinkManager::sign(std::span<const std::uint8_t> message) const {
    // core_identity_ is a copy of identity_, so the signature verifies against the public key that
    // identity() returns.
    return crypto::ed25519_sign(core_identity_.seed(), message);
}

// This and the two methods below lock mutexes that are not declared mutable, which is why they are
// not const.
std::size_t LinkManager::pending_session_count() {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

std::size_t LinkManager::begun_pairing_count() {
    std::lock_guard lock(begun_mutex_);
    return begun_.size();
}

std::size_t LinkManager::attempt_failures(const std::string& key) {
    std::lock_guard lock(attempts_mutex_);
    return attempts_.failures_of(key);
}

}  // namespace quorvale::link
