// mdns_browsing.cpp: the browsing seam, the stored peers as the browser's directory and the
// engine's channel as the browser's event sink.
#include "device_link/service/mdns_browsing.hpp"

#include <utility>

namespace quorvale::agent::device_link::service {

namespace discovery = quorvale::link::discovery;
namespace net = boost::asio;

namespace {

// Connects the engine's browsing calls to one mDNS browser object. The browser looks up
// fingerprints through an adapter over the link store, and reports devices found or lost through a
// second adapter that sends them into the engine's event channel. The outer class owns the browser
// and the platform under it, and forwards its switches and queries to the browser or to the
// browser's table.
class StoreDirectory final : public discovery::PeerDirectory {
public:
    explicit StoreDirectory(std::shared_ptr<link::LinkStore> store) : store_(std::move(store)) {}

    net::awaitable<Result<std::optional<discovery::KnownPeer>, link::LinkError>> get_peer(std::string fingerprint) override {
        auto stored = co_await store_->get_peer(std::move(fingerprint));
        if (!stored.ok()) co_return Err(std::move(stored).error());
        // An unknown fingerprint is a success holding an empty optional, which keeps it apart from
        // a failed read of the store.
        if (!stored.value()) co_return std::optional<discovery::KnownPeer>{};
        // A revoked peer is still returned, with its flag set, so the browser has to look at
        // `revoked` and not only at whether a record exists.
        co_return std::optional<discovery::KnownPeer>(
            discovery::KnownPeer{.revoked = stored.value()->revoked, .candidates = stored.value()->candidates});
    }

private:
    std::shared_ptr<link::LinkStore> store_;
};

// Turns the browser's callbacks into events on the engine's channel. The returned bool tells the
// browser whether the send succeeded.
class ChannelEvents final : public discovery::DiscoveryEvents {
public:
    explicit ChannelEvents(link::LinkEventSender events) : events_(std::move(events)) {}

    net::awaitable<bool> peer_discovered(protocol::DiscoveryCandidate candidate) override {
        // Named first: a temporary inside a co_await expression is destroyed twice by this compiler.
        link::LinkEvent event(link::PeerDiscovered{.candidate = std::move(candidate)});
        auto sent = co_await events_.send(std::move(event));
        co_return sent.ok();
    }
    net::awaitable<bool> peer_lost() override {
        // The event carries no fingerprint, so a receiver that needs to know what is left has to
        // ask for the discovered peers again.
        link::LinkEvent event(link::PeerLost{});
        auto sent = co_await events_.send(std::move(event));
        co_return sent.ok();
    }

private:
    link::LinkEventSender events_;
};

}  // namespace

// The browser is built from *platform_, so platform_ must be initialized first. That order comes
// from the member declarations in the class, not from this list, and reordering them would hand
// the browser a null dereference.
MdnsLinkBrowsing::MdnsLinkBrowsing(std::unique_ptr<discovery::MdnsPlatform> platform, async::Executor executor,
                                   std::string own_fingerprint, bool mdns_enabled, std::shared_ptr<link::LinkStore> store,
                                   link::LinkEventSender events)
    : platform_(std::move(platform)),
      discovery_(std::make_unique<discovery::Discovery>(*platform_, std::move(executor), std::move(own_fingerprint),
                                                        mdns_enabled, std::make_shared<StoreDirectory>(std::move(store)),
                                                        std::make_shared<ChannelEvents>(std::move(events)))) {}

// Ends the browser explicitly while every member is still alive, without leaning on the order of
// member destruction.
MdnsLinkBrowsing::~MdnsLinkBrowsing() { discovery_.reset(); }

Result<void, link::LinkError> MdnsLinkBrowsing::start_discovery() { return discovery_->start_discovery(); }

void MdnsLinkBrowsing::stop_discovery() { discovery_->stop_discovery(); }

Result<void, link::LinkError> MdnsLinkBrowsing::start_browsing() { return discovery_->start_browsing(); }

void MdnsLinkBrowsing::stop_browsing() { discovery_->stop_browsing(); }

bool MdnsLinkBrowsing::discovery_wanted() const { return discovery_->table().discovery_wanted(); }

bool MdnsLinkBrowsing::browsing() const { return discovery_->is_browsing(); }

std::vector<protocol::DiscoveryCandidate> MdnsLinkBrowsing::discovered_peers() const {
    return discovery_->discovered_peers();
}

std::optional<protocol::PeerCandidate> MdnsLinkBrowsing::learned_route(const std::string& fingerprint) const {
    auto learned = discovery_->table().learned_route(fingerprint);
    if (!learned) return std::nullopt;
    // The fields are set by name because the table's route record and the protocol's candidate are
    // separate types.
    return protocol::PeerCandidate{.kind = learned->kind, .address = learned->address};
}

void MdnsLinkBrowsing::forget_route(const std::string& fingerprint) { discovery_->table().forget_route(fingerprint); }

// Passes the route the caller saw along with the fingerprint, so that the removal can depend on
// it; forget_route passes the fingerprint alone.
void MdnsLinkBrowsing::forget_route_if_same(const std::string& fingerprint, const protocol::PeerCandidate& route) {
    discovery_->table().forget_route_if(fingerprint, discovery::LearnedRoute{.address = route.address, .kind = route.kind});
}

}  // namespace quorvale::agent::device_link::service
