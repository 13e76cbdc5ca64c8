#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "process_harness.hpp"

namespace quorvale::e2e {
namespace {

const std::map<std::string, std::string> kDebugEnv = {{"QUORVALE_LOG_LEVEL", "debug"}};

struct SignalRow {
    const char* name;
    std::vector<int> signals;
};

TEST(AgentProcess, ShutdownSignalsStopTheAgentInOrderWithStatusZero) {
    const SignalRow rows[] = {
        {"SIGTERM", {SIGTERM}},
        {"Ctrl-C", {SIGINT}},
        {"two SIGTERMs in a row act as one", {SIGTERM, SIGTERM}},
        {"Ctrl-C during the shutdown is swallowed", {SIGTERM, SIGINT}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess agent(QUORVALE_AGENT_BINARY, {}, kDebugEnv);
        ASSERT_TRUE(agent.wait_for_stderr("agent runtime started")) << agent.stderr_text();
        for (int signal_number : row.signals) agent.signal(signal_number);
        auto status = agent.wait_exit();
        ASSERT_TRUE(status.has_value()) << "agent did not exit: " << agent.stderr_text();
        EXPECT_EQ(*status, 0) << agent.stderr_text();
        EXPECT_NE(agent.stderr_text().find("agent runtime stopping"), std::string::npos);
    }
}

TEST(AgentProcess, AutostartFlagReachesTheStart) {
    ChildProcess agent(QUORVALE_AGENT_BINARY, {"--autostart"}, kDebugEnv);
    ASSERT_TRUE(agent.wait_for_stderr("autostart=true")) << agent.stderr_text();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentProcess, AllocationsOfTheRunningAgentLieInMimallocsHeap) {
#if defined(QUORVALE_SANITIZED)
    GTEST_SKIP() << "the sanitizer build keeps the sanitizer's own allocator";
#endif
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, kDebugEnv);
    ASSERT_TRUE(agent.wait_for_stderr("agent runtime started")) << agent.stderr_text();
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(), 0);
    EXPECT_NE(agent.stderr_text().find("heap allocator mimalloc=true"), std::string::npos) << agent.stderr_text();
}

}  // namespace
}  // namespace quorvale::e2e
