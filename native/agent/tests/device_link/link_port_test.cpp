// link_port_test.cpp: the device link's display name, its advertised addresses and whether the LAN
// can reach it, for the listener and override shapes the start meets.
#include "device_link/link_port.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::device_link {
namespace {

// The parse result is dereferenced without a check, so callers must pass an IP literal that the
// parser accepts; a host name such as box.lan does not belong here.
listener::SocketAddress address(std::string_view ip, std::uint16_t port) {
    return listener::SocketAddress{*listener::IpAddress::parse(ip), port};
}

TEST(LinkPortTest, TheDisplayNamePrefersTheVariableThenServerModeThenTheStoredName) {
    struct Row {
        std::string name;
        std::optional<std::string> variable;
        bool server_mode;
        std::string stored;
        std::string expected;
    };
    // The order of choice is variable, then server mode, then stored name. A variable counts only
    // if something is left after trimming and the bytes are valid UTF-8, so "bad\xff" falls
    // through to "Desk". The stored name is kept with its spaces, yet one made only of spaces
    // counts as missing and gives "Quorvale".
    const std::vector<Row> rows = {
        {"variable trimmed", "  Office Box \t", false, "Desk", "Office Box"},
        {"variable wins in server mode", "Rack 3", true, "Desk", "Rack 3"},
        {"blank variable, server mode", "   ", true, "Desk", "Quorvale Server"},
        {"blank variable, tray", " \n", false, "Desk", "Desk"},
        {"variable not UTF-8", std::string("bad\xff"), false, "Desk", "Desk"},
        {"overlong UTF-8 refused", std::string("\xc0\xaf"), false, "Desk", "Desk"},
        {"UTF-8 name kept", std::string("B\xc3\xbcro"), false, "Desk", "B\xc3\xbcro"},
        {"stored name untrimmed", std::nullopt, false, " My Mac ", " My Mac "},
        {"blank stored name", std::nullopt, false, "  ", "Quorvale"},
        {"nothing at all", std::nullopt, false, "", "Quorvale"},
        {"server mode ignores the stored name", std::nullopt, true, "Desk", "Quorvale Server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh environment, so a variable set by one row cannot reach the next. A
        // nullopt leaves the variable unset, which is a different input from a blank value.
        MapEnvironment env;
        if (row.variable) env.set("QUORVALE_LINK_NAME", *row.variable);
        EXPECT_EQ(device_name_override(env, row.server_mode, row.stored), row.expected);
    }
}

TEST(LinkPortTest, AdvertisedAddressesGetTheListenerPortWhereTheyLackOne) {
    struct Row {
        std::string entry;
        std::string expected;
    };
    // A bare IPv6 literal is the delicate case: the last colon of fe80::1 must not be read as a
    // port separator, so the address gains brackets before the port. An entry with a scheme passes
    // through untouched, without a port.
    const std::vector<Row> rows = {
        {"192.168.1.4", "192.168.1.4:17800"},
        {"192.168.1.4:9000", "192.168.1.4:9000"},
        {"box.lan", "box.lan:17800"},
        {"box.lan:81", "box.lan:81"},
        {"[fe80::1]", "[fe80::1]:17800"},
        {"[fe80::1]:9000", "[fe80::1]:9000"},
        {"fe80::1", "[fe80::1]:17800"},
        {"http://box.lan/path", "http://box.lan/path"},
    };
    std::vector<std::string> entries;
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        // Each entry is tried alone first, so a failure names the one that broke. The listener's
        // IP differs from the one used for the whole list below, which shows that only its port
        // enters the result.
        EXPECT_EQ(advertised_addresses({row.entry}, address("127.0.0.1", 17800)), std::vector<std::string>{row.expected});
        entries.push_back(row.entry);
        expected.push_back(row.expected);
    }
    EXPECT_EQ(advertised_addresses(entries, address("0.0.0.0", 17800)), expected) << "one text per entry, in order";
    EXPECT_TRUE(advertised_addresses({}, address("0.0.0.0", 17800)).empty());
}

TEST(LinkPortTest, OnlyALoopbackListenerNeedsAnAdvertisedAddressToBeReachable) {
    struct Row {
        std::string listener;
        std::optional<AdvertiseOverride> advertise;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1", std::nullopt, false},
        {"127.200.0.1", std::nullopt, false},
        {"::1", std::nullopt, false},
        {"127.0.0.1", AdvertiseOverride{.addresses = {"10.0.0.2"}}, true},
        {"127.0.0.1", AdvertiseOverride{.addresses = {}}, false},
        {"127.0.0.1", AdvertiseOverride{.advertising_off = true}, false},
        {"::ffff:127.0.0.1", std::nullopt, true},
        {"0.0.0.0", std::nullopt, true},
        {"::", std::nullopt, true},
        {"10.1.2.3", AdvertiseOverride{.advertising_off = true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.listener);
        EXPECT_EQ(lan_reachable(address(row.listener, 1), row.advertise), row.expected);
    }
}

}  // namespace
}  // namespace quorvale::agent::device_link
