// Who may read what the agent writes about its user: the running agent's log folder, its log, its
// lock file and an exported support bundle are its owner's alone (folders 0700, files 0600),
// whatever the umask, and files an older build left readable by others are tightened at start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The permission bits of `path` (without following a link); -1 when it cannot be read.
int private_files_mode(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

TEST(PrivateFiles, LogsLockAndBundleAreTheOwnersAlone) {
    AgentDirs dirs;
    // What an older build left: a log folder and files any user could read.
    const fs::path logs = dirs.agent_dir() / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "agent.log") << "older session\n";
    std::ofstream(logs / "agent.log.1") << "older still\n";
    std::ofstream(dirs.agent_dir() / "agent.lock");
    ::chmod(logs.c_str(), 0755);
    for (const char* name : {"agent.log", "agent.log.1"}) ::chmod((logs / name).c_str(), 0644);
    ::chmod((dirs.agent_dir() / "agent.lock").c_str(), 0644);

    auto env = dirs.env();
    auto agent = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
    auto client = dirs.holding_client();
    ASSERT_TRUE(client) << dirs.log();

    EXPECT_EQ(private_files_mode(logs), 0700);
    EXPECT_EQ(private_files_mode(logs / "agent.log"), 0600);
    EXPECT_EQ(private_files_mode(logs / "agent.log.1"), 0600);
    EXPECT_EQ(private_files_mode(dirs.agent_dir() / "agent.lock"), 0600);

    TempDir out;
    for (const auto& target : {out.path() / "bundle.zip", out.path() / "made" / "for" / "it.zip"}) {
        SCOPED_TRACE(target.string());
        const auto reply = client->call(7, "agent.diagnostics.exportLogs", json::object{{"targetPath", target.string()}});
        ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
        EXPECT_EQ(private_files_mode(target), 0600);
    }
    // A bundle written over one left readable by others is tightened as well.
    const fs::path again = out.path() / "again.zip";
    std::ofstream(again) << "old";
    ::chmod(again.c_str(), 0644);
    const auto reply = client->call(8, "agent.diagnostics.exportLogs", json::object{{"targetPath", again.string()}});
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    EXPECT_EQ(private_files_mode(again), 0600);

    client.reset();
    agent->signal(SIGTERM);
    agent->wait_exit(kStartLimit);
}

// The engine's standard error, kept in the log folder, is as private as the agent's own log, and
// so is the folder, in the tray and in server mode alike (the server writes no log file of its own
// there, so the folder is the engine's start's to make).
TEST(PrivateFiles, TheEngineErrorLogAndItsFolderAreTheOwnersAloneInBothModes) {
    for (const bool server : {false, true}) {
        SCOPED_TRACE(server ? "server mode" : "tray");
        AgentDirs dirs;
        const fs::path logs = dirs.agent_dir() / "logs";
        const fs::path engine_log = logs / "vezazazoz.stderr.log";
        fs::create_directories(logs);
        std::ofstream(engine_log) << "an older engine's lines\n";
        ::chmod(logs.c_str(), 0755);
        ::chmod(engine_log.c_str(), 0644);

        std::unique_ptr<ChildProcess> tray;
        std::unique_ptr<ServerProcess> served;
        std::unique_ptr<agent::gateway::testing::WsTestClient> client;
        if (server) {
            served = std::make_unique<ServerProcess>(dirs);
            ASSERT_NE(served->port, 0) << served->process->stderr_text();
        } else {
            tray = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, dirs.env());
            client = dirs.holding_client();
            ASSERT_TRUE(client) << dirs.log();
        }
        ChildProcess& agent = server ? *served->process : *tray;
        // The engine is started once the agent is up; its log is opened for it then.
        EXPECT_TRUE(eventually([&] { return private_files_mode(engine_log) == 0600 && private_files_mode(logs) == 0700; }))
            << "log " << std::oct << private_files_mode(engine_log) << ", folder " << private_files_mode(logs);

        client.reset();
        agent.signal(SIGTERM);
        agent.wait_exit(kStartLimit);
    }
}

}  // namespace
}  // namespace quorvale::e2e
