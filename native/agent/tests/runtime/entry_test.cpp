// Tests of the process entry: the one-shot commands through a recording runner, and the order of
// the entry's steps through recording hooks around the real headless event loop.
#include "runtime/entry.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/recording_process_runner.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RecordingProcessRunner;
using test_files::TempDir;
using test_files::write_file;

using Args = std::vector<std::string>;

// A download folder with one finished file, one in-progress file and one sub-folder, and an
// opener tool that exists but is never really started.
class OneShotTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = dir_.path() / "xdg-open";
        write_file(tool_, "");
        downloads_ = dir_.path() / "Downloads";
        fs::create_directories(downloads_ / "album");
        write_file(downloads_ / "movie.mkv", "x");
        // "part.bin" itself is never written, so only its in-progress form exists and the fallback
        // of reveal-task can be seen.
        write_file(downloads_ / "part.bin.qdownloading", "x");
        // Lets a row check that a link counts as a folder and that the tool receives the link's
        // path, not the path it leads to.
        fs::create_directory_symlink(downloads_ / "album", dir_.path() / "album-link");
    }

    // The empty case is kept apart because joining an empty path adds a trailing separator, and
    // the expected arguments are compared as exact strings.
    std::string d(const fs::path& sub = {}) const { return (sub.empty() ? downloads_ : downloads_ / sub).string(); }

    // The arguments of every tool start, one list per start.
    std::vector<Args> starts(const RecordingProcessRunner& runner) const {
        // Checks each recorded call while collecting: it must be a spawn, which does not wait for
        // the tool, and it must start the fixture's tool. What remains to compare is the argument
        // lists.
        std::vector<Args> out;
        for (const auto& call : runner.calls()) {
            EXPECT_EQ(call.kind, RecordingProcessRunner::Call::Kind::spawn) << "the opener is not waited for";
            EXPECT_EQ(call.command.program, tool_);
            out.push_back(call.command.args);
        }
        return out;
    }

    TempDir dir_;
    fs::path tool_;
    fs::path downloads_;
};

TEST_F(OneShotTest, StatusesAndToolStartsFollowTheCommandTable) {
    struct Row {
        const char* name;
        Args args;
        // Empty when the arguments are no one-shot command and the normal start should go on.
        std::optional<OneShotStatus> status;
        // One inner list per tool start: {{d()}} is a single start with a single argument, and {}
        // means the tool was not started.
        std::vector<Args> started;
    };
    const std::string link = (dir_.path() / "album-link").string();
    // Only the first argument can name a command, and its number of values is checked before any
    // path. open-task hands the file to the tool, while reveal-task hands over the folder around
    // it and opens that folder even if the file is gone. Names that could lead out of the folder
    // count as a missing target, although the file in two of those rows does exist.
    const Row rows[] = {
        {"no arguments", {}, std::nullopt, {}},
        {"first argument is no command", {"--autostart", "--open-dir", d()}, std::nullopt, {}},
        {"commands compare case-sensitively", {"--Open-Dir", d()}, std::nullopt, {}},
        {"open-task with one value", {"--open-task", d()}, OneShotStatus::wrong_count, {}},
        {"open-task with three values", {"--open-task", d(), "movie.mkv", "x"}, OneShotStatus::wrong_count, {}},
        {"reveal-task with no value", {"--reveal-task"}, OneShotStatus::wrong_count, {}},
        {"open-dir with two values", {"--open-dir", d(), d()}, OneShotStatus::wrong_count, {}},
        {"open-dir with no value", {"--open-dir"}, OneShotStatus::wrong_count, {}},
        {"open-task on a finished file", {"--open-task", d(), "movie.mkv"}, OneShotStatus::done, {{d("movie.mkv")}}},
        {"open-task on a missing file", {"--open-task", d(), "gone.mkv"}, OneShotStatus::target_missing, {}},
        {"open-task with an empty name", {"--open-task", d(), ""}, OneShotStatus::target_missing, {}},
        {"reveal-task shows the file in its folder", {"--reveal-task", d(), "movie.mkv"}, OneShotStatus::done, {{d()}}},
        {"reveal-task falls back to the in-progress file", {"--reveal-task", d(), "part.bin"}, OneShotStatus::done,
         {{d()}}},
        {"reveal-task opens the directory when neither file exists", {"--reveal-task", d("album"), "gone"},
         OneShotStatus::done, {{d("album")}}},
        {"open-task refuses a name leaving the directory", {"--open-task", d("album"), "../movie.mkv"},
         OneShotStatus::target_missing, {}},
        {"open-task refuses an absolute name", {"--open-task", d("album"), d("movie.mkv")},
         OneShotStatus::target_missing, {}},
        {"reveal-task refuses a name with a folder", {"--reveal-task", d(), "album/x"}, OneShotStatus::target_missing,
         {}},
        {"reveal-task with nothing there", {"--reveal-task", d("gone"), "x"}, OneShotStatus::target_missing, {}},
        {"open-dir on a folder", {"--open-dir", d("album")}, OneShotStatus::done, {{d("album")}}},
        {"open-dir through a link to a folder", {"--open-dir", link}, OneShotStatus::done, {{link}}},
        {"open-dir on a regular file", {"--open-dir", d("movie.mkv")}, OneShotStatus::target_missing, {}},
        {"open-dir on a missing path", {"--open-dir", d("gone")}, OneShotStatus::target_missing, {}},
        {"open-dir on the empty path", {"--open-dir", ""}, OneShotStatus::target_missing, {}},
    };
    // Spans all the rows, so a log line from any one of them fails the check at the end.
    log::ScopedCapture capture;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new runner for each row, so the starts of earlier rows are not counted again.
        RecordingProcessRunner runner;
        EXPECT_EQ(run_one_shot(row.args, platform::Opener(runner, tool_)), row.status);
        EXPECT_EQ(starts(runner), row.started);
    }
    EXPECT_TRUE(capture.records().empty()) << "one-shot commands log nothing";
}

// Runs the test body in another working directory and restores the old one afterwards.
class ScopedWorkingDir {
public:
    // The old directory is read in the initializer, before the body changes it; the other way
    // round there would be nothing to go back to.
    explicit ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    // Restoring in the destructor also covers a test that ends early. In the test below it runs
    // before the fixture deletes the temporary folder, so the process is not left standing in a
    // removed directory.
    ~ScopedWorkingDir() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// Names like options reach the tool inside absolute paths; relative paths name nothing, even
// where they exist in the working directory.
TEST_F(OneShotTest, PathsThatLookLikeOptionsReachTheToolOnlyAsAbsolutePaths) {
    fs::create_directories(dir_.path() / "-h" / "--help");
    write_file(dir_.path() / "-h" / "-v", "x");
    // From here "-h", "." and "-h/-v" exist as relative paths. The rows that expect target_missing
    // therefore fail because the path is relative and not because nothing is there.
    ScopedWorkingDir cwd(dir_.path());
    const std::string h = (dir_.path() / "-h").string();
    struct Row {
        const char* name;
        Args args;
        OneShotStatus status;
        std::vector<Args> started;
    };
    // The absolute rows show what the tool gets: a file "-v" in the folder "-h" arrives as the
    // full path ending in "/-h/-v", which starts with a slash and cannot be taken for an option.
    // The relative rows must not start the tool at all.
    const Row rows[] = {
        {"open-dir on a folder named like an option", {"--open-dir", h}, OneShotStatus::done, {{h}}},
        {"open-dir on a nested folder named like a long option", {"--open-dir", h + "/--help"}, OneShotStatus::done,
         {{h + "/--help"}}},
        {"open-task with a name like an option", {"--open-task", h, "-v"}, OneShotStatus::done, {{h + "/-v"}}},
        {"reveal-task of a file named like an option", {"--reveal-task", h, "-v"}, OneShotStatus::done, {{h}}},
        {"open-dir on a relative folder", {"--open-dir", "-h"}, OneShotStatus::target_missing, {}},
        {"open-dir on the working directory", {"--open-dir", "."}, OneShotStatus::target_missing, {}},
        {"open-task in a relative folder", {"--open-task", "-h", "-v"}, OneShotStatus::target_missing, {}},
        {"reveal-task in a relative folder", {"--reveal-task", "-h", "-v"}, OneShotStatus::target_missing, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        EXPECT_EQ(run_one_shot(row.args, platform::Opener(runner, tool_)), row.status);
        EXPECT_EQ(starts(runner), row.started);
    }
}

TEST_F(OneShotTest, OpenerFailuresBecomeTheirStatuses) {
    RecordingProcessRunner failing;
    // Scripts the result of the next spawn: the target is fine and a tool is set, but starting it
    // fails.
    failing.push_spawn(Err(platform::ProcessError(platform::ProcessErrc::spawn_failed, {tool_.string()})));
    EXPECT_EQ(run_one_shot(Args{"--open-dir", d()}, platform::Opener(failing, tool_)), OneShotStatus::failed);

    RecordingProcessRunner unused;
    MapEnvironment no_path{{"PATH", ""}};
    // This opener looks for its tool through the given environment and finds none with an empty
    // PATH. Its runner is there to prove that nothing gets started.
    const platform::Opener no_tool(unused, no_path);
    // movie.mkv exists, so the status can only come from the missing tool.
    EXPECT_EQ(run_one_shot(Args{"--open-task", d(), "movie.mkv"}, no_tool), OneShotStatus::failed);
    EXPECT_TRUE(unused.calls().empty());
    // A missing target is reported before the missing tool.
    EXPECT_EQ(run_one_shot(Args{"--open-dir", d("gone")}, no_tool), OneShotStatus::target_missing);
}

TEST(OneShotStatusTest, EveryPlatformErrorKindHasItsExitStatus) {
    struct Row {
        platform::PlatformErrc kind;
        int status;
    };
    // Three kinds share exit status 1. A missing path has 3 and an unsupported action 4, so a
    // caller can tell these two from a general failure.
    const Row rows[] = {
        {platform::PlatformErrc::action_failed, 1}, {platform::PlatformErrc::unsupported, 4},
        {platform::PlatformErrc::failed, 1},        {platform::PlatformErrc::path_not_found, 3},
        {platform::PlatformErrc::unknown_url_scheme, 1},
    };
    for (const auto& row : rows) {
        const platform::PlatformError error(row.kind, {"x"});
        SCOPED_TRACE(error.display());
        // Compared as plain numbers, since the number is what another process sees; renumbering
        // the enum would fail here.
        EXPECT_EQ(static_cast<int>(exit_status_of(error)), row.status);
    }
}

TEST(CommandLineTest, ArgumentsAfterTheProgramPathAreKeptAsBytes) {
    // "\xC3" begins a two-byte UTF-8 character that never ends, so the argument is not valid text
    // and must pass through unchanged. The empty argument at the end has to survive as well.
    const char* argv[] = {"/opt/quorvale-agent", "--open-dir", "/tmp/caf\xC3", ""};
    EXPECT_EQ(command_line_args(4, argv), (Args{"--open-dir", "/tmp/caf\xC3", ""}));
    // The count decides, not the array: with a count of 1 there is only the program path, although
    // argv holds more.
    EXPECT_TRUE(command_line_args(1, argv).empty());
}

// The steps of the entry as they happen, with what each saw.
class Steps {
public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Returns a copy made under the lock, so a test compares a fixed list even if steps are still
    // being added.
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    // For tests that run the entry several times and compare the steps of each run separately.
    void clear() {
        std::lock_guard lock(mutex_);
        steps_.clear();
    }

private:
    // Mutable because list() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

// What the runtime body saw when it ran.
struct RuntimeSeen {
    // Empty until the runtime body runs, which separates "never ran" from "ran without autostart".
    std::optional<RuntimeLaunch> launch;
};

class EntryTest : public ::testing::Test {
protected:
    // Each hook notes its step and does little else. The hooks hold this fixture's address and
    // read the result members when they run, so a test can set a result at any time before the
    // run. hand_over_links is not set here; the link test adds its own.
    EntryHooks hooks() {
        return EntryHooks{
            .run_server_mode =
                [this] {
                    steps_.add("server mode");
                    return server_result_;
                },
            .restart_after_exit = [this] { steps_.add("restart"); },
            .set_up_logging = [this] { steps_.add("logging"); },
            .install_notification_delegate = [this] { steps_.add("delegate"); },
            .run_event_loop =
                [this](bool autostart, const std::vector<std::string>&) {
                    steps_.add("event loop");
                    // The loop hook calls the runtime body itself, so "runtime" follows "event
                    // loop" in the list and the body's result becomes the loop's. The links, its
                    // second argument, are ignored.
                    return runtime_body(RuntimeLaunch{.tray_unavailable = TrayUnavailableReason::noHost, .autostart = autostart});
                },
            .write_exit_report =
                [this](const std::optional<Error>& error) {
                    // With an error the step carries its display text, so a test can tell from the
                    // step list which error reached the report.
                    steps_.add(error ? "exit report: " + error->display() : "exit report");
                },
        };
    }

    Result<void, Error> runtime_body(RuntimeLaunch launch) {
        steps_.add("runtime");
        seen_.launch = launch;
        // Returns a copy, so the same result serves several runs within one test.
        return runtime_result_;
    }

    Steps steps_;
    RuntimeSeen seen_;
    // Both results count as success when left at their defaults, so a test sets one only to make
    // that part fail.
    Result<void, Error> server_result_;
    Result<void, Error> runtime_result_;
};

using StepList = std::vector<std::string>;

TEST(HeadlessTrayReason, NoDisplayOnlyWithoutAnyDisplayVariable) {
    struct Row {
        const char* name;
        MapEnvironment env;
        TrayUnavailableReason reason;
    };
    // A variable that is set but empty counts as absent. Either of the two with a value is enough
    // to change the reason from no display to no host.
    const Row rows[] = {
        {"no display variable", MapEnvironment{}, TrayUnavailableReason::noDisplay},
        {"both empty", MapEnvironment{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, TrayUnavailableReason::noDisplay},
        {"X display", MapEnvironment{{"DISPLAY", ":0"}}, TrayUnavailableReason::noHost},
        {"Wayland display", MapEnvironment{{"WAYLAND_DISPLAY", "wayland-0"}}, TrayUnavailableReason::noHost},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(headless_tray_reason(row.env), row.reason);
    }
}

TEST_F(EntryTest, MenuBarAgentRunsTheEventLoopBetweenLoggingAndTheExitReport) {
    ASSERT_TRUE(run_agent(Args{"--autostart"}, hooks()).ok());
    // The restart handling comes after the loop has returned and before the exit report.
    EXPECT_EQ(steps_.list(), (StepList{"logging", "delegate", "event loop", "runtime", "restart", "exit report"}));
    ASSERT_TRUE(seen_.launch.has_value());
    EXPECT_TRUE(seen_.launch->autostart);
}

TEST_F(EntryTest, AutostartIsAnExactSwitchAnywhereAndOneShotNamesLaterAreIgnored) {
    struct Row {
        const char* name;
        Args args;
        bool autostart;
    };
    // Autostart is found at any position but only in its exact spelling. A one-shot command counts
    // as the first argument alone, so "--open-task" in second place leaves a normal start.
    const Row rows[] = {
        {"no arguments", {}, false},
        {"autostart first", {"--autostart"}, true},
        {"autostart after another argument", {"--verbose", "--autostart"}, true},
        {"other letter case", {"--AUTOSTART"}, false},
        {"one-shot command as second argument", {"--autostart", "--open-task", "/tmp", "x"}, true},
        {"one-shot command after an unknown first argument", {"x", "--open-dir", "/tmp"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this reset the launch seen in an earlier row would satisfy the check below even
        // if the runtime had not run.
        seen_ = {};
        // Confirms first that the row is no one-shot command. The real process runner is given
        // here, but a row that yields no status has no tool to start.
        ASSERT_EQ(run_one_shot(row.args, platform::Opener(platform::system_process_runner())), std::nullopt);
        ASSERT_TRUE(run_agent(row.args, hooks()).ok());
        ASSERT_TRUE(seen_.launch.has_value());
        EXPECT_EQ(seen_.launch->autostart, row.autostart);
    }
}

TEST_F(EntryTest, ServerModeRunsAloneAndReturnsItsOwnResult) {
    server_result_ = Err(Error::message("server mode failed"));
    // The switch is found in second place too, and it wins over autostart.
    for (const Args& args : {Args{"--server"}, Args{"--autostart", "--server"}}) {
        SCOPED_TRACE(args.size());
        steps_.clear();
        auto result = run_agent(args, hooks());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "server mode failed");
        // None of the logging, delegate, event loop and exit report steps run in this mode, but
        // the restart handling does, even though the mode failed.
        EXPECT_EQ(steps_.list(), (StepList{"server mode", "restart"}));
    }
}

TEST_F(EntryTest, RuntimeErrorIsReturnedAfterTheRestartHandlingAndReported) {
    // The context wraps the first error: "gateway listener" becomes the outer text and "bind
    // failed" moves to its source.
    runtime_result_ = Err(Error::message("bind failed").context("gateway listener"));
    auto result = run_agent(Args{}, hooks());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "gateway listener");
    // Ends the test if there is no source, because the next line follows the pointer.
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_EQ(result.error().source()->display(), "bind failed");
    // The failure does not cut the sequence short: restart handling and report still run, and the
    // report shows the outer text alone.
    EXPECT_EQ(steps_.list(),
              (StepList{"logging", "delegate", "event loop", "runtime", "restart", "exit report: gateway listener"}));
}

// A link on the command line is done with only when a running agent took it; one that cannot take
// it fails the start aloud; with none running the start opens it itself.
TEST_F(EntryTest, ALinkIsHandedOverTakenOrRefusedAloudOrOpenedByThisStart) {
    using Kind = nmh::open_request::HandOverOutcome::Kind;
    struct Row {
        const char* name;
        nmh::open_request::HandOverOutcome outcome;
        bool ok;
        StepList steps;
    };
    const StepList runs{"logging", "delegate", "event loop", "runtime", "restart", "exit report"};
    // A link that was taken or refused ends the start before its first step, so not even logging
    // is set up; the two differ only in the result. With no agent running, the full sequence
    // follows and the outcome's text does not turn into an error.
    const Row rows[] = {
        {"taken", {Kind::taken, {}}, true, {}},
        {"refused", {Kind::refused, "this agent opens no links"}, false, {}},
        {"no agent", {Kind::no_agent, "no agent listens on the bridge socket"}, true, runs},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        steps_.clear();
        std::vector<std::string> handed;
        // The hook is added to a local copy of the fixture's hooks. It refers to row and handed by
        // reference, and both outlive the run_agent call below.
        auto with_hand_over = hooks();
        with_hand_over.hand_over_links = [&](const std::vector<std::string>& opened) {
            handed = opened;
            return row.outcome;
        };
        auto result = run_agent(Args{"magnet:?xt=urn:btih:abc"}, with_hand_over);
        // The link must reach the hook exactly as typed, in the rows where the start goes on as
        // well as in those where it stops.
        EXPECT_EQ(handed, (std::vector<std::string>{"magnet:?xt=urn:btih:abc"}));
        EXPECT_EQ(result.ok(), row.ok);
        if (!result.ok()) {
            // The message joins a fixed beginning with the text given by the running agent, so the
            // user learns the reason for the refusal.
            EXPECT_EQ(result.error().display(), "the running quorvale-agent did not take the links: this agent opens no links");
        }
        EXPECT_EQ(steps_.list(), row.steps);
    }
}

}  // namespace
}  // namespace quorvale::agent::runtime
