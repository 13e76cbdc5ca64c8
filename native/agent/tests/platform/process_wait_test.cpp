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
    // exec replaces the shell without changing its process id, so the id in the file is that of
    // the sleep itself. The captured streams stay open as long as the sleep runs, which keeps the
    // run waiting for output until something stops it.
    return {.program = "/bin/sh",
            .args = {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"},
            .standard_input = Stdio::null(),
            .standard_output = Stdio::capture(),
            .standard_error = Stdio::capture()};
}

// The child's pid once it has written it; 0 when it never did.
pid_t started_pid(const std::filesystem::path& pid_file) {
    std::string text;
    // Waits for the newline and not just for the file, because the shell creates the file before
    // it writes the number. The text is declared outside the lambda so that the last read is still
    // there afterwards.
    testing::eventually([&] {
        text = read_file(pid_file);
        return text.find('\n') != std::string::npos;
    });
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// this turns true only once the child has been reaped, which is stricter than has_ended.
bool is_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Gone, or a zombie that only waits for whoever adopted it to reap it.
bool has_ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // In "42 (a b) S" the last parenthesis is at index 7 and the state letter at index 9.
    // Searching from the end also copes with a command name that contains a parenthesis itself.
    const auto state_at = stat.rfind(')') + 2;  // after the command name, which may hold spaces
    return state_at < stat.size() && (stat[state_at] == 'Z' || stat[state_at] == 'X');
}

TEST(ProcessWait, AKillingRunReapsItsChildAtTheDeadline) {
    TempDir dir;
    PosixProcessRunner runner;
    const auto started = std::chrono::steady_clock::now();
    auto output = runner.run(sleeper(dir.path() / "pid"), RunLimits{.timeout = 300ms, .kill_at_deadline = true});
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error() == ProcessErrc::timed_out);
    // Half of the sleep's 60 seconds: generous for a slow machine, but out of reach for a run that
    // waited for the child to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Under heavy load the shell may not have got as far as writing its pid; if it did, it is gone.
    const std::string pid = read_file(dir.path() / "pid");
    if (pid.find('\n') != std::string::npos) {
        // Asked once, without retrying, so the child must have been killed and reaped before run
        // returned.
        EXPECT_TRUE(is_gone(static_cast<pid_t>(std::stol(pid))));
    }
}

TEST(ProcessWait, AbandoningARunOnAnotherThreadKillsTheChildAtOnce) {
    TempDir dir;
    PosixProcessRunner runner;
    auto abandon = AbandonSignal::create();
    // Starts as a success, so the check for a failure below passes only if the thread has really
    // stored the result of its run.
    Result<ProcessOutput, ProcessError> output = ProcessOutput{};
    std::thread waiter([&] { output = runner.run(sleeper(dir.path() / "pid"), RunLimits{.timeout = 60s, .abandon = abandon}); });
    // Waiting for the pid first makes sure that the run is abandoned with its child alive, not
    // before the child was started.
    const pid_t pid = started_pid(dir.path() / "pid");
    abandon->set();
    waiter.join();
    // This check comes after the join on purpose: leaving the function with the thread still
    // joinable would end the whole test program.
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
    // Nobody tells the runner to stop here. Cancelling the task that awaits the run must be enough
    // to end the child.
    task.abort();
    EXPECT_EQ(async::outcome_of(task.join_blocking()), async::TaskOutcome::cancelled);
    // Polled, unlike in the thread case above, because the task may be reported as cancelled a
    // little before the child has been reaped.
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
    // Reaching the limit is not an error: the caller gets the output so far, with truncated set
    // and the status of the killed child.
    ASSERT_TRUE(output.ok()) << output.error().display();
    EXPECT_TRUE(output->truncated);
    // Each line has 6 bytes, so 4096 bytes are 682 full lines and the 4 bytes "floo". The cut
    // falls at the exact byte and not at the end of a line.
    EXPECT_EQ(output->standard_output.size(), 4096u);
    EXPECT_EQ(output->standard_output.substr(0, 12), "flood\nflood\n");
    EXPECT_EQ(output->status, ExitStatus::signaled(SIGKILL));
}

// A wrapper script whose own child outlives its kill unless the whole group is stopped: every way
// a run stops its child takes what the child started with it.
TEST(ProcessWait, StoppingARunStopsWhatItsChildStarted) {
    enum class Stop { deadline, abandon, output_limit, task_abort };
    struct Row {
        const char* name;
        Stop stop;
        const char* then;  // what the wrapper does after starting its child in the background
    };
    // The wrapper has to stay alive until it is stopped, so it waits for its child. In the output
    // limit row it floods its standard output instead, since waiting would never reach the limit.
    const Row rows[] = {
        {"the deadline", Stop::deadline, "wait"},
        {"the caller abandons the run", Stop::abandon, "wait"},
        {"the output limit", Stop::output_limit, "yes flood"},
        {"the awaiting task is aborted", Stop::task_abort, "wait"},
    };
    auto runtime = testing::make_runtime();
    PosixProcessRunner runner;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto pid_file = dir.path() / "pid";
        // The background sleep writes its id through "$!" and inherits the captured standard
        // output. If only the wrapper were killed, the sleep would live on and hold that pipe
        // open.
        const ProcessCommand wrapper{
            .program = "/bin/sh",
            .args = {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; " + row.then},
            .standard_input = Stdio::null(),
            .standard_output = Stdio::capture(),
            .standard_error = Stdio::null()};
        pid_t grandchild = 0;
        switch (row.stop) {
            case Stop::deadline: {
                auto output = runner.run(wrapper, RunLimits{.timeout = 500ms, .kill_at_deadline = true});
                ASSERT_FALSE(output.ok());
                EXPECT_TRUE(output.error() == ProcessErrc::timed_out);
                // The run is already over here, so the wrapper must have written the file within
                // its 500 ms.
                grandchild = started_pid(pid_file);
                break;
            }
            case Stop::abandon: {
                auto abandon = AbandonSignal::create();
                Result<ProcessOutput, ProcessError> output = ProcessOutput{};
                std::thread waiter([&] { output = runner.run(wrapper, RunLimits{.timeout = 60s, .abandon = abandon}); });
                grandchild = started_pid(pid_file);
                abandon->set();
                waiter.join();
                ASSERT_FALSE(output.ok());
                EXPECT_TRUE(output.error() == ProcessErrc::abandoned);
                break;
            }
            case Stop::output_limit: {
                auto output = runner.run(wrapper, RunLimits{.timeout = 60s, .kill_at_deadline = true, .max_output = 4096});
                ASSERT_TRUE(output.ok()) << output.error().display();
                EXPECT_TRUE(output->truncated);
                grandchild = started_pid(pid_file);
                break;
            }
            case Stop::task_abort: {
                auto task = async::spawn(runtime->executor(), run_until_deadline(runner, wrapper, 60s));
                grandchild = started_pid(pid_file);
                task.abort();
                EXPECT_EQ(async::outcome_of(task.join_blocking()), async::TaskOutcome::cancelled);
                break;
            }
        }
        // This must come before the kill further down: a process id of 0 would address the test's
        // own process group.
        ASSERT_NE(grandchild, 0);
        // has_ended is used and not is_gone, because the sleep is not a child of the test. Once
        // its parent is dead, another process adopts it and decides when to reap it.
        EXPECT_TRUE(testing::eventually([&] { return has_ended(grandchild); }))
            << "the wrapper's child " << grandchild << " outlived the run";
        // Stops a survivor after a failed check, so it does not run on for the rest of its 60
        // seconds.
        if (!has_ended(grandchild)) ::kill(grandchild, SIGKILL);
    }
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
    // The exit code 3 arrives as part of a successful result, since the run itself did finish.
    // Comparing the whole ProcessOutput also checks that the two streams were kept apart.
    EXPECT_EQ(*output, (ProcessOutput{ExitStatus::exited(3), "out\n", "err\n"}));
}

}  // namespace
}  // namespace quorvale::agent::platform
