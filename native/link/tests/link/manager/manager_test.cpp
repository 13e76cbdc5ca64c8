// manager_test.cpp: construction, presence and the checks of each pairing step on its own, with
// hand-made hellos on the responder and canned answers for the initiator.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "link/pairing/wire_values.hpp"
#include "link_test_support.hpp"

namespace quorvale::link::testing {
namespace {

using std::chrono::seconds;


// An initiator built by hand, to send the responder what a real one would not.
struct HandInitiator {
    // The same seed makes the public key in the hello and signs the transcript, so the two match
    // unless a test changes one of them.
    IdentitySeed seed{};
    crypto::Secret32 ephemeral;
    crypto::Bytes32 nonce{};

    // One tag gives three different, repeatable values: tag 7 fills the seed with 7, the ephemeral
    // secret with 8 and the nonce with 9. Nothing here is random, so a failing test fails the same
    // way on every run.
    explicit HandInitiator(std::uint8_t tag) {
        seed.fill(tag);
        ephemeral.bytes().fill(static_cast<std::uint8_t>(tag + 1));
        nonce.fill(static_cast<std::uint8_t>(tag + 2));
    }

    LinkIdentity identity() const { return LinkIdentity::from_seed(seed); }

    // Builds a hello that is valid as it stands. It carries only a commitment to the ephemeral
    // public key and the nonce; the values themselves travel later in reveal(). The protocol
    // version keeps the default of the struct.
    pairing::HelloRequest hello(std::string code, std::vector<std::string> addrs = {"10.0.0.1:17800"},
                                bool control = false) const {
        const crypto::Bytes32 commit = crypto::commitment(crypto::x25519_public(ephemeral), nonce);
        const LinkIdentity id = identity();
        pairing::HelloRequest out{.code = std::move(code),
                                  .initiator_id_pub = base64::encode(id.public_key()),
                                  .initiator_commit = base64::encode(commit),
                                  .initiator_sig = {},
                                  .name = "Hand",
                                  .platform = "linux",
                                  .app_version = std::nullopt,
                                  .initiator_addrs = std::move(addrs),
                                  .request_control = control};
        // Signing comes last because the transcript covers the code, commitment, name, platform,
        // app version, addresses and control flag. A test that changes one of these afterwards
        // must call sign() again, or the hello is refused for its signature.
        sign(out);
        return out;
    }

    // Takes the signed fields from the hello as it now stands, except the identity key, which
    // comes from the seed. The commitment must already be base64 of exactly 32 bytes, since the
    // decoded value is dereferenced without a check.
    void sign(pairing::HelloRequest& hello) const {
        const LinkIdentity id = identity();
        const auto transcript = crypto::hello_transcript(crypto::HelloFields{
            .code = hello.code,
            .initiator_id_pub = id.public_key(),
            .commitment = *pairing::decode_exact<32>(hello.initiator_commit),
            .name = hello.name,
            .platform = hello.platform ? std::optional<std::string_view>(*hello.platform) : std::nullopt,
            .app_version = hello.app_version ? std::optional<std::string_view>(*hello.app_version) : std::nullopt,
            .addresses = &hello.initiator_addrs,
            .request_control = hello.request_control});
        hello.initiator_sig = base64::encode(crypto::ed25519_sign(seed, transcript));
    }

    // Opens the commitment made in hello(): both are computed from the same ephemeral secret and
    // nonce, so the responder can recompute the commitment and compare.
    pairing::RevealRequest reveal(const std::string& session) const {
        return pairing::RevealRequest{.session_id = session,
                                      .initiator_eph_pub = base64::encode(crypto::x25519_public(ephemeral)),
                                      .initiator_nonce = base64::encode(nonce)};
    }
};

// Drives the responder by direct calls, with no HTTP request in between, so a test can send it any
// message and step the shared clock between two of them.
class LinkManagerTest : public ::testing::Test {
protected:
    // Must stay the first member: the two references below are bound to parts of it, and members
    // are initialised in the order of declaration.
    TwoDevices devices;
    net::io_context& context = devices.context;
    LinkManager& responder = *devices.responder.manager;
    const std::optional<boost::asio::ip::address> peer = boost::asio::ip::make_address("192.168.1.20");

    Result<pairing::HelloReply, LinkError> hello(pairing::HelloRequest request) {
        return run(context, responder.respond_hello(std::move(request), peer));
    }
    Result<pairing::RevealReply, LinkError> reveal(pairing::RevealRequest request) {
        return run(context, responder.respond_reveal(std::move(request)));
    }
};

TEST_F(LinkManagerTest, ConstructionNormalisesTheProfileAndFailsWithoutAClient) {
    // Builds a manager in which only the HTTP client varies, so a failure can be put down to the
    // client alone. The receiving end of the event channel ends with the lambda, since this test
    // reads no events.
    auto make = [&](std::shared_ptr<LinkHttpClient> http) {
        auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
        LinkManagerParts parts{.store = std::make_shared<MemoryStore>(), .http = std::move(http), .advertiser = nullptr,
                               .hooks = {}, .env = LinkEnvironment{.clock = &devices.clock}};
        return assembled(context, LinkManagerConfig{}, std::move(parts), std::move(sender));
    };
    auto first = make(devices.http);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()->identity().fingerprint().size(), 64u);
    EXPECT_EQ(first.value()->local_profile().name, "Quorvale") << "the profile is normalised";

    // Without an HTTP client there is no manager: no fallback client with other settings.
    auto without_client = make(nullptr);
    ASSERT_FALSE(without_client.ok());
    EXPECT_EQ(without_client.error().kind(), LinkErrc::io);
}

TEST_F(LinkManagerTest, AdvertisedAddressesAreNormalisedAndCapped) {
    // The bare address is kept, the unparsable text is dropped, and the URL form reduces to the
    // same host and port as the first entry, so three inputs leave one.
    EXPECT_EQ(normalize_advertised_addresses({"192.168.1.4:17800", "not an address ::", "http://192.168.1.4:17800"}),
              std::vector<std::string>{"192.168.1.4:17800"});
    // An address without a port gets 17800. Of six different addresses the first four stay, in the
    // order given.
    EXPECT_EQ(normalize_advertised_addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}),
              (std::vector<std::string>{"10.0.0.1:17800", "10.0.0.2:17800", "10.0.0.3:17800", "10.0.0.4:17800"}));
}

TEST_F(LinkManagerTest, PresenceFollowsTheRosterAndTheCode) {
    auto& store = *devices.responder.store;
    auto& advertiser = *devices.responder.advertiser;
    // Serves as a peer that must not count: with only this entry in the roster, the open code is
    // the sole reason to advertise.
    LinkedPeer revoked{.fingerprint = "a", .revoked = true};
    store.peers["a"] = revoked;

    (void)responder.issue_pairing_code();
    EXPECT_TRUE(responder.advertising());
    (void)run(context, finished(responder.refresh_presence()));
    EXPECT_TRUE(responder.advertising()) << "an open code keeps advertising";
    responder.clear_pairing_code();
    // This is the one stop counted at the end of the roster checks.
    EXPECT_FALSE(responder.advertising()) << "only revoked peers and no code";

    // Writing to the store directly tells the manager nothing, so refresh_presence() has to run
    // before the new peer can start the advertisement.
    store.peers["b"] = LinkedPeer{.fingerprint = "b"};
    (void)run(context, finished(responder.refresh_presence()));
    EXPECT_TRUE(responder.advertising());
    responder.clear_pairing_code();
    EXPECT_TRUE(responder.advertising()) << "linked peers keep the device advertised";

    // The peers are removed together with the failure. A roster that was read successfully would
    // now be empty and end the advertisement, so staying advertised shows that the failed read was
    // not taken for an empty roster.
    store.fail_list = true;
    store.peers.clear();
    (void)run(context, finished(responder.refresh_presence()));
    EXPECT_TRUE(responder.advertising()) << "a store failure changes nothing";
    // One start came from the first pairing code and one from linked peer "b". The refreshes in
    // between did not start a running advertisement again.
    EXPECT_EQ(advertiser.starts, 2);
    EXPECT_EQ(advertiser.stops, 1);

    // A refused advertisement becomes a notice for the agent.
    auto quiet = devices.make("Quiet", "http://10.0.0.3:17800");
    // The refusal must be in place before the code is issued, because issuing the code is what
    // starts the advertisement.
    quiet.advertiser->refuse = "no multicast";
    (void)quiet.manager->issue_pairing_code();
    // try_recv() does not wait, so pending work has to run before the event is looked for.
    drain(context);
    auto event = quiet.events->try_recv();
    ASSERT_TRUE(event.ok());
    ASSERT_TRUE(std::holds_alternative<AdvertisingFailed>(event.value()));
    EXPECT_EQ(std::get<AdvertisingFailed>(event.value()).message, "link io error: no multicast");

    LinkManagerConfig off;
    // With mDNS disabled a code can still be issued, but the advertiser is not called at all: zero
    // starts, rather than a start followed by a stop.
    off.mdns_enabled = false;
    auto hidden = devices.make("Hidden", "http://10.0.0.4:17800", off);
    (void)hidden.manager->issue_pairing_code();
    EXPECT_FALSE(hidden.manager->advertising());
    EXPECT_EQ(hidden.advertiser->starts, 0);
}

// A rename is registered on the running advertisement; a refused registration keeps the record
// announced before it until a later one succeeds.
TEST_F(LinkManagerTest, ARenameIsRegisteredOnTheRunningAdvertisement) {
    auto& advertiser = *devices.responder.advertiser;
    (void)responder.issue_pairing_code();
    ASSERT_TRUE(responder.advertising());
    // The fake advertiser lists the names it has registered, so the later checks can read both the
    // current record, as the last entry, and the number of registrations.
    ASSERT_EQ(advertiser.names, std::vector<std::string>{"Laptop"});
    // Copies the current profile and changes only the name, because replace_profile() takes a
    // whole profile; one built from scratch would reset the other fields as well.
    const auto renamed = [&](std::string name) {
        LinkProfile profile = responder.local_profile();
        profile.name = std::move(name);
        return responder.replace_profile(std::move(profile));
    };

    ASSERT_TRUE(renamed("Den"));
    EXPECT_EQ(advertiser.names, (std::vector<std::string>{"Laptop", "Den"}));
    EXPECT_EQ(advertiser.stops, 0) << "a rename withdrew the advertisement";

    advertiser.refuse = "record refused";
    {
        // The capture lives only in this block, so the count of one belongs to this rename and not
        // to the retries further down.
        log::ScopedCapture captured;
        // The rename succeeds although the registration is refused. The profile and the announced
        // record may differ for a while: the profile says "Attic", the record still "Den".
        ASSERT_TRUE(renamed("Attic"));
        EXPECT_EQ(captured.count("could not refresh the mDNS advertisement after a rename; the previous record stays announced"),
                  1u);
    }
    EXPECT_EQ(responder.local_profile().name, "Attic");
    EXPECT_TRUE(responder.advertising()) << "the earlier record is still announced";
    EXPECT_EQ(advertiser.stops, 0);
    EXPECT_EQ(advertiser.names.back(), "Den");
    // prune_tables() also retries a registration that is still owed. A refused retry leaves the
    // debt open for the next round.
    responder.prune_tables();
    EXPECT_EQ(advertiser.names.back(), "Den") << "still refused";

    advertiser.refuse.reset();
    responder.prune_tables();
    EXPECT_EQ(advertiser.names.back(), "Attic") << "the next round registers the current name";
    responder.prune_tables();
    // The three names are Laptop, Den and Attic. Refused attempts are not listed, and a further
    // prune adds nothing once the registration has succeeded.
    EXPECT_EQ(advertiser.names.size(), 3u) << "registered once it succeeded";
    EXPECT_EQ(advertiser.stops, 0);
}

// One pairing code serves all the refused hellos and then the accepted one, so the test also shows
// that none of these refusals uses up the code.
TEST_F(LinkManagerTest, HelloChecksInOrder) {
    const HandInitiator hand(7);
    const std::string code = responder.issue_pairing_code();
    struct Row {
        std::string name;
        // Changes a hello that is already signed. Altered addresses, for instance, would fail the
        // signature as well, so getting the address error shows that the form is checked before
        // the signature.
        std::function<void(pairing::HelloRequest&)> spoil;
        std::string error;
    };
    // Each row breaks one rule. In the trailing-bits row, 43 characters carry 258 bits for 32
    // bytes, leaving two spare bits; "B" has the value 1, so a spare bit is set and the text is
    // refused although its length is right. The short signature has 32 bytes instead of 64, five
    // addresses are one over the limit, and 257 bytes are one over the longest address.
    const std::vector<Row> rows = {
        {"version", [](auto& h) { h.protocol_version = 3; },
         "unsupported link pairing protocol version; update both devices to the same Quorvale release"},
        {"key not base64", [](auto& h) { h.initiator_id_pub = "%%%"; }, "invalid link payload: bad base64"},
        {"non-canonical trailing bits", [](auto& h) { h.initiator_commit = std::string(42, 'A') + "B="; },
         "invalid link payload: bad base64"},
        {"short signature", [](auto& h) { h.initiator_sig = base64::encode(crypto::Bytes32{}); },
         "invalid link payload: bad length"},
        {"five addresses", [](auto& h) { h.initiator_addrs = {"a", "b", "c", "d", "e"}; },
         "invalid link payload: too many initiator addresses"},
        {"257-byte address", [](auto& h) { h.initiator_addrs = {std::string(257, 'a')}; },
         "invalid link payload: initiator address too long"},
        {"unparsable address", [](auto& h) { h.initiator_addrs = {"http://"}; },
         "invalid link payload: invalid initiator address"},
    };
    for (const Row& row : rows) {
        // A fresh hello for each row keeps the damage of one row out of the next, so each error
        // belongs to its own change.
        pairing::HelloRequest request = hand.hello(code);
        row.spoil(request);
        auto refused = hello(std::move(request));
        ASSERT_FALSE(refused.ok()) << row.name;
        EXPECT_EQ(text_of(refused.error()), row.error) << row.name;
    }
    // Seven hellos have been refused by now, and the count for this address is still zero.
    EXPECT_EQ(responder.attempt_failures("192.168.1.20"), 0u) << "malformed hellos are not failed attempts";

    // A bad signature counts and leaves the code valid.
    pairing::HelloRequest forged = hand.hello(code);
    // The name is part of the signed transcript, so changing it after signing leaves a well-formed
    // hello with a signature that does not match.
    forged.name = "Someone else";
    auto bad = hello(forged);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(text_of(bad.error()), "peer identity signature verification failed");
    EXPECT_EQ(responder.attempt_failures("192.168.1.20"), 1u);

    // Flipping the control request after signing breaks the signature too.
    pairing::HelloRequest flipped = hand.hello(code);
    // The request for control is signed so that it cannot be switched on along the way without the
    // responder noticing.
    flipped.request_control = true;
    EXPECT_EQ(text_of(hello(flipped).error()), "peer identity signature verification failed");

    // An address of 256 bytes is still read; texts naming the same address collapse into one.
    const std::string long_address = "http://10.0.0.1:17800/" + std::string(256 - 22, 'p');
    auto accepted = hello(hand.hello(code, {long_address, "10.0.0.1", "10.0.0.1:17800", "http://10.0.0.1:17800"}));
    ASSERT_TRUE(accepted.ok()) << text_of(accepted.error());
    EXPECT_EQ(accepted.value().name, "Laptop");
    EXPECT_EQ(accepted.value().session_id.size(), 32u);
    // The order matters: a decision needs a revealed session, and with the decision already taken
    // the confirmation can answer without waiting for one.
    ASSERT_TRUE(reveal(hand.reveal(accepted.value().session_id)).ok());
    ASSERT_TRUE(responder.decide_pairing(accepted.value().session_id, true).ok());
    auto paired = run(context, responder.respond_confirm(
                                   pairing::ConfirmRequest{.session_id = accepted.value().session_id, .confirm = true}));
    ASSERT_TRUE(paired.ok());
    ASSERT_EQ(paired.value().outcome, pairing::ConfirmOutcome::paired);
    ASSERT_TRUE(paired.value().peer);
    // respond_confirm() only hands the peer back; storing it is a separate step for the caller. A
    // caller that skips store_confirmed_peer() would report a pairing that was never saved.
    EXPECT_TRUE(devices.responder.store->peers.empty()) << "stored before the answer went out";
    ASSERT_TRUE(run(context, responder.store_confirmed_peer(std::move(*paired.value().peer))).ok());
    ASSERT_EQ(devices.responder.store->peers.size(), 1u);
    const LinkedPeer& stored = devices.responder.store->peers.begin()->second;
    ASSERT_EQ(stored.candidates.size(), 2u);
    EXPECT_EQ(stored.candidates[0].address, long_address);
    EXPECT_EQ(stored.candidates[1].address, "10.0.0.1:17800");
    EXPECT_EQ(stored.name, "Hand");
    // The hello did not ask for control, and accepting the pairing does not grant it.
    EXPECT_FALSE(stored.grants_control);
    // A code is good for one pairing: the same hand and the same code, valid a moment ago, are now
    // refused.
    auto reused = hello(hand.hello(code));
    ASSERT_FALSE(reused.ok());
    EXPECT_EQ(text_of(reused.error()), "pairing code invalid or expired");

    // Pairing with oneself is refused before the code is looked at.
    pairing::HelloRequest self = hand.hello("000000");
    // The key is replaced without signing again, so the signature is wrong as well. The error
    // about the same identity shows that this check comes before the signature check too.
    self.initiator_id_pub = base64::encode(responder.identity().public_key());
    EXPECT_EQ(text_of(hello(self).error()), "cannot pair a device with itself (both ends share the same link identity)");
}

// The limit is inclusive: a reveal at exactly 30 seconds is accepted, one at 31 seconds is not.
TEST_F(LinkManagerTest, RevealWithinThirtySecondsOfTheHello) {
    const HandInitiator hand(9);
    auto in_time = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(in_time.ok());
    devices.clock.advance(seconds(30));
    auto revealed = reveal(hand.reveal(in_time.value().session_id));
    ASSERT_TRUE(revealed.ok()) << text_of(revealed.error());
    // A second reveal for a revealed session fails and leaves it alone.
    EXPECT_EQ(text_of(reveal(hand.reveal(in_time.value().session_id)).error()), "pairing session not found or expired");
    // The decision goes through only because the refused second reveal left the session revealed
    // and open.
    EXPECT_TRUE(responder.decide_pairing(in_time.value().session_id, true).ok());

    auto late = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(late.ok());
    devices.clock.advance(seconds(31));
    EXPECT_EQ(text_of(reveal(hand.reveal(late.value().session_id)).error()), "pairing session not found or expired");
    // Asking again gives the same answer, so a late reveal neither revives the session nor changes
    // what the initiator is told.
    EXPECT_EQ(text_of(reveal(hand.reveal(late.value().session_id)).error()), "pairing session not found or expired");

    auto wrong_nonce = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(wrong_nonce.ok());
    pairing::RevealRequest other = hand.reveal(wrong_nonce.value().session_id);
    // The key is the right one and only the nonce differs, which is enough: the commitment covers
    // both values.
    other.initiator_nonce = base64::encode(crypto::Bytes32{});
    EXPECT_EQ(text_of(reveal(other).error()), "pairing commitment does not match the revealed values");

    // A small-order ephemeral key matching its own commitment still fails the agreement.
    HandInitiator degenerate(11);
    degenerate.ephemeral.bytes() = {};
    pairing::HelloRequest request = degenerate.hello(responder.issue_pairing_code());
    crypto::Bytes32 zero_point{};
    // hello() committed to the public key of the ephemeral secret. The commitment is replaced by
    // one over zero_point, which makes the signature stale, hence the new call to sign().
    request.initiator_commit = base64::encode(crypto::commitment(zero_point, degenerate.nonce));
    degenerate.sign(request);
    auto zero_hello = hello(request);
    ASSERT_TRUE(zero_hello.ok()) << text_of(zero_hello.error());
    pairing::RevealRequest zero_reveal = degenerate.reveal(zero_hello.value().session_id);
    // reveal() fills in the key derived from the secret, so it is overwritten with the point that
    // was committed to.
    zero_reveal.initiator_eph_pub = base64::encode(zero_point);
    EXPECT_EQ(text_of(reveal(zero_reveal).error()), "invalid link payload: degenerate x25519 public key");
}

// The port reported by the manager changes only when a move succeeds; a refused move must leave
// port() at the value from before.
TEST_F(LinkManagerTest, AMovedListenerMovesTheAdvertisementOrKeepsTheOldRecord) {
    auto& advertiser = *devices.responder.advertiser;
    ASSERT_FALSE(responder.advertising());
    // Not advertising: the port is only kept, and the next start announces it.
    ASSERT_TRUE(responder.move_advertisement(17900).ok());
    // The move succeeds without touching the advertiser, since there is no record to replace.
    EXPECT_TRUE(advertiser.ports.empty());
    responder.issue_pairing_code();
    ASSERT_TRUE(responder.advertising());
    EXPECT_EQ(advertiser.ports, std::vector<std::uint16_t>{17900});
    // Advertising: the record is registered again at the new port.
    ASSERT_TRUE(responder.move_advertisement(17901).ok());
    EXPECT_EQ(advertiser.ports.back(), 17901);
    EXPECT_EQ(responder.port(), 17901);
    // A refused registration puts the old record back and reports the refusal.
    advertiser.refuse_port = 17902;
    // Only port 17902 is refused at this point, so registering 17901 again can succeed and the
    // device stays advertised.
    auto refused = responder.move_advertisement(17902);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(text_of(refused.error()), "link io error: port refused");
    EXPECT_EQ(advertiser.ports.back(), 17901);
    EXPECT_EQ(responder.port(), 17901);
    EXPECT_TRUE(responder.advertising());
    // Both refused: the two failures are named.
    advertiser.refuse = "responder gone";
    // The general refusal applies to every port. Registering 17903 fails, and so does going back
    // to 17901, so the message carries both texts, the failed update first.
    auto both = responder.move_advertisement(17903);
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(text_of(both.error()),
              "link io error: mDNS port update failed: link io error: responder gone; restoring previous port failed: link io "
              "error: responder gone");
    // Even with no record registered the manager keeps the last port that worked, not the one it
    // failed to move to.
    EXPECT_EQ(responder.port(), 17901);
}

// A confirmation whose initiator hung up leaves the decision to one still waiting; without one,
// the request ends and no decision is taken for it any more.
TEST_F(LinkManagerTest, AConfirmationWhoseInitiatorLeftGivesWay) {
    const HandInitiator hand(17);
    // Brings a new session to the revealed state and returns its id. EXPECT is used because the
    // ASSERT macros return without a value and cannot stand in a lambda that returns one.
    const auto revealed = [&] {
        auto opened = hello(hand.hello(responder.issue_pairing_code()));
        EXPECT_TRUE(opened.ok());
        EXPECT_TRUE(reveal(hand.reveal(opened.value().session_id)).ok());
        return opened.value().session_id;
    };
    // Starts a confirmation and leaves it waiting. The callback tells the responder whether the
    // initiator has hung up; the flag is shared, so the test can change it while the confirmation
    // is suspended.
    const auto confirm = [&](const std::string& session, std::shared_ptr<bool> left) {
        return start(context, responder.respond_confirm(pairing::ConfirmRequest{.session_id = session, .confirm = true},
                                                        [left] { return *left; }));
    };

    const std::string session = revealed();
    auto first_left = std::make_shared<bool>(false);
    auto first = confirm(session, first_left);
    // Two confirmations now wait on one session, as when an initiator sends its request again
    // while the first is still open.
    auto second = confirm(session, std::make_shared<bool>(false));
    *first_left = true;
    // A departure is noticed at the next presence check, not at once, so the clock has to move by
    // one interval before the first confirmation can end.
    devices.clock.advance(kConfirmPresenceInterval);
    drain(context);
    ASSERT_TRUE(first.done());
    EXPECT_FALSE(first.get().ok());
    // The second confirmation had the same check and went on waiting, because its own initiator is
    // still there.
    EXPECT_FALSE(second.done());
    EXPECT_EQ(responder.pending_session_count(), 1u) << "the live confirmation lost its session";
    // The decision reaches the confirmation that remains. Had the first one ended the session when
    // it left, this call would find nothing to decide.
    ASSERT_TRUE(responder.decide_pairing(session, true).ok());
    drain(context);
    ASSERT_TRUE(second.done());
    ASSERT_TRUE(second.get().ok()) << text_of(second.get().error());
    EXPECT_EQ(second.get().value().outcome, pairing::ConfirmOutcome::paired);

    const std::string lone = revealed();
    auto lone_left = std::make_shared<bool>(false);
    auto given_up = confirm(lone, lone_left);
    devices.clock.advance(kConfirmPresenceInterval);
    drain(context);
    // A check that finds the initiator present changes nothing, so the confirmation goes on to the
    // next interval.
    EXPECT_FALSE(given_up.done());
    *lone_left = true;
    devices.clock.advance(kConfirmPresenceInterval);
    drain(context);
    ASSERT_TRUE(given_up.done());
    EXPECT_EQ(text_of(given_up.get().error()), "pairing session not found or expired");
    // With no confirmation left to take over, the session is removed and its id is reported as
    // ended, so a later decision finds nothing.
    EXPECT_EQ(responder.pending_session_count(), 0u);
    EXPECT_EQ(devices.responder.ended->back(), lone);
    EXPECT_EQ(text_of(responder.decide_pairing(lone, true).error()), "pairing session not found or expired");
}

TEST_F(LinkManagerTest, DecisionsAndConfirmationsNeedARevealedSession) {
    const HandInitiator hand(13);
    auto opened = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(opened.ok());
    const std::string session = opened.value().session_id;
    // After the hello alone, a decision is refused with the same text as for an unknown id, so the
    // caller cannot tell the two cases apart.
    EXPECT_EQ(text_of(responder.decide_pairing(session, true).error()), "pairing session not found or expired");
    EXPECT_EQ(text_of(responder.decide_pairing("unknown", true).error()), "pairing session not found or expired");

    // Unlike an early decision, an early confirmation ends the session: none is pending afterwards
    // and its id is reported as ended.
    auto early = run(context, responder.respond_confirm(pairing::ConfirmRequest{.session_id = session, .confirm = true}));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(text_of(early.error()), "invalid link payload: pairing confirm received before reveal");
    EXPECT_EQ(responder.pending_session_count(), 0u);
    EXPECT_EQ(*devices.responder.ended, std::vector<std::string>{session});

    // The first decision wins: a later one, either way, fails, and the request has left the
    // list at the first.
    auto second = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(reveal(hand.reveal(second.value().session_id)).ok());
    ASSERT_TRUE(responder.decide_pairing(second.value().session_id, false).ok());
    // The id is reported as soon as the decision is taken, before the initiator has confirmed, so
    // a list of open requests can drop it then.
    EXPECT_EQ(devices.responder.ended->back(), second.value().session_id);
    EXPECT_EQ(text_of(responder.decide_pairing(second.value().session_id, true).error()), "pairing session not found or expired");
    EXPECT_EQ(text_of(responder.decide_pairing(second.value().session_id, false).error()), "pairing session not found or expired");
    // The session outlives its place in the list: the initiator still has to collect the answer,
    // and it gets the rejection although the later decisions failed.
    auto outcome = run(context, responder.respond_confirm(pairing::ConfirmRequest{.session_id = second.value().session_id,
                                                                                  .confirm = true}));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().outcome, pairing::ConfirmOutcome::rejected);
    EXPECT_FALSE(outcome.value().peer);
    // A rejection is a handled request, so "success" is true and only "paired" is false. The
    // reason tells the initiator what happened.
    EXPECT_EQ(json::serialize(pairing::confirm_reply(outcome.value().outcome)),
              R"({"success":true,"paired":false,"reason":"rejected"})");

    // A decision or a confirmation after the sixty seconds of the window pairs nothing.
    auto late = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(reveal(hand.reveal(late.value().session_id)).ok());
    // The approval falls just inside the window of 60 seconds. Six more seconds bring the total to
    // 65, so the confirmation comes too late even though the user agreed.
    devices.clock.advance(std::chrono::seconds(59));
    ASSERT_TRUE(responder.decide_pairing(late.value().session_id, true).ok());
    devices.clock.advance(std::chrono::seconds(6));
    auto expired = run(context, responder.respond_confirm(pairing::ConfirmRequest{.session_id = late.value().session_id,
                                                                                  .confirm = true}));
    // Running out of time is an outcome, not an error: the result is ok, the outcome says timeout,
    // and there is no peer to store.
    ASSERT_TRUE(expired.ok());
    EXPECT_EQ(expired.value().outcome, pairing::ConfirmOutcome::timeout);
    EXPECT_FALSE(expired.value().peer);
    EXPECT_TRUE(devices.responder.store->peers.empty());
    auto undecided = hello(hand.hello(responder.issue_pairing_code()));
    ASSERT_TRUE(undecided.ok());
    ASSERT_TRUE(reveal(hand.reveal(undecided.value().session_id)).ok());
    // At exactly 60 seconds the decision is already refused, so the last moment of the window does
    // not count. The reveal limit of 30 seconds is inclusive, unlike this one.
    devices.clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(text_of(responder.decide_pairing(undecided.value().session_id, true).error()), "pairing session not found or expired");
    EXPECT_EQ(devices.responder.ended->back(), undecided.value().session_id);
}

TEST_F(LinkManagerTest, AFailedStoreLeavesNoPeer) {
    const HandInitiator hand(15);
    // An empty address list is accepted: an initiator may pair without naming a way to reach it.
    auto opened = hello(hand.hello(responder.issue_pairing_code(), {}, true));
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(reveal(hand.reveal(opened.value().session_id)).ok());
    ASSERT_TRUE(responder.decide_pairing(opened.value().session_id, true).ok());
    devices.responder.store->fail_peer_save = true;
    auto outcome = run(context, responder.respond_confirm(
                                    pairing::ConfirmRequest{.session_id = opened.value().session_id, .confirm = true}));
    ASSERT_TRUE(outcome.ok());
    // The confirmation still succeeds and carries a peer, because the store is only written in the
    // next step. The failure has to be taken from store_confirmed_peer().
    ASSERT_TRUE(outcome.value().peer);
    auto stored = run(context, responder.store_confirmed_peer(std::move(*outcome.value().peer)));
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(text_of(stored.error()), "link store error: disk full");
    EXPECT_TRUE(devices.responder.store->peers.empty());
    // The failed save does not bring the session back, so there is nothing left to confirm a
    // second time.
    EXPECT_EQ(responder.pending_session_count(), 0u);
}

TEST_F(LinkManagerTest, TheRunLoopPrunesEveryMinuteAndEndsWithItsManager) {
    // A real pairing is begun and left unfinished, which gives the loop an entry to remove.
    auto begun = run(context, devices.initiator.manager->pair_begin("10.0.0.2", responder.issue_pairing_code(), false));
    ASSERT_TRUE(begun.ok()) << text_of(begun.error());
    devices.initiator.manager->spawn_run_loop();
    // Lets the loop run up to its first sleep. If the clock moved before that, the first tick
    // would be counted from a later time.
    drain(context);
    ASSERT_EQ(devices.clock.sleepers(), 1u);
    // The ticks at 60 and 120 seconds find the entry too young and keep it.
    for (int minute = 1; minute <= 2; ++minute) {
        devices.clock.advance(seconds(60));
        drain(context);
        EXPECT_EQ(devices.initiator.manager->begun_pairing_count(), 1u) << minute;
    }
    // This brings the total to 179 seconds, one second before the third tick, and the entry is
    // still there.
    devices.clock.advance(seconds(59));
    drain(context);
    EXPECT_EQ(devices.initiator.manager->begun_pairing_count(), 1u);
    devices.clock.advance(seconds(1));
    drain(context);
    EXPECT_EQ(devices.initiator.manager->begun_pairing_count(), 0u) << "removed by the tick at 180 s";

    // The loop holds no strong reference: releasing the manager ends it at its next tick.
    std::weak_ptr<LinkManager> weak = devices.initiator.manager;
    // The weak pointer expires at once although the loop is still asleep, so the sleeping loop
    // does not keep the manager alive.
    devices.initiator.manager.reset();
    EXPECT_TRUE(weak.expired());
    // The loop wakes once more, finds its manager gone and returns instead of sleeping again,
    // which is why no sleeper is left on the clock.
    devices.clock.advance(seconds(60));
    drain(context);
    EXPECT_EQ(devices.clock.sleepers(), 0u);
}

// Tests the initiator against answers laid down for single paths. A path without a canned answer
// still reaches the real responder, so a test can falsify one step and leave the others genuine.
class InitiatorReplies : public LinkManagerTest {
protected:
    // Refers to the manager held by devices, so a test in this class must not reset that pointer
    // and then use this name.
    LinkManager& initiator = *devices.initiator.manager;

    // The answer replaces an earlier one for the hello path and stays in force for later calls
    // until it is replaced itself.
    void answer_hello(json::object body, unsigned status = 200) {
        devices.http->canned[std::string(pairing::kHelloPath)] =
            wire::PeerAnswer{.status = status, .location = std::nullopt, .body = json::serialize(body), .body_error = std::nullopt};
    }
    // Good only in form: the session "s1" is not known to the responder, and the same 32 bytes
    // serve as key and nonce. That is enough for tests that expect a refusal while the hello reply
    // is being read.
    json::object good_reply() {
        const crypto::Bytes32 key = crypto::x25519_public(crypto::Secret32(crypto::Bytes32{1, 2, 3}));
        return json::object{{"protocolVersion", 2},          {"sessionId", "s1"},
                            {"responderEphPub", base64::encode(key)}, {"responderNonce", base64::encode(key)},
                            {"responderIdPub", base64::encode(responder.identity().public_key())}};
    }
    // Returns the error text, or "ok" when the pairing was begun, so a single comparison covers
    // both results.
    std::string begin_error(std::string address = "10.0.0.2", std::string code = "123456", bool control = false) {
        auto begun = run(context, initiator.pair_begin(std::move(address), std::move(code), control));
        if (begun.ok()) return "ok";
        return text_of(begun.error());
    }
};

TEST_F(InitiatorReplies, TheHelloReplyIsReadInOrder) {
    const std::string protocol = "unsupported link pairing protocol version; update both devices to the same Quorvale release";
    struct Row {
        std::string name;
        std::function<void(json::object&)> spoil;
        std::string error;
    };
    // Each row spoils one field of a reply that is otherwise complete. A missing or empty session
    // id is taken as a sign that something else answered at the address, while a bad key or nonce
    // is reported by its field name. The nonce of 31 bytes is one short.
    const std::vector<Row> rows = {
        {"no session", [](auto& r) { r.erase("sessionId"); }, "endpoint is not a Quorvale service: hello response has no sessionId"},
        {"empty session", [](auto& r) { r["sessionId"] = ""; }, "endpoint is not a Quorvale service: hello response has no sessionId"},
        {"version 3 with every key", [](auto& r) { r["protocolVersion"] = 3; }, protocol},
        {"version as text", [](auto& r) { r["protocolVersion"] = "2"; }, protocol},
        {"missing key", [](auto& r) { r.erase("responderEphPub"); }, "invalid link payload: missing responderEphPub"},
        {"31-byte nonce", [](auto& r) { r["responderNonce"] = base64::encode(std::vector<std::uint8_t>(31, 1)); },
         "invalid link payload: bad length responderNonce"},
        {"bad base64", [](auto& r) { r["responderIdPub"] = "***"; }, "invalid link payload: bad base64 responderIdPub"},
    };
    for (const Row& row : rows) {
        // Starting from a complete reply each time keeps a field erased by one row from being
        // missing in the next.
        json::object reply = good_reply();
        row.spoil(reply);
        answer_hello(std::move(reply));
        EXPECT_EQ(begin_error(), row.error) << row.name;
    }
    // A responder that complains about a missing field expects another form of hello, so the
    // initiator reports a version mismatch instead of the raw text.
    answer_hello(json::object{{"success", false}, {"message", "invalid link hello payload: missing field code"}}, 400);
    EXPECT_EQ(begin_error(), protocol);
    // Other refusals are passed on in the responder's words, with the blanks around them removed.
    answer_hello(json::object{{"success", false}, {"message", "  pairing code invalid or expired "}}, 400);
    EXPECT_EQ(begin_error(), "pairing code invalid or expired");

    // The initiator's own identity answering is refused before any reveal.
    json::object self = good_reply();
    self["responderIdPub"] = base64::encode(initiator.identity().public_key());
    answer_hello(std::move(self));
    // Counts all the requests sent so far, so that exactly one more, the hello, is allowed below.
    const auto reveals = devices.http->requests.size();
    EXPECT_EQ(begin_error(), "cannot pair a device with itself (both ends share the same link identity)");
    EXPECT_EQ(devices.http->requests.size(), reveals + 1) << "only the hello was sent";
}

TEST_F(InitiatorReplies, ArgumentsControlAndTheExpectedIdentity) {
    // Both arguments are checked before anything is sent: an address without a host and a code of
    // blanks alone leave the request list empty.
    EXPECT_EQ(begin_error("http://", "123456"), "invalid address");
    EXPECT_EQ(begin_error("10.0.0.2", "   "), "invalid code");
    EXPECT_TRUE(devices.http->requests.empty());

    // A code with blanks around it is sent as its digits alone.
    const std::string code = responder.issue_pairing_code();
    EXPECT_EQ(begin_error("10.0.0.2", "  " + code + "\t"), "ok");

    // Control needs a /ping that offers it.
    auto& site = devices.http->sites[std::string(kResponderUrl)];
    // The rows mark the limits of linkControl: it must be a positive whole number that fits in 32
    // bits. 4294967296 is one too large, 4294967295 is accepted below, and the text "1" is not
    // taken for a number.
    for (const json::value& control : {json::value(nullptr), json::value(0), json::value(-1), json::value(1.5),
                                       json::value(std::uint64_t{1} << 32), json::value("1")}) {
        site.ping->erase("linkControl");
        // Null in the table stands for a field that is absent, not for a JSON null. The erase
        // above also removes the value of the row before.
        if (!control.is_null()) (*site.ping)["linkControl"] = control;
        const auto before = devices.http->requests.size();
        EXPECT_EQ(begin_error("10.0.0.2", responder.issue_pairing_code(), true),
                  "unsupported link pairing protocol version; update both devices to the same Quorvale release")
            << json::serialize(control);
        // The single request is the /ping, so an initiator that wants control stops there instead
        // of pairing without it.
        EXPECT_EQ(devices.http->requests.size(), before + 1) << "no hello after the /ping";
    }
    (*site.ping)["linkControl"] = 4294967295LL;
    EXPECT_EQ(begin_error("10.0.0.2", responder.issue_pairing_code(), true), "ok");

    // A device recently probed at the address must be the one that answers; case does not matter.
    std::string upper = responder.identity().fingerprint();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    initiator.remember_probed_address(std::string(kResponderUrl), upper);
    EXPECT_EQ(begin_error("10.0.0.2", responder.issue_pairing_code()), "ok");
    // Replaces the remembered identity for this address. The responder that answers is genuine,
    // but it is not the device that was probed, so pairing stops.
    initiator.remember_probed_address(std::string(kResponderUrl), std::string(64, 'a'));
    EXPECT_EQ(begin_error("10.0.0.2", responder.issue_pairing_code()), "peer identity mismatch at 10.0.0.2:17800");
    // At exactly 600 seconds the remembered identity no longer counts, so the same address and the
    // same responder are accepted again.
    devices.clock.advance(seconds(600));
    EXPECT_EQ(begin_error("10.0.0.2", responder.issue_pairing_code()), "ok") << "a probe is trusted for 600 s";
}

TEST_F(InitiatorReplies, AForgedResponderSignatureIsRefused) {
    // Only the reveal is canned, so the hello runs against the real responder and its code. The
    // signature has the right length of 64 bytes and passes decoding, which leaves the
    // verification to refuse it.
    devices.http->canned[std::string(pairing::kRevealPath)] = wire::PeerAnswer{
        .status = 200,
        .location = std::nullopt,
        .body = json::serialize(json::object{{"responderSig", base64::encode(crypto::Bytes64{})}}),
        .body_error = std::nullopt};
    EXPECT_EQ(begin_error("10.0.0.2", responder.issue_pairing_code()), "peer identity signature verification failed");
    // A pairing that fails at the reveal leaves no entry behind on the initiator.
    EXPECT_EQ(initiator.begun_pairing_count(), 0u);
}

}  // namespace
}  // namespace quorvale::link::testing

namespace quorvale::link::testing {
namespace {

TEST_F(LinkManagerTest, DiscoveryGoesThroughTheBrowsingSeamAndItsSightingsLeadTheRoutes) {
    auto browsing = std::make_shared<TableBrowsing>();
    auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
    LinkManagerParts parts{.store = std::make_shared<MemoryStore>(), .http = devices.http, .advertiser = nullptr,
                           .browsing = browsing, .hooks = {}, .env = LinkEnvironment{.clock = &devices.clock}};
    auto made = assembled(context, LinkManagerConfig{}, std::move(parts), std::move(sender));
    ASSERT_TRUE(made.ok());
    auto manager = made.value();

    // Put in the table before discovery starts, to show that starting empties the list: an old
    // sighting must not pass for a new one.
    browsing->peers = {protocol::DiscoveryCandidate{.name = "stale", .host = "192.168.1.9", .port = 1}};
    ASSERT_TRUE(manager->start_discovery().ok());
    EXPECT_TRUE(manager->discovery_wanted());
    EXPECT_TRUE(manager->discovered_peers().empty());
    // The table is changed behind the manager's back and shows up on the next call, so the manager
    // asks the browsing object each time instead of keeping a copy.
    browsing->peers = {protocol::DiscoveryCandidate{.name = "Den", .host = "192.168.1.7", .port = 17800}};
    ASSERT_EQ(manager->discovered_peers().size(), 1u);
    EXPECT_EQ(manager->discovered_peers()[0].name, "Den");
    manager->stop_discovery();
    EXPECT_FALSE(manager->browsing());
    EXPECT_EQ(manager->discovered_peers().size(), 1u) << "switching off keeps the list";
    // A refusal to browse reaches the caller as an io error, unlike a manager with no browsing
    // object, where starting succeeds.
    browsing->refuse = true;
    auto refused = manager->start_discovery();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), LinkErrc::io);

    const std::string fingerprint(64, 'b');
    const protocol::PeerCandidate stored{protocol::LinkRouteKind::direct, "10.0.0.2:17800"};
    const protocol::PeerCandidate seen{protocol::LinkRouteKind::direct, "192.168.1.8:17800"};
    browsing->routes[fingerprint] = seen;
    LinkedPeer peer;
    peer.fingerprint = fingerprint;
    // The sighted address is already the second candidate. It has to move to the front and not be
    // added again, so two candidates go in and two come out, in the other order.
    peer.candidates = {stored, seen};
    // Changes only the peer passed in, so the new order lasts no longer than that object unless
    // the caller saves it.
    manager->apply_discovered_route(peer);
    EXPECT_EQ(peer.candidates, (std::vector<protocol::PeerCandidate>{seen, stored})) << "the latest sighting leads, once";

    // Forgetting a route goes through to the browsing object, so a later lookup finds nothing for
    // this fingerprint.
    manager->forget_route(fingerprint);
    EXPECT_TRUE(browsing->routes.empty());
    EXPECT_EQ(manager->learned_route(fingerprint), std::nullopt);
}

// No browsing object is passed, and that is a valid setup: starting reports success, but
// discovery_wanted() stays false and the list is empty, so callers need no special case.
TEST_F(LinkManagerTest, WithoutBrowsingDiscoverySucceedsAndFindsNothing) {
    auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
    LinkManagerParts parts{.store = std::make_shared<MemoryStore>(), .http = devices.http, .advertiser = nullptr,
                           .hooks = {}, .env = LinkEnvironment{.clock = &devices.clock}};
    auto made = assembled(context, LinkManagerConfig{}, std::move(parts), std::move(sender));
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made.value()->start_discovery().ok());
    EXPECT_FALSE(made.value()->discovery_wanted());
    EXPECT_TRUE(made.value()->discovered_peers().empty());
}

}  // namespace
}  // namespace quorvale::link::testing
