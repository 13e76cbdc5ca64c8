// http_transport_test.cpp: route selection over a peer's candidates against a fake /ping
// server: the first candidate answering as the peer wins, another identity is told apart from
// no answer, and only Direct candidates are asked.
#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "../manager/link_test_support.hpp"
#include "link/transport/http_transport.hpp"

namespace quorvale::link::transport {
namespace {

namespace json = boost::json;
using testing::run;

// The identity that the linked peer is expected to announce; other letters in the tests stand for
// other peers.
const std::string kPeerFp(64, 'a');

// Answers GET <base>/ping from a table; an address without an entry refuses the connection.
class FakePingServer final : public LinkHttpClient {
public:
    // The key is the full URL with "/ping", so a request matches only if the code under test
    // builds exactly that text.
    std::map<std::string, Result<wire::PeerAnswer, std::string>> answers;
    // Keeps the requests in the order they arrive, which lets the tests check both the sequence
    // and where the search stopped.
    std::vector<std::string> asked;

    // The request is taken by value, so it belongs to the coroutine and stays valid if the
    // coroutine is suspended. It is recorded before the lookup, so refused connections count as
    // asked too.
    net::awaitable<Result<wire::PeerAnswer, std::string>> send(LinkHttpRequest request) override {
        asked.push_back(request.method + " " + request.url);
        // Returns a copy of the entry, so the same address can answer again.
        if (auto found = answers.find(request.url); found != answers.end()) co_return found->second;
        co_return Err(std::string("Couldn't connect to server"));
    }

    // A second call for the same base replaces the earlier answer.
    void json_at(const std::string& base, unsigned status, const json::value& body) {
        answers.insert_or_assign(base + "/ping", wire::PeerAnswer{.status = status, .location = std::nullopt,
                                                                  .body = json::serialize(body), .body_error = std::nullopt});
    }
    // Sends the body as it is, for answers that aren't JSON.
    void text_at(const std::string& base, unsigned status, std::string body) {
        answers.insert_or_assign(base + "/ping", wire::PeerAnswer{.status = status, .location = std::nullopt,
                                                                  .body = std::move(body), .body_error = std::nullopt});
    }
};

// The protocol is a JSON value and not a number, so that tests can announce strings, fractions or
// null.
json::object ping_of(const std::string& fingerprint, json::value protocol = 2) {
    return json::object{{"success", true}, {"app", "Quorvale"}, {"linkFingerprint", fingerprint}, {"linkProtocol", protocol}};
}

LinkedPeer peer_with(std::vector<std::string> addresses, protocol::LinkRouteKind kind = protocol::LinkRouteKind::direct) {
    LinkedPeer peer;
    peer.fingerprint = kPeerFp;
    for (auto& address : addresses) peer.candidates.push_back({kind, std::move(address)});
    return peer;
}

struct RouteRig {
    net::io_context context;
    // Has to be declared before the transports, because members are initialised in order and the
    // transport list is built from this pointer.
    std::shared_ptr<FakePingServer> server = std::make_shared<FakePingServer>();
    TransportList transports{std::make_shared<HttpLinkTransport>(server)};

    // Runs the coroutine to its result, so tests read as plain synchronous code.
    Result<PeerRoute, LinkError> select(const LinkedPeer& peer) { return run(context, send_via_routes(transports, peer)); }
};

TEST(RouteSelection, TheFirstCandidateAnsweringAsThePeerWins) {
    RouteRig rig;
    rig.server->json_at("http://10.0.0.2:17800", 200, ping_of(std::string(64, 'b')));
    rig.server->json_at("https://box.lan", 200, ping_of(kPeerFp, 3));
    rig.server->json_at("http://10.0.0.4:17800", 200, ping_of(kPeerFp));
    // The five candidates fail or succeed in different ways. The first doesn't parse and is
    // skipped without a request, the second has no entry and refuses, the third answers with
    // another fingerprint, the fourth is the peer, and the fifth would also match but comes too
    // late. The slash after "box.lan" goes away in parsing, which is why the table entry has none.
    auto route = rig.select(peer_with({"not a host!", "10.0.0.9:17800", "10.0.0.2:17800", "https://box.lan/", "10.0.0.4:17800"}));
    ASSERT_TRUE(route.ok()) << route.error().display();
    EXPECT_EQ(route.value(), (PeerRoute{.url = "https://box.lan", .protocol = 3}));
    // One at a time, in order, and none after the one that answered.
    EXPECT_EQ(rig.server->asked, (std::vector<std::string>{"GET http://10.0.0.9:17800/ping", "GET http://10.0.0.2:17800/ping",
                                                           "GET https://box.lan/ping"}));
}

TEST(RouteSelection, AnotherIdentityIsAMismatchAndNoAnswerIsUnreachable) {
    const struct {
        std::string name;
        std::function<void(FakePingServer&)> serve;
        std::string outcome;
    } cases[] = {
        {"nobody answers", [](FakePingServer&) {}, "peer unreachable"},
        {"non-2xx and not JSON",
         [](FakePingServer& s) {
             s.json_at("http://10.0.0.1:17800", 404, json::object{{"success", false}, {"message", "not found"}});
             s.text_at("http://10.0.0.2:17800", 200, "<html></html>");
         },
         "peer unreachable"},
        {"another fingerprint first, then a time-out",
         [](FakePingServer& s) {
             s.json_at("http://10.0.0.2:17800", 200, ping_of(std::string(64, 'c')));
             s.json_at("http://10.0.0.3:17800", 200, ping_of(std::string(64, 'd')));
         },
         "peer identity mismatch at 10.0.0.2:17800"},
        {"an array, then an object without a fingerprint",
         [](FakePingServer& s) {
             s.json_at("http://10.0.0.1:17800", 200, json::array{1, 2});
             s.json_at("http://10.0.0.2:17800", 200, json::object{{"app", "Quorvale"}});
         },
         "peer identity mismatch at 10.0.0.1:17800"},
        {"the fingerprint in upper case",
         [](FakePingServer& s) { s.json_at("http://10.0.0.3:17800", 200, ping_of(std::string(64, 'A'))); },
         "peer identity mismatch at 10.0.0.3:17800"},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps answers and recorded requests from leaking into the next.
        RouteRig rig;
        c.serve(*rig.server);
        auto route = rig.select(peer_with({"10.0.0.1:17800", "10.0.0.2:17800", "10.0.0.3:17800"}));
        ASSERT_FALSE(route.ok()) << c.name;
        EXPECT_EQ(route.error().display(), c.outcome) << c.name;
        // A mismatch doesn't end the search: a later candidate might still be the peer, so all
        // three are asked.
        EXPECT_EQ(rig.server->asked.size(), 3u) << c.name;
    }
}

TEST(RouteSelection, OnlyDirectCandidatesAreAsked) {
    RouteRig rig;
    auto route = rig.select(peer_with({"10.0.0.1:17800"}, protocol::LinkRouteKind::relay));
    ASSERT_FALSE(route.ok());
    EXPECT_EQ(route.error().display(), "peer unreachable");
    // The outcome text is the same as for a peer that refused the connection; the empty record is
    // what proves that a relay candidate was never contacted.
    EXPECT_TRUE(rig.server->asked.empty());
}

TEST(RouteSelection, TheAnnouncedProtocolIsReadStrictly) {
    // A value that isn't an integer from 0 to 4294967295 reads as 0. One past that limit must not
    // wrap around, -1 must not turn into a huge number, and 2.0 is refused because JSON holds it
    // as a floating-point value.
    const struct {
        json::value value;
        std::uint32_t protocol;
    } cases[] = {{2, 2}, {json::value(std::uint64_t{4294967295ULL}), 4294967295U}, {json::value(std::uint64_t{4294967296ULL}), 0},
                 {-1, 0}, {2.0, 0}, {2.5, 0}, {"2", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        RouteRig rig;
        rig.server->json_at("http://10.0.0.1:17800", 200, ping_of(kPeerFp, c.value));
        auto route = rig.select(peer_with({"10.0.0.1:17800"}));
        // An unreadable protocol doesn't cost the peer its route: the fingerprint alone decides,
        // and the caller sees protocol 0.
        ASSERT_TRUE(route.ok());
        EXPECT_EQ(route.value().protocol, c.protocol) << json::serialize(c.value);
    }
    RouteRig missing;
    // A missing member is treated like an unreadable one.
    missing.server->json_at("http://10.0.0.1:17800", 200, json::object{{"linkFingerprint", kPeerFp}});
    EXPECT_EQ(missing.select(peer_with({"10.0.0.1:17800"})).value().protocol, 0u);
}

}  // namespace
}  // namespace quorvale::link::transport
