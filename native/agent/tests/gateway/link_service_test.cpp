/*
 * Checks how the link service reads its proxy list, answers control credentials and passes on
 * endpoint and roster changes. A service is built from options and a map that takes the place of
 * the process environment, so a test picks the proxy list without touching real variables.
 * Credential lookups and endpoint refreshes reach a fake engine, which the test hands over with
 * start and which the service stops using after stop. Coroutines are run to their result one at a
 * time, so a test can look at the service between steps.
 */
#include "ports/link_service.hpp"

#include <gtest/gtest.h>

#include "transport_test_support.hpp"

namespace quorvale::agent::gateway {
namespace {

using namespace testing;

// Comparing printed forms keeps the address family visible: a mapped address prints with its
// ::ffff: prefix and so differs from the plain IPv4 one.
std::vector<std::string> texts(const std::vector<listener::IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses) out.push_back(address.to_string());
    return out;
}

TEST(TrustedProxiesTest, KeepsOnlyWholeAddressesInOrder) {
    struct Row {
        const char* name;
        std::string_view text;
        std::vector<std::string> expected;
    } rows[] = {
        {"mixed", "192.0.2.1 , ::1,bogus,,192.0.2.2:80", {"192.0.2.1", "::1"}},
        {"only separators and white space", " , ,\t,\u00a0", {}},
        {"brackets, zones, ranges and names", "[::1],fe80::1%eth0,10.0.0.0/8,proxy.local", {}},
        {"duplicates stay", "10.0.0.1,10.0.0.1", {"10.0.0.1", "10.0.0.1"}},
        {"unicode white space around", "\u2003198.51.100.7\u3000", {"198.51.100.7"}},
        {"mapped form stays IPv6", "::ffff:192.0.2.5", {"::ffff:192.0.2.5"}},
    };
    // The text is split at commas, each piece is trimmed and pieces that are not exactly one
    // address are dropped without affecting their neighbours. In the mixed row five pieces come
    // out, and bogus, the empty piece and the one with a port fall away, which leaves two.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(texts(ports::parse_trusted_proxies(row.text)), row.expected);
    }
}

TEST(TrustedProxiesTest, FamiliesNeverMatchAcrossSpellings) {
    // The variable holds the mapped IPv6 spelling, so the same host in plain IPv4 form does not
    // match. The second half of the test turns the two around.
    auto mapped = ports::LinkService::create({}, MapEnvironment{{std::string(ports::kTrustedProxiesVariable), "::ffff:192.0.2.5"}});
    EXPECT_FALSE(mapped->is_trusted_proxy(listener::IpAddress::v4(192, 0, 2, 5)));
    EXPECT_TRUE(mapped->is_trusted_proxy(listener::IpAddress::parse("::ffff:192.0.2.5").value()));

    auto plain = ports::LinkService::create({}, MapEnvironment{{std::string(ports::kTrustedProxiesVariable), "192.0.2.5"}});
    EXPECT_TRUE(plain->is_trusted_proxy(listener::IpAddress::v4(192, 0, 2, 5)));
    EXPECT_FALSE(plain->is_trusted_proxy(listener::IpAddress::parse("::ffff:192.0.2.5").value()));
    // Loopback is always trusted: 127.0.0.0/8 and exactly ::1.
    EXPECT_TRUE(plain->is_trusted_proxy(listener::IpAddress::v4(127, 3, 2, 1)));
    EXPECT_TRUE(plain->is_trusted_proxy(listener::IpAddress::parse("::1").value()));
    EXPECT_FALSE(plain->is_trusted_proxy(listener::IpAddress::parse("::ffff:127.0.0.1").value()));
}

TEST(TrustedProxiesTest, UnsetOrInvalidUtf8GivesNone) {
    EXPECT_TRUE(ports::LinkService::create({}, MapEnvironment{})->trusted_proxies().empty());
    // The byte 0xFF cannot occur in UTF-8. One such byte voids the whole variable, so even the
    // well-formed first address is not kept.
    auto invalid = ports::LinkService::create({}, MapEnvironment{{std::string(ports::kTrustedProxiesVariable), "192.0.2.1,\xff"}});
    EXPECT_TRUE(invalid->trusted_proxies().empty());
}

TEST(LinkServiceTest, CredentialsFindDevicesOnlyWhileRunning) {
    TestRuntime rt;
    auto link = ports::LinkService::create({.gateway_endpoint = address_of("127.0.0.1", 7800)}, MapEnvironment{});
    auto engine = std::make_shared<FakeLinkEngine>();
    engine->add_device("cred", "device-A");
    // Arguments of coroutines are named values: g++ 12 destroys temporaries handed to them twice.
    const auto verify = [&](std::string credential) { return rt.run(link->verify_control_credential(std::move(credential))); };
    // The engine already knows this credential, so the empty answer comes from the service not
    // having been started.
    EXPECT_EQ(verify("cred"), std::nullopt) << "not started yet";
    link->start(engine);
    EXPECT_EQ(verify("cred"), std::optional<std::string>("device-A"));
    EXPECT_EQ(verify("other"), std::nullopt);
    link->stop();
    // The test still holds the engine and its device, so it is stop that ends the lookups.
    EXPECT_EQ(verify("cred"), std::nullopt);
}

TEST(LinkServiceTest, EndpointChangesAreKeptAndAdvertised) {
    TestRuntime rt;
    auto link = ports::LinkService::create({.gateway_endpoint = address_of("127.0.0.1", 7800)}, MapEnvironment{});
    const auto change = [&](std::uint16_t port) {
        listener::SocketAddress address = address_of("127.0.0.1", port);
        return rt.run(link->on_endpoint_changed(std::move(address)));
    };
    // Without an engine the change still succeeds and is stored, as the getter shows on the next
    // line.
    EXPECT_TRUE(change(7801).ok()) << "nothing to advertise yet";
    EXPECT_EQ(link->gateway_endpoint(), address_of("127.0.0.1", 7801));

    auto engine = std::make_shared<FakeLinkEngine>();
    link->start(engine);
    EXPECT_TRUE(change(7802).ok());
    EXPECT_EQ(engine->last_endpoint(), address_of("127.0.0.1", 7802));

    engine->fail_refresh(true);
    // The engine's refusal to refresh comes back to the caller as an error instead of being
    // swallowed.
    auto failed = change(7803);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "invalid advertise address");
}

TEST(LinkServiceTest, RosterChangesWakeWatchers) {
    TestRuntime rt;
    auto link = ports::LinkService::create({}, MapEnvironment{});
    auto changes = link->roster_changes();
    EXPECT_FALSE(changes.has_changed());
    link->notify_roster_changed();
    // The notification came before this wait, yet the wait completes, because the watcher
    // remembers a change it has not seen. Completing marks it as seen, so has_changed is false
    // again.
    EXPECT_TRUE(rt.run(changes.changed()).ok());
    EXPECT_FALSE(changes.has_changed());
}

}  // namespace
}  // namespace quorvale::agent::gateway
