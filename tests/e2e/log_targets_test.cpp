// log_targets_test.cpp: the targets the agent's start and stop write under are the module names
// that log readers and support know, whatever folder the code lives in.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

// Every target the agent's modules write under, as log readers and support have always known them.
const std::set<std::string> kKnownTargets = {
    "quorvale_agent::api_host",
    "quorvale_agent::background_effects",
    "quorvale_agent::capture",
    "quorvale_agent::cdn_worker",
    "quorvale_agent::clipboard_watch",
    "quorvale_agent::clipboard_watch::extract",
    "quorvale_agent::cloud_notify",
    "quorvale_agent::daemon_client",
    "quorvale_agent::device_identity",
    "quorvale_agent::device_meta",
    "quorvale_agent::device_link",
    "quorvale_agent::egress",
    "quorvale_agent::event_pump",
    "quorvale_agent::gateway",
    "quorvale_agent::gateway::restart",
    "quorvale_agent::hotkey::controller",
    "quorvale_agent::hotkey::double_tap",
    "quorvale_agent::lifecycle",
    "quorvale_agent::link::service",
    "quorvale_agent::logging",
    "quorvale_agent::main",
    "quorvale_agent::nmh",
    "quorvale_agent::nmh::registry",
    "quorvale_agent::nmh::registry::unix",
    "quorvale_agent::notification",
    "quorvale_agent::notification::actions",
    "quorvale_agent::notification::macos",
    "quorvale_agent::open_association",
    "quorvale_agent::permission",
    "quorvale_agent::platform",
    "quorvale_agent::platform::autostart::inner",
    "quorvale_agent::platform::file_association::inner",
    "quorvale_agent::platform::file_icon",
    "quorvale_agent::platform::file_icon::worker",
    "quorvale_agent::platform::hotkey::macos",
    "quorvale_agent::platform::protocol_registry::inner",
    "quorvale_agent::plugin_revocation",
    "quorvale_agent::power",
    "quorvale_agent::runtime",
    "quorvale_agent::server_mode",
    "quorvale_agent::shell",
    "quorvale_agent::shell::host",
    "quorvale_agent::shell::tray_model",
    "quorvale_agent::sniff_rules",
    "quorvale_agent::sound",
    "quorvale_agent::sound::backend",
    "quorvale_agent::startup_failure",
    "quorvale_agent::state",
    "quorvale_agent::supervisor",
    "quorvale_agent::task_events",
    "quorvale_agent::update",
    "quorvale_agent::update::install",
    "quorvale_agent::update::install::detect",
    "quorvale_agent::update::install::macos",
    "quorvale_agent::update::restart",
};

// Collects the distinct log targets named in the text, so a target written a hundred times is
// checked once. Text with no target gives an empty set, which expect_known_targets then fails on
// its two required names.
std::set<std::string> targets_in(const std::string& text) {
    // The group takes a module path of one or more lowercase segments, and the colon after it
    // stays outside the group: "quorvale_agent::nmh::registry: done" yields
    // "quorvale_agent::nmh::registry". A bare "quorvale_agent:" does not match, since at least one
    // segment must follow. Being static, the pattern is compiled on the first call only.
    static const std::regex target(R"((quorvale_agent::[a-z_]+(?:::[a-z_]+)*):)");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), target); it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

void expect_known_targets(const std::set<std::string>& found, const std::string& log) {
    // EXPECT rather than ASSERT lets one run report each unknown name, not just the first. A
    // module that starts logging under a new target fails here until kKnownTargets lists it.
    for (const auto& name : found) EXPECT_TRUE(kKnownTargets.contains(name)) << name << "\n" << log;
    // The start itself and the engine's supervision always say something.
    EXPECT_TRUE(found.contains("quorvale_agent::runtime")) << log;
    EXPECT_TRUE(found.contains("quorvale_agent::supervisor")) << log;
}

TEST(LogTargets, ATrayStartAndStopWriteUnderTheKnownModuleNames) {
    AgentDirs dirs;
    auto process = dirs.start();
    auto client = dirs.client_after_hello();
    // The null check comes first, so the lambda never dereferences an empty client. Waiting for
    // the engine link keeps the stop from cutting the start short, before the supervisor has had
    // its say.
    ASSERT_TRUE(client && eventually([&] { return engine_linked(*client); })) << dirs.log();
    client.reset();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait_exit(kStartLimit), 0) << dirs.log();
    // Read only after the exit has been waited for, so that the lines written while stopping are
    // checked too.
    const std::string log = dirs.log();
    expect_known_targets(targets_in(log), log);
}

TEST(LogTargets, AServerStartAndStopWriteUnderTheKnownModuleNames) {
    AgentDirs dirs;
    // Declared outside the block because the text must outlive the server process, which is
    // destroyed at the closing brace.
    std::string log;
    {
        ServerProcess server(dirs);
        ASSERT_NE(server.port, 0) << server.process->stderr_text();
        // An open port does not yet mean the routes answer; a 200 from one of them does, and only
        // then is the stop requested.
        ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/setup/status").status == 200u; }));
        server.process->signal(SIGTERM);
        ASSERT_EQ(server.process->wait_exit(kStartLimit), 0) << server.process->stderr_text();
        // Both outputs are joined, so a target counts whichever of the two it was written to.
        log = dirs.log() + server.process->stderr_text();
    }
    expect_known_targets(targets_in(log), log);
}

}  // namespace
}  // namespace quorvale::e2e
