#include <gtest/gtest.h>

#include <csignal>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

// A stop signalled during the start lets the start finish first, then runs the whole ordered
// shutdown and the leak check: about 1.5 s on an idle machine, but 10 to 20 s with several
// sanitized agents per core (a start at login also launches the desktop stand-in). The wait is
// for the exit, so a generous limit costs nothing when the agent is quick.
constexpr auto kAgentStopLimit = std::chrono::seconds(60);

// One agent process on folders of its own; its log is where it reports.
struct Agent {
    explicit Agent(std::vector<std::string> args = {})
        : process(QUORVALE_AGENT_BINARY, std::move(args), environment()) {}

    std::map<std::string, std::string> environment() const {
        auto env = dirs.env();
        // These tests need no engine: one that cannot start leaves nothing running.
        env["QUORVALE_DAEMON_BIN"] = "/bin/false";
        return env;
    }
    std::string log_path() const { return dirs.log_path().string(); }
    bool log_shows(const std::string& text) const { return wait_for_file_text(log_path(), text); }

    AgentDirs dirs;
    ChildProcess process;
};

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
        Agent agent;
        ASSERT_TRUE(agent.log_shows("agent runtime started")) << read_file(agent.log_path());
        for (int signal_number : row.signals) agent.process.signal(signal_number);
        auto status = agent.process.wait_exit(kAgentStopLimit);
        ASSERT_TRUE(status.has_value()) << "agent did not exit: " << read_file(agent.log_path());
        EXPECT_EQ(*status, 0) << agent.process.stderr_text();
        EXPECT_TRUE(agent.log_shows("agent runtime stopping"));
    }
}

TEST(AgentProcess, AutostartFlagReachesTheStart) {
    Agent agent({"--autostart"});
    ASSERT_TRUE(agent.log_shows("agent runtime started server=false autostart=true")) << read_file(agent.log_path());
    agent.process.signal(SIGTERM);
    EXPECT_EQ(agent.process.wait_exit(kAgentStopLimit), 0) << read_file(agent.log_path());
}

TEST(AgentProcess, AllocationsOfTheRunningAgentLieInMimallocsHeap) {
#if defined(QUORVALE_SANITIZED)
    GTEST_SKIP() << "the sanitizer build keeps the sanitizer's own allocator";
#endif
    Agent agent;
    ASSERT_TRUE(agent.log_shows("agent runtime started"));
    agent.process.signal(SIGTERM);
    ASSERT_EQ(agent.process.wait_exit(kAgentStopLimit), 0);
    EXPECT_NE(read_file(agent.log_path()).find("heap allocator mimalloc=true"), std::string::npos)
        << read_file(agent.log_path());
}

}  // namespace
}  // namespace quorvale::e2e
