// peers.cpp: the link manager's operations on one linked peer: unpairing on both sides, the
// probe that records when a peer was last seen, loading a peer with the address discovery saw
// first, promoting that address once it carried a sealed exchange, and the information exchange.
#include <algorithm>

#include "async/clock.hpp"
#include "base/log.hpp"
#include "link/manager/manager.hpp"

namespace quorvale::link {

namespace {

// Takes a linked peer from its stored record to a working route, and writes back what the contact
// taught. Outgoing operations load the record, put the address discovery learned in front of a
// local copy and let send_via_routes pick the route; unpairing and the information exchange then
// send a sealed body over it. Incoming requests are opened first, then change the stored record,
// and get a sealed reply. The store holds the lasting state, while browsing_ holds learned
// addresses until promote_candidate moves one into the store.
constexpr log::Logger kPeersLog("quorvale_link::manager");
// handle_peer_unpair acts on who sealed the request and does not read this body.
constexpr std::string_view kPeersUnpairPlaintext = R"({"v":2})";
constexpr std::string_view kPeersUnpairReply = R"({"ok":true})";
constexpr std::size_t kPeersCandidateLimit = 4;

// Route selection and the sealed announcement, together bounded by the caller's deadline.
net::awaitable<Result<void, LinkError>> peers_announce_unpair(std::shared_ptr<LinkManager> self, LinkedPeer peer) {
    // Works on this coroutine's own copy of the peer, so the learned address is tried without
    // being stored. The shared pointer keeps the manager alive for as long as the coroutine runs.
    self->apply_discovered_route(peer);
    auto route = co_await transport::send_via_routes(self->transports(), peer);
    if (!route.ok()) co_return Err(std::move(route).error());
    auto sent = co_await self->send_sealed(kUnpairTimeout, peer, route.value(), sealed::kUnpairPath, kPeersUnpairPlaintext);
    if (!sent.ok()) co_return Err(std::move(sent).error());
    co_return Result<void, LinkError>{};
}

// The Direct candidates a hello lists, read and written as stored, without repeats.
std::vector<protocol::PeerCandidate> peers_hello_candidates(const LinkHello& hello) {
    std::vector<protocol::PeerCandidate> out;
    for (const std::string& text : hello.addrs) {
        auto address = transport::parse_address(text);
        // One unreadable address is skipped and does not fail the hello; if none can be read, the
        // result is empty and apply_peer_hello leaves the stored list alone.
        if (!address.ok()) continue;
        protocol::PeerCandidate candidate{.kind = protocol::LinkRouteKind::direct,
                                          .address = transport::candidate_from_address(address.value())};
        // Compared after parsing and rewriting, so two texts that come out as the same address
        // count as one.
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    }
    return out;
}

// `front` first, then `rest` without those already present, at most four.
std::vector<protocol::PeerCandidate> peers_merged(std::vector<protocol::PeerCandidate> front,
                                            const std::vector<protocol::PeerCandidate>& rest) {
    for (const auto& candidate : rest) {
        if (std::find(front.begin(), front.end(), candidate) == front.end()) front.push_back(candidate);
    }
    // Cut after merging, so the tail goes first: front [A] with rest [B, A, C, D, E] becomes [A,
    // B, C, D, E] and then [A, B, C, D]. A front that is already longer than four is cut as well.
    if (front.size() > kPeersCandidateLimit) front.resize(kPeersCandidateLimit);
    return front;
}

// Returns whether it wrote, so that a caller can add up several fields and report a change only
// when a value really differed.
template <typename T>
bool peers_assign_if_different(T& stored, const T& value) {
    if (stored == value) return false;
    stored = value;
    return true;
}

}  // namespace

void LinkManager::forget_route(const std::string& fingerprint) {
    if (browsing_) browsing_->forget_route(fingerprint);
}

// Without browsing_ there is no learned address, and callers fall back to the stored candidates
// alone.
std::optional<protocol::PeerCandidate> LinkManager::learned_route(const std::string& fingerprint) {
    if (!browsing_) return std::nullopt;
    return browsing_->learned_route(fingerprint);
}

// Erasing before inserting keeps the learned address from appearing twice: [A, B, C] with B
// learned becomes [B, A, C]. The four-candidate limit is not applied here, so [A, B, C, D] with E
// learned gives five entries. This changes just the caller's copy; nothing is saved.
void LinkManager::apply_discovered_route(LinkedPeer& peer) {
    const auto learned = learned_route(peer.fingerprint);
    if (!learned) return;
    std::erase(peer.candidates, *learned);
    peer.candidates.insert(peer.candidates.begin(), *learned);
}

// Telling the peer is best effort: a timeout or a refusal is logged, and the local removal goes
// ahead regardless. The announcement has to come first because it works from the stored record,
// which remove_peer then deletes.
net::awaitable<Result<void, LinkError>> LinkManager::unpair(std::string fingerprint) {
    auto stored = co_await store_->get_peer(fingerprint);
    if (!stored.ok()) co_return Err(std::move(stored).error());
    // A revoked record gets no announcement, as handle_peer_unpair sets that mark when the other
    // side has already unpaired. An unknown fingerprint also skips this block and ends as
    // not_paired at the removal below.
    if (stored.value() && !stored.value()->revoked) {
        auto announcement = peers_announce_unpair(shared_from_this(), *stored.value());
        // Two layers of result: an empty optional means the time ran out, otherwise the inner
        // result tells whether the announcement succeeded.
        auto announced = co_await async::with_timeout(*env_.clock, kUnpairTimeout, std::move(announcement));
        if (!announced) {
            kPeersLog.debug("notifying the peer about the unpairing timed out", {{"fingerprint", fingerprint}});
        } else if (!announced->ok()) {
            kPeersLog.debug("could not notify the peer about the unpairing",
                       {{"fingerprint", fingerprint}, {"error", announced->error().display()}});
        } else {
            kPeersLog.debug("peer notified about the unpairing", {{"fingerprint", fingerprint}});
        }
    }
    auto removed = co_await store_->remove_peer(fingerprint);
    if (!removed.ok()) co_return Err(std::move(removed).error());
    // Nothing was removed, so no event is sent and the presence is not refreshed.
    if (!removed.value()) co_return Err(link_error(LinkErrc::not_paired));
    // A device paired again later starts from what discovery finds then.
    forget_route(fingerprint);
    Unpaired event{.fingerprint = fingerprint};
    co_await emit_event(std::move(event));
    co_await refresh_presence();
    co_return Result<void, LinkError>{};
}

// Marks the record as revoked instead of deleting it, so the peer stays in the store but
// load_active_peer and probe_route refuse it from then on. The requester comes from the opened
// request, so a peer can revoke just its own link.
net::awaitable<Result<std::string, sealed::SealedRejection>> LinkManager::handle_peer_unpair(
    sealed::SealedRequestHeaders headers, std::string body) {
    auto opened = co_await open_sealed_request(sealed::kUnpairPath, headers, body);
    if (!opened.ok()) co_return Err(std::move(opened).error());
    const sealed::OpenedRequest& request = opened.value();
    auto updated = co_await store_->update_peer(request.requester, [](LinkedPeer& peer) {
        // For a record that is already revoked this reports no change: the event and the presence
        // refresh are skipped, but the sender still gets its sealed reply.
        if (peer.revoked) return false;
        peer.revoked = true;
        return true;
    });
    if (!updated.ok()) co_return Err(sealed::SealedRejection::failed(std::move(updated).error()));
    // The record can disappear between opening the request and this update, since the coroutine
    // may be suspended in between.
    if (updated.value() == PeerUpdate::not_found) {
        co_return Err(sealed::SealedRejection::unauthorized(sealed::kReasonNotPaired));
    }
    if (updated.value() == PeerUpdate::changed) {
        Revoked event{.fingerprint = request.requester};
        co_await emit_event(std::move(event));
        co_await refresh_presence();
    }
    co_return seal_response(request, kPeersUnpairReply);
}

net::awaitable<bool> LinkManager::probe_peer(std::string fingerprint) {
    auto route = co_await probe_route(std::move(fingerprint));
    co_return route.has_value();
}

// An empty result covers a failed store read, an unknown or revoked peer and a peer without a
// working route; callers cannot tell these apart. On success the route can be handed to
// exchange_peer_info as its proven route, which saves a second probe.
net::awaitable<std::optional<transport::PeerRoute>> LinkManager::probe_route(std::string fingerprint) {
    auto stored = co_await store_->get_peer(fingerprint);
    if (!stored.ok() || !stored.value() || stored.value()->revoked) co_return std::nullopt;
    LinkedPeer peer = std::move(*stored.value());
    apply_discovered_route(peer);
    auto route = co_await transport::send_via_routes(transports_, peer);
    if (!route.ok()) {
        // A device that is switched off or away is an ordinary outcome, so unreachable stays out
        // of the log; other errors are warned about.
        if (route.error().kind() != LinkErrc::unreachable) {
            kPeersLog.warn("linked device probe rejected", {{"fingerprint", fingerprint}, {"error", route.error().display()}});
        }
        co_return std::nullopt;
    }
    // A failed write of the time is just logged: the peer did answer, so its route is still
    // returned.
    auto touched = co_await store_->touch_peer(fingerprint, env_.unix_seconds());
    if (!touched.ok()) {
        kPeersLog.warn("cannot persist linked peer last_seen", {{"fingerprint", fingerprint}, {"error", touched.error().display()}});
    }
    co_return std::move(route).value();
}

// Unknown and revoked peers both end as not_paired, while a store failure keeps its own error. The
// returned copy may start with a learned address that the stored record lacks.
net::awaitable<Result<LinkedPeer, LinkError>> LinkManager::load_active_peer(std::string fingerprint) {
    auto stored = co_await store_->get_peer(std::move(fingerprint));
    if (!stored.ok()) co_return Err(std::move(stored).error());
    if (!stored.value() || stored.value()->revoked) co_return Err(link_error(LinkErrc::not_paired));
    LinkedPeer peer = std::move(*stored.value());
    apply_discovered_route(peer);
    co_return peer;
}

net::awaitable<void> LinkManager::promote_candidate(std::string fingerprint, std::string url) {
    // Only the address discovery saw, and only once it carried this exchange.
    const auto learned = learned_route(fingerprint);
    if (!learned) co_return;
    auto address = transport::parse_address(learned->address);
    // The learned address is turned into its base URL first, because the route is given as a URL.
    // If the exchange ran over another address, the learned one is still unproven and stays out of
    // the store.
    if (!address.ok() || transport::base_url(address.value()) != url) co_return;
    // The stored record.
    auto stored = co_await store_->get_peer(fingerprint);
    if (!stored.ok()) {
        kPeersLog.warn("cannot load linked peer for candidate promotion",
                  {{"fingerprint", fingerprint}, {"error", stored.error().display()}});
        co_return;
    }
    if (!stored.value()) co_return;
    // The learned address first among the stored ones, saved when that changed them.
    const std::vector<protocol::PeerCandidate>& current = stored.value()->candidates;
    // Stored [A, B, C, D] with E learned becomes [E, A, B, C], so the last stored address gives
    // way. If E already leads a list of at most four distinct entries, nothing differs and the
    // write is skipped.
    std::vector<protocol::PeerCandidate> candidates = peers_merged({*learned}, current);
    if (candidates != current) {
        auto saved = co_await store_->save_peer_candidates(fingerprint, std::move(candidates));
        if (!saved.ok()) {
            kPeersLog.warn("cannot persist verified linked peer candidate",
                      {{"fingerprint", fingerprint}, {"error", saved.error().display()}});
            // Leaving here keeps the learned entry in browsing_, so a later exchange can try the
            // promotion again.
            co_return;
        }
    }
    // Discovery may have replaced the entry meanwhile; that one stays.
    if (browsing_) browsing_->forget_route_if_same(fingerprint, *learned);
}

// The result is true when the record changed and false when the hello brought nothing new; a
// missing record is an error. The comparison and the writes happen inside one update_peer
// callback, on the record the store passes in, not on a copy loaded earlier.
net::awaitable<Result<bool, LinkError>> LinkManager::apply_peer_hello(std::string fingerprint, LinkHello hello) {
    auto updated = co_await store_->update_peer(std::move(fingerprint), [&hello](LinkedPeer& peer) {
        bool changed = false;
        // An absent or empty name keeps the stored one, and an absent platform or version does
        // too.
        if (hello.name && !hello.name->empty()) changed |= peers_assign_if_different(peer.name, *hello.name);
        if (hello.platform) changed |= peers_assign_if_different(peer.platform, hello.platform);
        if (hello.app_version) changed |= peers_assign_if_different(peer.app_version, hello.app_version);
        // These three are taken as the hello has them, without a presence check, so they follow
        // the peer's latest state.
        changed |= peers_assign_if_different(peer.cloud_device_id, hello.cloud_device_id);
        changed |= peers_assign_if_different(peer.default_save_dir, hello.default_save_dir);
        changed |= peers_assign_if_different(peer.path_style, hello.path_style);
        std::vector<protocol::PeerCandidate> announced = peers_hello_candidates(hello);
        // Announced addresses go in front of the stored ones: [C, D] announced over [A, B, C]
        // gives [C, D, A, B].
        if (!announced.empty()) changed |= peers_assign_if_different(peer.candidates, peers_merged(std::move(announced), peer.candidates));
        return changed;
    });
    if (!updated.ok()) co_return Err(std::move(updated).error());
    if (updated.value() == PeerUpdate::not_found) co_return Err(link_error(LinkErrc::not_paired));
    co_return updated.value() == PeerUpdate::changed;
}

// Sends this device's details and applies the peer's reply; the result tells whether the stored
// record changed. Of meta, just the save directory and the path style are used, as the other
// members come from the local profile. A route passed as proven is used without probing.
net::awaitable<Result<bool, LinkError>> LinkManager::exchange_peer_info(std::string fingerprint, LinkHello meta,
                                                                        std::optional<transport::PeerRoute> proven) {
    auto peer = co_await load_active_peer(fingerprint);
    if (!peer.ok()) co_return Err(std::move(peer).error());
    if (!proven) {
        auto probed = co_await transport::send_via_routes(transports_, peer.value());
        if (!probed.ok()) co_return Err(std::move(probed).error());
        proven = std::move(probed).value();
    }
    const transport::PeerRoute route = std::move(*proven);
    // The addresses offered are those this device has towards where the peer answered.
    std::optional<transport::PeerAddress> hint;
    // A URL that does not parse leaves the hint empty, and the addresses are then gathered without
    // it.
    if (auto parsed = transport::parse_address(route.url); parsed.ok()) hint = std::move(parsed).value();
    auto offering = local_lan_addresses(std::move(hint));
    auto offered = co_await std::move(offering);
    const LinkProfile profile = local_profile();
    LinkHello own{.addrs = std::move(offered),
                  .name = profile.name,
                  .platform = profile.platform,
                  .app_version = profile.app_version,
                  .cloud_device_id = profile.cloud_device_id,
                  .default_save_dir = std::move(meta.default_save_dir),
                  .path_style = std::move(meta.path_style)};
    const std::string body = own.to_json();
    auto reply = co_await send_sealed(kInfoTimeout, peer.value(), route, sealed::kInfoPath, body);
    if (!reply.ok()) co_return Err(std::move(reply).error());
    auto hello = LinkHello::from_json(reply.value());
    // Checked before anything is written, so a malformed reply neither promotes the address nor
    // touches the record.
    if (!hello) co_return Err(invalid_payload("malformed peer info reply"));
    // The opened reply is what proves the address. Promotion logs its own failures and never stops
    // the exchange; it runs before the hello is applied, so announced addresses are merged in
    // front of the promoted one.
    co_await promote_candidate(fingerprint, route.url);
    auto applied = co_await apply_peer_hello(fingerprint, std::move(*hello));
    if (!applied.ok()) co_return Err(std::move(applied).error());
    auto touched = co_await store_->touch_peer(fingerprint, env_.unix_seconds());
    if (!touched.ok()) {
        kPeersLog.warn("cannot persist linked peer last_seen", {{"fingerprint", fingerprint}, {"error", touched.error().display()}});
    }
    co_return applied.value();
}

net::awaitable<Result<LinkManager::InfoAnswer, sealed::SealedRejection>> LinkManager::respond_info(
    sealed::SealedRequestHeaders headers, std::string body, InfoHello own) {
    auto opened = co_await open_sealed_request(sealed::kInfoPath, headers, body);
    if (!opened.ok()) co_return Err(std::move(opened).error());
    auto hello = LinkHello::from_json(opened.value().plaintext);
    if (!hello) co_return Err(sealed::SealedRejection::failed(invalid_payload("malformed peer info request")));
    auto before = co_await store_->get_peer(opened.value().requester);
    if (!before.ok()) co_return Err(sealed::SealedRejection::failed(std::move(before).error()));
    if (!before.value()) co_return Err(sealed::SealedRejection::unauthorized(sealed::kReasonNotPaired));
    // The answer is made from the record as it was before this hello is applied, and is ready
    // before the record changes.
    auto making = own(*before.value());
    const LinkHello answer = co_await std::move(making);
    auto applied = co_await apply_peer_hello(opened.value().requester, std::move(*hello));
    if (!applied.ok()) {
        // The peer may have been removed while the answer was being made; it then gets the same
        // rejection as a peer that was unknown from the start.
        if (applied.error().kind() == LinkErrc::not_paired) {
            co_return Err(sealed::SealedRejection::unauthorized(sealed::kReasonNotPaired));
        }
        co_return Err(sealed::SealedRejection::failed(std::move(applied).error()));
    }
    // The changed flag is for the local caller; the peer receives the sealed part.
    co_return InfoAnswer{.sealed = seal_response(opened.value(), answer.to_json()), .changed = applied.value()};
}

}  // namespace quorvale::link
