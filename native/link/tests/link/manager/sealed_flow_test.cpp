// sealed_flow_test.cpp: two paired link managers talk through sealed requests: the information
// exchange, task dispatch to a sink, replays, the clock window, tampered bodies, unpairing and
// the control credential, with a third device where one is needed.
#include <gtest/gtest.h>

#include "link/crypto/sealed_crypto.hpp"
#include "link_test_support.hpp"

namespace quorvale::link::testing {
namespace {

using std::chrono::seconds;

// Headers and body stay together because the tag in the headers is computed over the body;
// changing one without the other makes the request fail.
struct SealedCrafted {
    sealed::SealedRequestHeaders headers;
    std::string body;
};

// A request built by hand, as a requester holding `secret` would, at time `ts`.
SealedCrafted sealed_craft(const crypto::Secret32& secret, const std::string& requester, const std::string& responder,
                           std::string_view path, std::string_view plaintext, std::int64_t ts, const std::string& nonce) {
    // These parts go into both the associated data of the seal and the tag. A request made for one
    // path, nonce or pair of devices therefore fails under another.
    const crypto::RequestParts parts{.method = "POST", .path = path, .nonce = nonce, .requester = requester,
                                     .responder = responder};
    // The body is sealed with a key derived from the link secret, while the tag below is computed
    // with the secret itself.
    const crypto::Secret32 key = crypto::aead_key(secret);
    // The callback supplies the bytes that would otherwise be random. With a constant 7 a test
    // builds the same request on each run.
    std::string body = crypto::seal(key, crypto::request_aad(parts), plaintext, [](std::span<std::uint8_t> out) {
        for (auto& byte : out) byte = 7;
    });
    // The tag reads body before body is moved into the result. Braced initialisers are evaluated
    // from left to right, so headers must stay ahead of body.
    return SealedCrafted{.headers = {.device = requester,
                                     .nonce = nonce,
                                     .tag = crypto::request_tag(secret, parts, ts, body),
                                     .enc = "v2",
                                     .ts = ts},
                         .body = std::move(body)};
}

// Empties the device's queue; the fixture also calls it for this effect alone and ignores the
// result.
std::vector<LinkEvent> sealed_take_events(Device& device) {
    std::vector<LinkEvent> out;
    for (;;) {
        auto next = device.events->try_recv();
        if (!next.ok()) return out;
        out.push_back(std::move(next).value());
    }
}

// Counts the events of one type, for checks that something was announced exactly once.
template <typename E>
std::size_t sealed_count(const std::vector<LinkEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const LinkEvent& e) {
        return std::holds_alternative<E>(e);
    }));
}

// Device A is the initiator and may control B, the responder. Most tests either call A's manager
// and look at B's store, or craft a request from A and let B open it.
class SealedFlow : public ::testing::Test {
protected:
    // Taking the events after pairing discards what the pairing itself queued, so later counts
    // start from nothing.
    SealedFlow() {
        devices.pair(devices.initiator, devices.responder, "10.0.0.2", true);
        sealed_take_events(devices.initiator);
        sealed_take_events(devices.responder);
    }

    // Must come before context, which is a reference to a member of it and is initialised in
    // declaration order.
    TwoDevices devices;
    net::io_context& context = devices.context;
    LinkManager& a() { return *devices.initiator.manager; }
    LinkManager& b() { return *devices.responder.manager; }
    const std::string& a_fp() { return a().identity().fingerprint(); }
    const std::string& b_fp() { return b().identity().fingerprint(); }
    // Returns the stored record itself, so a test can edit it in place. It throws once the record
    // has been removed, for instance after A has unpaired B.
    LinkedPeer& a_record_of_b() { return devices.initiator.store->peers.at(b_fp()); }
    LinkedPeer& b_record_of_a() { return devices.responder.store->peers.at(a_fp()); }
    // Derived from B's start time and the seconds moved so far, so it is right only while the
    // clock is moved through advance(). Calling devices.clock.advance() directly leaves it behind.
    std::int64_t now() { return b().started_at() + (std::chrono::duration_cast<seconds>(elapsed)).count(); }

    // A request from A to B's info route, checked by B.
    Result<sealed::OpenedRequest, sealed::SealedRejection> b_opens(const SealedCrafted& request,
                                                                   std::string_view path = sealed::kInfoPath) {
        return run(context, b().open_sealed_request(path, request.headers, request.body));
    }
    // Seals with the secret in A's current record and for the info route. A test that checks
    // another route or an old secret has to call sealed_craft itself.
    SealedCrafted from_a(std::int64_t ts, const std::string& nonce, std::string_view plaintext = "{}") {
        return sealed_craft(a_record_of_b().link_secret, a_fp(), b_fp(), sealed::kInfoPath, plaintext, ts, nonce);
    }
    // Moves the manual clock and the fixture's own count together; now() depends on the two
    // staying equal.
    void advance(seconds by) {
        devices.clock.advance(by);
        elapsed += by;
    }

    seconds elapsed{0};
};

// Turns each outcome into one word to compare. A rejection without a reason reads "not a 401", so
// it cannot pass for one of the expected reasons.
std::string sealed_reason_of(const Result<sealed::OpenedRequest, sealed::SealedRejection>& opened) {
    if (opened.ok()) return "opened";
    return opened.error().reason.value_or("not a 401");
}

// The information route reads nothing of the roster for a request that fails the sealed checks,
// and makes its own hello from the requester's record as it was before the requester's is applied.
TEST_F(SealedFlow, TheInformationRouteReadsTheRosterOnlyForAnOpenedRequest) {
    std::vector<std::string> made_for;
    // The coroutine uses the reference captured by the lambda object, so that object has to
    // outlive the awaitable. Keeping it in a named local ensures this; a temporary could be gone
    // before the body runs.
    const auto own = [&made_for](const LinkedPeer& before) -> net::awaitable<LinkHello> {
        made_for.push_back(before.name);
        co_return LinkHello{.name = "Laptop"};
    };
    SealedCrafted untagged = from_a(now(), "untagged");
    untagged.headers.tag.clear();
    // Stamped 600 s ahead, well outside the 120 s window, but with a valid tag. Together with the
    // untagged request it covers two different early refusals.
    SealedCrafted skewed = from_a(now() + 600, "skewed");
    for (const SealedCrafted* request : {&untagged, &skewed}) {
        // Reset for each request so that a read caused by the first cannot be mistaken for one
        // caused by the second.
        devices.responder.store->peer_reads = 0;
        auto refused = run(context, b().respond_info(request->headers, request->body, own));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(devices.responder.store->peer_reads, 0) << request->headers.nonce;
    }
    EXPECT_TRUE(made_for.empty());

    // Copied as a string, because the request below changes the very record it comes from.
    const std::string before = b_record_of_a().name;
    const SealedCrafted renamed = from_a(now(), "renamed", R"({"v":2,"addrs":[],"name":"Desk Two"})");
    auto answered = run(context, b().respond_info(renamed.headers, renamed.body, own));
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered.value().changed);
    // The callback saw the old name although the call ends with the new one stored, which fixes
    // the order: build the answer first, apply the requester's hello afterwards.
    EXPECT_EQ(made_for, std::vector<std::string>{before});
    EXPECT_EQ(b_record_of_a().name, "Desk Two");
}

TEST_F(SealedFlow, TheInformationExchangeUpdatesBothRecords) {
    devices.http->sites[std::string(kResponderUrl)].hello =
        LinkHello{.addrs = {"10.0.0.2:17800"}, .name = "Laptop Pro", .platform = "windows", .app_version = "0.6.4",
                  .cloud_device_id = std::nullopt, .default_save_dir = "D:\\Downloads", .path_style = "windows"};
    // The name and cloud id reach B from A's profile, while the save directory and path style come
    // from the meta argument. The hello sent to B must combine the two.
    LinkProfile renamed = a().local_profile();
    renamed.name = "Desk Two";
    renamed.cloud_device_id = "dev-1";
    ASSERT_TRUE(a().replace_profile(renamed));
    const LinkHello meta{.default_save_dir = "/home/me/dl", .path_style = "posix"};
    // Moves the clock away from the pairing time, so that last_seen_at can equal now() only if the
    // exchange updated it.
    advance(seconds(5));
    auto exchanged = run(context, a().exchange_peer_info(b_fp(), meta));
    ASSERT_TRUE(exchanged.ok()) << text_of(exchanged.error());
    EXPECT_TRUE(exchanged.value()) << "the record of the peer changed";

    const LinkedPeer& on_a = a_record_of_b();
    EXPECT_EQ(on_a.name, "Laptop Pro");
    EXPECT_EQ(on_a.platform, std::optional<std::string>("windows"));
    EXPECT_EQ(on_a.path_style, std::optional<std::string>("windows"));
    EXPECT_EQ(on_a.default_save_dir, std::optional<std::string>("D:\\Downloads"));
    EXPECT_EQ(on_a.last_seen_at, now());
    const LinkedPeer& on_b = b_record_of_a();
    EXPECT_EQ(on_b.name, "Desk Two");
    EXPECT_EQ(on_b.cloud_device_id, std::optional<std::string>("dev-1"));
    EXPECT_EQ(on_b.default_save_dir, std::optional<std::string>("/home/me/dl"));
    EXPECT_EQ(on_b.path_style, std::optional<std::string>("posix"));
    // The request really was sealed: the body is not the hello's text.
    ASSERT_EQ(devices.http->sealed_sent.size(), 1u);
    EXPECT_EQ(devices.http->sealed_sent[0].body.find("Desk Two"), std::string::npos);
    EXPECT_EQ(devices.http->sealed_sent[0].content_type, "application/octet-stream");
}

TEST_F(SealedFlow, ADispatchReachesTheSinkAndReturnsItsId) {
    // The arguments have surrounding spaces to show that they are trimmed. A file name of just
    // spaces becomes absent instead of an empty name.
    auto dispatched = run(context, a().dispatch_task(b_fp(), "  https://example.com/a.iso ", " /srv/dl ", "  "));
    ASSERT_TRUE(dispatched.ok()) << text_of(dispatched.error());
    EXPECT_EQ(dispatched.value(), "task-1");
    const auto& sink = devices.http->sites[std::string(kResponderUrl)].sink;
    ASSERT_EQ(sink->tasks.size(), 1u);
    EXPECT_EQ(sink->tasks[0].url, "https://example.com/a.iso");
    EXPECT_EQ(sink->tasks[0].save_dir, std::optional<std::string>("/srv/dl"));
    EXPECT_EQ(sink->tasks[0].file_name, std::nullopt);

    // Refusals before the network: a relative directory for a posix peer, a bad file name.
    const std::size_t sent = devices.http->sealed_sent.size();
    // Refused on the sender's side, where the peer's path style is known. The count taken above
    // proves that no sealed request left for any of the three refusals.
    auto relative = run(context, a().dispatch_task(b_fp(), "https://example.com/b", "downloads", std::nullopt));
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().kind(), LinkServiceErrc::save_dir_not_absolute);
    // The name "con.txt" is reserved on Windows even with its extension, and it is refused here
    // although the peer is not a Windows device.
    auto reserved = run(context, a().dispatch_task(b_fp(), "https://example.com/b", std::nullopt, "con.txt"));
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(text_of(reserved.error()), "invalid fileName");
    auto unknown = run(context, a().dispatch_task(std::string(64, 'c'), "https://example.com/b", std::nullopt, std::nullopt));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(text_of(unknown.error()), "peer is not paired");
    EXPECT_EQ(devices.http->sealed_sent.size(), sent);

    // The sink's refusal comes back as the peer's error.
    sink->refuse = link_error(LinkErrc::store, "no room");
    auto refused = run(context, a().dispatch_task(b_fp(), "https://example.com/c", std::nullopt, std::nullopt));
    ASSERT_FALSE(refused.ok());
    // The message grows at each step: the sink's store error becomes the text of an HTTP 500
    // answer, which the sender wraps as an io error.
    EXPECT_EQ(text_of(refused.error()), "link io error: peer returned HTTP 500 Internal Server Error: link store error: no room");
}

TEST_F(SealedFlow, AReplayedRequestIsUnauthorized) {
    auto dispatched = run(context, a().dispatch_task(b_fp(), "https://example.com/a.iso", std::nullopt, std::nullopt));
    ASSERT_TRUE(dispatched.ok()) << text_of(dispatched.error());
    ASSERT_EQ(devices.http->sealed_sent.size(), 1u);
    // The same bytes again, as an eavesdropper would send them.
    LinkHttpRequest again = devices.http->sealed_sent[0];
    // Sent straight through the HTTP layer, bypassing A's manager, which would build a new request
    // with its own nonce.
    auto answer = run(context, devices.http->send(again));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value().status, 401u);
    EXPECT_EQ(json::parse(answer.value().body).as_object().at("reason"), "unauthorized");
    // The 401 alone would not show that the task was left alone; the sink must still hold the
    // single task from the first delivery.
    EXPECT_EQ(devices.http->sites[std::string(kResponderUrl)].sink->tasks.size(), 1u);
    // A caller that retries builds a new request, which is served.
    auto retried = run(context, a().dispatch_task(b_fp(), "https://example.com/a.iso", std::nullopt, std::nullopt));
    ASSERT_TRUE(retried.ok());
    // The id shows that the sink numbered this as its second task, so the replay in between did
    // not reach it.
    EXPECT_EQ(retried.value(), "task-2");
}

// A restart empties no record: the manager that follows on the same store refuses what its
// predecessor served, also a request stamped up to the whole window ahead.
TEST_F(SealedFlow, AServedRequestStaysSpentForTheNextManagerOnTheSameStore) {
    const std::vector<SealedCrafted> captured = {from_a(now() + 3, "captured-3"), from_a(now() + 100, "captured-100")};
    for (const auto& request : captured) {
        // Each request is opened once and refused the second time, which records both as spent
        // before the restart.
        EXPECT_EQ(sealed_reason_of(b_opens(request)), "opened");
        EXPECT_EQ(sealed_reason_of(b_opens(request)), "unauthorized");
    }
    // Ten seconds place the restart between the two stamps: 3 s ahead is now before the new start,
    // 100 s ahead is after it and still within the window.
    advance(seconds(10));
    auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
    // The new manager shares the store, the HTTP layer and the clock with its predecessor. Only
    // the store can tell it what was already served.
    LinkManagerParts parts{.store = devices.responder.store, .http = devices.http, .advertiser = nullptr, .hooks = {},
                           .env = LinkEnvironment{.clock = &devices.clock}};
    // The old identity is handed over, since the captured requests name B's fingerprint as
    // responder and would not verify for a new one.
    auto restarted = assembled(context, LinkManagerConfig{}, std::move(parts), std::move(sender), b().identity());
    ASSERT_TRUE(restarted.ok());
    ASSERT_EQ(restarted.value()->identity().fingerprint(), b_fp());
    // The one stamped 3 s ahead is now older than the start; the one 100 s ahead is not, and is
    // refused as spent.
    const std::string reasons[] = {"clockSkew", "unauthorized"};
    for (std::size_t i = 0; i < captured.size(); ++i) {
        EXPECT_EQ(sealed_reason_of(run(context, restarted.value()->open_sealed_request(sealed::kInfoPath, captured[i].headers,
                                                                                        captured[i].body))),
                  reasons[i]);
    }
    // A new nonce opens, so the refusals above are due to those requests and not to the restarted
    // manager refusing everything.
    const SealedCrafted fresh = from_a(now(), "fresh");
    EXPECT_EQ(sealed_reason_of(run(context, restarted.value()->open_sealed_request(sealed::kInfoPath, fresh.headers, fresh.body))),
              "opened");
    // Entries leave the kept record once they have expired.
    advance(seconds(300));
    const SealedCrafted later = from_a(now(), "later");
    EXPECT_EQ(sealed_reason_of(run(context, restarted.value()->open_sealed_request(sealed::kInfoPath, later.headers, later.body))),
              "opened");
    // Counted from the first stamp, the request 100 s ahead left the window after 220 s, and the
    // clock now stands at 310 s. The older entries are gone, and the one just opened remains.
    EXPECT_EQ(devices.responder.store->spent.size(), 1u);
}

TEST_F(SealedFlow, TheClockWindowAndTheStartTime) {
    // Moves the clock far past the start of the manager. Without this, the request at t - 120
    // would be older than the start and be refused for that reason instead.
    advance(seconds(1000));
    const std::int64_t t = now();
    // The window includes both ends: 120 s either way opens, 121 s does not. The smallest stamp
    // would overflow a plain signed subtraction from the current time, so the extremes must be
    // refused without one.
    const struct {
        std::int64_t ts;
        std::string outcome;
    } cases[] = {
        {t, "opened"},        {t - 120, "opened"},      {t + 120, "opened"},
        {t - 121, "clockSkew"}, {t + 121, "clockSkew"}, {0, "clockSkew"},
        {std::numeric_limits<std::int64_t>::min(), "clockSkew"}, {std::numeric_limits<std::int64_t>::max(), "clockSkew"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives every case its own nonce, so no case can be refused as a replay of an
        // earlier one.
        EXPECT_EQ(sealed_reason_of(b_opens(from_a(c.ts, "n" + std::to_string(++n)))), c.outcome) << c.ts;
    }
    // Within the window but before the manager started: a request recorded before a restart.
    TwoDevices fresh;
    fresh.pair(fresh.initiator, fresh.responder, "10.0.0.2", false);
    // No time passes on these devices after the start, so started - 1 is just one second old. Its
    // refusal can come only from the start time, and a stamp equal to the start is still accepted.
    const std::int64_t started = fresh.responder.manager->started_at();
    const auto& secret = fresh.initiator.store->peers.begin()->second.link_secret;
    const std::string from = fresh.initiator.manager->identity().fingerprint();
    const std::string to = fresh.responder.manager->identity().fingerprint();
    for (const auto& [ts, outcome] : {std::pair<std::int64_t, std::string>{started - 1, "clockSkew"}, {started, "opened"}}) {
        // The nonce is built from the stamp, which differs between the two cases.
        auto request = sealed_craft(secret, from, to, sealed::kInfoPath, "{}", ts, "s" + std::to_string(ts));
        EXPECT_EQ(sealed_reason_of(run(fresh.context, fresh.responder.manager->open_sealed_request(sealed::kInfoPath, request.headers,
                                                                                            request.body))),
                  outcome);
    }
}

TEST_F(SealedFlow, ATamperedBodyKeepsItsNonceWhileAnUnopenableBodySpendsIt) {
    const std::int64_t t = now();
    // Taken as a baseline, so the checks below count only the entries this test adds.
    const std::size_t cached = b().replay_cache_size();
    // The tag covers the body: a changed byte fails the tag, before the replay cache.
    SealedCrafted tampered = from_a(t, "tampered");
    const std::string original = tampered.body;
    // Flips the lowest bit of the last byte, the smallest change that the tag has to notice.
    tampered.body.back() = static_cast<char>(tampered.body.back() ^ 1);
    EXPECT_EQ(sealed_reason_of(b_opens(tampered)), "unauthorized");
    EXPECT_EQ(b().replay_cache_size(), cached);
    tampered.body = original;
    // The same nonce opens once the body is restored. If the failed attempt had spent it, anyone
    // could block a genuine request by sending a damaged copy first.
    EXPECT_EQ(sealed_reason_of(b_opens(tampered)), "opened");

    // A body the tag covers but that does not open: the nonce is spent.
    SealedCrafted wrong_route = sealed_craft(a_record_of_b().link_secret, a_fp(), b_fp(), sealed::kTasksPath, "{}", t, "spent");
    // A request for another route fails its tag here and spends nothing either.
    EXPECT_EQ(sealed_reason_of(b_opens(wrong_route, sealed::kInfoPath)), "unauthorized");
    EXPECT_EQ(b().replay_cache_size(), cached + 1);  // only the request served above
    // The tag is made for the right route and devices, so this request passes every check up to
    // opening the body.
    const crypto::RequestParts parts{.method = "POST", .path = sealed::kInfoPath, .nonce = "spent2",
                                     .requester = a_fp(), .responder = b_fp()};
    // The tag starts empty because it is computed from the finished body just below. The 27 bytes
    // were never sealed, so opening them must fail.
    SealedCrafted unopenable{.headers = {.device = a_fp(), .nonce = "spent2", .tag = "", .enc = "v2", .ts = t},
                             .body = std::string(27, 'x')};
    unopenable.headers.tag = crypto::request_tag(a_record_of_b().link_secret, parts, t, unopenable.body);
    EXPECT_EQ(sealed_reason_of(b_opens(unopenable)), "unauthorized");
    // The two new entries are the restored request and the one that did not open; the tampered
    // body and the wrong route added none.
    EXPECT_EQ(b().replay_cache_size(), cached + 2);
    // The genuine request with that nonce now comes too late.
    EXPECT_EQ(sealed_reason_of(b_opens(from_a(t, "spent2"))), "unauthorized");
    // Expired entries leave with the periodic pass.
    advance(seconds(121));
    b().prune_tables();
    // All entries were stamped t and the window ends at t + 120, so at t + 121 a replay would fail
    // the clock check anyway and the entries can go.
    EXPECT_EQ(b().replay_cache_size(), 0u);
}

TEST_F(SealedFlow, FormAndRosterChecksComeFirst) {
    const std::int64_t t = now();
    SealedCrafted request = from_a(t, "form");
    // Changes one header on a copy and leaves the tag as it was, unless the tag is what changes.
    // The original stays intact for the last check.
    auto refused = [&](auto change) {
        SealedCrafted copy = request;
        change(copy.headers);
        return sealed_reason_of(b_opens(copy));
    };
    // The scheme name is compared with its exact case, so "V2" does not stand for "v2".
    EXPECT_EQ(refused([](auto& h) { h.enc = "V2"; }), "unauthorized");
    EXPECT_EQ(refused([](auto& h) { h.nonce = "a.b"; }), "unauthorized");
    // An uppercase tag is refused too, so the tag has one accepted spelling. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    EXPECT_EQ(refused([](auto& h) {
                  for (char& c : h.tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              }),
              "unauthorized");
    // An unknown device gets a different reason from a malformed request, which tells the sender
    // that the pairing is gone and not that its request was bad.
    EXPECT_EQ(refused([](auto& h) { h.device = std::string(64, 'c'); }), "notPaired");
    EXPECT_EQ(b().replay_cache_size(), 0u);
    // None of the refusals spent the nonce "form", so the unchanged request still opens.
    EXPECT_EQ(sealed_reason_of(b_opens(request)), "opened");
}

TEST_F(SealedFlow, AfterUnpairingTheOtherSideIsRevokedAndLaterRequestsAreNotPaired) {
    // Copied before unpairing, because the record that holds it is deleted by the call below.
    const crypto::Secret32 secret = a_record_of_b().link_secret;
    auto unpaired = run(context, a().unpair(b_fp()));
    ASSERT_TRUE(unpaired.ok()) << text_of(unpaired.error());
    EXPECT_FALSE(devices.initiator.store->peers.contains(b_fp()));
    EXPECT_EQ(sealed_count<Unpaired>(sealed_take_events(devices.initiator)), 1u);
    // The two sides end differently: A deletes its record, while B keeps its own and marks it as
    // revoked until its user removes it.
    EXPECT_TRUE(b_record_of_a().revoked);
    EXPECT_EQ(sealed_count<Revoked>(sealed_take_events(devices.responder)), 1u);

    // A's old secret no longer opens anything on B; B's requests find no record on A.
    auto late = sealed_craft(secret, a_fp(), b_fp(), sealed::kInfoPath, "{}", now(), "late");
    // The request is correctly sealed and stamped, so the revoked record is the only ground for
    // refusing it.
    EXPECT_EQ(sealed_reason_of(b_opens(late)), "notPaired");
    auto back = sealed_craft(secret, b_fp(), a_fp(), sealed::kInfoPath, "{}", now(), "back");
    EXPECT_EQ(sealed_reason_of(run(context, a().open_sealed_request(sealed::kInfoPath, back.headers, back.body))), "notPaired");
    // B no longer sends to A, and nothing leaves for a revoked peer.
    const std::size_t sent = devices.http->requests.size();
    auto dispatch = run(context, b().dispatch_task(a_fp(), "https://example.com/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(dispatch.ok());
    EXPECT_EQ(text_of(dispatch.error()), "peer is not paired");
    // The probe reports failure without asking the network, as the unchanged request count after
    // it confirms.
    EXPECT_FALSE(run(context, b().probe_peer(a_fp())));
    EXPECT_EQ(devices.http->requests.size(), sent);
    // Removing the revoked record sends no announcement; removing it again is "not paired".
    ASSERT_TRUE(run(context, b().unpair(a_fp())).ok());
    EXPECT_EQ(devices.http->requests.size(), sent);
    // The first removal deleted the revoked record, so this one finds nothing and fails like any
    // unknown peer.
    auto again = run(context, b().unpair(a_fp()));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(text_of(again.error()), "peer is not paired");
}

TEST_F(SealedFlow, ASecondAnnouncementRevokesOnce) {
    // The same announcement sent twice from A's secret, each with its own nonce.
    for (const std::string nonce : {"u1", "u2"}) {
        // Each announcement has its own nonce, so the second cannot be refused as a replay; its
        // refusal must come from the revoked record.
        auto request = sealed_craft(a_record_of_b().link_secret, a_fp(), b_fp(), sealed::kUnpairPath, R"({"v":2})", now(), nonce);
        auto reply = run(context, b().handle_peer_unpair(request.headers, request.body));
        if (nonce == "u1") {
            ASSERT_TRUE(reply.ok());
            const crypto::RequestParts parts{.method = "POST", .path = sealed::kUnpairPath, .nonce = nonce,
                                             .requester = a_fp(), .responder = b_fp()};
            // The reply opens with the associated data of this very request, nonce included, which
            // ties it to the question it answers.
            EXPECT_EQ(crypto::open(crypto::aead_key(a_record_of_b().link_secret), crypto::reply_aad(parts), reply.value()),
                      std::optional<std::string>(R"({"ok":true})"));
        } else {
            // The revoked record answers like an unpaired device, before anything changes.
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error().reason, std::optional<std::string>("notPaired"));
        }
    }
    // The device's user is told once, however often the announcement arrives.
    EXPECT_EQ(sealed_count<Revoked>(sealed_take_events(devices.responder)), 1u);
}

TEST_F(SealedFlow, UnpairingAnUnreachablePeerStillRemovesIt) {
    // The announcement to the peer is a courtesy: when it cannot be delivered, A still removes its
    // record, and B's record stays as it was because B never heard of it.
    devices.http->sites[std::string(kResponderUrl)].down = true;
    auto unpaired = run(context, a().unpair(b_fp()));
    ASSERT_TRUE(unpaired.ok());
    EXPECT_FALSE(devices.initiator.store->peers.contains(b_fp()));
    EXPECT_FALSE(b_record_of_a().revoked);
}

TEST_F(SealedFlow, UnpairingAPeerThatNeverAnswersEndsAfterThreeSeconds) {
    // Unlike a site that is down, this one accepts the request and never answers, so only the time
    // limit can end the call.
    devices.http->sites[std::string(kResponderUrl)].hang = true;
    auto unpairing = start(context, a().unpair(b_fp()));
    EXPECT_FALSE(unpairing.done());
    devices.clock.advance(std::chrono::milliseconds(2999));
    drain(context);
    EXPECT_FALSE(unpairing.done());
    // The record is deleted after the announcement ends, not before; until then A still needs its
    // secret and addresses.
    EXPECT_TRUE(devices.initiator.store->peers.contains(b_fp()));
    devices.clock.advance(std::chrono::milliseconds(1));
    drain(context);
    ASSERT_TRUE(unpairing.done());
    EXPECT_TRUE(unpairing.get().ok());
    EXPECT_FALSE(devices.initiator.store->peers.contains(b_fp()));
    // One sealed request in total: the announcement is not tried again after the limit.
    EXPECT_EQ(devices.http->sealed_sent.size(), 1u);
}

TEST_F(SealedFlow, TheControlTokenVerifiesOnlyOnItsTargetWhileControlIsGranted) {
    auto token = run(context, a().control_credential(b_fp()));
    ASSERT_TRUE(token.ok()) << text_of(token.error());
    EXPECT_TRUE(token.value().starts_with("qvl1." + a_fp() + "."));
    // The parts add up to 113 characters: 4 for the prefix, 64 for the fingerprint, 43 for the
    // last part and two dots.
    EXPECT_EQ(token.value().size(), 4u + 1 + 64 + 1 + 43);
    // Asking again gives the same token, so it is derived from the pairing and not drawn anew.
    EXPECT_EQ(run(context, a().control_credential(b_fp())).value(), token.value());
    // A token that verifies yields the fingerprint of the device that holds control, so the caller
    // learns who is acting.
    EXPECT_EQ(run(context, b().verify_control_token(token.value())), std::optional<std::string>(a_fp()));
    // B may not control A: B cannot issue one, and A does not accept B's forgery.
    auto reverse = run(context, b().control_credential(a_fp()));
    ASSERT_FALSE(reverse.ok());
    EXPECT_EQ(text_of(reverse.error()), "peer is not paired");
    // B knows the shared secret and can therefore compute a well-formed token with the roles
    // swapped. A refuses it because its record of B does not grant control.
    const auto forged = crypto::control_token(b_record_of_a().link_secret, b_fp(), a_fp());
    ASSERT_TRUE(forged);
    EXPECT_EQ(run(context, a().verify_control_token(*forged)), std::nullopt);
    // A third device, also controlled by A, does not accept the token meant for B.
    Device third = devices.make("Third", "http://10.0.0.3:17800");
    // The same controller and the same rights, but a separate pairing, so a token that worked on
    // both targets would show that it is not bound to its target.
    devices.pair(devices.initiator, third, "10.0.0.3", true);
    EXPECT_EQ(run(context, third.manager->verify_control_token(token.value())), std::nullopt);
    auto for_third = run(context, a().control_credential(third.manager->identity().fingerprint()));
    ASSERT_TRUE(for_third.ok());
    EXPECT_NE(for_third.value(), token.value());
    EXPECT_EQ(run(context, third.manager->verify_control_token(for_third.value())), std::optional<std::string>(a_fp()));
    // The check is made in the other direction as well: the token for the third device is worth
    // nothing on B.
    EXPECT_EQ(run(context, b().verify_control_token(for_third.value())), std::nullopt);
    // Once B holds A's pairing revoked, the same token no longer verifies.
    b_record_of_a().revoked = true;
    EXPECT_EQ(run(context, b().verify_control_token(token.value())), std::nullopt);
    // The revoked mark is taken back before control is withdrawn, so each of the two conditions is
    // shown to block the token on its own.
    b_record_of_a().revoked = false;
    b_record_of_a().grants_control = false;
    EXPECT_EQ(run(context, b().verify_control_token(token.value())), std::nullopt);
}

TEST_F(SealedFlow, ADiscoveredAddressIsTriedFirstAndPromotedOnlyOnceItWorked) {
    // B also answers at a second address that discovery saw.
    const std::string second = "http://10.0.0.22:17800";
    // Copies B's whole entry, so the same device with the same identity answers at both addresses.
    devices.http->sites[second] = devices.http->sites[std::string(kResponderUrl)];
    devices.initiator.browsing->routes[b_fp()] = protocol::PeerCandidate{.kind = protocol::LinkRouteKind::direct, .address = "10.0.0.22:17800"};
    auto dispatched = run(context, a().dispatch_task(b_fp(), "https://example.com/a", std::nullopt, std::nullopt));
    ASSERT_TRUE(dispatched.ok()) << text_of(dispatched.error());
    // The address that worked moves to the front and the stored one is kept behind it. Once
    // promoted, the discovered route is no longer listed as learned.
    ASSERT_EQ(a_record_of_b().candidates.size(), 2u);
    EXPECT_EQ(a_record_of_b().candidates[0].address, "10.0.0.22:17800");
    EXPECT_EQ(a_record_of_b().candidates[1].address, "10.0.0.2:17800");
    EXPECT_EQ(a().learned_route(b_fp()), std::nullopt);

    // A discovered address that does not answer: the stored one carries the request and the
    // table entry stays.
    devices.http->sites["http://10.0.0.33:17800"].down = true;
    devices.initiator.browsing->routes[b_fp()] = protocol::PeerCandidate{.kind = protocol::LinkRouteKind::direct, .address = "10.0.0.33:17800"};
    // The request succeeds although the first address fails, because the stored candidates are
    // tried next.
    auto second_dispatch = run(context, a().dispatch_task(b_fp(), "https://example.com/b", std::nullopt, std::nullopt));
    ASSERT_TRUE(second_dispatch.ok()) << text_of(second_dispatch.error());
    // The failed address must not enter the record, or later requests would begin with one that
    // has never worked.
    EXPECT_EQ(a_record_of_b().candidates[0].address, "10.0.0.22:17800");
    EXPECT_TRUE(a().learned_route(b_fp()));

    // Unpairing forgets where discovery saw the device.
    ASSERT_TRUE(run(context, a().unpair(b_fp())).ok());
    EXPECT_EQ(a().learned_route(b_fp()), std::nullopt);
}

TEST_F(SealedFlow, AppliedHellosMergeFieldsAndKeepAtMostFourAddresses) {
    a_record_of_b().platform = "linux";
    a_record_of_b().default_save_dir = "/old";
    a_record_of_b().candidates = {{protocol::LinkRouteKind::direct, "10.0.0.2:17800"}};
    const LinkHello hello{.addrs = {"10.1.0.1", "10.1.0.2:17800", "http://10.1.0.2:17800", "ftp://nope", "10.1.0.3",
                                    "10.1.0.4", "10.1.0.5"},
                          .name = std::nullopt};
    ASSERT_TRUE(run(context, a().apply_peer_hello(b_fp(), hello)).ok());
    EXPECT_EQ(a_record_of_b().platform, std::optional<std::string>("linux"));
    // The fields merge differently: an absent platform or name keeps the stored value, while an
    // absent save directory clears it.
    EXPECT_EQ(a_record_of_b().default_save_dir, std::nullopt);
    EXPECT_EQ(a_record_of_b().name, "Laptop");
    std::vector<std::string> addresses;
    for (const auto& candidate : a_record_of_b().candidates) addresses.push_back(candidate.address);
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.1.0.1:17800", "10.1.0.2:17800", "10.1.0.3:17800", "10.1.0.4:17800"}));
    // Nothing usable: the stored candidates stay.
    ASSERT_TRUE(run(context, a().apply_peer_hello(b_fp(), LinkHello{.addrs = {"ftp://nope"}})).ok());
    EXPECT_EQ(a_record_of_b().candidates.size(), 4u);
    // A hello is applied only to an existing record; it cannot add a peer.
    auto unknown = run(context, a().apply_peer_hello(std::string(64, 'c'), hello));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(text_of(unknown.error()), "peer is not paired");
}

TEST_F(SealedFlow, AProbeTouchesTheRecordOnlyWhenThePeerAnswersAsItself) {
    // Without moving the clock, last_seen_at would already equal now() and the check would prove
    // nothing.
    advance(seconds(30));
    EXPECT_TRUE(run(context, a().probe_peer(b_fp())));
    EXPECT_EQ(a_record_of_b().last_seen_at, now());
    advance(seconds(30));
    // The address still answers, but as another device. Being reachable is not enough for a probe
    // to succeed.
    devices.http->sites[std::string(kResponderUrl)].ping->insert_or_assign("linkFingerprint", std::string(64, 'e'));
    EXPECT_FALSE(run(context, a().probe_peer(b_fp())));
    // The failed probe came 30 s after the successful one, and the record still has the earlier
    // time.
    EXPECT_EQ(a_record_of_b().last_seen_at, now() - 30);
}

// The route a probe proved carries the information exchange that follows it: one /ping, not two.
TEST_F(SealedFlow, AProvenRouteCarriesTheInfoExchangeWithoutASecondProbe) {
    const std::string base(kResponderUrl);
    auto route = run(context, a().probe_route(b_fp()));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->url, base);
    for (const bool proven : {true, false}) {
        SCOPED_TRACE(proven ? "proven route" : "no route given");
        // Cleared so that the list compared below holds only the requests of this round.
        devices.http->requests.clear();
        auto exchanged = run(context, a().exchange_peer_info(b_fp(), LinkHello{}, proven ? route : std::nullopt));
        ASSERT_TRUE(exchanged.ok()) << text_of(exchanged.error());
        std::vector<std::string> expected{"POST " + base + "/api/v1/link/info"};
        // Without a route the exchange has to check first who answers there, so the /ping comes
        // before the POST and the order matters in the comparison.
        if (!proven) expected.insert(expected.begin(), "GET " + base + "/ping");
        EXPECT_EQ(devices.http->requests, expected);
    }
    // Another device answers there: no route.
    devices.http->sites[base].ping->insert_or_assign("linkFingerprint", std::string(64, 'e'));
    EXPECT_FALSE(run(context, a().probe_route(b_fp())).has_value());
}

TEST_F(SealedFlow, AnOutdatedPeerGetsNothing) {
    // Only the protocol number differs, so the peer still answers as itself and the refusal must
    // come from its version.
    devices.http->sites[std::string(kResponderUrl)].ping->insert_or_assign("linkProtocol", 1);
    auto dispatched = run(context, a().dispatch_task(b_fp(), "https://example.com/a", std::nullopt, std::nullopt));
    ASSERT_FALSE(dispatched.ok());
    EXPECT_EQ(text_of(dispatched.error()), "peer link protocol is outdated; update Quorvale on both devices");
    // The version is read from the /ping answer, before anything sealed is sent to the peer.
    EXPECT_TRUE(devices.http->sealed_sent.empty());
}

TEST_F(SealedFlow, AnUnsealedOrUnopenableSuccessIsNotTrusted) {
    // The three answers are a scheme name in the wrong case, no scheme at all, and the right
    // scheme over a body that does not open.
    for (const auto& [enc, body] : {std::pair<std::string, std::string>{"V2", ""}, {"", ""}, {"v2", std::string(40, 'z')}}) {
        wire::PeerAnswer canned{.status = 200, .location = std::nullopt, .body = body, .body_error = std::nullopt,
                                .headers = {}};
        if (!enc.empty()) canned.headers.emplace_back("X-QuorLink-Enc", enc);
        // Replaces the answer of the tasks route only, so the /ping before it still succeeds and
        // the dispatch gets as far as reading this reply.
        devices.http->canned[std::string(sealed::kTasksPath)] = canned;
        auto dispatched = run(context, a().dispatch_task(b_fp(), "https://example.com/a", std::nullopt, std::nullopt));
        ASSERT_FALSE(dispatched.ok());
        // A status of 200 is not enough: the task id is accepted only from a reply that opens, and
        // all three cases end in the same error.
        EXPECT_EQ(text_of(dispatched.error()), "link authentication failed") << enc;
    }
}

}  // namespace
}  // namespace quorvale::link::testing
