// The clipboard watch of the running tray agent: a clipboard tool on the agent's PATH (a script
// printing a file the test writes) stands for the system clipboard; copied download links show
// up as pending captures on /rpc.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;
namespace json = boost::json;

struct ClipboardAgent {
    AgentDirs dirs;
    TempDir tools;
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<WsTestClient> client;

    std::filesystem::path clipboard() const { return tools.path() / "clipboard.txt"; }
    std::filesystem::path runs() const { return tools.path() / "runs.txt"; }

    // The clipboard's content, replaced whole so that the tool never prints half of it.
    void copy(const std::string& text) const {
        const auto partial = tools.path() / "clipboard.partial";
        std::ofstream(partial, std::ios::binary) << text;
        std::filesystem::rename(partial, clipboard());
    }
    std::size_t tool_runs() const {
        const std::string text = read_file(runs().string());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    explicit ClipboardAgent(const std::string& first_text) {
        copy(first_text);
        const auto xclip = tools.path() / "xclip";
        std::ofstream(xclip) << "#!/bin/sh\ncat '" << clipboard().string() << "' || exit 1\necho run >> '"
                             << runs().string() << "'\n";
        ::chmod(xclip.c_str(), 0755);

        std::filesystem::create_directories(dirs.agent_dir());
        const json::object state{
            {"preferences",
             json::object{{"revision", 1}, {"values", json::object{{"general.clipboard_watch", true}}}}}};
        std::ofstream(dirs.agent_dir() / "agent-state.json") << json::serialize(state);

        auto env = dirs.env();
        const char* path = std::getenv("PATH");
        env["PATH"] = tools.path().string() + ":" + (path ? path : "/usr/bin:/bin");
        process = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
        const std::uint16_t port = dirs.wait_for_port();
        if (port == 0) return;
        client = std::make_unique<WsTestClient>(port, bearer(dirs.token()));
        if (client->upgraded()) client->hello();
    }
    ~ClipboardAgent() {
        client.reset();
        process->signal(SIGTERM);
        process->wait_exit(kStartLimit);
    }
    bool ready() { return client && client->upgraded() && eventually([&] { return engine_linked(*client); }); }

    json::array pending(std::int64_t id) {
        const auto reply = client->call(id, "agent.capture.list");
        if (!reply.as_object().contains("result")) return {};
        return reply.at("result").as_array();
    }
    static std::vector<std::string> urls(const json::array& pending) {
        std::vector<std::string> out;
        for (const auto& entry : pending) out.emplace_back(entry.at("url").as_string());
        return out;
    }
};

TEST(ClipboardWatch, CopiedLinksBecomePendingCapturesOnce) {
    ClipboardAgent agent("already here https://downloads.example/baseline.zip");
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();
    // The watch has read the clipboard once: what it found there is the baseline.
    ASSERT_TRUE(eventually([&] { return agent.tool_runs() >= 1; })) << agent.dirs.log();

    agent.copy("two links: https://downloads.example/one.zip and (https://mirror.example/two.iso).");
    std::int64_t id = 100;
    json::array pending;
    ASSERT_TRUE(eventually([&] { return (pending = agent.pending(++id)).size() >= 2; })) << agent.dirs.log();
    EXPECT_EQ(ClipboardAgent::urls(pending),
              (std::vector<std::string>{"https://downloads.example/one.zip", "https://mirror.example/two.iso"}));

    // The same links again within 30 minutes add nothing; a new one beside them is taken.
    agent.copy("again https://downloads.example/one.zip https://mirror.example/two.iso https://downloads.example/three.zip");
    ASSERT_TRUE(eventually([&] { return (pending = agent.pending(++id)).size() >= 3; })) << agent.dirs.log();
    EXPECT_EQ(ClipboardAgent::urls(pending),
              (std::vector<std::string>{"https://downloads.example/one.zip", "https://mirror.example/two.iso",
                                        "https://downloads.example/three.zip"}));
    // The clipboard text itself is never written to the log.
    EXPECT_EQ(agent.dirs.log().find("two links:"), std::string::npos);
}

}  // namespace
}  // namespace quorvale::e2e
