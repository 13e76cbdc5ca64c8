// The listener's connection caps: who is ended to make room for a new connection.
#include "listener/connection_table.hpp"
#include "listener/listener_limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvale::agent::listener {
namespace {

// Drives the table with named connections and checks which ones it ends and what size it reports
// afterwards. Admission goes through a helper that keeps each lease and gives it an eviction
// action appending the name to a shared list, so that list shows both the victims and their order.
// The cases vary peer, activity and busy state, since these decide who may be chosen. Two tests
// use addresses directly for their point: one admits without an action, the other compares an IPv4
// client with its mapped IPv6 form. The last test covers the caps worked out from a descriptor
// limit.
IpAddress address(std::uint8_t last) { return IpAddress::v4(192, 0, 2, last); }

// Admits connections named by the test and records, by name, which ones were ended.
struct Table {
    Table(std::size_t total, std::size_t per_peer) : table(ConnectionTable::create(total, per_peer)) {}

    ConnectionLease& admit(const std::string& name, const IpAddress& peer) {
        // The action is set only after admission, so the names added during this call belong to
        // earlier connections, not to the one entering. Growing the vector moves the pointers, not
        // the leases, so references returned earlier stay valid.
        leases.push_back(table->admit(peer));
        leases.back()->on_evict([this, name] { ended.push_back(name); });
        return *leases.back();
    }

    std::shared_ptr<ConnectionTable> table;
    std::vector<std::unique_ptr<ConnectionLease>> leases;
    std::vector<std::string> ended;
};

TEST(ConnectionTableTest, ANewConnectionOverACapEndsTheLongestSilentOne) {
    const struct {
        const char* name;
        std::size_t total;
        std::size_t per_peer;
        // Admitted in order: a name and the last byte of its peer's address.
        std::vector<std::pair<std::string, std::uint8_t>> admitted;
        // Names that show activity after all were admitted, in order.
        std::vector<std::string> active;
        std::pair<std::string, std::uint8_t> newcomer;
        std::vector<std::string> ended;
    } rows[] = {
        {"under both caps nobody is ended", 4, 4, {{"a", 1}, {"b", 2}}, {}, {"c", 3}, {}},
        {"a full table ends the oldest of all", 3, 3, {{"a", 1}, {"b", 2}, {"c", 3}}, {}, {"d", 4}, {"a"}},
        {"activity moves a connection back", 3, 3, {{"a", 1}, {"b", 2}, {"c", 3}}, {"a"}, {"d", 4}, {"b"}},
        {"a peer at its share ends its own oldest", 10, 2, {{"a", 1}, {"b", 2}, {"c", 2}}, {}, {"d", 2}, {"b"}},
        {"another peer is not held to that share", 10, 2, {{"a", 1}, {"b", 2}, {"c", 2}}, {}, {"d", 1}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Table table(row.total, row.per_peer);
        std::map<std::string, ConnectionLease*> by_name;
        for (const auto& [name, peer] : row.admitted) by_name[name] = &table.admit(name, address(peer));
        // Touching follows all admissions: with a, b, c admitted and a touched, the order from
        // longest silent is b, c, a, and the newcomer ends b.
        for (const auto& name : row.active) by_name[name]->touch();
        table.admit(row.newcomer.first, address(row.newcomer.second));
        // In the share row, a is the oldest in the table but belongs to peer 1, so peer 2 reaching
        // its cap of 2 costs it b instead.
        EXPECT_EQ(table.ended, row.ended);
        EXPECT_EQ(table.table->size(), row.admitted.size() + 1 - row.ended.size());
    }
}

TEST(ConnectionTableTest, BusyConnectionsAreNeverEndedAndTheNewOneStillEnters) {
    Table table(2, 2);
    table.admit("a", address(1)).set_busy(true);
    table.admit("b", address(2));
    table.admit("c", address(3));
    EXPECT_EQ(table.ended, std::vector<std::string>{"b"}) << "the busy one is passed over";
    table.leases[2]->set_busy(true);
    table.admit("d", address(4));
    // With a and c busy and b already gone, d finds no candidate and enters anyway, which takes
    // the table to 3 against a cap of 2.
    EXPECT_TRUE(table.ended.size() == 1) << "nobody left to end";
    EXPECT_EQ(table.table->size(), 3u);
    // Done with its request, a connection can be chosen again.
    table.leases[0]->set_busy(false);
    EXPECT_TRUE(table.table->evict_oldest());
    // Now a and d are both idle, and d goes although a was admitted first: finishing a request
    // puts a behind d.
    EXPECT_EQ(table.ended, (std::vector<std::string>{"b", "d"}));
}

TEST(ConnectionTableTest, APeerWhoseConnectionsAreAllBusyStillLeavesTheTableToItsTotalCap) {
    Table table(3, 2);
    table.admit("a", address(1)).set_busy(true);
    table.admit("b", address(1)).set_busy(true);
    table.admit("c", address(2));
    table.admit("d", address(1));
    // Peer 1 is at its share of 2 with both busy, so its own connections offer no victim. The
    // table is also full at 3, and c, the only idle one, goes although it belongs to peer 2. Peer
    // 1 then holds three.
    EXPECT_EQ(table.ended, std::vector<std::string>{"c"});
    EXPECT_EQ(table.table->size(), 3u);
}

TEST(ConnectionTableTest, AConnectionChosenBeforeItHadAnActionEndsWhenItGetsOne) {
    auto table = ConnectionTable::create(1, 1);
    auto first = table->admit(address(1));
    auto second = table->admit(address(2));
    EXPECT_TRUE(first->evicted());
    bool ended = false;
    // The table chose this lease while it had no action to run, so the action must run inside this
    // call; the flag is checked right after it.
    first->on_evict([&] { ended = true; });
    EXPECT_TRUE(ended);
    // Its lease going away no longer changes the count: it stopped counting when chosen.
    first.reset();
    EXPECT_EQ(table->size(), 1u);
    second.reset();
    EXPECT_EQ(table->size(), 0u);
}

TEST(ConnectionTableTest, AnIPv4ClientOfADualStackListenerCountsAsItsIPv4Address) {
    Table table(10, 1);
    std::array<std::uint8_t, 16> mapped{};
    // Ten zero bytes, two 0xff bytes and then the four IPv4 bytes form the IPv4-mapped IPv6
    // address of the plain client below.
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    mapped[12] = 192;
    mapped[13] = 0;
    mapped[14] = 2;
    mapped[15] = 7;
    table.admit("plain", address(7));
    table.admit("mapped", IpAddress::v6(mapped));
    // The total cap of 10 is far off, so only the per-peer cap of 1 can have ended the first one:
    // both addresses count as one peer.
    EXPECT_EQ(table.ended, std::vector<std::string>{"plain"});
}

TEST(ConnectionTableTest, TheCapsLeaveMostDescriptorsToTheRestOfTheAgent) {
    const struct {
        std::uint64_t soft;
        std::size_t total;
        std::size_t per_peer;
    } rows[] = {
        {1024, 256, 128},
        {20000, 5000, 2500},
        {64, 32, 16},
        {std::uint64_t{1} << 40, 16384, 8192},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.soft);
        // The rows fit a quarter of the soft limit, with bounds: 1024 gives 256, while 64 gives 32
        // instead of 16 and a huge limit stops at 16384. The per-peer cap is half the total in
        // each row.
        const ListenerLimits limits = limits_for_descriptors(row.soft);
        EXPECT_EQ(limits.max_connections, row.total);
        EXPECT_EQ(limits.max_per_peer, row.per_peer);
    }
}

}  // namespace
}  // namespace quorvale::agent::listener
