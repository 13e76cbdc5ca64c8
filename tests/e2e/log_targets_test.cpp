// log_targets_test.cpp: the targets the agent's start and stop write under are the module names
// that log readers and support know, whatever folder the code lives in.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

// Every target a start, a linked engine and a stop of either mode may write under.
const std::set<std::string> kKnownTargets = {
    "quorvale_agent::api_host",        "quorvale_agent::clipboard_watch", "quorvale_agent::daemon_client",
    "quorvale_agent::lifecycle",       "quorvale_agent::link::service",   "quorvale_agent::main",
    "quorvale_agent::nmh::registry::unix", "quorvale_agent::notification", "quorvale_agent::runtime",
    "quorvale_agent::server_mode",     "quorvale_agent::shell::host",     "quorvale_agent::supervisor",
};

std::set<std::string> targets_in(const std::string& text) {
    static const std::regex target(R"((quorvale_agent::[a-z_]+(?:::[a-z_]+)*):)");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), target); it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

void expect_known_targets(const std::set<std::string>& found, const std::string& log) {
    for (const auto& name : found) EXPECT_TRUE(kKnownTargets.contains(name)) << name << "\n" << log;
    // The start itself and the engine's supervision always say something.
    EXPECT_TRUE(found.contains("quorvale_agent::runtime")) << log;
    EXPECT_TRUE(found.contains("quorvale_agent::supervisor")) << log;
}

TEST(LogTargets, ATrayStartAndStopWriteUnderTheKnownModuleNames) {
    AgentDirs dirs;
    auto process = dirs.start();
    auto client = dirs.client_after_hello();
    ASSERT_TRUE(client && eventually([&] { return engine_linked(*client); })) << dirs.log();
    client.reset();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait_exit(kStartLimit), 0) << dirs.log();
    const std::string log = dirs.log();
    expect_known_targets(targets_in(log), log);
}

TEST(LogTargets, AServerStartAndStopWriteUnderTheKnownModuleNames) {
    AgentDirs dirs;
    std::string log;
    {
        ServerProcess server(dirs);
        ASSERT_NE(server.port, 0) << server.process->stderr_text();
        ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/setup/status").status == 200u; }));
        server.process->signal(SIGTERM);
        ASSERT_EQ(server.process->wait_exit(kStartLimit), 0) << server.process->stderr_text();
        log = dirs.log() + server.process->stderr_text();
    }
    expect_known_targets(targets_in(log), log);
}

}  // namespace
}  // namespace quorvale::e2e
