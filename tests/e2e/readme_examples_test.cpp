// The README's examples of each surface, run as a reader runs them: in one shell, in order, from
// the top of a checkout whose release build is the agent under test, against a server started as
// scripts/run starts it. An example that stops working, or stops answering what the README says
// it answers, fails here.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;

// One fenced example of the README: its shell text, what its output holds, and where it stands.
struct ReadmeExample {
    std::string expect;
    std::string script;
    std::size_t line = 0;
};

fs::path readme_checkout_root() { return fs::path(QUORVALE_NODE_CLIENTS_DIR).parent_path().parent_path(); }

// Every "<!-- example: <expected output> -->" line followed by a ```sh block.
std::vector<ReadmeExample> readme_examples(const fs::path& readme) {
    constexpr std::string_view kOpen = "<!-- example: ";
    constexpr std::string_view kClose = " -->";
    std::ifstream in(readme);
    std::vector<ReadmeExample> examples;
    std::string line;
    std::size_t number = 0;
    std::optional<ReadmeExample> pending;
    bool inside = false;
    while (std::getline(in, line)) {
        ++number;
        if (inside) {
            if (line == "```") {
                examples.push_back(std::move(*pending));
                pending.reset();
                inside = false;
            } else {
                pending->script += line + "\n";
            }
        } else if (line.starts_with(kOpen) && line.ends_with(kClose)) {
            pending = ReadmeExample{.expect = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size()),
                                    .line = number};
        } else if (pending && line == "```sh") {
            inside = true;
        } else if (pending && !line.empty()) {
            ADD_FAILURE() << "README.md:" << pending->line << ": an example marker not followed by a ```sh block";
            pending.reset();
        }
    }
    return examples;
}

// The output of each example, cut at the markers the runner prints before it.
std::map<std::size_t, std::string> readme_outputs(const std::string& text) {
    std::map<std::size_t, std::string> outputs;
    std::optional<std::size_t> current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("@@readme example ")) {
            current = std::stoul(line.substr(17));
            outputs[*current];
            continue;
        }
        if (current) outputs[*current] += line + "\n";
    }
    return outputs;
}

TEST(ReadmeExamples, EverySurfaceExampleWorksAsWrittenAgainstTheBuiltAgent) {
    const fs::path root = readme_checkout_root();
    const auto examples = readme_examples(root / "README.md");
    ASSERT_FALSE(examples.empty()) << "no examples found in " << root / "README.md";
    std::string all;
    for (const auto& example : examples) all += example.script;
    // Each surface the README describes keeps an example.
    for (const char* surface : {"/api/v1/setup", "/api/v1/tasks", "/jsonrpc", "/mcp", "/rpc", "/api/web/logs/export",
                                "agent.link.pairingCode", "agent.link.dispatch"}) {
        EXPECT_NE(all.find(surface), std::string::npos) << "README.md has no example of " << surface;
    }

    // A checkout as the examples expect it: the release build's programs, the Node.js clients
    // that scripts/setup installs, and a build folder for the data of the agents they start.
    TempDir checkout;
    const fs::path programs = checkout.path() / "build" / "release" / "native" / "agent";
    fs::create_directories(programs);
    fs::create_symlink(fs::absolute(QUORVALE_AGENT_BINARY), programs / "quorvale-agent");
    fs::create_symlink(fs::absolute(QUORVALE_ENGINE_BINARY), programs / "vezazazoz");
    fs::create_directories(checkout.path() / "tests");
    fs::create_directory_symlink(root / "tests" / "node", checkout.path() / "tests" / "node");
    ASSERT_TRUE(fs::exists(root / "tests" / "node" / "aria2" / "node_modules" / "ws"))
        << "run scripts/setup first: the /rpc example uses the ws package of tests/node/aria2";

    // The agent scripts/run starts: server mode with the demo download.
    AgentDirs dirs;
    ServerProcess server(dirs, {{"QUORVALE_DEMO", "1"}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/setup/status").status == 200; }, kStartLimit))
        << server.process->stderr_text();

    std::string script = "set -eu\ncd '" + checkout.path().string() + "'\nexec >'" + (checkout.path() / "out.txt").string() +
                         "'\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n";
    for (std::size_t i = 0; i < examples.size(); ++i) {
        // Each marker on a line of its own, also after an answer that ends without a newline.
        script += "printf '\\n@@readme example " + std::to_string(i) + "@@\\n'\n" + examples[i].script;
    }
    script += "printf '\\n@@readme example " + std::to_string(examples.size()) + "@@\\n'\n";

    // What every agent of the tests keeps to itself, for the agents the examples start as well.
    auto env = dirs.env();
    std::map<std::string, std::string> shell_env{{"AGENT", "127.0.0.1:" + std::to_string(server.port)},
                                                 {"TMPDIR", checkout.path().string()},
                                                 {"HOME", checkout.path().string()}};
    for (const char* kept : {"QUORVALE_MDNS", "QUORVALE_ANALYTICS", "QUORVALE_TEST_UPDATE_SITES", "VODAVUROZ_BASE_URL"}) {
        shell_env[kept] = env.at(kept);
    }
    // The pairing example's agents listen on ports free now, not on the README's defaults, which
    // another run on this machine may hold.
    shell_env["A_PORT"] = std::to_string(free_loopback_port());
    shell_env["B_PORT"] = std::to_string(free_loopback_port());
    // A session of its own, so whatever the examples left running ends with the test.
    ChildProcess shell("/usr/bin/setsid", {"/bin/bash", "-c", script}, shell_env);
    const auto status = shell.wait_exit(std::chrono::seconds(240));
    ::kill(-shell.pid(), SIGTERM);
    const std::string output = read_file((checkout.path() / "out.txt").string());
    const auto outputs = readme_outputs(output);
    std::size_t reached = outputs.empty() ? 0 : outputs.rbegin()->first;
    // The agents the pairing example starts log to files of the checkout, which goes with the test.
    std::string pair_logs;
    for (const char* name : {"pair-a.log", "pair-b.log"}) {
        const fs::path log = checkout.path() / "build" / name;
        if (status == 0 || !fs::exists(log)) continue;
        pair_logs += std::string("\n--- ") + name + " (end)\n";
        pair_logs += text_end(read_file(log.string()), 4000);
    }
    EXPECT_EQ(status, 0) << "the example at README.md:" << examples[std::min(reached, examples.size() - 1)].line
                         << " failed\n" << output << "\n" << shell.stderr_text() << pair_logs;
    for (std::size_t i = 0; i < examples.size() && i < reached; ++i) {
        const std::string said = outputs.count(i) ? outputs.at(i) : std::string();
        EXPECT_NE(said.find(examples[i].expect), std::string::npos)
            << "README.md:" << examples[i].line << " says its example answers " << examples[i].expect << "\n" << said;
    }
    EXPECT_EQ(reached, examples.size()) << output;
}

}  // namespace
}  // namespace quorvale::e2e
