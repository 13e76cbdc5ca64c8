/*
 * Drives the supervisor that starts the daemon, watches for its end and stops it. Most tests use a
 * fake process runner and a manual clock: they script a child, launch it through the fixture, end
 * it by its process id and wait until the supervisor no longer reports it as running. That wait
 * matters, because the end is noticed on the runtime's threads, and counters, log records and
 * callbacks are checked after it. The later tests cover the tail and size limit of the standard
 * error log, spawn failures and the helpers that run real commands.
 */
#include "supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/recording_process_runner.hpp"

namespace quorvale::agent::supervisor {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How far the manual clock moves per step while a stop waits for its daemon.
constexpr auto kReapPollStep = 50ms;
using platform::ExitStatus;
using platform::RecordingProcessRunner;
using platform::Stdio;
using test_files::TempDir;

// The supervisor receives plain pointers to the runner, the environment and the clock. The runtime
// is declared last and so destroyed first, which ends its threads while the objects they may use
// still exist; keep that order when adding members.
struct Fixture {
    RecordingProcessRunner runner;
    MapEnvironment env;
    async::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime = async::Runtime::create({.worker_threads = 2}).value();

    std::shared_ptr<DaemonSupervisor> make(std::optional<std::string> bind = std::nullopt) {
        return DaemonSupervisor::create(std::move(bind),
                                        {.runner = &runner,
                                         .env = &env,
                                         .clock = &clock,
                                         .current_executable = [] { return fs::path("/opt/quorvale/quorvale-agent"); }});
    }

    // Performs one launch step and returns its answer: true means that waiting for the daemon goes
    // on, false that it should stop. The step also updates the caller's wait, which is how the
    // generation and the step count reach the tests.
    bool launch(DaemonSupervisor& supervisor, LaunchWait& wait) {
        return runtime->block_on(spawn_daemon(supervisor, wait)).value();
    }

    // Waits (in real time) until the reaper has seen the child's end.
    static void wait_until_stopped(const DaemonSupervisor& supervisor) {
        // Gives up after 2000 sleeps of at least one millisecond. The assertion below leaves just
        // this helper when it fails, so the calling test still runs on.
        for (int i = 0; i < 2000 && supervisor.running(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(supervisor.running());
    }

    // Needs at least one recorded command. After the first spawn the result is 4,000,000, after
    // the second 4,000,001.
    int last_pid() {
        // Fake children are numbered from 4,000,000 in spawn order.
        return 4'000'000 + static_cast<int>(runner.commands().size()) - 1;
    }
};

TEST(Supervisor, FirstLaunchStartsTheSiblingWithTheConfiguredEnvironment) {
    Fixture f;
    auto supervisor = f.make("127.0.0.1:17900");
    // The same name twice on purpose: the list is passed on in order and without merging, behind
    // the bind address, as the comparison of the whole environment below shows.
    supervisor->extra_env = {{"QUORVALE_DEMO_URL", "http://a"}, {"QUORVALE_DEMO_URL", "http://b"}};
    // Without an exit status the fake child keeps running until finish() is called. A child that
    // was not scripted exits at once, which would make the state after the launch depend on
    // timing.
    f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
    LaunchWait wait;
    log::ScopedCapture logs;

    EXPECT_TRUE(f.launch(*supervisor, wait));
    ASSERT_EQ(f.runner.commands().size(), 1u);
    const auto command = f.runner.commands().front();
    EXPECT_EQ(command.program, fs::path("/opt/quorvale/vezazazoz"));
    EXPECT_TRUE(command.args.empty());
    EXPECT_EQ(command.standard_input, Stdio::null());
    EXPECT_EQ(command.standard_output, Stdio::null());
    EXPECT_EQ(command.standard_error, Stdio::null());  // no log path configured
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QUORVALE_DAEMON_BIND", "127.0.0.1:17900"}, {"QUORVALE_DEMO_URL", "http://a"}, {"QUORVALE_DEMO_URL", "http://b"}};
    EXPECT_EQ(command.env, env);
    EXPECT_EQ(wait.generation, 1u);
    EXPECT_EQ(wait.steps, 1u);
    ASSERT_EQ(logs.count("spawned quorvaled"), 1u);
    EXPECT_EQ(logs.records().front().field("generation"), "1");

    f.runner.finish(f.last_pid(), ExitStatus::exited(0));
    Fixture::wait_until_stopped(*supervisor);
}

TEST(Supervisor, ConfiguredBinaryIsUsedUnchanged) {
    Fixture f;
    f.env.set("QUORVALE_DAEMON_BIN", "/elsewhere/engine");
    auto supervisor = f.make();
    LaunchWait wait;
    // The answer is not checked, because the unscripted child may have ended already. The recorded
    // command does not depend on that.
    f.launch(*supervisor, wait);
    ASSERT_EQ(f.runner.commands().size(), 1u);
    EXPECT_EQ(f.runner.commands().front().program, fs::path("/elsewhere/engine"));
    EXPECT_TRUE(f.runner.commands().front().env.empty());
}

TEST(Supervisor, SecondLaunchWhileRunningAnswersTheSameGenerationAndStartsNothing) {
    Fixture f;
    auto supervisor = f.make();
    f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
    LaunchWait first;
    ASSERT_TRUE(f.launch(*supervisor, first));
    LaunchWait second;
    EXPECT_TRUE(f.launch(*supervisor, second));
    EXPECT_TRUE(f.launch(*supervisor, second));
    // Two more launch steps were taken without a second command. They counted in the wait that was
    // passed in, which is why it stands at 2 while the daemon is still generation 1.
    EXPECT_EQ(f.runner.commands().size(), 1u);
    EXPECT_EQ(second.generation, 1u);
    EXPECT_EQ(second.steps, 2u);

    // A wait that remembers another start is told to stop waiting.
    LaunchWait stale{.generation = 7, .steps = 3};
    // The wait remembers generation 7 while generation 1 is running. The refusal does not use up a
    // step.
    EXPECT_FALSE(f.launch(*supervisor, stale));
    EXPECT_EQ(stale.steps, 3u);
    // One wait is bounded to 200 launch steps.
    LaunchWait long_wait{.generation = 1, .steps = 199};
    // The step from 199 to 200 is still granted; the next call finds the limit reached and is
    // refused, though the daemon is running.
    EXPECT_TRUE(f.launch(*supervisor, long_wait));
    EXPECT_FALSE(f.launch(*supervisor, long_wait));

    f.runner.finish(f.last_pid(), ExitStatus::exited(0));
    Fixture::wait_until_stopped(*supervisor);
    // A new wait remembers no generation and so accepts whichever start it meets. Since the first
    // daemon has ended, this launch spawns another and the number goes up to 2.
    LaunchWait after;
    EXPECT_TRUE(f.launch(*supervisor, after));
    EXPECT_EQ(after.generation, 2u);
}

TEST(Supervisor, QuittingStartsNothing) {
    Fixture f;
    auto supervisor = f.make();
    supervisor->set_quitting();
    LaunchWait wait{.generation = 1, .steps = 4};
    EXPECT_FALSE(f.launch(*supervisor, wait));
    EXPECT_TRUE(f.runner.commands().empty());
    // The refusal comes before the wait is touched, so both of its values stay as they were.
    EXPECT_EQ(wait.generation, 1u);
    EXPECT_EQ(wait.steps, 4u);
}

// The end of a server: the daemon it started is asked to stop (its whole process group), killed
// when it does not, and nothing is started after it.
TEST(Supervisor, StoppingTheStartedDaemonAsksThenKillsAndStartsNothingMore) {
    struct Row {
        const char* name;
        bool started;
        bool ended_before;
        bool ends_when_asked;
        // The signals expected, in the order of sending; an empty list also means that no stop is
        // logged.
        std::vector<int> signals;
    };
    const Row rows[] = {
        {"no daemon was started", false, false, false, {}},
        {"the daemon has ended already", true, true, false, {}},
        {"the daemon ends when asked", true, false, true, {SIGTERM}},
        {"the daemon ignores the request", true, false, false, {SIGTERM, SIGKILL}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto supervisor = f.make();
        log::ScopedCapture logs;
        int pid = 0;
        if (row.started) {
            f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
            LaunchWait wait;
            ASSERT_TRUE(f.launch(*supervisor, wait));
            pid = f.last_pid();
        }
        if (row.ended_before) {
            f.runner.finish(pid, ExitStatus::exited(0));
            Fixture::wait_until_stopped(*supervisor);
        }
        // The stop runs as a task of its own because it waits on the manual clock, which this
        // thread has to move. Waiting for it here directly would block for good in the row where
        // the daemon ignores the request.
        auto stopping = async::spawn(f.runtime->executor(), stop_started_daemon(*supervisor));
        if (row.started && !row.ended_before) {
            // The child may end only after the request has been recorded. Finished earlier, it
            // would be a daemon that ended by itself, and the row would no longer test an answer
            // to SIGTERM.
            for (int i = 0; i < 2000 && f.runner.signals().empty(); ++i) std::this_thread::sleep_for(1ms);
            ASSERT_FALSE(f.runner.signals().empty());
            if (row.ends_when_asked) f.runner.finish(pid, ExitStatus::signaled(SIGTERM));
        }
        // Time moves on the manual clock until the stop is over: the grace of a daemon that does
        // not end is then used up.
        for (int i = 0; i < 2000 && !stopping.is_finished(); ++i) {
            f.clock.advance(kReapPollStep);
            // The short real pause lets the runtime's threads react to the new time before the
            // clock moves again. Up to 2000 steps of 50 ms allow for 100 seconds on the manual
            // clock.
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(stopping.join_blocking().ok());

        std::vector<int> sent;
        for (const auto& signal : f.runner.signals()) {
            EXPECT_EQ(signal.pid, pid);
            sent.push_back(signal.signal_number);
        }
        EXPECT_EQ(sent, row.signals);
        EXPECT_EQ(logs.count("stopping the quorvaled this agent started"), row.signals.empty() ? 0u : 1u);
        EXPECT_EQ(logs.count("quorvaled did not stop in time; killing it"), row.signals.size() == 2 ? 1u : 0u);
        // In the last row the test never calls finish(), so this depends on SIGKILL ending the
        // fake child.
        Fixture::wait_until_stopped(*supervisor);

        // Stopping also sets the quitting mark, even in the row where no daemon was started. The
        // launch below is refused for that reason, not because a daemon is running.
        EXPECT_TRUE(supervisor->quitting());
        const auto launched = f.runner.commands().size();
        LaunchWait after;
        EXPECT_FALSE(f.launch(*supervisor, after));
        EXPECT_EQ(f.runner.commands().size(), launched) << "nothing starts after the stop";
    }
}

TEST(Supervisor, QuickExitCounterCountsEarlyFailuresAndResets) {
    struct Run {
        std::chrono::seconds uptime;
        ExitStatus status;
        std::uint32_t counter_after;
    };
    // Two early failures and an early kill by signal raise the counter to 3, and a clean exit
    // after the same 5 seconds sets it back to 0. The next early failure counts as 1 again, and a
    // failure after 40 seconds resets it, because that daemon had run long enough.
    const std::vector<Run> runs = {
        {5s, ExitStatus::exited(1), 1},   {5s, ExitStatus::exited(1), 2},   {5s, ExitStatus::signaled(9), 3},
        {5s, ExitStatus::exited(0), 0},   {5s, ExitStatus::exited(1), 1},   {40s, ExitStatus::exited(1), 0},
    };
    Fixture f;
    auto supervisor = f.make();
    log::ScopedCapture logs;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.status.describe() + " after " + std::to_string(run.uptime.count()) + "s");
        f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
        LaunchWait wait;
        ASSERT_TRUE(f.launch(*supervisor, wait));
        supervisor->settle_current_start();  // each came up before it ended
        // The uptime is measured on the manual clock, so the clock must move before the child
        // ends; the other way round each run would seem to last no time.
        f.clock.advance(run.uptime);
        f.runner.finish(f.last_pid(), run.status);
        Fixture::wait_until_stopped(*supervisor);
        EXPECT_EQ(supervisor->quick_exits(), run.counter_after);
    }
    // Of the six runs one ended with status 0. The other five are logged as abnormal, including
    // the one after 40 seconds that reset the counter, so the log follows the exit status and not
    // the uptime.
    EXPECT_EQ(logs.count("supervised quorvaled exited"), 1u);
    EXPECT_EQ(logs.count("supervised quorvaled exited abnormally; see vezazazoz.stderr.log"), 5u);
}

// A daemon that ends before the agent linked to it never came up: its end is an error that quotes
// what this start wrote on standard error (not an earlier run's lines), and the start is told, unless
// a quit stopped it.
TEST(Supervisor, ADaemonThatEndsBeforeItLinkedIsReportedWithItsOwnLastWords) {
    struct Row {
        const char* name;
        ExitStatus status;
        bool linked;
        bool quitting;
        bool reported;
    };
    // A clean exit is reported as well when no link was made, since a daemon that ends that early
    // is of no use whatever its status. Either a link or a quit is enough to suppress the report.
    const Row rows[] = {
        {"a failed start", ExitStatus::exited(1), false, false, true},
        {"a clean exit before any link", ExitStatus::exited(0), false, false, true},
        {"a crash after it came up", ExitStatus::signaled(9), true, false, false},
        {"stopped for a quit", ExitStatus::signaled(15), false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        TempDir dir;
        auto supervisor = f.make();
        supervisor->stderr_log = dir.path() / "logs" / "vezazazoz.stderr.log";
        fs::create_directories(supervisor->stderr_log->parent_path());
        // Written before the launch, so it lies ahead of the point in the log where this start
        // begins and must not turn up in the reason.
        test_files::write_file(*supervisor->stderr_log, "an earlier run said this\n");
        // The callback can run on a thread of the runtime while the test thread owns the list, so
        // both sides take the lock.
        std::mutex mutex;
        std::vector<std::string> told;
        supervisor->on_exit_before_link = [&](const std::string& reason) {
            const std::lock_guard lock(mutex);
            told.push_back(reason);
        };
        log::ScopedCapture logs;
        f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
        LaunchWait wait;
        ASSERT_TRUE(f.launch(*supervisor, wait));
        if (row.linked) supervisor->settle_current_start();
        if (row.quitting) supervisor->set_quitting();
        {
            // Plays the daemon's output: after the launch, so that it belongs to this start, and
            // before the end of the child, when the tail is read. The inner block closes the
            // stream, which flushes the text in time. Append mode keeps the earlier line.
            std::ofstream daemon_said(*supervisor->stderr_log, std::ios::app);
            daemon_said << "starting\n\nbind 127.0.0.1:17801: Address already in use\n";
        }
        f.runner.finish(f.last_pid(), row.status);
        Fixture::wait_until_stopped(*supervisor);

        // The checks below rely on the report being made before running() turns false; otherwise
        // the list could still be empty here.
        const std::lock_guard lock(mutex);
        if (!row.reported) {
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(logs.count("quorvaled exited before quorvale-agent could link to it"), 0u);
            continue;
        }
        ASSERT_EQ(told.size(), 1u);
        // The two lines are joined with a bar and the blank line between them is left out. The
        // callback's text may hold more around the quote, hence the search, while the log field
        // below must equal the quote exactly.
        EXPECT_NE(told[0].find("starting | bind 127.0.0.1:17801: Address already in use"), std::string::npos) << told[0];
        EXPECT_EQ(told[0].find("earlier run"), std::string::npos) << told[0];
        ASSERT_EQ(logs.count("quorvaled exited before quorvale-agent could link to it"), 1u);
        for (const auto& record : logs.records()) {
            // The capture holds other records too, such as the one about the spawn, so the right
            // one is picked by its message.
            if (record.message != "quorvaled exited before quorvale-agent could link to it") continue;
            EXPECT_EQ(record.level, log::Level::error);
            EXPECT_EQ(record.field("reason"), "starting | bind 127.0.0.1:17801: Address already in use");
        }
    }
}

TEST(Supervisor, ADaemonStartedAgainAfterALinkWasUpIsNoFirstStartWhenItEndsEarly) {
    Fixture f;
    auto supervisor = f.make();
    std::atomic<int> told{0};
    supervisor->on_exit_before_link = [&](const std::string&) { ++told; };
    log::ScopedCapture logs;
    f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
    LaunchWait first;
    ASSERT_TRUE(f.launch(*supervisor, first));
    // Unlike the settling of one start, this has to outlast the daemon it was called for: the
    // second start below is never linked, and still its early end must not reach the callback.
    supervisor->note_linked();
    f.runner.finish(f.last_pid(), ExitStatus::signaled(9));
    Fixture::wait_until_stopped(*supervisor);

    // The crashed daemon's successor ends before the agent links to it: logged, never reported.
    f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{.exit = std::nullopt});
    LaunchWait second;
    ASSERT_TRUE(f.launch(*supervisor, second));
    EXPECT_EQ(second.generation, std::optional<std::uint64_t>(2));
    f.runner.finish(f.last_pid(), ExitStatus::exited(1));
    Fixture::wait_until_stopped(*supervisor);
    EXPECT_EQ(told.load(), 0);
    // The one record belongs to the second daemon. The first was linked when it was killed, so its
    // end is not logged under this message.
    EXPECT_EQ(logs.count("quorvaled exited before quorvale-agent could link to it"), 1u);
}

TEST(Supervisor, StderrTailQuotesTheLastLinesAndReadsNoFifoOrLink) {
    TempDir dir;
    const fs::path log = dir.path() / "stderr.log";
    std::string many;
    for (int i = 1; i <= 9; ++i) many += "line " + std::to_string(i) + "\n";
    test_files::write_file(log, many);
    // Nine lines were written and the last five are quoted. The second argument is the offset
    // where reading may begin, so passing the file's size below leaves nothing to quote.
    EXPECT_EQ(stderr_tail(log, 0), "line 5 | line 6 | line 7 | line 8 | line 9");
    EXPECT_EQ(stderr_tail(log, many.size()), "");
    // A long last line is cut to the end of the file, and the part before the cut is dropped.
    test_files::write_file(log, "first\n" + std::string(3 * kExitReasonBytes, 'x') + "\nlast\n");
    EXPECT_EQ(stderr_tail(log, 0), "last");

    const fs::path fifo = dir.path() / "fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // careless open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(stderr_tail(fifo, 0), "") << "a FIFO is not waited on";
    const fs::path link = dir.path() / "link";
    // The target is the readable log from above, which would give "last". The empty result
    // therefore comes from refusing the link and not from an empty file.
    fs::create_symlink(log, link);
    EXPECT_EQ(stderr_tail(link, 0), "") << "a link is not followed";
}

TEST(Supervisor, StderrLogIsTruncatedOnlyWhenOverOneMebibyte) {
    struct Case {
        std::optional<std::uintmax_t> size;
        bool truncate;
    };
    // A log of exactly the limit is still appended to; the limit has to be exceeded before the old
    // content is dropped. A missing log counts as small.
    const std::vector<Case> cases = {{std::nullopt, false}, {kStderrLogLimit, false}, {2 * kStderrLogLimit, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size ? std::to_string(*c.size) : "missing");
        TempDir dir;
        const fs::path log_path = dir.path() / "logs" / "vezazazoz.stderr.log";
        if (c.size) {
            fs::create_directories(log_path.parent_path());
            test_files::write_file(log_path, std::string(*c.size, 'x'));
        }
        Fixture f;
        auto supervisor = f.make();
        supervisor->stderr_log = log_path;
        LaunchWait wait;
        f.launch(*supervisor, wait);
        ASSERT_EQ(f.runner.commands().size(), 1u);
        EXPECT_EQ(f.runner.commands().front().standard_error,
                  c.truncate ? Stdio::truncate_to(log_path) : Stdio::append_to(log_path));
        // In the case without a log the folder did not exist before, so the launch must have
        // created it.
        EXPECT_TRUE(fs::is_directory(log_path.parent_path()));
    }
}

TEST(Supervisor, UnusableStderrLogIsDiscardedWithOneWarningPerRun) {
    TempDir dir;
    // A regular file where the log folder should be.
    test_files::write_file(dir.path() / "logs", "");
    Fixture f;
    auto supervisor = f.make();
    supervisor->stderr_log = dir.path() / "logs" / "vezazazoz.stderr.log";
    log::ScopedCapture logs;
    for (int i = 0; i < 2; ++i) {
        LaunchWait wait;
        f.launch(*supervisor, wait);
        Fixture::wait_until_stopped(*supervisor);  // unscripted children exit at once
    }
    ASSERT_EQ(f.runner.commands().size(), 2u);
    // The daemon is started all the same, with its standard error discarded: losing the log is no
    // reason to go without a daemon.
    EXPECT_EQ(f.runner.commands().back().standard_error, Stdio::null());
    // Two launches by the same supervisor give a single warning, so repeated restarts do not fill
    // the log with it.
    EXPECT_EQ(logs.count("cannot create quorvaled stderr log directory; discarding daemon stderr"), 1u);
}

TEST(Supervisor, MissingBinaryIsReportedOnEveryLaunchStep) {
    Fixture f;
    f.env.set("QUORVALE_DAEMON_BIN", "/nonexistent/vezazazoz");
    // The fake runner is left out, so the path is really tried and the error text checked below is
    // the system's own.
    auto supervisor = DaemonSupervisor::create(std::nullopt, {.env = &f.env, .clock = &f.clock});
    log::ScopedCapture logs;
    for (int i = 0; i < 2; ++i) {
        LaunchWait wait;
        EXPECT_FALSE(f.launch(*supervisor, wait));
        // A failed spawn uses up no step of the wait. It is logged on both launches, unlike the
        // warning about the log folder.
        EXPECT_EQ(wait.steps, 0u);
    }
    ASSERT_EQ(logs.count("could not supervise quorvaled"), 2u);
    const auto record = logs.records().back();
    EXPECT_EQ(record.target, "quorvale_agent::daemon_client");
    EXPECT_EQ(record.field("error"), "failed to spawn quorvaled: No such file or directory");
    EXPECT_FALSE(supervisor->running());
}

TEST(Supervisor, CommandRunnersReportOutputAndStatus) {
    Fixture f;
    auto& runner = platform::system_process_runner();
    MapEnvironment env{{"PATH", "/usr/bin:/bin"}};
    // The shell's printf turns \377 into the single byte FF, which is not valid UTF-8 and comes
    // back as the replacement character, EF BF BD. The output is returned although the command
    // ends with status 2.
    const auto output = f.runtime->block_on(
        run_command_output("sh", {"-c", "printf 'busy\\377'; exit 2"}, runner, env)).value();
    EXPECT_EQ(output, std::optional<std::string>("busy\xEF\xBF\xBD"));
    EXPECT_FALSE(f.runtime->block_on(run_command_status("sh", {"-c", "exit 2"}, runner, env)).value());
    EXPECT_TRUE(f.runtime->block_on(run_command_status("sh", {"-c", "exit 0"}, runner, env)).value());
    // A tool that cannot be started gives no output at all, which differs from an empty string.
    // The status helper below answers false both for this and for a failing command, so it cannot
    // tell the two apart.
    EXPECT_FALSE(f.runtime->block_on(run_command_output("no-such-tool-here", {}, runner, env)).value());
    EXPECT_FALSE(f.runtime->block_on(run_command_status("no-such-tool-here", {}, runner, env)).value());
}

}  // namespace
}  // namespace quorvale::agent::supervisor
