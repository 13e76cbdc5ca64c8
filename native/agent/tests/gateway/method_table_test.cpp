// method_table_test.cpp: the gateway's method rows read as one table: each name once, and the
// lane and callers of every method that has a lane or callers of its own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <boost/json/parse.hpp>

#include "gateway/lanes.hpp"
#include "gateway/methods.hpp"
#include "ports/control_credential.hpp"

namespace quorvale::agent::gateway {
namespace {

using Match = MethodEntry::Match;

TEST(MethodTableTest, EveryRowIsConsistent) {
    // Declared outside both loops, so a name used in two different tables is caught as well as one
    // repeated within a table.
    std::set<std::string_view> exact;
    std::vector<std::string_view> prefixes;
    for (const auto& table : method_tables()) {
        for (const auto& row : table) {
            SCOPED_TRACE(std::string(row.name));
            // Lanes count from zero, so a row whose lane equals kLaneCount is already out of
            // range.
            EXPECT_LT(row.lane, kLaneCount);
            if (row.match == Match::exact) {
                EXPECT_TRUE(exact.insert(row.name).second) << "named twice";
                EXPECT_NE(row.handler, nullptr);
                // An exact row stands for one method and states its lane directly. The flag is for
                // prefix rows, where calls under one row can need different lanes.
                EXPECT_FALSE(row.engine_slow_lane);
                // Every method that acts on this machine's platform asks for the permission.
                if (row.name.starts_with("agent.platform.")) {
                    EXPECT_TRUE(row.callers.platform);
                }
            } else {
                // Without the closing dot a prefix such as agent.link would also take names like
                // agent.linker.get.
                EXPECT_TRUE(row.name.ends_with(".")) << "a prefix ends at a dot";
                EXPECT_EQ(row.callers, Callers{}) << "a prefix row's names are checked where they are answered";
                prefixes.push_back(row.name);
            }
        }
    }
    // If one prefix began another, as agent. begins agent.update., a name could match two rows and
    // the answer would hang on the search order. The double loop tries every pair both ways round,
    // so it does not matter which is the longer.
    for (auto prefix : prefixes) {
        SCOPED_TRACE(std::string(prefix));
        for (auto other : prefixes) {
            if (other != prefix) {
                EXPECT_FALSE(other.starts_with(prefix)) << "overlaps " << other;
            }
        }
    }
    // The engine's and the device link's methods are answered behind their prefix rows only.
    for (auto name : exact) {
        // An exact row under one of these prefixes would take its method away from the prefix row
        // that is meant to answer it.
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(name.starts_with("daemon."));
        EXPECT_FALSE(name.starts_with("agent.link."));
    }
    // The lookup finds every row under its own name.
    for (const auto& table : method_tables()) {
        // Addresses are compared, not contents. The lookup has to return the table's own row, and
        // repeated calls of method_tables have to refer to the same rows.
        for (const auto& row : table) EXPECT_EQ(find_method(row.name), &row) << row.name;
    }
}

// The lanes and callers these methods have always had. The walk at the end holds every row with
// a caller rule to this list, so a rule added or dropped in a table shows here.
TEST(MethodTableTest, MethodsKeepTheirLanesAndCallers) {
    // Fields left out of these initializers keep their defaults, so an empty Callers means no
    // rule. A changed default in Callers would shift every constant here that leaves that field
    // out.
    constexpr Callers kAnyone{};
    constexpr Callers kPlatform{.platform = true};
    constexpr Callers kDesktopPlatform{.platform = true, .server = ServerClients::none};
    constexpr Callers kLocalPath{.platform = true, .server = ServerClients::none, .linked = LinkedDevices::denied};
    // Differs from kLocalPath in two ways: it asks for no platform permission, and its server rule
    // is local_desktop where the other has none.
    constexpr Callers kLocalFile{.server = ServerClients::local_desktop, .linked = LinkedDevices::denied};
    constexpr Callers kNotLinked{.linked = LinkedDevices::denied};
    // For a method with an exact row the first two columns agree. Under a family they differ:
    // daemon.task.list is answered by the row daemon. and takes that row's lane and callers. An
    // exact row wins over its family, so agent.update.check finds its own row while
    // agent.update.checks falls to agent.update. instead.
    struct Row {
        std::string_view method;
        std::string_view row;  // the name of the row that answers it
        std::size_t lane;
        Callers callers;
    } rows[] = {
        {"system.ping", "system.ping", 3, kAnyone},
        {"agent.remote.reconnect", "agent.remote.reconnect", 3, kAnyone},
        {"agent.remote.list", "agent.remote.list", 0, kAnyone},
        {"agent.auth.login", "agent.auth.login", 0, kAnyone},
        {"agent.profile.checkOriginId", "agent.profile.checkOriginId", 0, kAnyone},
        {"agent.device.list", "agent.device.list", 0, kAnyone},
        {"agent.pluginFavorite.set", "agent.pluginFavorite.set", 0, kAnyone},
        {"agent.sync.now", "agent.sync.now", 0, kAnyone},
        {"agent.cloud.endpointGet", "agent.cloud.endpointGet", 3, kAnyone},
        {"agent.cloudNotify.get", "agent.cloudNotify.get", 3, kAnyone},
        {"agent.update.check", "agent.update.check", 0, kAnyone},
        {"agent.update.download", "agent.update.download", 0, kAnyone},
        {"agent.update.install", "agent.update.install", 0, kAnyone},
        {"agent.update.cancel", "agent.update.cancel", 0, kAnyone},
        {"agent.capture.preview", "agent.capture.preview", 2, kAnyone},
        {"agent.capture.createGroup", "agent.capture.createGroup", 1, kAnyone},
        {"agent.capture.submit", "agent.capture.submit", 3, kAnyone},
        {"agent.capture.submitTorrentFile", "agent.capture.submitTorrentFile", 3, kLocalFile},
        {"agent.plugin.installFile", "agent.plugin.installFile", 3, kLocalFile},
        {"agent.platform.openTask", "agent.platform.openTask", 3, kPlatform},
        {"agent.platform.revealTask", "agent.platform.revealTask", 3, kPlatform},
        {"agent.platform.openPath", "agent.platform.openPath", 3, kLocalPath},
        {"agent.platform.fileIcon", "agent.platform.fileIcon", 4, kLocalPath},
        {"agent.platform.integrationGet", "agent.platform.integrationGet", 3, kDesktopPlatform},
        {"agent.platform.setAutostart", "agent.platform.setAutostart", 3, kDesktopPlatform},
        {"agent.platform.setFileAssociation", "agent.platform.setFileAssociation", 3, kDesktopPlatform},
        {"agent.platform.setUrlProtocol", "agent.platform.setUrlProtocol", 3, kDesktopPlatform},
        {"agent.sound.preview", "agent.sound.preview", 5, kDesktopPlatform},
        {"agent.diagnostics.run", "agent.diagnostics.run", 5, kAnyone},
        {"agent.diagnostics.logPaths", "agent.diagnostics.logPaths", 5, kAnyone},
        {"agent.diagnostics.repair", "agent.diagnostics.repair", 6, {.server = ServerClients::no_desktop_repairs}},
        {"agent.diagnostics.exportLogs", "agent.diagnostics.exportLogs", 5,
         {.server = ServerClients::with_log_export}},
        {"agent.gateway.revealToken", "agent.gateway.revealToken", 3, {}},
        {"agent.gateway.patch", "agent.gateway.patch", 3, kNotLinked},
        {"agent.gateway.get", "agent.gateway.get", 3, kAnyone},
        // Names under a family's prefix that no exact row has.
        {"daemon.task.list", "daemon.", 1, kAnyone},
        {"agent.link.pairBegin", "agent.link.", 5, kAnyone},
        {"agent.link.controlCredential", "agent.link.", 5, kAnyone},
        {"agent.diagnostics.other", "agent.diagnostics.", 5, kAnyone},
        {"agent.update.checks", "agent.update.", 0, kAnyone},
        {"agent.profile.get", "agent.profile.", 0, kAnyone},
    };
    // Keyed by the answering row. Several methods can share a prefix row, and emplace keeps the
    // first entry when the key comes up again.
    std::map<std::string_view, Callers> listed;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method));
        const MethodEntry* found = find_method(row.method);
        // Stops the test on a missing row, since the checks below dereference the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, row.row);
        EXPECT_EQ(found->lane, row.lane);
        // lane_of can depart from the row's lane for slow engine calls, so both are checked. For
        // the methods listed here they agree.
        EXPECT_EQ(lane_of(row.method), row.lane);
        EXPECT_EQ(found->callers, row.callers);
        listed.emplace(row.row, row.callers);
    }
    for (const auto& table : method_tables()) {
        for (const auto& row : table) {
            // A row with default callers needs no entry. For the others the name is enough,
            // because the loop above already compared the rules of the listed rows.
            if (row.callers == kAnyone || listed.contains(row.name)) continue;
            ADD_FAILURE() << row.name << " has a caller rule this list does not know";
        }
    }
}

TEST(MethodTableTest, TheEngineListPicksTheSlowForwardedCalls) {
    // The forwarded call is found through the daemon. row, whose lane is 1 in the list above, yet
    // lane_of moves it to the concurrent lane. daemon.task.list goes through the same row and
    // stays in the engine lane, so the choice is made per method name.
    const MethodEntry* slow = find_method("daemon.plugin.install");
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->name, "daemon.");
    EXPECT_EQ(lane_of("daemon.plugin.install"), lane::concurrent);
    EXPECT_EQ(lane_of("daemon.task.list"), lane::engine);
    // Names match by case, so a capital D misses the daemon. prefix and no row is found.
    EXPECT_EQ(find_method("Daemon.task.list"), nullptr);
    EXPECT_EQ(find_method("no.such.method"), nullptr);
    // This family has no prefix row. An unlisted agent.platform. name therefore finds nothing,
    // where a prefix row would have answered it with default callers and no platform permission.
    EXPECT_EQ(find_method("agent.platform."), nullptr);
}

TEST(MethodTableTest, AControlCredentialReachesNoPairingSecretOrExport) {
    // The http flag picks which of the two checks a name is put to: true for a path that is
    // fetched, false for a method that is called.
    struct Row {
        std::string_view name;
        bool http;
        bool may;
    } rows[] = {
        {"agent.link.pairBegin", false, false},
        {"agent.link.pairFinish", false, false},
        {"agent.link.pairingCode", false, false},
        {"agent.link.stopPairing", false, false},
        {"agent.link.approve", false, false},
        {"agent.link.controlCredential", false, false},
        {"daemon.siteAuth.get", false, false},
        {"agent.gateway.revealToken", false, false},
        {"daemon.migration.linkExport", false, false},
        {"daemon.diagnostics.prepareLogExport", false, false},
        {"agent.diagnostics.exportLogs", false, false},
        {"/api/web/exports/x1", true, false},
        {"/api/web/logs/export", true, false},
        // What drives downloads stays open.
        {"agent.link.dispatch", false, true},
        {"daemon.task.create", false, true},
        {"daemon.siteAuth.list", false, true},
        {"agent.diagnostics.run", false, true},
        {"/api/web/files/tasks/t1", true, true},
        // The two surfaces do not mix.
        {"/api/web/logs/export", false, true},
        {"daemon.siteAuth.get", true, true},
    };
    // Both checks refuse by name and let other names through: daemon.siteAuth.get is refused as a
    // call but passes as a path, and the log export path does the reverse. A new method that hands
    // out a secret thus has to be added to the refusals, and a row here shows that it was.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(row.http ? ports::control_credential_may_fetch(row.name) : ports::control_credential_may_call(row.name),
                  row.may);
    }
}

}  // namespace
}  // namespace quorvale::agent::gateway
