// initiator.cpp: the initiator side of pairing: pair_begin runs the hello and the reveal against
// the responder and returns the confirmation code; pair_finish carries the local user's decision
// and, when both users accepted, stores the new linked device.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <cctype>

#include "base/log.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "link/manager/manager.hpp"
#include "link/pairing/wire_values.hpp"
#include "link/transport/address.hpp"

namespace quorvale::link {

namespace json = boost::json;

namespace {

// Runs the device-initiated half of pairing in two calls joined by a token. pair_begin commits to
// a fresh key in the hello, checks the reply, reveals the key, verifies the responder's signature
// and parks the resulting secrets in begun_ under that token. pair_finish looks the token up,
// sends the user's decision, and turns the parked record into a stored peer when the responder
// answers that both sides agreed. begun_ is shared between concurrent calls under begun_mutex_,
// which is held in short scopes with no co_await inside. The small helpers read members of the
// untyped JSON replies.
constexpr log::Logger kInitiatorLog("quorvale_link::manager");

// A member of the reply that must hold base64 of exactly N bytes.
template <std::size_t N>
Result<std::array<std::uint8_t, N>, LinkError> reply_bytes(const json::object& reply, std::string_view name) {
    // An absent member and one that is not a string give the same "missing" error. The other two
    // errors tell undecodable text from a wrong size: with N = 32, valid base64 of 31 bytes ends
    // as "bad length".
    const json::value* member = reply.if_contains(name);
    if (member == nullptr || !member->is_string()) return Err(invalid_payload(fmt::format("missing {}", name)));
    auto decoded = pairing::decode_exact<N>(member->as_string());
    if (decoded.ok()) return decoded.value();
    if (decoded.error() == pairing::DecodeFailure::bad_base64) return Err(invalid_payload(fmt::format("bad base64 {}", name)));
    return Err(invalid_payload(fmt::format("bad length {}", name)));
}

// Absent and wrongly typed members both become nullopt, so the descriptive members read this way
// cannot make a pairing fail.
std::optional<std::string> reply_text(const json::object& reply, std::string_view name) {
    const json::value* member = reply.if_contains(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string(member->as_string());
}

// The view borrows the characters of `text`, so the optional passed in must outlive the result;
// pass a named variable, not a temporary.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// True for an integer from 1 to 4294967295. Both integer kinds of Boost.JSON are tested because a
// value may be held as either; 0, negative numbers, 1.0, true and "1" all give false.
bool is_link_control(const json::value* value) {
    if (value == nullptr) return false;
    if (value->is_int64()) return value->as_int64() >= 1 && value->as_int64() <= 0xFFFFFFFFLL;
    if (value->is_uint64()) return value->as_uint64() >= 1 && value->as_uint64() <= 0xFFFFFFFFULL;
    return false;
}

}  // namespace

// The strings are taken by value so that they live in the coroutine frame across the waits. A
// failure at whatever step returns before the insert into begun_, so the caller either gets a
// token with a record behind it or an error with nothing kept.
net::awaitable<Result<PairBeginResult, LinkServiceError>> LinkManager::pair_begin(std::string address_text,
                                                                                  std::string code_text,
                                                                                  bool request_control) {
    // The address and the code as the user typed them.
    auto parsed = transport::parse_address(address_text);
    if (!parsed.ok()) co_return Err(LinkServiceError::invalid_argument("address"));
    const transport::PeerAddress address = parsed.value();
    const std::string code(text::trim_white_space(code_text));
    // Emptiness is the one thing checked here: " 123456 " goes out as "123456", while blanks alone
    // are refused before anything is sent. The form of the code is not checked on this side.
    if (code.empty()) co_return Err(LinkServiceError::invalid_argument("code"));
    const std::string base = transport::base_url(address);
    // Control of the peer is asked only of a peer whose /ping offers it.
    if (request_control) {
        // This runs before the hello, so a peer that cannot be controlled is turned down without a
        // session having been opened on it.
        auto ping = co_await fetch_ping(address);
        if (!ping.ok()) co_return Err(LinkServiceError(std::move(ping).error()));
        if (!is_link_control(ping.value().if_contains("linkControl"))) {
            co_return Err(LinkServiceError(link_error(LinkErrc::unsupported_protocol)));
        }
    }
    // This pairing's ephemeral key and nonce.
    crypto::Secret32 ephemeral;
    // Both values are drawn anew on each call. The secret stays on this device; eph_pub and the
    // nonce are held back until the reveal.
    env_.random(ephemeral.bytes());
    const crypto::Bytes32 eph_pub = crypto::x25519_public(ephemeral);
    crypto::Bytes32 nonce{};
    env_.random(nonce);
    // What this device tells about itself: its addresses towards the peer and its profile.
    const std::vector<std::string> own_addresses = co_await local_lan_addresses(address);
    const LinkProfile profile = local_profile();
    // The hello: a commitment to the ephemeral key, signed over its transcript.
    const crypto::Bytes32 commit = crypto::commitment(eph_pub, nonce);
    // The signed fields and the request below are filled from the same locals. A field added to or
    // altered in just one of them would leave the signature covering something other than what was
    // sent.
    const auto transcript = crypto::hello_transcript(crypto::HelloFields{.code = code,
                                                                        .initiator_id_pub = identity_.public_key(),
                                                                        .commitment = commit,
                                                                        .name = profile.name,
                                                                        .platform = view(profile.platform),
                                                                        .app_version = view(profile.app_version),
                                                                        .addresses = &own_addresses,
                                                                        .request_control = request_control});
    // Kept for the session values further down, which tie the responder's later signature to this
    // very hello, including the code and the control request.
    const crypto::Bytes32 hello_hash = crypto::sha256(transcript);
    const pairing::HelloRequest hello{.code = code,
                                      .initiator_id_pub = base64::encode(identity_.public_key()),
                                      .initiator_commit = base64::encode(commit),
                                      .initiator_sig = base64::encode(sign(transcript)),
                                      .name = profile.name,
                                      .platform = profile.platform,
                                      .app_version = profile.app_version,
                                      .initiator_addrs = own_addresses,
                                      .request_control = request_control};
    // Sent; a peer that refuses the hello's payload speaks another protocol version.
    const json::value hello_body = hello.to_json();
    auto hello_answer = co_await post_json(base, pairing::kHelloPath, hello_body, kPairingTimeout);
    if (!hello_answer.ok()) {
        const LinkError& error = hello_answer.error();
        // The case is recognised by the start of the error's text, so this branch depends on that
        // wording as well as on the error kind.
        if (error.kind() == LinkErrc::invalid_payload && error.display().starts_with("invalid link payload: invalid link hello payload")) {
            co_return Err(LinkServiceError(link_error(LinkErrc::unsupported_protocol)));
        }
        co_return Err(LinkServiceError(std::move(hello_answer).error()));
    }
    // The responder's answer, each member checked.
    const json::value& reply_value = hello_answer.value();
    // Stands in for a reply that is not an object, so the lookups below find nothing and report
    // their usual errors. It is a named local because `reply` and `reveal_reply` may refer to it.
    const json::object empty;
    const json::object& reply = reply_value.is_object() ? reply_value.as_object() : empty;
    const json::value* session_member = reply.if_contains("sessionId");
    // The session id is checked ahead of the version: a reply without a usable one is taken to
    // come from something other than a link service, not from a peer of another version.
    if (session_member == nullptr || !session_member->is_string() || session_member->as_string().empty()) {
        co_return Err(LinkServiceError(link_error(LinkErrc::not_link_service, "hello response has no sessionId")));
    }
    const std::string session_id(session_member->as_string());
    const json::value* version = reply.if_contains("protocolVersion");
    const bool version_ok = version != nullptr && ((version->is_int64() && version->as_int64() == pairing::kProtocolVersion) ||
                                                   (version->is_uint64() && version->as_uint64() == 2));
    if (!version_ok) co_return Err(LinkServiceError(link_error(LinkErrc::unsupported_protocol)));
    auto responder_eph = reply_bytes<32>(reply, "responderEphPub");
    if (!responder_eph.ok()) co_return Err(LinkServiceError(std::move(responder_eph).error()));
    auto responder_nonce = reply_bytes<32>(reply, "responderNonce");
    if (!responder_nonce.ok()) co_return Err(LinkServiceError(std::move(responder_nonce).error()));
    auto responder_id = reply_bytes<32>(reply, "responderIdPub");
    if (!responder_id.ok()) co_return Err(LinkServiceError(std::move(responder_id).error()));
    const std::optional<std::string> raw_name = reply_text(reply, "name");
    const std::optional<std::string> raw_platform = reply_text(reply, "platform");
    const std::optional<std::string> raw_version = reply_text(reply, "appVersion");
    // A device never pairs with itself.
    if (crypto::equal_bytes(responder_id.value(), identity_.public_key())) {
        co_return Err(LinkServiceError(link_error(LinkErrc::self_pairing)));
    }
    // Whom a probe or discovery saw at this address.
    const std::string peer_fingerprint = fingerprint_of(responder_id.value());
    // Holds up to one fingerprint from an earlier probe plus those of discovered peers at the same
    // base URL. Addresses are compared as base URLs so that both sources and the typed address
    // share one form.
    std::vector<std::string> expected;
    {
        std::lock_guard lock(probed_mutex_);
        const auto found = probed_addresses_.find(base);
        // An entry whose age has reached the lifetime is ignored, not treated as a mismatch, since
        // another device may have taken the address since.
        if (found != probed_addresses_.end() &&
            age_seconds(env_.clock->now(), found->second.at) < kProbedAddressLifetimeSeconds) {
            expected.push_back(found->second.fingerprint);
        }
    }
    for (const auto& peer : discovered_peers()) {
        if (!peer.fingerprint) continue;
        auto at = transport::address_from_host_port(peer.host, peer.port);
        if (at.ok() && transport::base_url(at.value()) == base) expected.push_back(*peer.fingerprint);
    }
    // With nothing known about the address, the check is skipped. Otherwise one match is enough:
    // if the probe saw one device and discovery another, either is accepted. It comes before the
    // reveal, so a mismatching peer does not receive the key and nonce.
    if (!expected.empty() && std::none_of(expected.begin(), expected.end(), [&](const std::string& fingerprint) {
            return text::equals_ignoring_ascii_case(fingerprint, peer_fingerprint);
        })) {
        co_return Err(LinkServiceError(link_error(LinkErrc::identity_mismatch, transport::candidate_from_address(address))));
    }
    // The shared secret.
    std::optional<crypto::Secret32> shared = crypto::x25519_agree(ephemeral, responder_eph.value());
    // No secret results from a degenerate responder key. Ending here keeps such an exchange from
    // reaching the confirmation code.
    if (!shared) co_return Err(LinkServiceError(invalid_payload("degenerate x25519 public key")));
    // The responder's description: hashed as received, kept cleaned.
    const crypto::Bytes32 info_hash = crypto::responder_info_hash(raw_name.value_or(""), view(raw_platform), view(raw_version));
    std::string peer_name = clean_text(raw_name.value_or(""), 64);
    // A name that is empty, or becomes so by cleaning, is replaced by one derived from the
    // fingerprint, so the user still has something to recognise the peer by.
    if (peer_name.empty()) peer_name = short_name(peer_fingerprint);
    std::optional<std::string> peer_platform = clean_opt_text(raw_platform, 32);
    std::optional<std::string> peer_version = clean_opt_text(raw_version, 64);
    // The reveal of the ephemeral key and nonce.
    const pairing::RevealRequest reveal{.session_id = session_id,
                                        .initiator_eph_pub = base64::encode(eph_pub),
                                        .initiator_nonce = base64::encode(nonce)};
    const json::value reveal_body = reveal.to_json();
    // From here the responder can check the key and nonce against the commitment. Sending this
    // earlier would undo the commitment, which is why it follows the hello's answer and the checks
    // on it.
    auto reveal_answer = co_await post_json(base, pairing::kRevealPath, reveal_body, kPairingTimeout);
    if (!reveal_answer.ok()) co_return Err(LinkServiceError(std::move(reveal_answer).error()));
    // The responder's signature, from the reveal's answer.
    const json::object& reveal_reply = reveal_answer.value().is_object() ? reveal_answer.value().as_object() : empty;
    auto responder_sig = reply_bytes<64>(reveal_reply, "responderSig");
    if (!responder_sig.ok()) co_return Err(LinkServiceError(std::move(responder_sig).error()));
    // The signature covers the whole exchange and is checked with the responder's identity key.
    const crypto::SessionValues values{.hello_hash = hello_hash,
                                       .initiator_id_pub = identity_.public_key(),
                                       .responder_id_pub = responder_id.value(),
                                       .initiator_eph_pub = eph_pub,
                                       .responder_eph_pub = responder_eph.value(),
                                       .initiator_nonce = nonce,
                                       .responder_nonce = responder_nonce.value(),
                                       .responder_info_hash = info_hash};
    // The values mix what this side sent with what it received, so a key, nonce or description
    // that differs between the two devices gives another transcript and fails here. This must pass
    // before a code is shown to the user.
    if (!crypto::ed25519_verify(responder_id.value(), crypto::responder_transcript(values), responder_sig.value())) {
        co_return Err(LinkServiceError(link_error(LinkErrc::bad_signature)));
    }
    // The code both screens show, and the token the user's decision names.
    const std::string sas = crypto::sas_code(*shared, crypto::session_hash(values));
    // The token is this device's own handle, returned to the caller and not sent to the responder,
    // which knows the exchange by session_id.
    const std::string token = env_.random_id();
    // Held for that decision, within the table's size.
    {
        std::lock_guard lock(begun_mutex_);
        begun_.prune_expired(env_.clock->now());
        // Expired records are pruned first so that they do not use up room. With 31 left the new
        // one becomes the 32nd; with 32 left this pairing is refused, though the responder has
        // already completed the reveal.
        if (begun_.size() >= pairing::kBegunPairings) co_return Err(LinkServiceError(link_error(LinkErrc::unavailable)));
        // The platform and version are moved because this is their last use; the name and
        // fingerprint are copied because the result below still needs them.
        begun_.insert(token, pairing::BegunPairing{
                                 .exchange = pairing::ExchangeState{.session_id = session_id,
                                                                    .responder_id_pub = responder_id.value(),
                                                                    .peer_fingerprint = peer_fingerprint,
                                                                    .peer_name = peer_name,
                                                                    .peer_platform = std::move(peer_platform),
                                                                    .peer_app_version = std::move(peer_version),
                                                                    .values = values,
                                                                    .shared_secret = *shared,
                                                                    .ephemeral_secret = ephemeral,
                                                                    .nonce = nonce,
                                                                    .request_control = request_control},
                                 .address = base,
                                 .peer_address = address,
                                 .created_at = env_.clock->now()});
    }
    // What the user compares.
    co_return PairBeginResult{.token = token, .sas = sas, .peer_name = peer_name, .peer_fingerprint = peer_fingerprint};
}

// Callable twice at once for one token: an acceptance may be waiting for the responder when a
// refusal arrives. The `confirming` flag and the shared `wake` coordinate the two.
net::awaitable<Result<PairFinishResult, LinkServiceError>> LinkManager::pair_finish(std::string token, bool accept) {
    using namespace boost::asio::experimental::awaitable_operators;
    // One error serves for a token that is unknown, expired, already being accepted or refused
    // meanwhile, so the caller cannot tell these apart.
    const LinkError expired = link_error(LinkErrc::session_not_found);
    // The pairing begun under this token, not expired; an acceptance is taken once.
    std::string base;
    std::string session_id;
    std::shared_ptr<async::Notify> wake;
    {
        std::lock_guard lock(begun_mutex_);
        pairing::BegunPairing* entry = begun_.find(token);
        if (entry == nullptr) co_return Err(LinkServiceError(expired));
        // The limit itself still counts as valid: at 180 seconds the record is usable, at 181 it
        // is removed and refused.
        if (age_seconds(env_.clock->now(), entry->created_at) > pairing::kBegunLifetimeSeconds) {
            begun_.take(token);
            co_return Err(LinkServiceError(expired));
        }
        // Copied out because `entry` points into the table and may dangle once the lock is
        // released. The shared pointer keeps the Notify alive even after the record is gone.
        base = entry->address;
        session_id = entry->exchange.session_id;
        wake = entry->wake;
        // An acceptance marks the record but leaves it in the table, so that a later refusal can
        // find it and its `wake`. A second acceptance is turned away by the flag.
        if (accept) {
            if (entry->confirming) co_return Err(LinkServiceError(expired));
            entry->confirming = true;
        } else if (entry->confirming) {
            // The record is left for the waiting acceptance, which takes it out itself after being
            // woken. This refusal still goes on to tell the responder.
            wake->notify_one();
        } else {
            // Removed before the refusal is sent, so the pairing cannot be accepted afterwards
            // even if the message fails to arrive.
            begun_.take(token);
        }
    }
    // The decision, sent to the responder.
    const pairing::ConfirmRequest confirm{.session_id = session_id, .confirm = accept};
    const json::value confirm_body = confirm.to_json();
    if (!accept) {
        // A refusal: the reply is not examined.
        auto sent = co_await post_json(base, pairing::kConfirmPath, confirm_body, kConfirmTimeout);
        // The reply's content does not matter, but a failed request is reported; the local record
        // is not restored in that case.
        if (!sent.ok()) co_return Err(LinkServiceError(std::move(sent).error()));
        co_return PairFinishResult{.paired = false, .device = std::nullopt};
    }
    // The answer, or a refusal of the same token first.
    auto exchange_or_wake = post_json(base, pairing::kConfirmPath, confirm_body, kConfirmTimeout) || wake->notified();
    auto raced = co_await std::move(exchange_or_wake);
    std::optional<pairing::BegunPairing> entry;
    {
        std::lock_guard lock(begun_mutex_);
        // Taken whatever the outcome, so a token serves for one acceptance: after a network
        // failure the user has to begin again with pair_begin.
        entry = begun_.take(token);
    }
    // Must precede the std::get<0> below, which throws when the wake-up won the race.
    if (raced.index() == 1) co_return Err(LinkServiceError(expired));
    auto answer = std::move(std::get<0>(raced));
    if (!answer.ok()) co_return Err(LinkServiceError(std::move(answer).error()));
    // The record can have left the table during the wait, for instance when another pair_begin
    // pruned expired entries. Without it there are no secrets to build the peer from.
    if (!entry) co_return Err(LinkServiceError(expired));
    // Paired only when the responder says so; then the peer is stored.
    const json::value* paired = answer.value().is_object() ? answer.value().as_object().if_contains("paired") : nullptr;
    // Only a JSON true counts as paired; an absent member, 1 or "true" goes to the failure branch.
    // There, a reason of "timeout" is reported separately, and other reasons, or none, count as a
    // rejection.
    if (paired == nullptr || !paired->is_bool() || !paired->as_bool()) {
        const json::value* reason = answer.value().is_object() ? answer.value().as_object().if_contains("reason") : nullptr;
        if (reason != nullptr && reason->is_string() && reason->as_string() == "timeout") {
            co_return Err(LinkServiceError(link_error(LinkErrc::confirmation_timeout)));
        }
        co_return Err(LinkServiceError(link_error(LinkErrc::rejected)));
    }
    const pairing::ExchangeState& exchange = entry->exchange;
    const std::int64_t now = env_.unix_seconds();
    // The peer is built from what pair_begin verified, not from the confirm answer. The long-term
    // link secret is computed here from the shared secret and session hash and does not travel in
    // a message of this exchange. `controllable` repeats what was asked for at the beginning.
    LinkedPeer peer{.fingerprint = exchange.peer_fingerprint,
                    .identity_pub = exchange.responder_id_pub,
                    .name = exchange.peer_name,
                    .link_secret = crypto::link_secret(exchange.shared_secret, crypto::session_hash(exchange.values)),
                    .candidates = {protocol::PeerCandidate{.kind = protocol::LinkRouteKind::direct,
                                                           .address = transport::candidate_from_address(entry->peer_address)}},
                    .platform = exchange.peer_platform,
                    .app_version = exchange.peer_app_version,
                    .paired_at = now,
                    .last_seen_at = now,
                    .controllable = exchange.request_control};
    // Saving comes first: if it fails, no event is emitted and the caller gets the error, so
    // listeners do not hear of a device that was not stored.
    auto saved = co_await store_->save_peer(peer);
    if (!saved.ok()) co_return Err(LinkServiceError(std::move(saved).error()));
    LinkEvent announced = Paired{.peer = peer};
    co_await emit_event(std::move(announced));
    co_await refresh_presence();
    // Online as the periodic probe finds it, which also records when it was last seen.
    const bool online = co_await probe_peer(peer.fingerprint);
    if (!online) kInitiatorLog.debug("new linked device did not answer its probe", {{"fingerprint", peer.fingerprint}});
    // Read again so that the result carries what the probe recorded. If the read fails or finds
    // nothing, the peer built above is used as it is.
    if (auto probed = co_await store_->get_peer(peer.fingerprint); probed.ok() && probed.value()) peer = std::move(*probed.value());
    // The hook is optional, and calling an empty one would fail, hence the test.
    if (hooks_.publish_linked_devices) co_await hooks_.publish_linked_devices();
    co_return PairFinishResult{.paired = true, .device = device_info_of(peer, online)};
}

}  // namespace quorvale::link
