// method_names_test.cpp: the table of daemon methods is the one place that names them, so every
// daemon method the agent's sources call must be listed there.
#include "daemon_client/method_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::daemon_client {
namespace {

namespace fs = std::filesystem;

// Each literal is collected from the sources and then looked up in the table, so a name built at
// run time from pieces goes unseen by this scan.
TEST(DaemonMethodNames, EveryDaemonMethodNamedInTheSourcesIsInTheTable) {
    // A quoted "daemon.<area>.<name>": file names such as "daemon.lock" have a single dot.
    const std::regex literal(R"re("(daemon(\.[A-Za-z0-9]+){2,})")re");
    std::set<std::string> named;
    for (const char* library : {"agent/src", "api/src"}) {
        const fs::path root = fs::path(QUORVALE_NATIVE_SOURCE_DIR) / library;
        // Stops with the path in the message; iterating a directory that does not exist would
        // throw instead.
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // The table's own header is skipped: its literals would match themselves and keep the
            // set below from ever being empty.
            if (!entry.is_regular_file() || entry.path().filename() == "method_names.hpp") continue;
            const std::string text = test_files::read_file(entry.path());
            // Group 1 is the name without its quotes, so the literal "daemon.task.list" is stored
            // as daemon.task.list, once however often it appears.
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) named.insert((*it)[1]);
        }
    }
    // An empty set would let the loop below pass without checking anything, for instance after a
    // change to the pattern.
    ASSERT_FALSE(named.empty()) << "the sources call the daemon by name";
    for (const auto& name : named) {
        const bool listed = std::any_of(kDaemonMethods.begin(), kDaemonMethods.end(),
                                        [&](const DaemonMethod& method) { return method.name == name; });
        EXPECT_TRUE(listed) << name << " is called but missing from kDaemonMethods";
    }
}

TEST(DaemonMethodNames, NamesAreUniqueAndOnlyTheWaitingOnesAreSlow) {
    std::set<std::string_view> seen;
    // insert reports false in second when the name is already there, which points out the
    // duplicate by name.
    for (const auto& method : kDaemonMethods) EXPECT_TRUE(seen.insert(method.name).second) << method.name;
    struct Row {
        std::string_view name;
        bool slow;
    };
    const Row rows[] = {{"daemon.task.verify", true},        {"daemon.fs.list", true},
                        {"daemon.ed2k.serverSubscription.refresh", true},
                        {"daemon.task.rename", false},       {"daemon.task.create", false},
                        {"daemon.diagnostics.describe", false}, {"daemon.diagnostics.prepareLogExport", false},
                        {"daemon.diagnostics.probe", true},
                        {"daemon.rss.listSources", false},   {"daemon.unknown.method", false}};
    // The last row has a name outside the table, which has to read as not slow.
    for (const auto& row : rows) EXPECT_EQ(is_slow_daemon_method(row.name), row.slow) << row.name;
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
