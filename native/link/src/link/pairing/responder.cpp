// responder.cpp: the responder side of pairing: the hello checked in order (version, keys,
// addresses, limits, self, code, signature, code consumed), the reveal within 30 s of the hello,
// and the confirmation that waits for the local user's decision until 60 s after the reveal; the
// peer of an accepted confirmation is stored once its answer went out.
#include <system_error>

#include <fmt/format.h>

#include "async/clock.hpp"
#include "base/log.hpp"
#include "link/manager/manager.hpp"
#include "link/pairing/wire_values.hpp"
#include "link/transport/address.hpp"

namespace quorvale::link {

namespace {

constexpr std::size_t kMaxInitiatorAddresses = 4;
constexpr std::size_t kMaxInitiatorAddressBytes = 256;

template <std::size_t N>
Result<std::array<std::uint8_t, N>, LinkError> decode_member(std::string_view text) {
    auto decoded = pairing::decode_exact<N>(text);
    if (decoded.ok()) return decoded.value();
    return Err(invalid_payload(decoded.error() == pairing::DecodeFailure::bad_base64 ? "bad base64" : "bad length"));
}

std::optional<std::string_view> present(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

net::awaitable<Result<pairing::HelloReply, LinkError>> LinkManager::respond_hello(
    pairing::HelloRequest request, std::optional<boost::asio::ip::address> peer) {
    // The protocol version.
    if (request.protocol_version != pairing::kProtocolVersion) co_return Err(link_error(LinkErrc::unsupported_protocol));
    // The initiator's keys and signature, decoded.
    auto id_pub = decode_member<32>(request.initiator_id_pub);
    if (!id_pub.ok()) co_return Err(std::move(id_pub).error());
    auto commit = decode_member<32>(request.initiator_commit);
    if (!commit.ok()) co_return Err(std::move(commit).error());
    auto signature = decode_member<64>(request.initiator_sig);
    if (!signature.ok()) co_return Err(std::move(signature).error());
    // The addresses the initiator announced, within their limits.
    if (request.initiator_addrs.size() > kMaxInitiatorAddresses) co_return Err(invalid_payload("too many initiator addresses"));
    std::vector<std::string> addresses;
    for (const std::string& text : request.initiator_addrs) {
        if (text.size() > kMaxInitiatorAddressBytes) co_return Err(invalid_payload("initiator address too long"));
        auto parsed = transport::parse_address(text);
        if (!parsed.ok()) co_return Err(invalid_payload("invalid initiator address"));
        std::string base = transport::candidate_from_address(parsed.value());
        if (std::find(addresses.begin(), addresses.end(), base) == addresses.end()) addresses.push_back(std::move(base));
    }
    // The attempt limit of where the hello came from.
    const std::string key = pairing::attempt_key(peer);
    {
        // A limiter that cannot be consulted refuses: skipping it would let unlimited guesses of
        // the code through exactly when something is already wrong.
        std::unique_lock lock(attempts_mutex_, std::defer_lock);
        bool usable = true;
        try {
            lock.lock();
        } catch (const std::system_error&) {
            usable = false;
        }
        if (!usable || attempts_.is_blocked(key, env_.clock->now())) co_return Err(link_error(LinkErrc::too_many_attempts));
    }
    // A device never pairs with itself.
    if (crypto::equal_bytes(id_pub.value(), core_identity_.public_key())) co_return Err(link_error(LinkErrc::self_pairing));
    // A code this device shows; a wrong one counts against the attempt limit.
    auto record_failure = [&] {
        std::lock_guard lock(attempts_mutex_);
        attempts_.record_failure(key, env_.clock->now());
    };
    bool known = false;
    {
        std::lock_guard lock(codes_mutex_);
        codes_.prune_expired(env_.clock->now());
        known = codes_.position(request.code).has_value();
    }
    if (!known) {
        record_failure();
        co_return Err(link_error(LinkErrc::invalid_code));
    }
    // The signature, over the members as received.
    const auto transcript = crypto::hello_transcript(crypto::HelloFields{.code = request.code,
                                                                        .initiator_id_pub = id_pub.value(),
                                                                        .commitment = commit.value(),
                                                                        .name = request.name,
                                                                        .platform = present(request.platform),
                                                                        .app_version = present(request.app_version),
                                                                        .addresses = &request.initiator_addrs,
                                                                        .request_control = request.request_control});
    if (!crypto::ed25519_verify(id_pub.value(), transcript, signature.value())) {
        record_failure();
        co_return Err(link_error(LinkErrc::bad_signature));
    }
    // The code admits one hello.
    {
        std::lock_guard lock(codes_mutex_);
        codes_.prune_expired(env_.clock->now());
        const auto position = codes_.position(request.code);
        if (!position) co_return Err(link_error(LinkErrc::invalid_code));
        codes_.remove_at(*position);
    }
    // What the initiator announced, cleaned.
    const std::string fingerprint = fingerprint_of(id_pub.value());
    std::string name = clean_text(request.name, 64);
    if (name.empty()) name = short_name(fingerprint);
    // This side's ephemeral key, nonce and session, awaiting the reveal.
    crypto::Secret32 ephemeral;
    env_.random(ephemeral.bytes());
    crypto::Bytes32 nonce{};
    env_.random(nonce);
    const crypto::Bytes32 eph_pub = crypto::x25519_public(ephemeral);
    const std::string session_id = env_.random_id();
    const LinkProfile profile = local_profile();
    const crypto::Bytes32 info_hash = crypto::responder_info_hash(profile.name, present(profile.platform),
                                                                  present(profile.app_version));
    pairing::PendingPairing session{
        .name = std::move(name),
        .addresses = std::move(addresses),
        .platform = clean_opt_text(request.platform, 32),
        .app_version = clean_opt_text(request.app_version, 64),
        .created_at = env_.clock->now(),
        .stage = pairing::AwaitingReveal{.commitment = commit.value(),
                                         .ephemeral_secret = ephemeral,
                                         .nonce = nonce,
                                         .hello_hash = crypto::sha256(transcript),
                                         .responder_info_hash = info_hash},
        .initiator_id_pub = id_pub.value(),
        .requests_control = request.request_control,
    };
    // Held until the reveal.
    {
        std::lock_guard lock(pending_mutex_);
        pending_.prune_expired(env_.clock->now());
        auto replaced = pending_.insert(session_id, std::move(session));
    }
    // The answer: this side's keys, nonce and profile.
    co_return pairing::HelloReply{.session_id = session_id,
                                  .responder_eph_pub = base64::encode(eph_pub),
                                  .responder_nonce = base64::encode(nonce),
                                  .responder_id_pub = base64::encode(core_identity_.public_key()),
                                  .name = profile.name,
                                  .platform = profile.platform.value_or(""),
                                  .app_version = profile.app_version.value_or("")};
}

net::awaitable<Result<pairing::RevealReply, LinkError>> LinkManager::respond_reveal(pairing::RevealRequest request) {
    // The initiator's ephemeral key and nonce, decoded.
    auto eph_pub = decode_member<32>(request.initiator_eph_pub);
    if (!eph_pub.ok()) co_return Err(std::move(eph_pub).error());
    auto nonce = decode_member<32>(request.initiator_nonce);
    if (!nonce.ok()) co_return Err(std::move(nonce).error());
    // Taken out of the table; a revealed session stays as it is.
    std::optional<pairing::PendingPairing> session;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.prune_expired(env_.clock->now());
        pairing::PendingPairing* found = pending_.find(request.session_id);
        if (found == nullptr || !std::holds_alternative<pairing::AwaitingReveal>(found->stage)) {
            co_return Err(link_error(LinkErrc::session_not_found));
        }
        session = pending_.take(request.session_id);
    }
    // Within 30 s of the hello, 30 s exactly included.
    if (age_seconds(env_.clock->now(), session->created_at) > pairing::kRevealWindowSeconds) {
        co_return Err(link_error(LinkErrc::session_not_found));
    }
    auto& awaiting = std::get<pairing::AwaitingReveal>(session->stage);
    // The reveal must match the hello's commitment.
    if (!crypto::commitment_matches(awaiting.commitment, eph_pub.value(), nonce.value())) {
        co_return Err(link_error(LinkErrc::commitment_mismatch));
    }
    // The shared secret; the working copy of the ephemeral secret is cleared by its own release.
    std::optional<crypto::Secret32> shared = crypto::x25519_agree(awaiting.ephemeral_secret, eph_pub.value());
    if (!shared) co_return Err(invalid_payload("degenerate x25519 public key"));
    // The code both screens show, and this side's signature over the whole exchange.
    const crypto::SessionValues values{.hello_hash = awaiting.hello_hash,
                                       .initiator_id_pub = session->initiator_id_pub,
                                       .responder_id_pub = core_identity_.public_key(),
                                       .initiator_eph_pub = eph_pub.value(),
                                       .responder_eph_pub = crypto::x25519_public(awaiting.ephemeral_secret),
                                       .initiator_nonce = nonce.value(),
                                       .responder_nonce = awaiting.nonce,
                                       .responder_info_hash = awaiting.responder_info_hash};
    const crypto::Bytes32 hash = crypto::session_hash(values);
    std::string sas = crypto::sas_code(*shared, hash);
    const crypto::Bytes64 signature = sign(crypto::responder_transcript(values));
    // Revealed: held for the user's decision.
    session->stage = pairing::Revealed{.decision = pairing::Decision::undecided,
                                       .shared_secret = *shared,
                                       .session_hash = hash,
                                       .revealed_at = env_.clock->now()};
    std::string name = session->name;
    std::optional<std::string> platform = session->platform;
    const crypto::Bytes32 initiator = session->initiator_id_pub;
    const bool requests_control = session->requests_control;
    {
        std::lock_guard lock(pending_mutex_);
        auto replaced = pending_.insert(request.session_id, std::move(*session));
    }
    // The notice goes through its own task, so this answer never waits for the agent.
    spawn_pairing_notice(request.session_id, std::move(sas), std::move(name), std::move(platform), initiator,
                         requests_control);
    // The answer: the signature.
    co_return pairing::RevealReply{.responder_sig = base64::encode(signature)};
}

net::awaitable<Result<ConfirmAnswer, LinkError>> LinkManager::respond_confirm(pairing::ConfirmRequest request,
                                                                              std::function<bool()> gone) {
    const std::string id = request.session_id;
    auto ended = [this, &id] {
        if (hooks_.pairing_request_ended) hooks_.pairing_request_ended(id);
    };
    if (!request.confirm) {
        bool found = false;
        {
            std::lock_guard lock(pending_mutex_);
            pending_.prune_expired(env_.clock->now());
            found = pending_.remove(id);
        }
        decision_notify_.notify_all();
        if (!found) {
            ended();
            co_return Err(link_error(LinkErrc::session_not_found));
        }
        LinkEvent closed = PairingClosed{.session_id = id};
        co_await emit_event(std::move(closed));
        ended();
        co_return ConfirmAnswer{.outcome = pairing::ConfirmOutcome::cancelled, .peer = std::nullopt};
    }

    TimePoint deadline;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.prune_expired(env_.clock->now());
        pairing::PendingPairing* session = pending_.find(id);
        if (session == nullptr) {
            ended();
            co_return Err(link_error(LinkErrc::session_not_found));
        }
        auto* revealed = std::get_if<pairing::Revealed>(&session->stage);
        if (revealed == nullptr) {
            pending_.remove(id);
            ended();
            co_return Err(invalid_payload("pairing confirm received before reveal"));
        }
        deadline = revealed->revealed_at + std::chrono::seconds(pairing::kDecisionWindowSeconds);
        // A confirmation that comes after its window pairs nothing, whatever was decided.
        if (env_.clock->now() >= deadline) {
            pending_.remove(id);
            ended();
            co_return ConfirmAnswer{.outcome = pairing::ConfirmOutcome::timeout, .peer = std::nullopt};
        }
        ++revealed->confirmations;
    }

    std::optional<pairing::PendingPairing> decided;
    for (;;) {
        // Registered before the look-up: a decision made after it wakes the wait below.
        const std::uint64_t seen = decision_notify_.generation();
        bool timed_out = false;
        bool abandoned = false;
        {
            std::lock_guard lock(pending_mutex_);
            pending_.prune_expired(env_.clock->now());
            pairing::PendingPairing* session = pending_.find(id);
            if (session == nullptr) {
                ended();
                co_return Err(link_error(LinkErrc::session_not_found));
            }
            auto& revealed = std::get<pairing::Revealed>(session->stage);
            if (gone && gone()) {
                // Nobody reads this answer: the decision is left to a confirmation still waiting,
                // and without one the request ends, since no decision could pair anything.
                if (--revealed.confirmations == 0) {
                    pending_.remove(id);
                    abandoned = true;
                } else {
                    co_return Err(link_error(LinkErrc::session_not_found));
                }
            } else if (revealed.decision != pairing::Decision::undecided) {
                decided = pending_.take(id);
                break;
            } else if (env_.clock->now() >= deadline) {
                pending_.remove(id);
                timed_out = true;
            }
        }
        if (abandoned) {
            decision_notify_.notify_all();
            LinkEvent closed = PairingClosed{.session_id = id};
            co_await emit_event(std::move(closed));
            ended();
            co_return Err(link_error(LinkErrc::session_not_found));
        }
        if (timed_out) {
            decision_notify_.notify_all();
            ended();
            co_return ConfirmAnswer{.outcome = pairing::ConfirmOutcome::timeout, .peer = std::nullopt};
        }
        auto wait = deadline - env_.clock->now();
        if (gone) wait = std::min<decltype(wait)>(wait, kConfirmPresenceInterval);
        co_await async::with_timeout(*env_.clock, wait, decision_notify_.changed_since(seen));
    }

    const auto& revealed = std::get<pairing::Revealed>(decided->stage);
    if (revealed.decision == pairing::Decision::rejected) {
        ended();
        co_return ConfirmAnswer{.outcome = pairing::ConfirmOutcome::rejected, .peer = std::nullopt};
    }
    const std::string fingerprint = fingerprint_of(decided->initiator_id_pub);
    const std::int64_t now = env_.unix_seconds();
    LinkedPeer peer{.fingerprint = fingerprint,
                    .identity_pub = decided->initiator_id_pub,
                    .name = decided->name,
                    .link_secret = crypto::link_secret(revealed.shared_secret, revealed.session_hash),
                    .platform = decided->platform,
                    .app_version = decided->app_version,
                    .paired_at = now,
                    .last_seen_at = now,
                    .grants_control = decided->requests_control};
    for (const std::string& address : decided->addresses) {
        peer.candidates.push_back(protocol::PeerCandidate{.kind = protocol::LinkRouteKind::direct, .address = address});
    }
    // Stored only once the answer went out (store_confirmed_peer): the request ends here.
    ended();
    co_return ConfirmAnswer{.outcome = pairing::ConfirmOutcome::paired, .peer = std::move(peer)};
}

net::awaitable<Result<void, LinkError>> LinkManager::store_confirmed_peer(LinkedPeer peer) {
    auto saved = co_await store_->save_peer(peer);
    if (!saved.ok()) co_return Err(std::move(saved).error());
    LinkEvent paired = Paired{.peer = std::move(peer)};
    co_await emit_event(std::move(paired));
    co_await refresh_presence();
    co_return Result<void, LinkError>{};
}

}  // namespace quorvale::link
