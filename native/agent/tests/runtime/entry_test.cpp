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
        write_file(downloads_ / "part.bin.qdownloading", "x");
        fs::create_directory_symlink(downloads_ / "album", dir_.path() / "album-link");
    }

    std::string d(const fs::path& sub = {}) const { return (sub.empty() ? downloads_ : downloads_ / sub).string(); }

    // The arguments of every tool start, one list per start.
    std::vector<Args> starts(const RecordingProcessRunner& runner) const {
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
        std::optional<OneShotStatus> status;
        std::vector<Args> started;
    };
    const std::string link = (dir_.path() / "album-link").string();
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
        {"reveal-task falls back to the directory", {"--reveal-task", d("album"), "gone"}, OneShotStatus::done,
         {{d()}}},
        {"reveal-task with nothing there", {"--reveal-task", d("gone"), "x"}, OneShotStatus::target_missing, {}},
        {"open-dir on a folder", {"--open-dir", d("album")}, OneShotStatus::done, {{d("album")}}},
        {"open-dir through a link to a folder", {"--open-dir", link}, OneShotStatus::done, {{link}}},
        {"open-dir on a regular file", {"--open-dir", d("movie.mkv")}, OneShotStatus::target_missing, {}},
        {"open-dir on a missing path", {"--open-dir", d("gone")}, OneShotStatus::target_missing, {}},
        {"open-dir on the empty path", {"--open-dir", ""}, OneShotStatus::target_missing, {}},
    };
    log::ScopedCapture capture;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        EXPECT_EQ(run_one_shot(row.args, platform::Opener(runner, tool_)), row.status);
        EXPECT_EQ(starts(runner), row.started);
    }
    EXPECT_TRUE(capture.records().empty()) << "one-shot commands log nothing";
}

// Runs the test body in another working directory and restores the old one afterwards.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedWorkingDir() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST_F(OneShotTest, PathsThatLookLikeOptionsReachTheToolAsPaths) {
    fs::create_directories(dir_.path() / "-h" / "--help");
    write_file(dir_.path() / "-h" / "-v", "x");
    ScopedWorkingDir cwd(dir_.path());
    struct Row {
        const char* name;
        Args args;
        Args started;
    };
    const Row rows[] = {
        {"open-dir on a folder named like an option", {"--open-dir", "-h"}, {"./-h"}},
        {"open-dir on a nested folder named like a long option", {"--open-dir", "-h/--help"}, {"./-h/--help"}},
        {"open-task with directory and name like options", {"--open-task", "-h", "-v"}, {"./-h/-v"}},
        {"reveal-task of a file named like an option", {"--reveal-task", "-h", "-v"}, {"./-h"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProcessRunner runner;
        EXPECT_EQ(run_one_shot(row.args, platform::Opener(runner, tool_)), OneShotStatus::done);
        EXPECT_EQ(starts(runner), std::vector<Args>{row.started});
    }
}

TEST_F(OneShotTest, OpenerFailuresBecomeTheirStatuses) {
    RecordingProcessRunner failing;
    failing.push_spawn(Err(platform::ProcessError(platform::ProcessErrc::spawn_failed, {tool_.string()})));
    EXPECT_EQ(run_one_shot(Args{"--open-dir", d()}, platform::Opener(failing, tool_)), OneShotStatus::failed);

    RecordingProcessRunner unused;
    const platform::Opener no_tool(unused, dir_.path() / "no-such-tool");
    EXPECT_EQ(run_one_shot(Args{"--open-task", d(), "movie.mkv"}, no_tool), OneShotStatus::unsupported);
    EXPECT_TRUE(unused.calls().empty());
    // A missing target is reported before the missing tool.
    EXPECT_EQ(run_one_shot(Args{"--open-dir", d("gone")}, no_tool), OneShotStatus::target_missing);
}

TEST(OneShotStatusTest, EveryPlatformErrorKindHasItsExitStatus) {
    struct Row {
        platform::PlatformErrc kind;
        int status;
    };
    const Row rows[] = {
        {platform::PlatformErrc::action_failed, 1}, {platform::PlatformErrc::unsupported, 4},
        {platform::PlatformErrc::failed, 1},        {platform::PlatformErrc::path_not_found, 3},
        {platform::PlatformErrc::unknown_url_scheme, 1},
    };
    for (const auto& row : rows) {
        const platform::PlatformError error(row.kind, {"x"});
        SCOPED_TRACE(error.display());
        EXPECT_EQ(static_cast<int>(exit_status_of(error)), row.status);
    }
}

TEST(CommandLineTest, ArgumentsAfterTheProgramPathAreKeptAsBytes) {
    const char* argv[] = {"/opt/quorvale-agent", "--open-dir", "/tmp/caf\xC3", ""};
    EXPECT_EQ(command_line_args(4, argv), (Args{"--open-dir", "/tmp/caf\xC3", ""}));
    EXPECT_TRUE(command_line_args(1, argv).empty());
}

// The steps of the entry as they happen, with what each saw.
class Steps {
public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        steps_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

// What the runtime body saw when it ran.
struct RuntimeSeen {
    std::optional<RuntimeLaunch> launch;
    std::string thread_name;
    std::thread::id thread;
};

class EntryTest : public ::testing::Test {
protected:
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
                [this](bool autostart) {
                    return run_headless(autostart, factory_, [this](RuntimeLaunch launch) { return runtime_body(launch); });
                },
            .write_exit_report =
                [this](const std::optional<Error>& error) {
                    steps_.add(error ? "exit report: " + error->display() : "exit report");
                },
        };
    }

    // The headless loop, recorded as a step, or the loop error the test sets.
    EventLoopFactory factory_ = [this](RuntimeBody body) -> Result<std::unique_ptr<EventLoopHost>, Error> {
        steps_.add("event loop");
        if (loop_error_) return Err(*loop_error_);
        return std::unique_ptr<EventLoopHost>(std::make_unique<HeadlessHost>(std::move(body), TrayUnavailableReason::noHost));
    };

    Result<void, Error> runtime_body(RuntimeLaunch launch) {
        steps_.add("runtime");
        seen_.launch = launch;
        seen_.thread_name = platform::current_thread_name();
        seen_.thread = std::this_thread::get_id();
        if (runtime_throws_) throw std::runtime_error("runtime exploded");
        return runtime_result_;
    }

    Steps steps_;
    RuntimeSeen seen_;
    Result<void, Error> server_result_;
    Result<void, Error> runtime_result_;
    std::optional<Error> loop_error_;
    bool runtime_throws_ = false;
};

using StepList = std::vector<std::string>;

TEST(HeadlessTrayReason, NoDisplayOnlyWithoutAnyDisplayVariable) {
    struct Row {
        const char* name;
        MapEnvironment env;
        TrayUnavailableReason reason;
    };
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

TEST_F(EntryTest, MenuBarAgentRunsTheRuntimeOnItsOwnThreadBetweenLoggingAndTheExitReport) {
    ASSERT_TRUE(run_agent(Args{"--autostart"}, hooks()).ok());
    EXPECT_EQ(steps_.list(), (StepList{"logging", "delegate", "event loop", "runtime", "restart", "exit report"}));
    ASSERT_TRUE(seen_.launch.has_value());
    EXPECT_EQ(seen_.launch->tray_unavailable, TrayUnavailableReason::noHost);
    EXPECT_TRUE(seen_.launch->autostart);
    EXPECT_EQ(seen_.thread_name, kRuntimeThreadName);
    EXPECT_NE(seen_.thread, std::this_thread::get_id());
}

TEST_F(EntryTest, AutostartIsAnExactSwitchAnywhereAndOneShotNamesLaterAreIgnored) {
    struct Row {
        const char* name;
        Args args;
        bool autostart;
    };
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
        seen_ = {};
        ASSERT_EQ(run_one_shot(row.args, platform::Opener(platform::system_process_runner())), std::nullopt);
        ASSERT_TRUE(run_agent(row.args, hooks()).ok());
        ASSERT_TRUE(seen_.launch.has_value());
        EXPECT_EQ(seen_.launch->autostart, row.autostart);
    }
}

TEST_F(EntryTest, ServerModeRunsAloneAndReturnsItsOwnResult) {
    server_result_ = Err(Error::message("server mode failed"));
    for (const Args& args : {Args{"--server"}, Args{"--autostart", "--server"}}) {
        SCOPED_TRACE(args.size());
        steps_.clear();
        auto result = run_agent(args, hooks());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "server mode failed");
        EXPECT_EQ(steps_.list(), (StepList{"server mode", "restart"}));
    }
}

TEST_F(EntryTest, RuntimeErrorIsReturnedAfterTheRestartHandlingAndReported) {
    runtime_result_ = Err(Error::message("bind failed").context("gateway listener"));
    auto result = run_agent(Args{}, hooks());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "gateway listener");
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_EQ(result.error().source()->display(), "bind failed");
    EXPECT_EQ(steps_.list(),
              (StepList{"logging", "delegate", "event loop", "runtime", "restart", "exit report: gateway listener"}));
}

TEST_F(EntryTest, PanicOfTheRuntimeThreadBecomesAnError) {
    runtime_throws_ = true;
    auto result = run_agent(Args{}, hooks());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "quorvale-agent runtime thread panicked");
    EXPECT_EQ(steps_.list().back(), "exit report: quorvale-agent runtime thread panicked");
}

TEST_F(EntryTest, WithoutAnEventLoopTheRuntimeRunsOnTheMainThreadWithTheTrayMarkedFailed) {
    loop_error_ = Error::message("toolkit aborted the creation");
    runtime_result_ = Err(Error::message("start failed"));
    log::ScopedCapture capture;
    auto result = run_agent(Args{"--autostart"}, hooks());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "start failed");
    EXPECT_EQ(seen_.thread, std::this_thread::get_id());
    ASSERT_TRUE(seen_.launch.has_value());
    EXPECT_EQ(seen_.launch->tray_unavailable, TrayUnavailableReason::initFailed);
    EXPECT_TRUE(seen_.launch->autostart);
    EXPECT_EQ(capture.count("tray event loop unavailable; running without tray"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "tray event loop unavailable; running without tray") continue;
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.target, "quorvale_agent::shell::host");
    }
    EXPECT_EQ(steps_.list(),
              (StepList{"logging", "delegate", "event loop", "runtime", "restart", "exit report: start failed"}));
}

// A gate the test opens by hand, so a thread can be kept inside its body.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A host whose handler got a runtime thread going and then failed: it leaves both slots filled.
class FailingHost final : public EventLoopHost {
public:
    FailingHost(Gate& release, Gate& finished) : release_(release), finished_(finished) {}
    void run(HostSlots& slots) override {
        // The thread outlives this host, so it holds the test's gates, not the host.
        auto started = RuntimeThread::start(
            [&release = release_](RuntimeLaunch) -> Result<void, Error> {
                release.wait(10s);
                return {};
            },
            RuntimeLaunch{}, [&finished = finished_] { finished.open(); });
        ASSERT_TRUE(started.ok());
        slots.runtime_thread.emplace(std::move(started).value());
        slots.start_error = Error::message("could not build the tray");
    }

private:
    Gate& release_;
    Gate& finished_;
};

// A host whose loop ended before its handler started anything.
class IdleHost final : public EventLoopHost {
public:
    void run(HostSlots&) override {}
};

TEST_F(EntryTest, StartErrorOfTheHandlerWinsAndTheRuntimeThreadIsNotWaitedFor) {
    Gate release;
    Gate finished;
    factory_ = [&](RuntimeBody) -> Result<std::unique_ptr<EventLoopHost>, Error> {
        return std::unique_ptr<EventLoopHost>(std::make_unique<FailingHost>(release, finished));
    };
    auto result = run_agent(Args{}, hooks());
    // Returning while the thread is still held at the gate shows that it was detached, not joined.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "could not build the tray");
    EXPECT_EQ(steps_.list(), (StepList{"logging", "delegate", "restart", "exit report: could not build the tray"}));
    release.open();
    EXPECT_TRUE(finished.wait(10s));
}

TEST_F(EntryTest, LoopThatStartedNoRuntimeEndsWithSuccess) {
    factory_ = [](RuntimeBody) -> Result<std::unique_ptr<EventLoopHost>, Error> {
        return std::unique_ptr<EventLoopHost>(std::make_unique<IdleHost>());
    };
    EXPECT_TRUE(run_agent(Args{}, hooks()).ok());
    EXPECT_FALSE(seen_.launch.has_value());
}

TEST(HeadlessEventLoopTest, OtherThreadsWakeTheLoopAndItsWorkRunsOnTheLoopsThreadInOrder) {
    HeadlessEventLoop loop;
    const MainThreadLink link = loop.link();
    std::vector<int> ran;
    std::vector<std::thread::id> ran_on;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(link.post([&, i] {
                ran.push_back(i);
                ran_on.push_back(std::this_thread::get_id());
            }));
            std::this_thread::sleep_for(5ms);
        }
        link.quit();
        EXPECT_FALSE(link.post([&] { ran.push_back(99); })) << "nothing is queued after quit";
    });
    loop.run();
    poster.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_FALSE(link.post([] {})) << "an ended loop takes no more work";
}

TEST(HeadlessEventLoopTest, WorkQueuedBeforeTheQuitStillRuns) {
    HeadlessEventLoop loop;
    const MainThreadLink link = loop.link();
    int ran = 0;
    ASSERT_TRUE(link.post([&] { ++ran; }));
    ASSERT_TRUE(link.post([&] { ++ran; }));
    link.quit();
    loop.run();
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace quorvale::agent::runtime
