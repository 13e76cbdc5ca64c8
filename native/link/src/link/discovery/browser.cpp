// browser.cpp: the browse loop, the discovery intake and the browsing switch.
// The loop never waits on the sink; the intake holds no lock while it waits on the store or events.
#include "link/discovery/browser.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "link/text.hpp"
#include "link/transport/address.hpp"

namespace quorvale::link::discovery {
namespace {

constexpr log::Logger kBrowseLog("quorvale_link::discovery");

std::string dotted(const Ipv4Bytes& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

// Uppercase digits are refused, not folded, because fingerprints are compared as plain text
// throughout.
bool is_fingerprint(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, text::is_ascii_lower_hex_digit);
}

// Decides which candidates count as the same device. With a fingerprint, a device that changes
// address keeps its one entry; without one, the same host on two ports makes two entries.
std::string key_of(const DiscoveryCandidate& candidate) {
    if (candidate.fingerprint) return *candidate.fingerprint;
    return candidate.host + ":" + std::to_string(candidate.port);
}

}  // namespace

// The first entry with a matching key decides, whatever the letter case, and later duplicates are
// ignored. A missing key gives none, while a key without '=' or with invalid UTF-8 gives an empty
// string. The value starts after the first '=', so "name=a=b" yields "a=b".
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
    for (const auto& entry : txt) {
        const std::size_t equals = entry.find('=');
        // Without an '=' the position is npos, and substr then takes the whole entry as the key.
        const std::string_view entry_key = std::string_view(entry).substr(0, equals);
        if (text::to_lower(entry_key) != text::to_lower(key)) continue;
        if (equals == std::string::npos) return std::string();
        const std::string_view value = std::string_view(entry).substr(equals + 1);
        return text::is_valid_utf8(value) ? std::string(value) : std::string();
    }
    return std::nullopt;
}

// A lower rank is preferred, and none rules the address out altogether. Loopback and link-local
// addresses are among those ruled out, so a service that has nothing else yields no candidate.
std::optional<int> address_rank(const Ipv4Bytes& address) {
    if (address[0] == 127) return std::nullopt;
    if (address[0] == 169 && address[1] == 254) return std::nullopt;
    if (address[0] == 172 && address[1] == 17) return std::nullopt;
    if (address[0] == 192 && address[1] == 168) return 0;
    if (address[0] == 10) return 1;
    if (address[0] == 172 && address[1] >= 16 && address[1] <= 31) return 2;
    return 3;
}

// Only IPv4 addresses are considered, so a service resolved to IPv6 alone yields none.
std::optional<DiscoveryCandidate> candidate_from(const ServiceResolved& resolved) {
    std::optional<Ipv4Bytes> chosen;
    int best = 4;
    for (const auto& address : resolved.ipv4) {
        const auto rank = address_rank(address);
        if (rank && *rank < best) {
            best = *rank;
            chosen = address;
        }
    }
    if (!chosen) return std::nullopt;
    DiscoveryCandidate candidate;
    candidate.host = dotted(*chosen);
    candidate.port = resolved.port;
    candidate.manual = false;
    // A malformed fingerprint is dropped but the candidate stays. It is then keyed by host and
    // port, and the intake cannot match it with a stored peer.
    if (auto fp = txt_value(resolved.txt, "fp"); fp && is_fingerprint(*fp)) candidate.fingerprint = *fp;
    candidate.name = clean_text(txt_value(resolved.txt, "name").value_or(""), 64);
    if (candidate.name.empty()) candidate.name = candidate.host;
    candidate.platform = clean_opt_text(txt_value(resolved.txt, "plat"), 32);
    candidate.app_version = clean_opt_text(txt_value(resolved.txt, "ver"), 64);
    return candidate;
}

std::optional<std::string> removed_label(const ServiceRemoved& removed) {
    std::string label = removed.full_name.substr(0, removed.full_name.find('.'));
    // Every fingerprint starts with the empty string, so an empty label would make remove_by_label
    // drop every discovered entry that has a fingerprint.
    if (label.empty()) return std::nullopt;
    return label;
}

// Runs until the event stream ends or the sink is closed. It owns the sender, so returning
// releases it and lets the intake on the other end finish.
net::awaitable<void> browse_loop(BrowseStream events, async::Sender<DiscoveryMessage> sink) {
    bool sink_full = false;
    while (auto event = co_await events.recv()) {
        std::optional<DiscoveryMessage> message;
        if (const auto* resolved = std::get_if<ServiceResolved>(&*event)) {
            if (auto candidate = candidate_from(*resolved)) message = Resolved{std::move(*candidate)};
        } else if (const auto* removed = std::get_if<ServiceRemoved>(&*event)) {
            if (auto label = removed_label(*removed)) message = Removed{std::move(*label)};
        }
        if (!message) continue;
        // A message refused by a full sink is lost, not kept for another try.
        auto offered = sink.try_send(std::move(*message));
        if (offered) {
            sink_full = false;
        } else if (offered.error().kind == async::ChannelErrc::full) {
            // Logged once for each full spell; the next message accepted arms it again.
            if (!sink_full) kBrowseLog.debug("mDNS discovery sink full; dropping discoveries until drained");
            sink_full = true;
        } else {
            kBrowseLog.debug("mDNS discovery sink closed");
            co_return;
        }
    }
}

// Hands out a copy made under the lock, so the caller can go through it while the intake keeps
// publishing.
std::vector<DiscoveryCandidate> DiscoveryTable::peers() const {
    std::lock_guard lock(discovered_mutex_);
    return discovered_;
}

void DiscoveryTable::clear() {
    std::lock_guard lock(discovered_mutex_);
    discovered_.clear();
}

// An update replaces the entry where it stands, and a new one goes to the back. When the list is
// over its limit the front entry is dropped: the one listed longest ago, even if it was updated a
// moment earlier.
void DiscoveryTable::publish(const DiscoveryCandidate& candidate) {
    std::lock_guard lock(discovered_mutex_);
    const std::string key = key_of(candidate);
    auto same = std::ranges::find_if(discovered_, [&](const DiscoveryCandidate& c) { return key_of(c) == key; });
    if (same != discovered_.end()) {
        *same = candidate;
        return;
    }
    discovered_.push_back(candidate);
    if (discovered_.size() > kMaxDiscovered) discovered_.erase(discovered_.begin());
}

// The label is matched as a prefix of the fingerprint, since a removal carries only the service
// name. Manual entries and those without a fingerprint stay. The count tells the intake whether
// there is a loss to announce.
std::size_t DiscoveryTable::remove_by_label(std::string_view label) {
    std::lock_guard lock(discovered_mutex_);
    return std::erase_if(discovered_, [&](const DiscoveryCandidate& c) {
        return !c.manual && c.fingerprint && c.fingerprint->starts_with(label);
    });
}

// Keeps one route per fingerprint, the latest replacing the one before. Routes have their own lock
// and are not touched by clear, so they outlast a new discovery run.
void DiscoveryTable::learn(const std::string& fingerprint, LearnedRoute route) {
    std::lock_guard lock(routes_mutex_);
    learned_routes_[fingerprint] = std::move(route);
}

std::optional<LearnedRoute> DiscoveryTable::learned_route(const std::string& fingerprint) const {
    std::lock_guard lock(routes_mutex_);
    if (auto found = learned_routes_.find(fingerprint); found != learned_routes_.end()) return found->second;
    return std::nullopt;
}

void DiscoveryTable::forget_route(const std::string& fingerprint) {
    std::lock_guard lock(routes_mutex_);
    learned_routes_.erase(fingerprint);
}

// Erases the route only if it is still the one the caller holds, so a newer one learned in the
// meantime survives. The comparison and the erase must share one lock for that to hold.
void DiscoveryTable::forget_route_if(const std::string& fingerprint, const LearnedRoute& route) {
    std::lock_guard lock(routes_mutex_);
    if (auto found = learned_routes_.find(fingerprint); found != learned_routes_.end() && found->second == route) {
        learned_routes_.erase(found);
    }
}

// Sorts each discovery into one of three: the device itself is ignored, a linked device may yield
// a learned route, and other devices are listed and announced. The parameters are held by value,
// so the coroutine can outlive the Discovery that spawned it. It ends with the channel or when an
// event call returns false.
net::awaitable<void> run_discovery_intake(std::string own_fingerprint, async::Receiver<DiscoveryMessage> sink,
                                          std::shared_ptr<DiscoveryTable> table,
                                          std::shared_ptr<PeerDirectory> directory,
                                          std::shared_ptr<DiscoveryEvents> events) {
    while (auto message = co_await sink.recv()) {
        if (const auto* removed = std::get_if<Removed>(&*message)) {
            // A removal that matches no listed entry passes without an event.
            if (table->remove_by_label(removed->label) > 0) {
                const bool go_on = co_await events->peer_lost();
                if (!go_on) co_return;
            }
            continue;
        }
        DiscoveryCandidate candidate = std::move(std::get<Resolved>(*message).candidate);
        if (candidate.fingerprint) {
            // Multicast can bring the device's own advertisement back to it.
            if (*candidate.fingerprint == own_fingerprint) continue;
            auto stored = co_await directory->get_peer(*candidate.fingerprint);
            // Only a stored record that is not revoked counts as linked. An unknown or revoked
            // device, or a failed lookup, goes on to the listing below.
            if (stored.ok() && stored->has_value() && !(*stored)->revoked) {
                // A linked device: remember where it was just seen; it is not listed.
                auto address = transport::address_from_host_port(candidate.host, candidate.port);
                if (!address) continue;
                // The address is put into the text form used for comparison with the stored
                // candidates, so a direct route already on record is not learned a second time.
                const std::string text = transport::candidate_from_address(*address);
                const auto& known = (*stored)->candidates;
                const bool already = std::ranges::any_of(known, [&](const protocol::PeerCandidate& c) {
                    return c.kind == protocol::LinkRouteKind::direct && c.address == text;
                });
                if (!already) table->learn(*candidate.fingerprint, {.address = text});
                continue;
            }
        }
        // Asked only after the lookup, during which discovery may have been stopped. Routes of
        // linked devices are learned above whether or not discovery is wanted.
        if (!table->discovery_wanted()) continue;
        // Publishing comes before the event, so a listener that reads the list on hearing it finds
        // the entry. The event call also moves the candidate away, so the two cannot trade places.
        table->publish(candidate);
        const bool go_on = co_await events->peer_discovered(std::move(candidate));
        if (!go_on) co_return;
    }
}

Discovery::Discovery(MdnsPlatform& platform, async::Executor executor, std::string own_fingerprint, bool mdns_enabled,
                     std::shared_ptr<PeerDirectory> directory, std::shared_ptr<DiscoveryEvents> events)
    : platform_(platform),
      executor_(std::move(executor)),
      own_fingerprint_(std::move(own_fingerprint)),
      mdns_enabled_(mdns_enabled),
      directory_(std::move(directory)),
      events_(std::move(events)) {}

Discovery::~Discovery() { stop_browsing(); }

// With mDNS disabled this still empties the list and reports success, without starting to browse.
Result<void, LinkError> Discovery::start_discovery() {
    table_->clear();
    if (!mdns_enabled_) return {};
    // Set before browsing starts, because the intake discards unlinked finds while the flag is
    // off.
    table_->set_discovery_wanted(true);
    return start_browsing();
}

void Discovery::stop_discovery() {
    // The flag goes down first, so finds still queued while the browser shuts down are not listed.
    table_->set_discovery_wanted(false);
    stop_browsing();
}

// Does nothing when a browser is already running. The lock is held throughout, so two callers at
// once cannot each create a responder.
Result<void, LinkError> Discovery::start_browsing() {
    std::lock_guard lock(browser_mutex_);
    if (browser_) return {};
    auto [sender, receiver] = async::channel<DiscoveryMessage>(kSinkCapacity);
    async::spawn(executor_, run_discovery_intake(own_fingerprint_, std::move(receiver), table_, directory_, events_));
    // On any failure below the sender is dropped here, so the intake ends at once.
    auto created = platform_.create_responder();
    if (!created) return Err(std::move(created.error()));
    auto stream = (*created)->browse(kServiceType);
    if (!stream) {
        // The responder is not yet in browser_, where stop_browsing could reach it, so it has to
        // be shut down here.
        stop(**created);
        return Err(std::move(stream.error()));
    }
    async::spawn(executor_, browse_loop(std::move(*stream), std::move(sender)));
    browser_ = std::move(*created);
    return {};
}

// Clearing browser_ lets a later start create a new responder and makes a second call harmless, as
// when the destructor follows stop_discovery.
void Discovery::stop_browsing() {
    std::lock_guard lock(browser_mutex_);
    if (!browser_) return;
    stop(*browser_);
    browser_.reset();
}

bool Discovery::is_browsing() const {
    std::lock_guard lock(browser_mutex_);
    return browser_ != nullptr;
}

}  // namespace quorvale::link::discovery

namespace quorvale::link::discovery {
namespace {

// DNS names are equal regardless of letter case, so both maps of the cache are keyed by the
// lowered text.
std::string lower_name(const DnsName& name) { return text::to_lower(name_text(name)); }

// A TTL of 0 withdraws the address, a known address gets a new expiry, and a new one is added
// while there is room. A full list turns newcomers away but still renews the addresses it holds.
template <typename Address>
void update_address(std::vector<std::pair<Address, BrowseCache::Clock::time_point>>& list, const Address& address,
                    std::uint32_t ttl, BrowseCache::Clock::time_point now) {
    auto same = std::ranges::find_if(list, [&](const auto& entry) { return entry.first == address; });
    if (ttl == 0) {
        if (same != list.end()) list.erase(same);
        return;
    }
    const auto expires = now + std::chrono::seconds(ttl);
    if (same != list.end()) {
        same->second = expires;
    } else if (list.size() < BrowseCache::kMaxAddressesPerHost) {
        list.emplace_back(address, expires);
    }
}

}  // namespace

// Files one record in the cache. Only a withdrawn pointer adds an event here; resolutions are
// worked out in apply, once the whole packet has been taken in.
void BrowseCache::apply_record(const ResourceRecord& record, Clock::time_point now, std::vector<BrowseEvent>& events) {
    const auto expires = now + std::chrono::seconds(record.ttl);
    if (record.type == rr_type::ptr && same_name(record.name, type_)) {
        const auto* pointed = std::get_if<DnsName>(&record.data);
        if (pointed == nullptr) return;
        const DnsName& full = *pointed;
        const std::string key = lower_name(full);
        if (record.ttl == 0) {
            // Repeated goodbyes for one instance give a single event, since only the first finds
            // it in the cache.
            if (instances_.erase(key) > 0) {
                events.push_back(ServiceRemoved{.service_type = name_text(type_), .full_name = name_text(full)});
            }
            return;
        }
        // The limit stops new names only; instances already held are still renewed. It bounds the
        // cache however many names the network announces.
        if (!instances_.contains(key) && instances_.size() >= kMaxInstances) return;
        auto& instance = instances_[key];
        instance.full = full;
        instance.ptr_expires = expires;
        return;
    }
    if (record.type == rr_type::a || record.type == rr_type::aaaa) {
        // Addresses are kept for any host: the SRV record naming it may come later.
        const std::string key = lower_name(record.name);
        if (!hosts_.contains(key) && hosts_.size() >= kMaxHosts) return;
        auto& host = hosts_[key];
        if (const auto* v4 = std::get_if<Ipv4Bytes>(&record.data)) update_address(host.ipv4, *v4, record.ttl, now);
        if (const auto* v6 = std::get_if<Ipv6Bytes>(&record.data)) update_address(host.ipv6, *v6, record.ttl, now);
        return;
    }
    // SRV and TXT records count only for an instance that a pointer has already announced; others
    // are dropped, which is why apply takes pointers first.
    auto instance = instances_.find(lower_name(record.name));
    if (instance == instances_.end()) return;
    if (const auto* srv = std::get_if<SrvData>(&record.data)) {
        // A withdrawn SRV leaves the instance in place but unresolved, so query asks for the
        // record again. The instance itself goes with its pointer.
        instance->second.srv = record.ttl == 0 ? std::nullopt : std::optional<SrvData>(*srv);
        instance->second.srv_expires = expires;
    } else if (const auto* txt = std::get_if<TxtStrings>(&record.data)) {
        std::vector<std::string> entries;
        // A service without attributes sends a TXT record holding one empty string. Dropping it
        // leaves an empty list, which still counts as a TXT record for the resolution.
        for (const auto& entry : txt->strings) {
            if (!entry.empty()) entries.push_back(entry);
        }
        instance->second.txt = record.ttl == 0 ? std::nullopt : std::optional(std::move(entries));
        instance->second.txt_expires = expires;
    }
}

std::optional<ServiceResolved> BrowseCache::resolution(const Instance& instance) const {
    if (!instance.srv || !instance.txt) return std::nullopt;
    auto host = hosts_.find(lower_name(instance.srv->target));
    // A host may be present with both lists empty, so finding it is not enough. One address of
    // either kind completes the resolution.
    if (host == hosts_.end() || (host->second.ipv4.empty() && host->second.ipv6.empty())) return std::nullopt;
    ServiceResolved resolved{.full_name = name_text(instance.full), .host = name_text(instance.srv->target),
                             .port = instance.srv->port, .txt = *instance.txt};
    for (const auto& [address, expires] : host->second.ipv4) resolved.ipv4.push_back(address);
    for (const auto& [address, expires] : host->second.ipv6) resolved.ipv6.push_back(address);
    return resolved;
}

std::vector<BrowseEvent> BrowseCache::apply(const DnsMessage& response, Clock::time_point now) {
    std::vector<BrowseEvent> events;
    if (!response.is_response()) return events;
    // Pointers first: the records they lead to may stand before them in the packet.
    for (const auto* section : {&response.answers, &response.additionals}) {
        for (const auto& record : *section) {
            if (record.type == rr_type::ptr) apply_record(record, now, events);
        }
    }
    for (const auto* section : {&response.answers, &response.additionals}) {
        for (const auto& record : *section) {
            if (record.type != rr_type::ptr) apply_record(record, now, events);
        }
    }
    // All instances are tried again, not only those named in the packet, because an address record
    // can complete one announced earlier. The comparison with the last report drops repeats: a
    // renewed TTL gives no event, a changed port does.
    for (auto& [key, instance] : instances_) {
        auto resolved = resolution(instance);
        if (resolved && resolved != instance.reported) {
            instance.reported = resolved;
            events.push_back(std::move(*resolved));
        }
    }
    return events;
}

// A record whose expiry equals now is already gone. A lapsed pointer removes the instance and is
// reported, while a lapsed SRV, TXT or address is dropped silently and leaves the instance to be
// asked about again.
std::vector<BrowseEvent> BrowseCache::expire(Clock::time_point now) {
    std::vector<BrowseEvent> events;
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (it->second.ptr_expires <= now) {
            events.push_back(ServiceRemoved{.service_type = name_text(type_), .full_name = name_text(it->second.full)});
            it = instances_.erase(it);
            continue;
        }
        if (it->second.srv && it->second.srv_expires <= now) it->second.srv.reset();
        if (it->second.txt && it->second.txt_expires <= now) it->second.txt.reset();
        ++it;
    }
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        std::erase_if(it->second.ipv4, [&](const auto& entry) { return entry.second <= now; });
        std::erase_if(it->second.ipv6, [&](const auto& entry) { return entry.second <= now; });
        // A host left without addresses is removed, which frees a place under kMaxHosts.
        it = (it->second.ipv4.empty() && it->second.ipv6.empty()) ? hosts_.erase(it) : std::next(it);
    }
    return events;
}

bool BrowseCache::has_unresolved() const {
    return std::ranges::any_of(instances_, [&](const auto& entry) { return !resolution(entry.second); });
}

// Asks for instances of the service type and, for each unresolved one, for what it still lacks.
// With only a pointer known, that is SRV and TXT; the address has to wait until the SRV record
// names the host.
DnsMessage BrowseCache::query(Clock::time_point now) const {
    DnsMessage query;
    query.questions.push_back({.name = type_, .type = rr_type::ptr});
    for (const auto& [key, instance] : instances_) {
        // The cast drops fractions: 90.7 seconds left are sent as 90, and 0.4 becomes 0, so that
        // instance is not listed as known.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(instance.ptr_expires - now).count();
        if (left > 0) {
            // These are mDNS known answers: a responder can leave out pointers that the asker
            // already holds.
            query.answers.push_back({.name = type_, .type = rr_type::ptr, .ttl = static_cast<std::uint32_t>(left),
                                     .data = instance.full});
        }
        if (resolution(instance)) continue;
        if (!instance.srv) query.questions.push_back({.name = instance.full, .type = rr_type::srv});
        if (!instance.txt) query.questions.push_back({.name = instance.full, .type = rr_type::txt});
        if (instance.srv) query.questions.push_back({.name = instance.srv->target, .type = rr_type::a});
    }
    return query;
}

}  // namespace quorvale::link::discovery
