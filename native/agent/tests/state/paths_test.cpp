/*
 * Checks how the data folders of the agent and of the engine are derived from environment
 * variables, the home directory and folders already on disk. A table covers the order of the rules
 * on made-up paths, and a second test creates real folders, because there the answer depends on
 * what exists. The two lookups take the same environment but differ in their fallbacks: the
 * agent's can fail, while the engine's returns a plain path.
 */
#include "state/paths.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::state::paths {
namespace {

struct Row {
    const char* name;
    MapEnvironment env;
    const char* agent_dir;  // nullptr: unresolvable
    const char* engine_dir;
};

TEST(Paths, ResolveByTheFirstRuleThatApplies) {
    // The engine column ignores both data variables and the password database. With HOME unset it
    // starts from ".", giving ./.local/share/quorvale; with HOME set but empty, nothing is put in
    // front and the result is .local/share/quorvale.
    const Row rows[] = {
        {"agent variable wins over data variable",
         MapEnvironment({{"QUORVALE_AGENT_DATA_DIR", "/a"}, {"QUORVALE_DATA_DIR", "/d"}, {"HOME", "/h"}}), "/a",
         "/h/.local/share/quorvale"},
        {"data variable gets the agent folder",
         MapEnvironment({{"QUORVALE_DATA_DIR", "/d"}, {"HOME", "/h"}}), "/d/agent",
         "/h/.local/share/quorvale"},
        {"empty agent variable is an empty relative path", MapEnvironment({{"QUORVALE_AGENT_DATA_DIR", ""}}), "",
         "./.local/share/quorvale"},
        {"empty data variable gives the bare folder name", MapEnvironment({{"QUORVALE_DATA_DIR", ""}}), "agent",
         "./.local/share/quorvale"},
        {"values are used verbatim", MapEnvironment({{"QUORVALE_AGENT_DATA_DIR", " ~/x "}}), " ~/x ",
         "./.local/share/quorvale"},
        {"home directory", MapEnvironment({{"HOME", "/home/u"}}, "/ignored"),
         "/home/u/.local/share/dev.vorn.Quorvale/agent",
         "/home/u/.local/share/quorvale"},
        {"empty HOME falls back to the password database", MapEnvironment({{"HOME", ""}}, "/pw"),
         "/pw/.local/share/dev.vorn.Quorvale/agent", ".local/share/quorvale"},
        {"unset HOME falls back to the password database", MapEnvironment({}, "/pw"),
         "/pw/.local/share/dev.vorn.Quorvale/agent", "./.local/share/quorvale"},
        {"no home anywhere", MapEnvironment({{"HOME", ""}}), nullptr, ".local/share/quorvale"},
        {"an absolute data home", MapEnvironment({{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}),
         "/x/dev.vorn.Quorvale/agent", "/x/quorvale"},
        {"a relative data home is ignored", MapEnvironment({{"HOME", "/h"}, {"XDG_DATA_HOME", "x"}}),
         "/h/.local/share/dev.vorn.Quorvale/agent", "/h/.local/share/quorvale"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dir = agent_data_dir(row.env);
        if (row.agent_dir == nullptr) {
            ASSERT_FALSE(dir.ok());
            EXPECT_EQ(format_error_chain(dir.error()), "could not resolve application data directory");
        } else {
            ASSERT_TRUE(dir.ok());
            EXPECT_EQ(dir->string(), row.agent_dir);
        }
        // Checked for the unresolvable row too: the engine folder still gets a relative path where
        // the agent reports an error.
        EXPECT_EQ(default_engine_data_dir(row.env).string(), row.engine_dir);
    }
}

// Folders an earlier build made under Library/Application Support keep serving until the data
// home has its own.
TEST(Paths, FoldersAtTheOldPlaceServeWhileTheDataHomeHasNone) {
    test_files::TempDir home;
    const std::filesystem::path old = home.path() / "Library" / "Application Support";
    std::filesystem::create_directories(old / "dev.vorn.Quorvale" / "agent");
    std::filesystem::create_directories(old / "quorvale");
    MapEnvironment env({{"HOME", home.path().string()}});
    EXPECT_EQ(agent_data_dir(env).value(), old / "dev.vorn.Quorvale" / "agent");
    EXPECT_EQ(default_engine_data_dir(env), old / "quorvale");
    // Creating the engine's new folder moves the engine alone. Each lookup tests for its own
    // folder, so the agent stays at the old place until its own new one exists.
    std::filesystem::create_directories(home.path() / ".local" / "share" / "quorvale");
    EXPECT_EQ(default_engine_data_dir(env), home.path() / ".local" / "share" / "quorvale");
    EXPECT_EQ(agent_data_dir(env).value(), old / "dev.vorn.Quorvale" / "agent");
}

// With /srv/q the agent gets /srv/q/agent, so the parent of its folder is the value of the
// variable itself.
TEST(Paths, DataVariableNestsTheAgentInsideTheEngineFolder) {
    MapEnvironment env({{"QUORVALE_DATA_DIR", "/srv/q"}});
    auto dir = agent_data_dir(env);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->parent_path().string(), "/srv/q");
}

}  // namespace
}  // namespace quorvale::agent::state::paths
