// Runs the desktop UI stand-in through the POSIX runner and reads back what it recorded.
// The stand-in is built by tools/; CMake passes its path in as QUORVALE_DESKTOP_STANDIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/posix_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandin = QUORVALE_DESKTOP_STANDIN;


// The stand-in also connects to an agent it finds in the agent data folder; these runs point it at
// an empty one, so an agent running on this machine cannot change what they see.
Result<ProcessOutput, ProcessError> run_standin(std::vector<std::string> args,
                                                std::vector<std::pair<std::string, std::string>> env) {
    // Created on the first call and kept until the program ends, so the folder exists for the
    // whole of each child's run and is shared by the runs that name no folder of their own.
    static const TempDir no_agent;
    // A folder chosen by the caller wins. Appending a second entry with the same name would leave
    // it unclear which one the child reads.
    const bool own_folder = std::any_of(env.begin(), env.end(), [](const auto& item) { return item.first == "QUORVALE_AGENT_DATA_DIR"; });
    if (!own_folder) env.emplace_back("QUORVALE_AGENT_DATA_DIR", no_agent.path().string());
    PosixProcessRunner runner;
    // Standard input is null so the child cannot wait on the terminal, and both outputs are
    // captured for the tests to compare. The 30 seconds bound a child that hangs.
    return runner.run({.program = kStandin,
                       .args = std::move(args),
                       .env = std::move(env),
                       .standard_input = Stdio::null(),
                       .standard_output = Stdio::capture(),
                       .standard_error = Stdio::capture()},
                      30s);
}

TEST(DesktopStandin, RecordsItsArgumentsAsOneJsonLine) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        const char* line;
    };
    const Row rows[] = {
        {"no argument (main window)", {}, "[]\n"},
        {"settings", {"--settings"}, "[\"--settings\"]\n"},
        {"prompt and task window", {"--capture", "--progress-task", "42"}, "[\"--capture\",\"--progress-task\",\"42\"]\n"},
        {"empty argument", {""}, "[\"\"]\n"},
        {"quotes and backslashes", {"a\"b\\c"}, "[\"a\\\"b\\\\c\"]\n"},
        {"control characters", {"tab\tnew\nline\x01\x1f\x7f"}, "[\"tab\\tnew\\nline\\u0001\\u001f\x7f\"]\n"},
        {"UTF-8 passes through", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}, "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]\n"},
        {"bytes that are not UTF-8", {"a\xFF" "b\xC3"}, "[\"a\\ufffdb\\ufffd\"]\n"},
        {"encoded surrogate is not UTF-8", {"\xED\xA0\x80"}, "[\"\\ufffd\\ufffd\\ufffd\"]\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path record = dir.path() / "desktop-launches.jsonl";
        auto output = run_standin(row.args, {{"QUORVALE_DESKTOP_RECORD", record.string()}});
        ASSERT_TRUE(output.ok()) << format_error_chain(output.error());
        // ok() above says only that the process could be run to its end; how it ended is checked
        // separately here.
        EXPECT_EQ(output->status, ExitStatus::exited(0));
        EXPECT_EQ(read_file(record), row.line);
    }
}

TEST(DesktopStandin, EachStartAppendsALine) {
    TempDir dir;
    const fs::path record = dir.path() / "launches";
    ASSERT_TRUE(run_standin({"--minimized"}, {{"QUORVALE_DESKTOP_RECORD", record.string()}}).ok());
    // The first run has already finished when this one starts, which fixes the order of the two
    // lines.
    ASSERT_TRUE(run_standin({"--new-download"}, {{"QUORVALE_DESKTOP_RECORD", record.string()}}).ok());
    EXPECT_EQ(read_file(record), "[\"--minimized\"]\n[\"--new-download\"]\n");
}

TEST(DesktopStandin, WithoutTheVariableItRecordsNothingAndSucceeds) {
    TempDir dir;
    auto output = run_standin({"--settings"}, {{"QUORVALE_DESKTOP_RECORD", ""}});
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->status, ExitStatus::exited(0));
    EXPECT_EQ(output->standard_output, "");
    EXPECT_EQ(output->standard_error, "");
}

TEST(DesktopStandin, ARecordThatCannotBeWrittenIsAFailure) {
    TempDir dir;
    // The middle folder is never created, so opening the record fails with the "No such file or
    // directory" expected below.
    const fs::path record = dir.path() / "no-such-folder" / "launches";
    auto output = run_standin({"--settings"}, {{"QUORVALE_DESKTOP_RECORD", record.string()}});
    // A child that ends with status 1 is still a completed run for the runner, not an error.
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->status, ExitStatus::exited(1));
    EXPECT_EQ(output->standard_error,
              "quorvale-desktop: cannot record arguments in " + record.string() + ": No such file or directory\n");
}

TEST(DesktopStandin, AnAgentThatDoesNotAnswerIsReportedAndTheStartStillSucceeds) {
    TempDir dir;
    {
        // Each stream is a temporary, closed at the end of its own statement, so both files are
        // complete before the child starts.
        std::ofstream(dir.path() / "agent.token") << "0123abcd\n";
        // Port 1 on loopback: nothing listens there.
        std::ofstream(dir.path() / "gateway-endpoint.json") << R"({"rpcUrl":"ws://127.0.0.1:1/rpc"})";
    }
    auto output = run_standin({}, {{"QUORVALE_AGENT_DATA_DIR", dir.path().string()}});
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->status, ExitStatus::exited(0));
    EXPECT_EQ(output->standard_error, "quorvale-desktop: could not connect to the agent at 127.0.0.1:1\n");
}

}  // namespace
}  // namespace quorvale::agent::platform
