/*
 * Follows mDNS discovery from DNS records to the list of devices. A cache turns responses into
 * resolved and removed events, candidate_from picks an address and reads the TXT entries, a loop
 * hands the results to a bounded sink, and an intake either lists a device in the table or learns
 * a route to a linked one. The early tests take these stages one at a time; the last ones run them
 * joined behind the Discovery switch. The rigs build on each other, and the base one shuts the
 * runtime down after the members of the derived ones are gone.
 */
#include "link/discovery/browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/runtime.hpp"
#include "base/log_capture.hpp"
#include "fake_mdns.hpp"

namespace quorvale::link::discovery {
namespace {

using testing::FakePlatform;

// One fingerprint for each role the intake tells apart: this device, a linked one, a revoked one
// and a stranger. The stranger's first 12 digits, d00000000000, serve as its instance label.
const std::string kOwnFp(64, 'a');
const std::string kLinkedFp(64, 'b');
const std::string kRevokedFp(64, 'c');
const std::string kStrangerFp = "d" + std::string(63, '0');

ServiceResolved browse_resolved(std::vector<Ipv4Bytes> ipv4, std::vector<std::string> txt, std::uint16_t port = 17800) {
    return {.full_name = "x._quorvale._tcp.local.", .host = "x.local.", .port = port, .ipv4 = std::move(ipv4),
            .txt = std::move(txt)};
}

// Polls until `done` holds; fails the test after five seconds.
void browse_wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
        std::this_thread::yield();
    }
}

TEST(MdnsBrowse, ChoosesTheBestRankedAddress) {
    const struct {
        const char* name;
        std::vector<Ipv4Bytes> ipv4;
        std::optional<std::string> host;
    } rows[] = {
        {"home network first", {{127, 0, 0, 1}, {10, 0, 0, 7}, {192, 168, 1, 5}}, "192.168.1.5"},
        {"10/8 before 172.16/12", {{172, 20, 0, 1}, {10, 1, 2, 3}}, "10.1.2.3"},
        {"172.16/12 before the rest", {{8, 8, 8, 8}, {172, 31, 255, 1}}, "172.31.255.1"},
        {"the first of equal ranks", {{10, 0, 0, 9}, {10, 0, 0, 8}}, "10.0.0.9"},
        {"only unreachable ones", {{172, 17, 0, 2}, {169, 254, 3, 4}, {127, 1, 1, 1}}, std::nullopt},
        {"no IPv4 at all", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto candidate = candidate_from(browse_resolved(row.ipv4, {"fp=" + kLinkedFp}));
        ASSERT_EQ(candidate.has_value(), row.host.has_value());
        if (candidate) {
            EXPECT_EQ(candidate->host, *row.host);
        }
    }
}

TEST(MdnsBrowse, ReadsTheTxtEntries) {
    // A bad entry costs only itself, not the candidate. A fingerprint in upper case or with 63
    // digits is dropped rather than repaired, a missing or non-UTF-8 name falls back to the chosen
    // address, and "ver" without an equals sign counts as empty. Control characters are removed,
    // so "li\x01nux" reads linux. Name and version are cut at 64 characters and platform at 32.
    const struct {
        const char* name;
        std::vector<std::string> txt;
        DiscoveryCandidate expected;
    } rows[] = {
        {"all entries", {"fp=" + kLinkedFp, "name=Desk", "plat=linux", "ver=1.2"},
         {.name = "Desk", .host = "192.168.1.5", .fingerprint = kLinkedFp, .platform = "linux", .app_version = "1.2",
          .port = 17800}},
        {"keys in any case, empty plat and ver", {"FP=" + kLinkedFp, "Name=Desk", "PLAT=", "ver"},
         {.name = "Desk", .host = "192.168.1.5", .fingerprint = kLinkedFp, .port = 17800}},
        {"upper-case fingerprint", {"fp=" + std::string(64, 'B')},
         {.name = "192.168.1.5", .host = "192.168.1.5", .port = 17800}},
        {"63 characters", {"fp=" + std::string(63, 'b')}, {.name = "192.168.1.5", .host = "192.168.1.5", .port = 17800}},
        {"name not UTF-8, controls cleaned", {"name=\xff\xfe", "plat=li\x01nux"},
         {.name = "192.168.1.5", .host = "192.168.1.5", .platform = "linux", .port = 17800}},
        {"long values cut", {"name=" + std::string(70, 'n'), "plat=" + std::string(40, 'p'), "ver=" + std::string(70, 'v')},
         {.name = std::string(64, 'n'), .host = "192.168.1.5", .platform = std::string(32, 'p'),
          .app_version = std::string(64, 'v'), .port = 17800}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto candidate = candidate_from(browse_resolved({{192, 168, 1, 5}}, row.txt));
        ASSERT_TRUE(candidate.has_value());
        // Compares the whole candidate, so a field left out of a row must come back unset.
        EXPECT_EQ(*candidate, row.expected);
    }
    // A removal carries no TXT entries, so the label is all that can lead back to the listed
    // device.
    EXPECT_EQ(removed_label({.full_name = "0123456789ab._quorvale._tcp.local."}), "0123456789ab");
    // An empty label must give nothing: devices are removed by prefix, and an empty prefix matches
    // every fingerprint.
    EXPECT_EQ(removed_label({.full_name = "._quorvale._tcp.local."}), std::nullopt);
}

// The texts here leave out the final dot, which name_text writes back: peer.local is read back as
// "peer.local."
DnsName cache_name(std::string_view text) { return name_from_text(text).value(); }

// A response as another responder sends it: the SRV before the PTR, and the address last.
DnsMessage cache_response(std::uint16_t port, std::uint32_t ptr_ttl = 4500, bool with_address = true) {
    // The instance is spelled peer, Peer and PEER in the three records. DNS names compare without
    // regard to case, so the cache must join them into one instance.
    DnsMessage response{.flags = kFlagResponse | kFlagAuthoritative};
    response.answers.push_back({.name = cache_name("peer._quorvale._tcp.local"), .type = rr_type::srv, .ttl = 120,
                                .data = SrvData{.port = port, .target = cache_name("peer.local")}});
    response.answers.push_back({.name = cache_name("_quorvale._tcp.local"), .type = rr_type::ptr, .ttl = ptr_ttl,
                                .data = cache_name("Peer._quorvale._tcp.local")});
    response.additionals.push_back({.name = cache_name("PEER._quorvale._tcp.local"), .type = rr_type::txt, .ttl = 4500,
                                    .data = TxtStrings{{"fp=" + kStrangerFp, "name=Peer"}}});
    // Without the address the instance is known but cannot resolve yet.
    if (with_address) {
        response.additionals.push_back(
            {.name = cache_name("peer.local"), .type = rr_type::a, .ttl = 120, .data = Ipv4Bytes{192, 168, 1, 40}});
    }
    return response;
}

TEST(MdnsBrowseCache, ResolvesOnceEverythingIsKnownAndAgainOnChange) {
    BrowseCache cache(cache_name("_quorvale._tcp.local"));
    const auto now = BrowseCache::Clock::now();
    // One event for the whole message: the SRV comes before the PTR that names its instance, so
    // the cache must not depend on the order of records.
    auto events = cache.apply(cache_response(17800), now);
    ASSERT_EQ(events.size(), 1u);
    const auto& resolved = std::get<ServiceResolved>(events[0]);
    // The spelling reported is that of the PTR data, not of the SRV or TXT owner name.
    EXPECT_EQ(resolved.full_name, "Peer._quorvale._tcp.local.");
    EXPECT_EQ(resolved.host, "peer.local.");
    EXPECT_EQ(resolved.port, 17800);
    EXPECT_EQ(resolved.ipv4, (std::vector<Ipv4Bytes>{{192, 168, 1, 40}}));
    EXPECT_EQ(resolved.txt, (std::vector<std::string>{"fp=" + kStrangerFp, "name=Peer"}));
    EXPECT_TRUE(cache.apply(cache_response(17800), now).empty());  // nothing changed
    EXPECT_EQ(cache.apply(cache_response(17801), now).size(), 1u);
    DnsMessage query = cache_response(17800);
    // Clearing the flags makes the message a query. The cache now holds port 17801 and this
    // message says 17800, so applying it would have shown up as a change.
    query.flags = 0;
    EXPECT_TRUE(cache.apply(query, now).empty());  // a query's records are not news
}

TEST(MdnsBrowseCache, AsksForWhatIsMissing) {
    BrowseCache cache(cache_name("_quorvale._tcp.local"));
    const auto now = BrowseCache::Clock::now();
    EXPECT_TRUE(cache.apply(cache_response(17800, 4500, false), now).empty());
    EXPECT_TRUE(cache.has_unresolved());
    // The SRV and TXT are known, so beside the usual PTR question only the address of the SRV
    // target is asked for.
    const DnsMessage query = cache.query(now + std::chrono::seconds(500));
    ASSERT_EQ(query.questions.size(), 2u);
    EXPECT_EQ(query.questions[0].type, rr_type::ptr);
    EXPECT_EQ(query.questions[1].type, rr_type::a);
    EXPECT_EQ(name_text(query.questions[1].name), "peer.local.");
    ASSERT_EQ(query.answers.size(), 1u);  // the known instance, with the lifetime it has left
    // The PTR was learned with 4500 seconds and 500 have passed, which leaves 4000.
    EXPECT_EQ(query.answers[0].ttl, 4000u);
    // This response holds nothing but the address. It completes the instance because the cache
    // kept the SRV and TXT from the earlier message.
    DnsMessage address{.flags = kFlagResponse};
    address.answers.push_back(
        {.name = cache_name("peer.local"), .type = rr_type::a, .ttl = 120, .data = Ipv4Bytes{10, 0, 0, 2}});
    EXPECT_EQ(cache.apply(address, now).size(), 1u);
    EXPECT_FALSE(cache.has_unresolved());
}

TEST(MdnsBrowseCache, GoodbyeAndExpiryRemove) {
    BrowseCache cache(cache_name("_quorvale._tcp.local"));
    const auto now = BrowseCache::Clock::now();
    ASSERT_EQ(cache.apply(cache_response(17800), now).size(), 1u);
    // Only the PTR has a TTL of 0; the other records still carry theirs. The PTR alone decides
    // whether the instance exists.
    auto removed = cache.apply(cache_response(17800, 0), now);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(std::get<ServiceRemoved>(removed[0]).full_name, "Peer._quorvale._tcp.local.");

    // After the goodbye the same instance resolves afresh, now with 10 seconds to live.
    ASSERT_EQ(cache.apply(cache_response(17800, 10), now).size(), 1u);
    // The limit is inclusive: still there at 9 seconds, gone at 10. The call at 11 seconds shows
    // that an expiry is reported once.
    EXPECT_TRUE(cache.expire(now + std::chrono::seconds(9)).empty());
    auto expired = cache.expire(now + std::chrono::seconds(10));
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ServiceRemoved>(expired[0]));
    EXPECT_TRUE(cache.expire(now + std::chrono::seconds(11)).empty());
}

// A flood of distinct instances, host names and addresses must not grow the cache without bound.
TEST(MdnsBrowseCache, HoldsABoundedNumberOfInstancesHostsAndAddresses) {
    BrowseCache cache(cache_name("_quorvale._tcp.local"));
    const auto now = BrowseCache::Clock::now();
    DnsMessage flood{.flags = kFlagResponse};
    // Each round adds one instance and one host with its own address. The index is split over the
    // last two bytes, so i = 599 gives 10.0.2.87.
    for (int i = 0; i < 600; ++i) {
        const std::string label = "f" + std::to_string(i);
        flood.answers.push_back({.name = cache_name("_quorvale._tcp.local"), .type = rr_type::ptr, .ttl = 4500,
                                 .data = cache_name(label + "._quorvale._tcp.local")});
        flood.answers.push_back({.name = cache_name(label + ".local"), .type = rr_type::a, .ttl = 4500,
                                 .data = Ipv4Bytes{10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)}});
    }
    // Adds 40 addresses to the one f0.local already has, 41 distinct ones in all.
    for (int i = 0; i < 40; ++i) {
        flood.answers.push_back({.name = cache_name("f0.local"), .type = rr_type::a, .ttl = 4500,
                                 .data = Ipv4Bytes{10, 9, 9, static_cast<std::uint8_t>(i)}});
    }
    // PTR and address records alone resolve nothing, since no SRV or TXT has come yet.
    EXPECT_TRUE(cache.apply(flood, now).empty());
    // Known instances are listed as known answers in the next query: at most the cap.
    EXPECT_EQ(cache.query(now).answers.size(), BrowseCache::kMaxInstances);
    // The first instance still resolves, with at most the cap of addresses.
    DnsMessage first{.flags = kFlagResponse};
    first.answers.push_back({.name = cache_name("f0._quorvale._tcp.local"), .type = rr_type::srv, .ttl = 120,
                             .data = SrvData{.port = 1, .target = cache_name("f0.local")}});
    first.answers.push_back({.name = cache_name("f0._quorvale._tcp.local"), .type = rr_type::txt, .ttl = 120,
                             .data = TxtStrings{{"fp=x"}}});
    // That f0 still resolves shows that a full cache turns newcomers away instead of evicting what
    // it holds.
    auto events = cache.apply(first, now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ServiceResolved>(events[0]).ipv4.size(), BrowseCache::kMaxAddressesPerHost);
    // An instance beyond the cap is ignored.
    DnsMessage late{.flags = kFlagResponse};
    // The SRV points to f0.local, whose addresses are known, so nothing but the missing instance
    // can keep f599 from resolving.
    late.answers.push_back({.name = cache_name("f599._quorvale._tcp.local"), .type = rr_type::srv, .ttl = 120,
                            .data = SrvData{.port = 1, .target = cache_name("f0.local")}});
    late.answers.push_back({.name = cache_name("f599._quorvale._tcp.local"), .type = rr_type::txt, .ttl = 120,
                            .data = TxtStrings{{"fp=y"}}});
    EXPECT_TRUE(cache.apply(late, now).empty());
}

struct BrowseRig {
    BrowseRig() { runtime = async::Runtime::create({.worker_threads = 2}).value(); }
    // Runs after the members of derived rigs are destroyed, so whatever they posted to the runtime
    // still has a live executor until then.
    ~BrowseRig() { runtime->shutdown(); }
    std::unique_ptr<async::Runtime> runtime;
};

// The loop runs on an io_context this thread polls, so each step is applied before the next.
TEST(MdnsBrowse, LoopDropsWhenTheSinkIsFullAndLogsOncePerOverflow) {
    log::ScopedCapture capture;
    net::io_context context;
    // Far larger than the number of events offered, so the sink is the one channel that can fill
    // up.
    auto [event_sender, events] = async::channel<BrowseEvent>(1024);
    auto [sink_sender, sink] = async::channel<DiscoveryMessage>(kSinkCapacity);
    bool finished = false;
    net::co_spawn(context, browse_loop(std::move(events), std::move(sink_sender)), [&](std::exception_ptr) { finished = true; });
    // The init-capture gives the lambda a plain reference to the structured binding. poll() runs
    // whatever is ready and returns without waiting, so the loop has dealt with this event before
    // offer returns.
    auto offer = [&, &event_sender = event_sender](std::uint16_t port) {
        ASSERT_TRUE(event_sender.try_send(browse_resolved({{192, 168, 1, 5}}, {}, port)).ok());
        context.poll();
    };
    const std::string full_text = "mDNS discovery sink full; dropping discoveries until drained";
    // Ports 1000 to 1065 make 66 events for 64 places, so 1064 and 1065 are dropped.
    for (std::uint16_t port = 1000; port < 1066; ++port) offer(port);
    EXPECT_EQ(sink.size(), 64u);
    EXPECT_EQ(capture.count(full_text), 1u);  // two dropped, logged once

    // Takes out port 1000 and frees one place, which 2000 then fills; 2001 finds the sink full
    // again.
    ASSERT_TRUE(sink.try_recv().ok());
    offer(2000);  // accepted: the overflow is over
    EXPECT_EQ(capture.count(full_text), 1u);
    offer(2001);  // a new overflow is logged again
    EXPECT_EQ(capture.count(full_text), 2u);

    std::vector<std::uint16_t> ports;
    while (auto message = sink.try_recv()) ports.push_back(std::get<Resolved>(*message).candidate.port);
    ASSERT_EQ(ports.size(), 64u);
    EXPECT_EQ(ports.front(), 1001);
    // After 1000 was taken, ports 1001 to 1063 fill places 0 to 62 and 2000 is last at 63. The
    // dropped ports leave no gap and disturb no order.
    EXPECT_EQ(ports[62], 1063);
    EXPECT_EQ(ports.back(), 2000);

    // Closing the receiver is how the consumer ends the loop: with the next event it has to log
    // this once and finish.
    sink.close();
    offer(2002);
    EXPECT_TRUE(finished);
    EXPECT_EQ(capture.count("mDNS discovery sink closed"), 1u);
}

// Stands in for the store of linked devices. It keeps two outcomes apart that the intake must
// handle: an error when the store fails, and an empty optional when the fingerprint is simply
// unknown.
class FakeDirectory final : public PeerDirectory {
public:
    std::map<std::string, KnownPeer> peers;
    bool failing = false;
    net::awaitable<Result<std::optional<KnownPeer>, LinkError>> get_peer(std::string fingerprint) override {
        if (failing) co_return Err(link_error(LinkErrc::store, "disk gone"));
        auto found = peers.find(fingerprint);
        if (found == peers.end()) co_return std::optional<KnownPeer>();
        co_return std::optional<KnownPeer>(found->second);
    }
};

// Records what the intake reports. A return of false means that the receiver is gone, which is the
// intake's signal to stop. The lock is held across no co_await, so a suspended coroutine cannot
// keep it.
class FakeEvents final : public DiscoveryEvents {
public:
    std::mutex mutex;
    std::vector<DiscoveryCandidate> discovered;
    int lost = 0;
    bool closed = false;
    net::awaitable<bool> peer_discovered(DiscoveryCandidate candidate) override {
        std::lock_guard lock(mutex);
        if (closed) co_return false;
        discovered.push_back(std::move(candidate));
        co_return true;
    }
    net::awaitable<bool> peer_lost() override {
        std::lock_guard lock(mutex);
        if (closed) co_return false;
        ++lost;
        co_return true;
    }
};

struct IntakeRig : BrowseRig {
    // The members below have default initializers, which run before this body, so table and
    // directory can be filled here although they are declared further down.
    IntakeRig() {
        directory->peers[kLinkedFp] = {.revoked = false,
                                       .candidates = {{protocol::LinkRouteKind::direct, "192.168.1.20:17800"}}};
        directory->peers[kRevokedFp] = {.revoked = true};
        table->set_discovery_wanted(true);
    }
    // Runs the intake over `messages` until it has applied all of them.
    void run(std::vector<DiscoveryMessage> messages) {
        // The messages are all queued before the intake starts, so the capacity must hold the
        // largest batch, the 300 of the flood test.
        auto [sender, receiver] = async::channel<DiscoveryMessage>(1024);
        for (auto& message : messages) ASSERT_TRUE(sender.try_send(std::move(message)).ok());
        { auto dropped = std::move(sender); }
        // The sender has been destroyed by now, so the intake sees the channel end after the last
        // message. With a live sender it would wait for more and block_on would not return.
        auto joined = runtime->block_on(run_discovery_intake(kOwnFp, std::move(receiver), table, directory, events));
        ASSERT_TRUE(joined.ok());
    }
    std::shared_ptr<DiscoveryTable> table = std::make_shared<DiscoveryTable>();
    std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
};

DiscoveryCandidate intake_candidate(std::optional<std::string> fp, std::string host, std::uint16_t port = 17800) {
    return {.name = "n", .host = std::move(host), .fingerprint = std::move(fp), .port = port};
}

TEST(MdnsIntake, ListsStrangersAndLearnsLinkedDevicesRoutes) {
    IntakeRig rig;
    // One message per case: this device is ignored, the linked one only teaches a route, and the
    // revoked one, the stranger and the one without a fingerprint are listed in order of arrival.
    rig.run({Resolved{intake_candidate(kOwnFp, "192.168.1.2")},
             Resolved{intake_candidate(kLinkedFp, "192.168.1.21")},
             Resolved{intake_candidate(kRevokedFp, "192.168.1.22")},
             Resolved{intake_candidate(kStrangerFp, "192.168.1.23")},
             Resolved{intake_candidate(std::nullopt, "192.168.1.24", 80)}});
    const auto peers = rig.table->peers();
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].fingerprint, kRevokedFp);
    EXPECT_EQ(peers[1].fingerprint, kStrangerFp);
    EXPECT_EQ(peers[2].host, "192.168.1.24");
    EXPECT_EQ(rig.events->discovered.size(), 3u);
    // Host and port are joined into one address text for the route.
    EXPECT_EQ(rig.table->learned_route(kLinkedFp), (LearnedRoute{.address = "192.168.1.21:17800"}));
    EXPECT_EQ(rig.table->learned_route(kOwnFp), std::nullopt);
}

TEST(MdnsIntake, LinkedDeviceAtAStoredOrUnusableAddressLeavesItsRoute) {
    IntakeRig rig;
    rig.table->learn(kLinkedFp, {.address = "10.0.0.1:17800"});
    // The first address is already stored for the device and the second has port 0. Neither may
    // replace the route learned before, and a linked device is not listed either way.
    rig.run({Resolved{intake_candidate(kLinkedFp, "192.168.1.20")}, Resolved{intake_candidate(kLinkedFp, "192.168.1.30", 0)}});
    EXPECT_EQ(rig.table->learned_route(kLinkedFp), (LearnedRoute{.address = "10.0.0.1:17800"}));
    EXPECT_TRUE(rig.table->peers().empty());
    EXPECT_TRUE(rig.events->discovered.empty());
}

// A lookup error leaves open whether the device is linked. It is listed like a stranger, so it
// stays visible, and no route is learned for it.
TEST(MdnsIntake, StoreFailureListsTheDevice) {
    IntakeRig rig;
    rig.directory->failing = true;
    rig.run({Resolved{intake_candidate(kLinkedFp, "192.168.1.21")}});
    ASSERT_EQ(rig.table->peers().size(), 1u);
    EXPECT_EQ(rig.table->learned_route(kLinkedFp), std::nullopt);
}

TEST(MdnsIntake, ReplacesInPlaceAndReportsEveryResolution) {
    IntakeRig rig;
    rig.run({Resolved{intake_candidate(kStrangerFp, "192.168.1.23")}, Resolved{intake_candidate(std::nullopt, "10.0.0.5")},
             Resolved{intake_candidate(kStrangerFp, "192.168.1.99")}, Resolved{intake_candidate(kStrangerFp, "192.168.1.99")}});
    const auto peers = rig.table->peers();
    ASSERT_EQ(peers.size(), 2u);
    // The newer address takes over the old position, so the list does not jump while devices
    // announce themselves again.
    EXPECT_EQ(peers[0].host, "192.168.1.99");
    // Four resolutions give four events, even though the last one repeats the one before it.
    EXPECT_EQ(rig.events->discovered.size(), 4u);
}

TEST(MdnsIntake, RemovedByLabelPrefix) {
    IntakeRig rig;
    // Shares the stranger's first 12 digits and fills up to 64, so a single label matches both
    // devices.
    const std::string other = kStrangerFp.substr(0, 12) + std::string(52, 'e');
    rig.run({Resolved{intake_candidate(kStrangerFp, "192.168.1.23")}, Resolved{intake_candidate(other, "192.168.1.24")},
             Resolved{intake_candidate(std::nullopt, "192.168.1.25")}, Removed{"ffffffffffff"},
             Removed{kStrangerFp.substr(0, 12)}});
    ASSERT_EQ(rig.table->peers().size(), 1u);
    EXPECT_EQ(rig.table->peers()[0].fingerprint, std::nullopt);
    // Two devices went with one message and count as one loss. The label ffffffffffff matched
    // nothing and reported nothing.
    EXPECT_EQ(rig.events->lost, 1);
}

TEST(MdnsIntake, SilentBrowsingOnlyLearnsRoutes) {
    IntakeRig rig;
    // With listing switched off the intake still runs, so routes to linked devices stay fresh
    // while strangers leave no trace.
    rig.table->set_discovery_wanted(false);
    rig.run({Resolved{intake_candidate(kStrangerFp, "192.168.1.23")}, Resolved{intake_candidate(kLinkedFp, "192.168.1.21")}});
    EXPECT_TRUE(rig.table->peers().empty());
    EXPECT_TRUE(rig.events->discovered.empty());
    EXPECT_TRUE(rig.table->learned_route(kLinkedFp).has_value());
}

// A LAN flood of distinct fingerprints must not grow the list without bound.
TEST(MdnsIntake, TableKeepsTheNewest256) {
    IntakeRig rig;
    std::vector<DiscoveryMessage> flood;
    // Four digits padded with f to 64 characters: fp_of(44) is 1044 followed by sixty f's,
    // distinct for each i.
    auto fp_of = [](int i) {
        std::string fp = std::to_string(1000 + i);
        return fp + std::string(64 - fp.size(), 'f');
    };
    for (int i = 0; i < 300; ++i) flood.push_back(Resolved{intake_candidate(fp_of(i), "192.168.1.23")});
    rig.run(std::move(flood));
    const auto peers = rig.table->peers();
    ASSERT_EQ(peers.size(), kMaxDiscovered);
    // Of 300 devices 256 stay, so the oldest 44, numbers 0 to 43, have made room. Unlike the
    // browse cache, the table evicts the old in favour of the new.
    EXPECT_EQ(peers.front().fingerprint, fp_of(44));
    EXPECT_EQ(peers.back().fingerprint, fp_of(299));
}

TEST(MdnsIntake, EndsWhenTheEventReceiverIsGone) {
    IntakeRig rig;
    rig.events->closed = true;
    rig.run({Resolved{intake_candidate(kStrangerFp, "192.168.1.23")}, Resolved{intake_candidate(kRevokedFp, "192.168.1.22")}});
    // The first publish reached the table; its event could not be sent, so the second was never read.
    ASSERT_EQ(rig.table->peers().size(), 1u);
}

struct DiscoveryRig : IntakeRig {
    explicit DiscoveryRig(bool mdns_enabled = true)
        : discovery(platform, runtime->executor(), kOwnFp, mdns_enabled, directory, events) {}
    FakePlatform platform;
    // Declared after the platform it is built on, so it is destroyed first. It has its own table,
    // reached through table(), and shares only the directory and events with the base rig.
    Discovery discovery;
};

TEST(MdnsDiscovery, SwitchingOnAndOff) {
    DiscoveryRig rig;
    rig.table = nullptr;  // the rig's own table is not the switch's
    ASSERT_TRUE(rig.discovery.start_discovery().ok());
    ASSERT_EQ(rig.platform.created(), 1u);
    const auto log = rig.platform.responder(0);
    EXPECT_EQ(log->browsed, std::vector<std::string>{"_quorvale._tcp.local."});
    // The test plays the responder here, sending a resolved service through the channel handed
    // over when browsing began.
    ASSERT_TRUE(log->browse_sender->try_send(browse_resolved({{192, 168, 1, 5}}, {"fp=" + kStrangerFp})).ok());
    // Loop and intake run on the runtime's threads, so the device appears some time after the send
    // and has to be waited for.
    browse_wait_for([&] { return rig.discovery.discovered_peers().size() == 1; });
    ASSERT_TRUE(rig.discovery.start_browsing().ok());  // already browsing: nothing new
    EXPECT_EQ(rig.platform.created(), 1u);

    rig.discovery.stop_discovery();
    EXPECT_EQ(log->shutdowns, 1);
    EXPECT_FALSE(rig.discovery.is_browsing());
    EXPECT_FALSE(rig.discovery.table().discovery_wanted());
    EXPECT_EQ(rig.discovery.discovered_peers().size(), 1u);  // kept until switched on again

    // Switching on again starts from an empty list and a new responder, since the old one was shut
    // down.
    ASSERT_TRUE(rig.discovery.start_discovery().ok());
    EXPECT_TRUE(rig.discovery.discovered_peers().empty());
    EXPECT_EQ(rig.platform.created(), 2u);
}

TEST(MdnsDiscovery, SwitchedOffMdnsStartsNothing) {
    DiscoveryRig rig(false);
    rig.discovery.table().publish(intake_candidate(kStrangerFp, "192.168.1.23"));
    // With mDNS disabled the start still reports success, so ok() does not tell a caller that
    // browsing runs; is_browsing() is the call that reports it.
    ASSERT_TRUE(rig.discovery.start_discovery().ok());
    EXPECT_EQ(rig.platform.created(), 0u);
    EXPECT_FALSE(rig.discovery.table().discovery_wanted());
    EXPECT_TRUE(rig.discovery.discovered_peers().empty());
}

TEST(MdnsDiscovery, ResponderFailuresLeaveNothingRunning) {
    const struct {
        const char* name;
        bool fail_create;
        std::string error;
        int shutdowns;
    } rows[] = {
        {"cannot create", true, "link io error: no socket", 0},
        {"cannot browse", false, "link io error: no browse", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DiscoveryRig rig;
        if (row.fail_create) rig.platform.fail_create = "no socket";
        // Set in both rows, but creation comes first, so in the first row its error is the one
        // returned.
        rig.platform.fail_browse = "no browse";
        auto started = rig.discovery.start_discovery();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().display(), row.error);
        EXPECT_FALSE(rig.discovery.is_browsing());
        // Without a created responder there is no log to read. Where one was made but could not
        // browse, it must be shut down exactly once.
        if (!row.fail_create) {
            EXPECT_EQ(rig.platform.responder(0)->shutdowns, row.shutdowns);
        }
    }
}

}  // namespace
}  // namespace quorvale::link::discovery
