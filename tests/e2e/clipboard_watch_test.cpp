// The clipboard watch of the running tray agent: a clipboard tool on the agent's PATH (a script
// printing a file the test writes) stands for the system clipboard; copied download links show
// up as pending captures on /rpc.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;
namespace json = boost::json;

struct ClipboardTool {
    TempDir tools;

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

    // The agent's start with the watch on and this tool first on its PATH, the clipboard holding
    // `first_text`.
    TrayAgentOptions written(const std::string& first_text) const {
        copy(first_text);
        write_script(tools.path() / "xclip",
                     "cat '" + clipboard().string() + "' || exit 1\necho run >> '" + runs().string() + "'\n");
        const json::object state{
            {"preferences",
             json::object{{"revision", 1}, {"values", json::object{{"general.clipboard_watch", true}}}}}};
        return {.state_json = json::serialize(state),
                .env = {{"PATH", path_with_first(tools.path())}},
                .capabilities = {}};
    }
};

struct ClipboardAgent : ClipboardTool, TrayAgent {
    explicit ClipboardAgent(const std::string& first_text) : TrayAgent(written(first_text)) {}
    // The agent stops before its tool goes.
    ~ClipboardAgent() { stop(); }
    bool ready() { return engine_up(); }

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
