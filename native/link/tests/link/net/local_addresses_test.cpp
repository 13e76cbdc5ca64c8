// local_addresses_test.cpp: the addresses this device offers: normalised advertised ones first,
// else the source address the system would use, learned without sending anything.
#include <gtest/gtest.h>

#include <set>

#include "../manager/link_test_support.hpp"
#include "link/net/local_addresses.hpp"

namespace quorvale::link {
namespace {

using testing::run;

TEST(AdvertisedAddresses, NormalisedDeduplicatedAndCutToFour) {
    // "box.lan" gains the port 17800 before duplicates are compared, so it and "box.lan:17800"
    // become one entry, at the place of the first. The ftp entry is dropped alone and does not
    // spoil the rest of the list.
    EXPECT_EQ(normalize_advertised_addresses({"box.lan", "192.168.1.7:9000", "box.lan:17800", "ftp://x"}),
              (std::vector<std::string>{"box.lan:17800", "192.168.1.7:9000"}));
    EXPECT_EQ(normalize_advertised_addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}),
              (std::vector<std::string>{"10.0.0.1:17800", "10.0.0.2:17800", "10.0.0.3:17800", "10.0.0.4:17800"}));
    EXPECT_EQ(normalize_advertised_addresses({"https://box.lan:8443/agent"}),
              (std::vector<std::string>{"https://box.lan:8443/agent"}));
}

TEST(LocalAddressTowards, ReadsTheSourceAddressAndKeepsThePortAsGiven) {
    EXPECT_EQ(net_addr::local_address_towards("127.0.0.1", 17800), (std::vector<std::string>{"127.0.0.1:17800"}));
    // Port 0 connects as 1 but is written as given.
    EXPECT_EQ(net_addr::local_address_towards("127.0.0.1", 0), (std::vector<std::string>{"127.0.0.1:0"}));
    // The host must be a bare IP literal: a name, brackets, an attached port, empty text or
    // trailing characters give an empty list, not an error.
    for (std::string_view not_literal : {"localhost", "[::1]", "127.0.0.1:80", "", "::1:80x"}) {
        EXPECT_TRUE(net_addr::local_address_towards(not_literal, 80).empty()) << not_literal;
    }
    // A machine without IPv6 may yield an empty list, which passes too. An address that is found
    // must come back in brackets, although the input had none.
    const auto v6 = net_addr::local_address_towards("::1", 9);
    if (!v6.empty()) {
        EXPECT_EQ(v6, (std::vector<std::string>{"[::1]:9"}));
    }
}

TEST(LocalAddressTowards, OffersNoLoopbackLinkLocalOrUnspecifiedAddress) {
    const struct {
        std::string text;
        bool offered;
    } cases[] = {{"192.168.1.5:17800", true}, {"10.0.0.1:1", true},   {"127.0.0.1:17800", false}, {"127.8.9.1:1", false},
                 {"169.254.3.4:1", false},    {"0.0.0.0:1", false},   {"[::1]:1", false},         {"[::]:1", false},
                 {"[fd00::5]:17800", true},   {"nonsense", false}};
    for (const auto& c : cases) EXPECT_EQ(net_addr::is_offerable(c.text), c.offered) << c.text;
}

class LocalAddresses : public ::testing::Test {
protected:
    testing::TwoDevices devices;

    // Runs the async lookup on the fixture's context and returns its result. No target means the
    // general question of what to offer; a given target must parse, because value() is taken
    // without a check.
    std::vector<std::string> offered(LinkManager& manager, std::optional<std::string> target) {
        std::optional<transport::PeerAddress> address;
        if (target) address = transport::parse_address(*target).value();
        return run(devices.context, manager.local_lan_addresses(address));
    }
};

TEST_F(LocalAddresses, AdvertisedAddressesWinExceptTowardsHttps) {
    auto& manager = *devices.initiator.manager;  // advertises http://10.0.0.1:17800
    EXPECT_EQ(offered(manager, std::nullopt), (std::vector<std::string>{"10.0.0.1:17800"}));
    // The advertised list wins even here, where the source address would be 127.0.0.1.
    EXPECT_EQ(offered(manager, "127.0.0.1:9"), (std::vector<std::string>{"10.0.0.1:17800"}));
    EXPECT_TRUE(offered(manager, "https://box.lan").empty());
    // Setting the same list keeps it; another list replaces it, normalised.
    manager.set_advertised_addresses({"10.0.0.1:17800"});
    EXPECT_EQ(manager.advertised_addresses(), (std::vector<std::string>{"10.0.0.1:17800"}));
    // The two entries are equal once the first has its port, so one remains.
    manager.set_advertised_addresses({"10.9.9.9", "10.9.9.9:17800"});
    EXPECT_EQ(offered(manager, std::nullopt), (std::vector<std::string>{"10.9.9.9:17800"}));
}

TEST_F(LocalAddresses, WithoutAdvertisedAddressesTheSourceAddressTowardsALiteralTarget) {
    auto& manager = *devices.initiator.manager;
    // An empty list switches the manager to looking up the source address. The 9000 below belongs
    // to the target; the result carries 17800, the device's own port.
    manager.set_advertised_addresses({});
    // Towards a literal target the result is not filtered: loopback stays.
    EXPECT_EQ(offered(manager, "127.0.0.1:9000"), (std::vector<std::string>{"127.0.0.1:17800"}));
    // Without a target: never loopback, never more than four, never repeated.
    const auto probed = offered(manager, std::nullopt);
    // The result depends on the network of the machine running the test, so only its limits are
    // checked, and an empty list passes.
    EXPECT_LE(probed.size(), 4u);
    for (const std::string& text : probed) EXPECT_TRUE(net_addr::is_offerable(text)) << text;
    EXPECT_EQ(std::set<std::string>(probed.begin(), probed.end()).size(), probed.size());
}

TEST_F(LocalAddresses, NothingWhenTheListenerIsNotReachable) {
    LinkManagerConfig config;
    config.advertised_addrs = {"10.0.0.8"};
    auto device = devices.make("Closed", "http://10.0.0.8:17800", config);
    // This is the control case: the same advertised address is offered while the device is
    // reachable, so the empty results below come from lan_reachable.
    EXPECT_FALSE(offered(*device.manager, std::nullopt).empty());
    // make() always marks the device reachable; build one that is not.
    auto [sender, receiver] = async::channel<LinkEvent>(kLinkEventCapacity);
    LinkManagerConfig closed;
    closed.advertised_addrs = {"10.0.0.8"};
    closed.lan_reachable = false;
    auto store = std::make_shared<testing::MemoryStore>();
    LinkManagerParts parts{.store = store, .http = devices.http, .advertiser = nullptr, .hooks = {},
                           .env = LinkEnvironment{.clock = &devices.clock}};
    auto created = testing::assembled(devices.context, closed, std::move(parts), std::move(sender));
    // A failed build must stop the test here, since value() is dereferenced next.
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(offered(*created.value(), std::nullopt).empty());
    EXPECT_TRUE(offered(*created.value(), "127.0.0.1").empty());
}

}  // namespace
}  // namespace quorvale::link
