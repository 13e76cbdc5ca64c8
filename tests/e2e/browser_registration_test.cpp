// The agent's start-up registration with the browsers, under a home of the test's own holding two
// browsers: the first start writes the launcher script and both manifests, the next keeps them as
// they are, a broken manifest is written again, and the launcher script reaches the agent.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "agent_dirs.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;

std::string registration_golden(std::string_view name, std::string_view placeholder, const std::string& value) {
    const fs::path folder = fs::path(__FILE__).parent_path().parent_path().parent_path() / "native/agent/tests/nmh/golden";
    std::string text = read_file((folder / std::string(name)).string());
    const auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

std::size_t log_line_count(const std::string& text, std::string_view line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

class BrowserRegistrationProcess : public ::testing::Test {
protected:
    fs::path base() const { return dirs_.agent_data.path() / ".local/share"; }
    fs::path launcher() const { return base() / "quorvale/quorvale_nmh.sh"; }
    fs::path config() const { return dirs_.agent_data.path() / ".config"; }
    fs::path chrome_manifest() const { return config() / "google-chrome/NativeMessagingHosts/com.quorvale.nmh.json"; }
    fs::path firefox_manifest() const {
        return dirs_.agent_data.path() / ".mozilla/native-messaging-hosts/com.quorvale.nmh.json";
    }

    // Starts the agent and waits for the registration line number `nth` of `line`.
    std::unique_ptr<ChildProcess> start_and_wait(std::string_view line, std::size_t nth) {
        auto agent = dirs_.start();
        EXPECT_TRUE(eventually([&] { return log_line_count(dirs_.log(), line) >= nth; })) << dirs_.log();
        return agent;
    }
    void stop(std::unique_ptr<ChildProcess>& agent) {
        agent->signal(SIGTERM);
        agent->wait_exit(kStartLimit);
    }

    AgentDirs dirs_;
    TempDir work_;
};

TEST_F(BrowserRegistrationProcess, FirstStartRegistersTheNextKeepsItAndABrokenManifestIsRepaired) {
    fs::create_directories(config() / "google-chrome");
    fs::create_directories(dirs_.agent_data.path() / ".mozilla/firefox");
    const std::string relay = (fs::canonical(QUORVALE_AGENT_BINARY).parent_path() / "quorvale_nmh").string();

    auto agent = start_and_wait("NMH registration repaired", 1);
    EXPECT_EQ(read_file(launcher().string()), registration_golden("launcher.sh", "@RELAY@", relay));
    EXPECT_EQ(read_file(chrome_manifest().string()), registration_golden("chromium_manifest.json", "@LAUNCHER@", launcher().string()));
    EXPECT_EQ(read_file(firefox_manifest().string()), registration_golden("firefox_manifest.json", "@LAUNCHER@", launcher().string()));
    EXPECT_FALSE(fs::exists(config() / "chromium"));
    EXPECT_FALSE(fs::exists(config() / "microsoft-edge"));
    EXPECT_FALSE(fs::exists(config() / "google-chrome-beta"));

    // The launcher script, started as a browser starts a host, reaches this agent.
    const std::string pong = framed(R"({"success":true,"message":"pong","msg_id":3})");
    EXPECT_EQ(relay_exchange(launcher().string(), dirs_.agent_data.path(), work_.path(), {R"({"action":"ping","msg_id":3})"}),
              pong);
    stop(agent);

    const auto launcher_time = fs::last_write_time(launcher());
    const auto manifest_time = fs::last_write_time(chrome_manifest());
    agent = start_and_wait("NMH registration up to date", 1);
    EXPECT_EQ(log_line_count(dirs_.log(), "NMH registration repaired"), 1u);
    EXPECT_EQ(fs::last_write_time(launcher()), launcher_time);
    EXPECT_EQ(fs::last_write_time(chrome_manifest()), manifest_time);
    stop(agent);

    test_files::write_file(chrome_manifest(), R"({"path":"/somewhere/else"})");
    agent = start_and_wait("NMH registration repaired", 2);
    EXPECT_EQ(read_file(chrome_manifest().string()), registration_golden("chromium_manifest.json", "@LAUNCHER@", launcher().string()));
    stop(agent);
}

}  // namespace
}  // namespace quorvale::e2e
