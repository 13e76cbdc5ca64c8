// Tests of runs that must not leave their child behind: killed at the deadline, or as soon as the
// caller gives up, whether it waits on a thread or in a task.
#include "platform/process_wait.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "../test_runtime.hpp"
#include "async/task.hpp"
#include "platform/posix_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

using namespace std::chrono_literals;

// A shell that writes its process id to `pid_file` and then becomes a long sleep.
ProcessCommand sleeper(const std::filesystem::path& pid_file) {
    return {.program = "/bin/sh",
            .args = {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"},
            .standard_input = Stdio::null(),
            .standard_output = Stdio::capture(),
            .standard_error = Stdio::capture()};
}

// The child's pid once it has written it; 0 when it never did.
pid_t started_pid(const std::filesystem::path& pid_file) {
    std::string text;
    testing::eventually([&] {
        text = read_file(pid_file);
        return text.find('\n') != std::string::npos;
    });
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

bool is_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(ProcessWait, AKillingRunReapsItsChildAtTheDeadline) {
    TempDir dir;
    PosixProcessRunner runner;
    const auto started = std::chrono::steady_clock::now();
    auto output = runner.run(sleeper(dir.path() / "pid"), RunLimits{.timeout = 300ms, .kill_at_deadline = true});
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error() == ProcessErrc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Under heavy load the shell may not have got as far as writing its pid; if it did, it is gone.
    const std::string pid = read_file(dir.path() / "pid");
    if (pid.find('\n') != std::string::npos) {
        EXPECT_TRUE(is_gone(static_cast<pid_t>(std::stol(pid))));
    }
}

TEST(ProcessWait, AbandoningARunOnAnotherThreadKillsTheChildAtOnce) {
    TempDir dir;
    PosixProcessRunner runner;
    auto abandon = AbandonSignal::create();
    Result<ProcessOutput, ProcessError> output = ProcessOutput{};
    std::thread waiter([&] { output = runner.run(sleeper(dir.path() / "pid"), RunLimits{.timeout = 60s, .abandon = abandon}); });
    const pid_t pid = started_pid(dir.path() / "pid");
    abandon->set();
    waiter.join();
    ASSERT_NE(pid, 0);
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error() == ProcessErrc::abandoned);
    EXPECT_EQ(output.error().display(), "/bin/sh was abandoned before it finished");
    EXPECT_TRUE(is_gone(pid));
}

TEST(ProcessWait, AnAbortedTaskTakesItsChildWithIt) {
    TempDir dir;
    auto runtime = testing::make_runtime();
    PosixProcessRunner runner;
    auto task = async::spawn(runtime->executor(), run_until_deadline(runner, sleeper(dir.path() / "pid"), 60s));
    const pid_t pid = started_pid(dir.path() / "pid");
    ASSERT_NE(pid, 0);
    task.abort();
    EXPECT_EQ(async::outcome_of(task.join_blocking()), async::TaskOutcome::cancelled);
    EXPECT_TRUE(testing::eventually([&] { return is_gone(pid); }));
}

TEST(ProcessWait, AFloodingChildIsCutAtTheOutputLimitAndStopped) {
    PosixProcessRunner runner;
    auto output = runner.run({.program = "/usr/bin/yes",
                              .args = {"flood"},
                              .standard_input = Stdio::null(),
                              .standard_output = Stdio::capture(),
                              .standard_error = Stdio::null()},
                             RunLimits{.timeout = 30s, .kill_at_deadline = true, .max_output = 4096});
    ASSERT_TRUE(output.ok()) << output.error().display();
    EXPECT_TRUE(output->truncated);
    EXPECT_EQ(output->standard_output.size(), 4096u);
    EXPECT_EQ(output->standard_output.substr(0, 12), "flood\nflood\n");
    EXPECT_EQ(output->status, ExitStatus::signaled(SIGKILL));
}

TEST(ProcessWait, AFinishedRunGivesItsOutputAndStatus) {
    auto runtime = testing::make_runtime();
    PosixProcessRunner runner;
    auto output = testing::run(*runtime, run_until_deadline(runner,
                                                             {.program = "/bin/sh",
                                                              .args = {"-c", "echo out; echo err >&2; exit 3"},
                                                              .standard_input = Stdio::null(),
                                                              .standard_output = Stdio::capture(),
                                                              .standard_error = Stdio::capture()},
                                                             10s));
    ASSERT_TRUE(output.ok()) << output.error().display();
    EXPECT_EQ(*output, (ProcessOutput{ExitStatus::exited(3), "out\n", "err\n"}));
}

}  // namespace
}  // namespace quorvale::agent::platform
