#include "state/paths.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::state::paths {
namespace {

struct Row {
    const char* name;
    MapEnvironment env;
    const char* agent_dir;  // nullptr: unresolvable
    const char* engine_dir;
};

TEST(Paths, ResolveByTheFirstRuleThatApplies) {
    const Row rows[] = {
        {"agent variable wins over data variable",
         MapEnvironment({{"QUORVALE_AGENT_DATA_DIR", "/a"}, {"QUORVALE_DATA_DIR", "/d"}, {"HOME", "/h"}}), "/a",
         "/h/Library/Application Support/quorvale"},
        {"data variable gets the agent folder",
         MapEnvironment({{"QUORVALE_DATA_DIR", "/d"}, {"HOME", "/h"}}), "/d/agent",
         "/h/Library/Application Support/quorvale"},
        {"empty agent variable is an empty relative path", MapEnvironment({{"QUORVALE_AGENT_DATA_DIR", ""}}), "",
         "./Library/Application Support/quorvale"},
        {"empty data variable gives the bare folder name", MapEnvironment({{"QUORVALE_DATA_DIR", ""}}), "agent",
         "./Library/Application Support/quorvale"},
        {"values are used verbatim", MapEnvironment({{"QUORVALE_AGENT_DATA_DIR", " ~/x "}}), " ~/x ",
         "./Library/Application Support/quorvale"},
        {"home directory", MapEnvironment({{"HOME", "/home/u"}}, "/ignored"),
         "/home/u/Library/Application Support/dev.vorn.Quorvale/agent",
         "/home/u/Library/Application Support/quorvale"},
        {"empty HOME falls back to the password database", MapEnvironment({{"HOME", ""}}, "/pw"),
         "/pw/Library/Application Support/dev.vorn.Quorvale/agent", "Library/Application Support/quorvale"},
        {"unset HOME falls back to the password database", MapEnvironment({}, "/pw"),
         "/pw/Library/Application Support/dev.vorn.Quorvale/agent", "./Library/Application Support/quorvale"},
        {"no home anywhere", MapEnvironment({{"HOME", ""}}), nullptr, "Library/Application Support/quorvale"},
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
        EXPECT_EQ(default_engine_data_dir(row.env).string(), row.engine_dir);
    }
}

TEST(Paths, DataVariableNestsTheAgentInsideTheEngineFolder) {
    MapEnvironment env({{"QUORVALE_DATA_DIR", "/srv/q"}});
    auto dir = agent_data_dir(env);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->parent_path().string(), "/srv/q");
}

}  // namespace
}  // namespace quorvale::agent::state::paths
