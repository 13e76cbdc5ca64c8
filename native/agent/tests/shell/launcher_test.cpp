// Launching the desktop UI: show-window coalescing on a manual clock with a recording runner,
// launches with arguments and their in-flight count, and real launches of the stand-in desktop UI.
#include "shell/launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/posix_process_runner.hpp"
#include "platform/recording_process_runner.hpp"
#include "shell_fakes.hpp"

namespace quorvale::agent::shell {
namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::RecordingProcessRunner;
using testing::eventually;
using testing::kDesktop;


// The context works on the hub, daemon and clock of this fixture, so they are declared before it
// and exist when it is built. The runner is passed by pointer and must outlive the fixture, so
// each test declares it first. A desktop of nullopt plays an agent with no desktop UI installed.
struct LaunchFixture {
    explicit LaunchFixture(platform::ProcessRunner& runner, std::optional<std::filesystem::path> desktop = kDesktop)
        : context(std::make_shared<ShellContext>(
              hub, daemon, clock, std::nullopt,
              DesktopLauncherConfig{&runner, [desktop] { return desktop; }})) {}

    // The flag is cleared from another thread once the child has exited, so it is read under the
    // mutex that guards it.
    bool in_flight() {
        std::lock_guard lock(context->show_window_mutex);
        return context->show_window_launch.in_flight;
    }
    std::uint32_t launches_in_flight() {
        std::lock_guard lock(context->prompt_mutex);
        return context->prompt_launch.launches_in_flight;
    }

    testing::FakeEventHub hub;
    testing::FakeEngine daemon{testing::empty_reply()};
    async::ManualClock clock;
    std::shared_ptr<ShellContext> context;
};

// Children that run until the test ends them.
void script_running(testing::ReapedRunner& runner, int count) {
    for (int i = 0; i < count; ++i) runner.push_spawn(RecordingProcessRunner::ScriptedChild{std::nullopt});
}

// Pids count up from 4,000,000 in spawn order, so the second child (index 1) has pid 4000001.
int spawn_pid(testing::ReapedRunner&, std::size_t index) { return 4'000'000 + static_cast<int>(index); }

TEST(ShowWindow, RequestsWithin600MsStartOneProcess) {
    log::ScopedCapture capture;
    testing::ReapedRunner runner;
    // Two children are scripted although one launch is expected. A wrong second launch would then
    // succeed and show up in commands() rather than fail for lack of a script.
    script_running(runner, 2);
    LaunchFixture f(runner);
    show_window(f.context);
    f.clock.advance(100ms);
    show_window(f.context);
    ASSERT_EQ(runner.commands().size(), 1u);
    const auto command = runner.commands()[0];
    EXPECT_EQ(command.program, kDesktop);
    EXPECT_TRUE(command.args.empty());
    EXPECT_EQ(command.standard_input, platform::Stdio::null());
    EXPECT_EQ(command.standard_output, platform::Stdio::null());
    EXPECT_EQ(command.standard_error, platform::Stdio::null());
    EXPECT_EQ(capture.count("desktop launch for show-window already in flight; coalesced"), 1u);
    ASSERT_TRUE(runner.finish(spawn_pid(runner, 0), ExitStatus::exited(0)));
    // The exit is noticed on a reaper thread, so the flag falls a little after finish() returns
    // and has to be waited for.
    ASSERT_TRUE(eventually([&] { return !f.in_flight(); }));
}

TEST(ShowWindow, AStillRunningLaunchCoversTenSeconds) {
    testing::ReapedRunner runner;
    script_running(runner, 2);
    LaunchFixture f(runner);
    show_window(f.context);
    // Well past the 600 ms window, so only the launch still in flight can hold this request back.
    f.clock.advance(2s);
    show_window(f.context);
    EXPECT_EQ(runner.commands().size(), 1u);
    f.clock.advance(7999ms);  // 9.999 s after the launch
    show_window(f.context);
    EXPECT_EQ(runner.commands().size(), 1u);
    // 2000 + 7999 + 1 = 10,000 ms after the launch. The cover ends at exactly ten seconds, even
    // though the first child is still running.
    f.clock.advance(1ms);
    show_window(f.context);
    EXPECT_EQ(runner.commands().size(), 2u);
    ASSERT_TRUE(runner.finish(spawn_pid(runner, 0), ExitStatus::exited(0)));
    ASSERT_TRUE(runner.finish(spawn_pid(runner, 1), ExitStatus::exited(0)));
    ASSERT_TRUE(eventually([&] { return !f.in_flight(); }));
}

TEST(ShowWindow, AnExitedOrConnectedLaunchNoLongerCovers) {
    testing::ReapedRunner runner;
    script_running(runner, 1);
    LaunchFixture f(runner);
    show_window(f.context);
    ASSERT_TRUE(runner.finish(spawn_pid(runner, 0), ExitStatus::exited(3)));  // an unsuccessful exit is only logged
    ASSERT_TRUE(eventually([&] { return !f.in_flight(); }));
    // The exit has cleared the flag, but the 600 ms run from the launch and not from the exit, so
    // 300 ms is still too early.
    f.clock.advance(300ms);
    show_window(f.context);
    EXPECT_EQ(runner.commands().size(), 1u);  // still within 600 ms
    // 300 + 1700 = 2000 ms since the first launch, past the short window and with nothing in
    // flight.
    f.clock.advance(1700ms);
    show_window(f.context);
    EXPECT_EQ(runner.commands().size(), 2u);

    // A desktop client's hello clears the flag the same way.
    {
        std::lock_guard lock(f.context->show_window_mutex);
        f.context->show_window_launch.in_flight = false;
    }
    f.clock.advance(2s);
    show_window(f.context);
    EXPECT_EQ(runner.commands().size(), 3u);
    // This child was not scripted and gets no finish(), yet the flag has to clear when it is
    // reaped.
    ASSERT_TRUE(eventually([&] { return !f.in_flight(); }));
}

TEST(ShowWindow, AMissingExecutableIsLoggedForEveryUncoalescedRequest) {
    log::ScopedCapture capture;
    testing::ReapedRunner runner;
    LaunchFixture f(runner, std::nullopt);
    show_window(f.context);
    // A failed attempt starts the 600 ms window as well. Requests at 0 and 600 ms are tried and
    // the one at 599 ms is not, which gives the two warnings counted below.
    f.clock.advance(599ms);
    show_window(f.context);  // within 600 ms of the failed attempt: coalesced
    f.clock.advance(1ms);
    show_window(f.context);
    EXPECT_TRUE(runner.commands().empty());
    // A failed launch must not stay marked as in flight, or it would hold back requests for ten
    // seconds with no process behind it.
    EXPECT_FALSE(f.in_flight());
    ASSERT_EQ(capture.count("could not launch desktop"), 2u);
    for (const auto& record : capture.records()) {
        if (record.message != "could not launch desktop") continue;
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.field("error"),
                  "platform integration unsupported: quorvale-desktop is not installed next to quorvale-agent");
    }
}

TEST(ShowWindow, ASpawnFailureIsAPlatformActionFailure) {
    log::ScopedCapture capture;
    testing::ReapedRunner runner;
    runner.push_spawn(Err(platform::ProcessError(platform::ProcessErrc::spawn_failed, {kDesktop.string()},
                                                 Error::system(std::make_error_code(std::errc::permission_denied)))));
    LaunchFixture f(runner);
    show_window(f.context);
    // The spawn failed after the request had been accepted, so the flag has to be taken back here
    // too.
    EXPECT_FALSE(f.in_flight());
    ASSERT_EQ(capture.count("could not launch desktop"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "could not launch desktop") {
            // The expected text is built from the same error code, because the wording of system
            // errors differs between platforms.
            EXPECT_EQ(record.field("error"), "platform action failed: " + std::make_error_code(std::errc::permission_denied).message());
        }
    }
}

// Takes the shared pointer by value, so the coroutine keeps the context alive while it is
// suspended.
net::awaitable<void> await_wake_up(std::shared_ptr<ShellContext> context) { co_await context->wake_up.notified(); }

TEST(LaunchWithArgs, AnExitLowersTheCountAndWakesTheShell) {
    testing::ReapedRunner runner;
    script_running(runner, 1);
    LaunchFixture f(runner);
    {
        std::lock_guard lock(f.context->prompt_mutex);
        f.context->prompt_launch.launches_in_flight = 1;  // raised by the caller
    }
    ASSERT_TRUE(launch_desktop_with_args(f.context, {"--capture", "--progress-task", "t1"}).ok());
    EXPECT_EQ(runner.commands()[0].args, (std::vector<std::string>{"--capture", "--progress-task", "t1"}));
    // Launching does not raise the count itself. The caller's 1 is still 1 while the child runs
    // and falls only when it exits.
    EXPECT_EQ(f.launches_in_flight(), 1u);
    ASSERT_TRUE(runner.finish(spawn_pid(runner, 0), ExitStatus::exited(0)));
    ASSERT_TRUE(eventually([&] { return f.launches_in_flight() == 0; }));
    // Nobody was waiting when the child was reaped, so the wake-up must have been kept for this
    // later waiter. Without a stored permit the run below would not finish.
    auto runtime = testing::make_runtime(1);
    testing::run(*runtime, await_wake_up(f.context));  // the permit the reaper left
}

TEST(LaunchWithArgs, AFailedLaunchLowersTheCountAtOnceWithoutLogging) {
    log::ScopedCapture capture;
    testing::ReapedRunner runner;
    LaunchFixture f(runner, std::nullopt);
    {
        std::lock_guard lock(f.context->prompt_mutex);
        f.context->prompt_launch.launches_in_flight = 1;
    }
    auto launched = launch_desktop_with_args(f.context, {"--capture"});
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().display(),
              "platform integration unsupported: quorvale-desktop is not installed next to quorvale-agent");
    EXPECT_EQ(f.launches_in_flight(), 0u);
    // Never below zero.
    ASSERT_FALSE(launch_desktop_with_args(f.context, {"--capture"}).ok());
    // The count is an unsigned 32-bit number, so lowering it from 0 would wrap to 4294967295 and
    // look like launches without end.
    EXPECT_EQ(f.launches_in_flight(), 0u);
    // The error goes back to the caller, who decides what to do with it. show_window has no one to
    // return it to and logs a warning instead.
    EXPECT_TRUE(capture.records().empty());
}

// The stand-in desktop UI records its arguments; the launches are real processes.
class StandinDesktop : public ::testing::Test {
protected:
    // A child process inherits the environment as it is at launch, so the variable must be set
    // before the test starts anything.
    void SetUp() override {
        record_ = dir_.path() / "launches.jsonl";
        ::setenv("QUORVALE_DESKTOP_RECORD", record_.c_str(), 1);
    }
    // The variable belongs to the whole test process, so it is removed to keep launches in later
    // tests from recording into a deleted directory.
    void TearDown() override { ::unsetenv("QUORVALE_DESKTOP_RECORD"); }

    // Reads the file anew on each call, since the launched processes add to it while the test
    // polls.
    std::vector<std::string> lines() { return test_files::lines_of(test_files::read_file(record_)); }

    test_files::TempDir dir_;
    std::filesystem::path record_;
};

TEST_F(StandinDesktop, LaunchesCarryTheirFlags) {
    platform::PosixProcessRunner runner;
    LaunchFixture f(runner, std::filesystem::path(QUORVALE_DESKTOP_STANDIN));
    ASSERT_TRUE(launch_desktop(*f.context, {"--settings"}).ok());
    {
        std::lock_guard lock(f.context->prompt_mutex);
        f.context->prompt_launch.launches_in_flight = 1;
    }
    ASSERT_TRUE(launch_desktop_with_args(f.context, {"--progress-task", "task-7"}).ok());
    show_window(f.context);
    // The lines come from the child processes, and the count and the flag from the threads reaping
    // them. They settle in no fixed order, so all three are awaited together.
    ASSERT_TRUE(eventually([&] { return lines().size() == 3 && f.launches_in_flight() == 0 && !f.in_flight(); }));
    auto recorded = lines();
    // The processes run side by side and may write in any order. Sorted, "[]" comes last, because
    // a quote sorts before a closing bracket.
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, (std::vector<std::string>{"[\"--progress-task\",\"task-7\"]", "[\"--settings\"]", "[]"}));
}

}  // namespace
}  // namespace quorvale::agent::shell
