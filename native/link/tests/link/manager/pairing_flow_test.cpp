// pairing_flow_test.cpp: two link managers pair end to end through their pairing routes, with
// the time limits, the attempt limits and the races of the exchange driven by a manual clock.
#include <gtest/gtest.h>

#include "link/pairing/wire_values.hpp"
#include "link_test_support.hpp"

namespace quorvale::link::testing {
namespace {

using std::chrono::seconds;


// Every event queued so far.
std::vector<LinkEvent> take_events(Device& device) {
    // Receives until the channel has nothing more to give, so the events are consumed: a second
    // call returns just what arrived in between.
    std::vector<LinkEvent> out;
    for (;;) {
        auto next = device.events->try_recv();
        if (!next.ok()) return out;
        out.push_back(std::move(next).value());
    }
}

// Picks the events of one variant alternative and copies them in their order of arrival; the
// others are skipped.
template <typename E>
std::vector<E> events_of(const std::vector<LinkEvent>& events) {
    std::vector<E> out;
    for (const auto& event : events) {
        if (const E* found = std::get_if<E>(&event)) out.push_back(*found);
    }
    return out;
}

// Drives the initiator's pair_begin and pair_finish against the responder's code and decision. The
// context reference is bound to a member of devices, so devices has to be declared first.
class PairingFlow : public ::testing::Test {
protected:
    TwoDevices devices;
    net::io_context& context = devices.context;

    std::string issue() { return devices.responder.manager->issue_pairing_code(); }

    // Runs pair_begin until it returns, but does not wait for the responder's event. Tests that
    // need the IncomingPairing notice drain the context afterwards.
    Result<PairBeginResult, LinkServiceError> begin(std::string code, bool control = false,
                                                    std::string address = "10.0.0.2") {
        return run(context, devices.initiator.manager->pair_begin(std::move(address), std::move(code), control));
    }

    // Empties the responder's event queue and returns the newest session, so events needed later
    // must not be queued yet. It throws when the notice has not arrived, which a missing drain
    // would cause.
    std::string session_of_last_request() {
        auto incoming = events_of<IncomingPairing>(take_events(devices.responder));
        if (incoming.empty()) throw std::runtime_error("no incoming pairing");
        return incoming.back().session_id;
    }

    // Counts recorded requests by the end of their text, whatever the method and host. Tests
    // compare two counts to show whether a call reached the network.
    std::size_t requests_to(std::string_view path) {
        return static_cast<std::size_t>(std::count_if(devices.http->requests.begin(), devices.http->requests.end(),
                                                      [path](const std::string& r) { return r.ends_with(path); }));
    }
};

TEST_F(PairingFlow, BothSidesPairWithTheSameCodeAndSecret) {
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control);
        // Each round gets its own pair of devices, so the peers, events and sessions of the first
        // round cannot satisfy or upset the checks of the second.
        TwoDevices fresh;
        auto& d = fresh;
        const std::string code = d.responder.manager->issue_pairing_code();
        auto begun = run(d.context, d.initiator.manager->pair_begin("10.0.0.2", code, control));
        ASSERT_TRUE(begun.ok()) << text_of(begun.error());
        EXPECT_EQ(begun.value().peer_fingerprint, d.responder.manager->identity().fingerprint());
        EXPECT_EQ(begun.value().peer_name, "Laptop");
        EXPECT_EQ(begun.value().token.size(), 32u);
        drain(d.context);

        auto incoming = events_of<IncomingPairing>(take_events(d.responder));
        ASSERT_EQ(incoming.size(), 1u);
        // Both users compare this value, so the two sides must have derived the same one
        // independently of who shows it.
        EXPECT_EQ(incoming[0].sas, begun.value().sas);
        EXPECT_EQ(incoming[0].peer_name, "Desk");
        EXPECT_EQ(incoming[0].peer_fingerprint, d.initiator.manager->identity().fingerprint());
        EXPECT_EQ(incoming[0].peer_platform, std::optional<std::string>("linux"));
        EXPECT_EQ(incoming[0].requests_control, control);

        // Here the decision comes before the confirmation, so pair_finish finds it made and
        // completes without waiting. The next test covers the opposite order.
        ASSERT_TRUE(d.responder.manager->decide_pairing(incoming[0].session_id, true).ok());
        auto finished = run(d.context, d.initiator.manager->pair_finish(begun.value().token, true));
        ASSERT_TRUE(finished.ok()) << text_of(finished.error());
        ASSERT_TRUE(finished.value().paired);
        ASSERT_TRUE(finished.value().device);
        EXPECT_TRUE(finished.value().device->online);
        EXPECT_EQ(finished.value().device->name, "Laptop");

        ASSERT_EQ(d.initiator.store->peers.size(), 1u);
        ASSERT_EQ(d.responder.store->peers.size(), 1u);
        const LinkedPeer& on_initiator = d.initiator.store->peers.begin()->second;
        const LinkedPeer& on_responder = d.responder.store->peers.begin()->second;
        EXPECT_EQ(on_initiator.fingerprint, d.responder.manager->identity().fingerprint());
        EXPECT_EQ(on_responder.fingerprint, d.initiator.manager->identity().fingerprint());
        // Equal secrets alone would also hold if neither side had derived one, hence the check
        // that the bytes are not all zero.
        EXPECT_EQ(on_initiator.link_secret.bytes(), on_responder.link_secret.bytes());
        EXPECT_FALSE(crypto::is_all_zero(on_initiator.link_secret.bytes()));
        // Control runs one way. With control requested, the initiator's record says the peer is
        // controllable and the responder's says it grants control; the opposite flags stay false
        // in both rounds.
        EXPECT_EQ(on_initiator.controllable, control);
        EXPECT_FALSE(on_initiator.grants_control);
        EXPECT_EQ(on_responder.grants_control, control);
        EXPECT_FALSE(on_responder.controllable);
        ASSERT_EQ(on_initiator.candidates.size(), 1u);
        EXPECT_EQ(on_initiator.candidates[0].address, "10.0.0.2:17800") << "host and port, as the responder stores its side";
        ASSERT_EQ(on_responder.candidates.size(), 1u);
        EXPECT_EQ(on_responder.candidates[0].address, "10.0.0.1:17800");
        EXPECT_EQ(on_responder.platform, std::optional<std::string>("linux"));

        EXPECT_EQ(events_of<Paired>(take_events(d.initiator)).size(), 1u);
        EXPECT_EQ(events_of<Paired>(take_events(d.responder)).size(), 1u);
        // The request ended with the decision (and again, harmlessly, with the confirmation).
        ASSERT_FALSE(d.responder.ended->empty());
        for (const auto& id : *d.responder.ended) EXPECT_EQ(id, incoming[0].session_id);
        // Linked peers keep both devices advertised.
        EXPECT_TRUE(d.initiator.manager->has_peers());
        EXPECT_TRUE(d.responder.manager->advertising());
        // Success must clear the initiator's begun pairing as well as the responder's session, or
        // finished exchanges would go on using up table space.
        EXPECT_EQ(d.initiator.manager->begun_pairing_count(), 0u);
        EXPECT_EQ(d.responder.manager->pending_session_count(), 0u);
    }
}

TEST_F(PairingFlow, AConfirmationWaitsForTheDecisionAndTimesOutAfterSixtySeconds) {
    auto begun = begin(issue());
    ASSERT_TRUE(begun.ok());
    drain(context);
    const std::string session = session_of_last_request();
    // Started rather than run, because pair_finish cannot return until the responder decides;
    // running it to the end here would never come back.
    auto waiting = start(context, devices.initiator.manager->pair_finish(begun.value().token, true));
    EXPECT_FALSE(waiting.done());
    // Ten seconds without a decision is within the limit, so the acceptance must still be open for
    // the decision that follows.
    devices.clock.advance(seconds(10));
    drain(context);
    EXPECT_FALSE(waiting.done());
    ASSERT_TRUE(devices.responder.manager->decide_pairing(session, true).ok());
    drain(context);
    ASSERT_TRUE(waiting.done());
    ASSERT_TRUE(waiting.get().ok()) << text_of(waiting.get().error());
    EXPECT_TRUE(waiting.get().value().paired);

    // No decision: the responder gives up 60 s after the reveal.
    auto again = begin(issue());
    ASSERT_TRUE(again.ok());
    auto undecided = start(context, devices.initiator.manager->pair_finish(again.value().token, true));
    // The wait is checked on both sides of its limit: pending at 59 s, ended at 60 s. Draining
    // after each advance lets the woken timers run before the result is read.
    devices.clock.advance(seconds(59));
    drain(context);
    EXPECT_FALSE(undecided.done());
    devices.clock.advance(seconds(1));
    drain(context);
    ASSERT_TRUE(undecided.done());
    ASSERT_FALSE(undecided.get().ok());
    EXPECT_EQ(text_of(undecided.get().error()), "timed out waiting for confirmation on the peer device");
    // The timeout has to drop the responder's session too, not just answer the initiator.
    EXPECT_EQ(devices.responder.manager->pending_session_count(), 0u);
}

TEST_F(PairingFlow, RejectionsOnEitherSide) {
    // The responder's user rejects.
    auto begun = begin(issue());
    ASSERT_TRUE(begun.ok());
    drain(context);
    // Reading the session id consumes the notice, so the later look at the queue in this test sees
    // no event of this first pairing.
    ASSERT_TRUE(devices.responder.manager->decide_pairing(session_of_last_request(), false).ok());
    auto refused = run(context, devices.initiator.manager->pair_finish(begun.value().token, true));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(text_of(refused.error()), "pairing rejected on the peer device");

    // The initiator's user rejects with no acceptance under way: the responder closes the session.
    auto second = begin(issue());
    ASSERT_TRUE(second.ok());
    drain(context);
    const std::string session = session_of_last_request();
    auto withdrawn = run(context, devices.initiator.manager->pair_finish(second.value().token, false));
    ASSERT_TRUE(withdrawn.ok());
    // Withdrawing is a successful call whose result says that nothing was paired; it is not
    // reported as an error.
    EXPECT_FALSE(withdrawn.value().paired);
    drain(context);
    // The IncomingPairing notice was already taken when the session id was read, so what is left
    // shows the closing that the withdrawal caused.
    auto closed = events_of<PairingClosed>(take_events(devices.responder));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].session_id, session);
    EXPECT_TRUE(devices.initiator.store->peers.empty());
    EXPECT_TRUE(devices.responder.store->peers.empty());
}

TEST_F(PairingFlow, ARejectionWakesTheWaitingAcceptance) {
    auto begun = begin(issue());
    ASSERT_TRUE(begun.ok());
    drain(context);
    auto accepting = start(context, devices.initiator.manager->pair_finish(begun.value().token, true));
    ASSERT_FALSE(accepting.done());
    // Counted after the acceptance has started, so its own /confirm is included and any increase
    // must come from the second acceptance.
    const std::size_t confirms = requests_to("/confirm");

    // A second acceptance fails at once and sends nothing.
    auto twice = run(context, devices.initiator.manager->pair_finish(begun.value().token, true));
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(text_of(twice.error()), "pairing session not found or expired");
    EXPECT_EQ(requests_to("/confirm"), confirms);

    // The rejection uses the same token while the acceptance is suspended. It succeeds itself, and
    // the acceptance ends as though its session were gone instead of waiting out the 60 s.
    auto rejecting = run(context, devices.initiator.manager->pair_finish(begun.value().token, false));
    drain(context);
    ASSERT_TRUE(rejecting.ok()) << text_of(rejecting.error());
    EXPECT_FALSE(rejecting.value().paired);
    ASSERT_TRUE(accepting.done());
    ASSERT_FALSE(accepting.get().ok());
    EXPECT_EQ(text_of(accepting.get().error()), "pairing session not found or expired");
    EXPECT_EQ(devices.initiator.manager->begun_pairing_count(), 0u);
    EXPECT_EQ(devices.responder.manager->pending_session_count(), 0u);
    EXPECT_TRUE(devices.initiator.store->peers.empty());
}

TEST_F(PairingFlow, CodeBegunPairingAndSessionLifetimes) {
    // A code is good for 119 s, not 120.
    std::string code = issue();
    devices.clock.advance(seconds(119));
    auto in_time = begin(code);
    ASSERT_TRUE(in_time.ok()) << text_of(in_time.error());
    // A new code is needed for the second half, since the first one is already 119 s old and has
    // been used.
    code = issue();
    devices.clock.advance(seconds(120));
    auto late = begin(code);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(text_of(late.error()), "pairing code invalid or expired");

    // A begun pairing still counts at 180 s and is gone at 181 s, without a request.
    auto kept = begin(issue());
    ASSERT_TRUE(kept.ok());
    auto dropped = begin(issue());
    ASSERT_TRUE(dropped.ok());
    // Both pairings were begun at the same clock time, so one can be finished at exactly 180 s and
    // the other at 181 s.
    devices.clock.advance(seconds(180));
    std::size_t confirms = requests_to("/confirm");
    (void)run(context, devices.initiator.manager->pair_finish(kept.value().token, false));
    // Whether the request goes out is what shows that the initiator still knew the pairing. The
    // result of the call is ignored, because the responder's session ends at 180 s on its own.
    EXPECT_EQ(requests_to("/confirm"), confirms + 1);
    devices.clock.advance(seconds(1));
    confirms = requests_to("/confirm");
    auto expired = run(context, devices.initiator.manager->pair_finish(dropped.value().token, false));
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(text_of(expired.error()), "pairing session not found or expired");
    EXPECT_EQ(requests_to("/confirm"), confirms);

    // A revealed session that is never confirmed disappears 180 s after its hello.
    ASSERT_TRUE(begin(issue()).ok());
    // The starting count is compared instead of a fixed number. A prune at 179 s must leave it as
    // it was, and one at 180 s must bring it to zero.
    const std::size_t before = devices.responder.manager->pending_session_count();
    devices.clock.advance(seconds(179));
    devices.responder.manager->prune_tables();
    EXPECT_EQ(devices.responder.manager->pending_session_count(), before);
    devices.clock.advance(seconds(1));
    devices.responder.manager->prune_tables();
    EXPECT_EQ(devices.responder.manager->pending_session_count(), 0u);
}

TEST_F(PairingFlow, ThirtyThreeBegunPairingsAreTooMany) {
    // Every round issues its own code, and none of the 32 exchanges is finished, so all of them
    // are still open when the next one is tried.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(begin(issue()).ok()) << i;
    auto refused = begin(issue());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(text_of(refused.error()), "device link not available on this host");
    // Once 180 s have passed there is room again. The code is issued after the advance, because
    // one issued before would have run out at 120 s.
    devices.clock.advance(seconds(180));
    EXPECT_TRUE(begin(issue()).ok());
}

TEST_F(PairingFlow, WrongCodesBlockTheAddressButNotItsNeighbour) {
    const std::string code = issue();
    for (int i = 0; i < 10; ++i) {
        // The guess switches to 222222 if the issued code happens to be 111111, so that each of
        // the ten attempts is wrong for certain.
        auto wrong = begin(code == "111111" ? "222222" : "111111");
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(text_of(wrong.error()), "pairing code invalid or expired");
    }
    EXPECT_EQ(devices.responder.manager->attempt_failures("10.0.0.1"), 10u);
    // The right code is refused as well, because the block depends on the address and is checked
    // regardless of what the hello contains.
    auto blocked = begin(code);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(text_of(blocked.error()), "too many failed pairing attempts, try again later");
    EXPECT_EQ(devices.responder.manager->attempt_failures("10.0.0.1"), 10u) << "a blocked hello is not counted";

    devices.http->sites[std::string(kResponderUrl)].peer_ip = "10.0.0.9";
    auto neighbour = begin(code);
    EXPECT_TRUE(neighbour.ok()) << text_of(neighbour.error());
}

TEST_F(PairingFlow, ASixtyFifthEventWaitsWhileARevealStillAnswers) {
    auto& manager = *devices.responder.manager;
    // Sixty-four events fill the channel, and each of these sends completes at once. The next one
    // has to wait for a free slot.
    for (int i = 0; i < 64; ++i) (void)run(context, finished(manager.emit_event(PeerLost{})));
    auto sixty_fifth = start(context, finished(manager.emit_event(Unpaired{.fingerprint = "x"})));
    EXPECT_FALSE(sixty_fifth.done());

    // The pairing's own notice finds the channel full too. If the reveal waited for that notice to
    // be queued, pair_begin would not return here.
    auto begun = begin(issue());
    ASSERT_TRUE(begun.ok()) << "the reveal answered although the channel is full";
    EXPECT_FALSE(sixty_fifth.done());

    // The agent catches up: the 65th event and then the notice arrive, nothing is dropped.
    std::vector<LinkEvent> seen;
    // Draining after each receive lets a waiting sender fill the freed slot. The total is 64 lost
    // peers, one Unpaired and one IncomingPairing, which makes 66; the bound of 70 rounds keeps a
    // lost event from looping forever.
    for (int round = 0; round < 70 && seen.size() < 66; ++round) {
        auto next = devices.responder.events->try_recv();
        if (next.ok()) seen.push_back(std::move(next).value());
        drain(context);
    }
    EXPECT_TRUE(sixty_fifth.done());
    ASSERT_EQ(seen.size(), 66u);
    EXPECT_EQ(events_of<Unpaired>(seen).size(), 1u);
    auto incoming = events_of<IncomingPairing>(seen);
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].sas, begun.value().sas);
}

TEST_F(PairingFlow, EventsToAGoneAgentAreDropped) {
    // Dropping the receiver closes the channel. A send must then finish at once, and pairing must
    // still begin although nobody will read its notice.
    devices.responder.events.reset();
    auto sent = start(context, finished(devices.responder.manager->emit_event(PeerLost{})));
    EXPECT_TRUE(sent.done());
    EXPECT_TRUE(begin(issue()).ok());
}

}  // namespace
}  // namespace quorvale::link::testing
