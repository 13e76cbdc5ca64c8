// Tests of the POSIX process runner against real programs, and of the checks shared by all runners.
// Children that outlive a test get null output streams, so they never hold the test runner's pipes.
#include "platform/posix_process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "platform/recording_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". The tests use it to prove that a variable appears exactly once,
// which a plain find could not show.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++count;
    return count;
}

// Runs a command that is expected to start and finish within ten seconds. If the run fails, the
// error chain is reported and a default ProcessOutput comes back, so the calling test goes on and
// its own checks may fail as well.
ProcessOutput run_ok(const ProcessCommand& command) {
    PosixProcessRunner runner;
    auto output = runner.run(command, 10s);
    // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot stand in
    // a function that returns one.
    if (!output) ADD_FAILURE() << format_error_chain(output.error());
    return output.ok() ? *output : ProcessOutput{};
}

// Calls check_command directly, with no process started, and compares both the error kind and the
// full text. The flag runs_to_completion says whether the command is meant for run (true) or for
// spawn (false).
TEST(ProcessCommandCheck, RefusesWhatTheOsCannotTakeAsGiven) {
    struct Row {
        const char* name;
        ProcessCommand command;
        bool runs_to_completion;
        ProcessErrc kind;
        const char* text;
    };
    // The NUL row builds its argument with an explicit length of 3, since a string made from the
    // bare literal would end at the NUL and hold only "b". The two variable name rows cover names
    // that cannot be told apart in a NAME=value entry: an empty one, and one that contains the
    // separator.
    const Row rows[] = {
        {"bare name", {.program = "true"}, true, ProcessErrc::relative_program, "program path is not absolute: \"true\""},
        {"relative path", {.program = "bin/true"}, false, ProcessErrc::relative_program,
         "program path is not absolute: \"bin/true\""},
        {"dot path", {.program = "./true"}, true, ProcessErrc::relative_program,
         "program path is not absolute: \"./true\""},
        {"empty path", {.program = ""}, true, ProcessErrc::relative_program, "program path is not absolute: \"\""},
        {"NUL in argument", {.program = "/bin/echo", .args = {"a", std::string("b\0c", 3)}}, true,
         ProcessErrc::invalid_command, "invalid command for /bin/echo: an argument contains a NUL byte"},
        {"empty variable name", {.program = "/bin/true", .env = {{"", "x"}}}, true, ProcessErrc::invalid_command,
         "invalid command for /bin/true: bad environment variable name \"\""},
        {"'=' in variable name", {.program = "/bin/true", .env = {{"A=B", "x"}}}, true,
         ProcessErrc::invalid_command, "invalid command for /bin/true: bad environment variable name \"A=B\""},
        {"capture when spawning", {.program = "/bin/true", .standard_output = Stdio::capture()}, false,
         ProcessErrc::invalid_command,
         "invalid command for /bin/true: output can only be captured when running to completion"},
        {"standard input from a file", {.program = "/bin/true", .standard_input = Stdio::append_to("/tmp/x")}, true,
         ProcessErrc::invalid_command, "invalid command for /bin/true: standard input can only be inherited or null"},
        {"empty output file", {.program = "/bin/true", .standard_error = Stdio::truncate_to("")}, true,
         ProcessErrc::invalid_command, "invalid command for /bin/true: bad output file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto checked = check_command(row.command, row.runs_to_completion);
        ASSERT_FALSE(checked.ok());
        EXPECT_TRUE(checked.error() == row.kind);
        EXPECT_EQ(format_error_chain(checked.error()), row.text);
    }
    // The same capture that was refused for spawning is accepted here, so the refusal depends on
    // the flag and not on the stream setting.
    EXPECT_TRUE(check_command({.program = "/bin/true", .standard_output = Stdio::capture()}, true).ok());
}

// Applies the path check to both ways of starting a process on both runners, so a test that uses
// the recording runner meets the same refusal as the real one gives.
TEST(ProcessRunner, EveryRunnerRefusesARelativeProgramBeforeStartingAnything) {
    PosixProcessRunner posix;
    RecordingProcessRunner fake;
    // The casts give the list one element type. Without them the two pointers have different types
    // and the loop's initializer list cannot be deduced.
    for (ProcessRunner* runner : {static_cast<ProcessRunner*>(&posix), static_cast<ProcessRunner*>(&fake)}) {
        auto spawned = runner->spawn({.program = "true"});
        ASSERT_FALSE(spawned.ok());
        EXPECT_TRUE(spawned.error() == ProcessErrc::relative_program);
        // A path with slashes but no leading one is still relative, so looking for a slash would
        // not be enough.
        auto ran = runner->run({.program = "usr/bin/env"});
        ASSERT_FALSE(ran.ok());
        EXPECT_TRUE(ran.error() == ProcessErrc::relative_program);
    }
    // Neither refused call may show up in the record, which means the check runs before the call
    // is recorded.
    EXPECT_TRUE(fake.calls().empty());
}

TEST(PosixProcessRunner, ReportsHowTheChildEnded) {
    struct Row {
        const char* program;
        std::vector<std::string> args;
        ExitStatus status;
    };
    // The env row uses an exit code other than 0 and 1, so a runner that reduced the status to
    // success or failure would not pass. GNU env exits with 125 when it fails itself, as it does
    // on an unknown option.
    const Row rows[] = {
        {"/bin/true", {}, ExitStatus::exited(0)},
        {"/bin/false", {}, ExitStatus::exited(1)},
        {"/usr/bin/env", {"--no-such-option"}, ExitStatus::exited(125)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        auto output = run_ok({.program = row.program,
                              .args = row.args,
                              .standard_output = Stdio::null(),
                              .standard_error = Stdio::null()});
        EXPECT_EQ(output.status, row.status);
    }
}

// Uses a program that writes only to standard error, so text that ended up in the wrong stream
// would show on both sides of the comparison.
TEST(PosixProcessRunner, CapturesEachStreamSeparately) {
    auto output = run_ok({.program = "/bin/ls",
                          .args = {"/no-such-dir-for-quorvale-tests"},
                          .standard_output = Stdio::capture(),
                          .standard_error = Stdio::capture()});
    // GNU ls exits with 2 when it cannot access a path named on its command line. A failing exit
    // status is still a completed run, so run_ok reports nothing.
    EXPECT_EQ(output.status, ExitStatus::exited(2));
    EXPECT_EQ(output.standard_output, "");
    EXPECT_NE(output.standard_error.find("/no-such-dir-for-quorvale-tests"), std::string::npos);
}

// A pipe on Linux holds 65,536 bytes by default, and the child blocks in write once it is full.
// Reading must therefore go on while the child runs: a runner that waited for the exit first would
// be stuck with these 300,000 bytes until the deadline.
TEST(PosixProcessRunner, CapturesOutputLargerThanAPipeBuffer) {
    TempDir dir;
    const std::string big(300'000, 'x');
    write_file(dir.path() / "big", big);
    auto output = run_ok({.program = "/bin/cat",
                          .args = {(dir.path() / "big").string()},
                          .standard_output = Stdio::capture(),
                          .standard_error = Stdio::capture()});
    EXPECT_EQ(output.status, ExitStatus::exited(0));
    EXPECT_EQ(output.standard_output, big);
}

TEST(PosixProcessRunner, ExtraEnvironmentIsAddedAndALaterPairWins) {
    // Set in the test's own process so that the child would inherit it. This lets the test tell
    // replacing an inherited variable from adding a second entry with the same name.
    ASSERT_EQ(::setenv("QUORVALE_PROCESS_TEST_INHERITED", "from-parent", 1), 0);
    auto output = run_ok({.program = "/usr/bin/env",
                          .env = {{"QUORVALE_PROBE", "first"},
                                  {"QUORVALE_PROBE", "a b"},
                                  {"QUORVALE_PROCESS_TEST_INHERITED", "replaced"}},
                          .standard_output = Stdio::capture()});
    ::unsetenv("QUORVALE_PROCESS_TEST_INHERITED");
    // The count matters as well as the value: two entries with one name would leave it to the
    // child which of them it uses.
    EXPECT_EQ(occurrences(output.standard_output, "QUORVALE_PROBE="), 1u);
    // The newlines on both sides pin the whole line, so the value must be exactly "a b" with its
    // space kept.
    EXPECT_NE(output.standard_output.find("\nQUORVALE_PROBE=a b\n"), std::string::npos);
    EXPECT_EQ(occurrences(output.standard_output, "QUORVALE_PROCESS_TEST_INHERITED="), 1u);
    EXPECT_NE(output.standard_output.find("QUORVALE_PROCESS_TEST_INHERITED=replaced\n"), std::string::npos);
    // A variable that the command does not mention must pass through, which shows that env adds to
    // the inherited environment and does not replace it. The check is skipped if the test itself
    // runs without PATH.
    if (const char* path = std::getenv("PATH")) {
        EXPECT_NE(output.standard_output.find(std::string("PATH=") + path + "\n"), std::string::npos);
    }
}

// The arguments hold what a shell would change: an empty word, spaces, a variable, a wildcard,
// quotes and a semicolon. They come back unchanged only if no shell sits between the runner and
// the program.
TEST(PosixProcessRunner, ArgumentsReachTheChildVerbatim) {
    const std::vector<std::string> args = {"", "two words", "$HOME", "*", "a'b\"c", "--", "; rm -rf /"};
    // printf applies its format again for each argument left over, so seven arguments give seven
    // bracketed lines and the empty one is visible as "[]". The doubled backslash leaves the
    // newline escape for printf to interpret.
    auto output = run_ok({.program = "/usr/bin/printf",
                          .args = {"[%s]\\n", args[0], args[1], args[2], args[3], args[4], args[5], args[6]},
                          .standard_output = Stdio::capture()});
    EXPECT_EQ(output.standard_output, "[]\n[two words]\n[$HOME]\n[*]\n[a'b\"c]\n[--]\n[; rm -rf /]\n");
}

TEST(PosixProcessRunner, NullStandardInputGivesEndOfFileAtOnce) {
    // With the test's own standard input inherited, cat could wait for input forever.
    auto output = run_ok({.program = "/bin/cat",
                          .standard_input = Stdio::null(),
                          .standard_output = Stdio::capture()});
    // Exit status 0 shows that cat met an ordinary end of file; a closed standard input would have
    // made it fail with a read error.
    EXPECT_EQ(output.status, ExitStatus::exited(0));
    EXPECT_EQ(output.standard_output, "");
}

TEST(PosixProcessRunner, RedirectsOutputToAFileByAppendingOrTruncating) {
    struct Row {
        const char* name;
        // Both factories take a path and return a Stdio, so a row can hold the function itself and
        // the loop can build the target once the log's path is known.
        Stdio (*target)(fs::path);
        const char* expected;
    };
    const Row rows[] = {
        {"append", &Stdio::append_to, "old line\n[new]\n"},
        {"truncate", &Stdio::truncate_to, "[new]\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh folder and a fresh log, so the text left by one mode cannot affect
        // the next.
        TempDir dir;
        const fs::path log = dir.path() / "out.log";
        write_file(log, "old line\n");
        auto output = run_ok({.program = "/usr/bin/printf", .args = {"[%s]\\n", "new"}, .standard_output = row.target(log)});
        EXPECT_EQ(output.status, ExitStatus::exited(0));
        EXPECT_EQ(read_file(log), row.expected);
    }
}

// Appending must also create the file, and only standard error may go there: the captured standard
// output stays empty.
TEST(PosixProcessRunner, StandardErrorToAFileThatDoesNotExistYet) {
    TempDir dir;
    const fs::path log = dir.path() / "stderr.log";
    auto output = run_ok({.program = "/bin/ls",
                          .args = {"/no-such-dir-for-quorvale-tests"},
                          .standard_output = Stdio::capture(),
                          .standard_error = Stdio::append_to(log)});
    EXPECT_EQ(output.standard_output, "");
    EXPECT_NE(read_file(log).find("/no-such-dir-for-quorvale-tests"), std::string::npos);
}

// Separates a failed redirect from a program that cannot start. Both can carry the same OS error,
// so a caller can tell them apart only by the error kind and the text.
TEST(PosixProcessRunner, AnOutputFileThatCannotBeOpenedIsNotAStartFailure) {
    TempDir dir;
    // The folder is missing as well as the file. A missing file alone would be created and the
    // redirect would succeed.
    const fs::path log = dir.path() / "missing-folder" / "out.log";
    PosixProcessRunner runner;
    auto spawned = runner.spawn({.program = "/bin/true", .standard_error = Stdio::append_to(log)});
    ASSERT_FALSE(spawned.ok());
    EXPECT_TRUE(spawned.error() == ProcessErrc::redirect_failed);
    EXPECT_EQ(format_error_chain(spawned.error()),
              "could not open " + log.string() + " for the output of /bin/true: No such file or directory");
    // The cause from the OS stays available as an error code next to the composed text, so callers
    // need not parse the message.
    EXPECT_EQ(os_error(spawned.error()), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(PosixProcessRunner, AProgramThatCannotStartGivesTheOsError) {
    struct Row {
        const char* name;
        ProcessCommand command;
        std::errc error;
    };
    TempDir dir;
    // The file has a valid interpreter line and the row expects permission denied, so this case
    // rests on write_file leaving the execute permission off.
    write_file(dir.path() / "not-executable", "#!/bin/true\n");
    const Row rows[] = {
        {"missing program", {.program = "/no-such-dir/quorvale-tool"}, std::errc::no_such_file_or_directory},
        {"not executable", {.program = dir.path() / "not-executable"}, std::errc::permission_denied},
        {"missing working directory", {.program = "/bin/true", .working_dir = dir.path() / "gone"},
         std::errc::no_such_file_or_directory},
    };
    PosixProcessRunner runner;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The failure must come from spawn itself, with no child handle to wait on. A missing
        // working directory counts as a start failure too, and its message names the program and
        // not the folder.
        auto spawned = runner.spawn(row.command);
        ASSERT_FALSE(spawned.ok());
        EXPECT_TRUE(spawned.error() == ProcessErrc::spawn_failed);
        EXPECT_EQ(os_error(spawned.error()), std::make_error_code(row.error));
        EXPECT_EQ(format_error_chain(spawned.error()),
                  "could not start " + row.command.program.string() + ": " + std::make_error_code(row.error).message());
        // run must pass on the same kind of error and not turn a failed start into an exit status.
        auto ran = runner.run(row.command);
        ASSERT_FALSE(ran.ok());
        EXPECT_TRUE(ran.error() == ProcessErrc::spawn_failed);
    }
}

TEST(PosixProcessRunner, RunsInTheGivenWorkingDirectory) {
    TempDir dir;
    auto output = run_ok({.program = "/bin/pwd", .args = {"-P"}, .working_dir = dir.path(), .standard_output = Stdio::capture()});
    // With -P, pwd prints the path free of symbolic links, so the expected side is made canonical
    // too. Otherwise the test would fail wherever the temporary folder is reached through a link.
    EXPECT_EQ(output.standard_output, fs::canonical(dir.path()).string() + "\n");
}

// A process group of its own is what allows a child to be signalled together with the processes it
// starts. It also keeps signals sent to the agent's group, such as Ctrl-C at a terminal, away from
// the child.
TEST(PosixProcessRunner, EveryChildLeadsAProcessGroupOfItsOwn) {
    PosixProcessRunner runner;
    auto child = runner.spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.ok()) << format_error_chain(child.error());
    const pid_t pid = (*child)->pid();
    // Checked straight after spawn returns, so the group must already be set by then and not at
    // some later moment. A group whose id equals the process id is one that this process leads.
    EXPECT_EQ(::getpgid(pid), pid);
    ASSERT_TRUE((*child)->kill().ok());
    auto status = (*child)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));

    // A run's child too: the shell prints its pid and its group (the fifth field of its stat line).
    auto output = run_ok({.program = "/bin/sh",
                          .args = {"-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"},
                          .standard_output = Stdio::capture()});
    std::istringstream lines(output.standard_output);
    std::string own;
    std::string group;
    std::getline(lines, own);
    std::getline(lines, group);
    // Without this check, two empty lines from a failed script would compare equal below and the
    // test would pass on nothing.
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(group, own) << output.standard_output;
    // Guards against a child that has stayed in the test's own group.
    EXPECT_NE(group, std::to_string(::getpgrp()));
}

TEST(PosixProcessRunner, ChildHandleWaitsOnceAndRefusesSignalsAfterwards) {
    PosixProcessRunner runner;
    auto child = runner.spawn({.program = "/bin/false"});
    ASSERT_TRUE(child.ok());
    auto first = (*child)->wait();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, ExitStatus::exited(1));
    // The kernel hands out an exit status once, so the handle has to remember it. Later calls of
    // wait and try_wait both answer from that stored status.
    auto again = (*child)->wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, ExitStatus::exited(1));
    auto polled = (*child)->try_wait();
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(*polled, ExitStatus::exited(1));
    // The pid may already belong to another process: signalling it must not reach that one.
    auto signalled = (*child)->signal(SIGTERM);
    ASSERT_FALSE(signalled.ok());
    EXPECT_TRUE(signalled.error() == ProcessErrc::signal_failed);
    // The handle reports the error that the OS gives for a process that does not exist, so callers
    // can treat an ended child alike in both cases.
    EXPECT_EQ(os_error(signalled.error()), std::make_error_code(std::errc::no_such_process));
}

TEST(PosixProcessRunner, TryWaitSeesARunningChildThenItsSignal) {
    PosixProcessRunner runner;
    auto child = runner.spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.ok());
    auto running = (*child)->try_wait();
    ASSERT_TRUE(running.ok());
    // Two layers are at work: the Result says that asking worked, and the empty optional inside it
    // says that the child has not ended. A running child is therefore not an error.
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE((*child)->signal(SIGTERM).ok());
    auto status = (*child)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus::signaled(SIGTERM));
}

// Checks the descriptor from both sides: quiet while the child runs, and readable once its status
// can be collected. This lets an event loop watch for the exit without a blocked thread.
TEST(PosixProcessRunner, TheExitDescriptorTurnsReadableWhenTheChildEnds) {
    PosixProcessRunner runner;
    auto child = runner.spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.ok());
    const int fd = (*child)->exit_descriptor();
    ASSERT_GE(fd, 0);
    // Never inherited by the agent's later children.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&watch, 1, 0), 0) << "readable while the child runs";
    ASSERT_TRUE((*child)->signal(SIGTERM).ok());
    // Waits for up to ten seconds, since the signal is delivered asynchronously and the child may
    // need a moment to end.
    ASSERT_EQ(::poll(&watch, 1, 10'000), 1);
    // try_wait does not block, so it finds a status only if the child can already be reaped. A
    // descriptor that turned readable too early would make a caller see the child as still
    // running.
    auto status = (*child)->try_wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->has_value()) << "readable before the child could be reaped";
    EXPECT_EQ(**status, ExitStatus::signaled(SIGTERM));
}

TEST(PosixProcessRunner, WaitOnOneThreadWhileAnotherSignals) {
    PosixProcessRunner runner;
    auto child = runner.spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.ok());
    // Starts out empty and is filled by the waiter thread. It may be read without a lock only
    // after the join, which orders that write before the read.
    std::optional<Result<ExitStatus, ProcessError>> waited;
    std::thread waiter([&] { waited.emplace((*child)->wait()); });
    // The kill may arrive before or after the other thread has entered wait, and both orders must
    // give the same status. It also has to get through while the wait is in progress.
    ASSERT_TRUE((*child)->kill().ok());
    waiter.join();
    ASSERT_TRUE(waited && waited->ok());
    EXPECT_EQ(**waited, ExitStatus::signaled(SIGKILL));
}

// A zombie keeps its /proc entry until it is reaped.
bool process_entry_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Dropping the handle without waiting must not leave a zombie, which would hold its process id for
// as long as the parent lives.
TEST(PosixProcessRunner, ADroppedChildIsReapedInTheBackground) {
    PosixProcessRunner runner;
    pid_t pid = 0;
    {
        auto child = runner.spawn({.program = "/bin/true"});
        ASSERT_TRUE(child.ok());
        // The pid is copied out while the handle still exists, because the block's end drops the
        // handle and with it the last way to ask.
        pid = (*child)->pid();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process_entry_exists(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The loop above ends either way after ten seconds, so this check decides whether the entry
    // vanished or the time ran out.
    EXPECT_FALSE(process_entry_exists(pid)) << "child " << pid << " was left a zombie";
}

TEST(PosixProcessRunner, ADroppedChildIsNotKilled) {
    PosixProcessRunner runner;
    int pidfd = -1;
    {
        auto child = runner.spawn({.program = "/bin/sleep", .args = {"30"}});
        ASSERT_TRUE(child.ok());
        // Opened while the handle is alive, so the pid surely still names this child. From then on
        // the pidfd refers to that one process, even if the number is used again later.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, (*child)->pid(), 0));
        ASSERT_GE(pidfd, 0);
    }
    // A pidfd becomes readable when its process ends: a kill on drop would show well within this.
    pollfd polled{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&polled, 1, 300), 0) << "the child ended when its handle was dropped";
    // Ends the sleep, which would otherwise run on for 30 seconds, and proves once more that it
    // was alive: sending a signal to a process that has been reaped fails.
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0);
    EXPECT_EQ(::poll(&polled, 1, 10'000), 1);
    ::close(pidfd);
}

TEST(PosixProcessRunner, RunGivesUpAtTheDeadlineWithoutWaitingForTheChild) {
    PosixProcessRunner runner;
    const auto started = std::chrono::steady_clock::now();
    // Left running past the test, so it must not hold the test runner's output pipes open.
    auto output = runner.run(
        {.program = "/bin/sleep", .args = {"20"}, .standard_output = Stdio::capture(), .standard_error = Stdio::null()},
        100ms);
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error() == ProcessErrc::timed_out);
    // The message names the program and gives the limit in milliseconds, as it was passed.
    EXPECT_EQ(format_error_chain(output.error()), "/bin/sleep did not finish within 100 ms");
    // The bound is far above the 100 ms limit to allow for a busy machine, yet half of the child's
    // 20 seconds, so a run that waited for the child could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The case above reaches the deadline while output is still being read. Here there is nothing to
// read, so the limit has to apply to the second phase as well.
TEST(PosixProcessRunner, DeadlineAlsoCoversTheWaitForTheExit) {
    PosixProcessRunner runner;
    // With no output captured, only the wait for the exit can hit the deadline.
    auto output = runner.run(
        {.program = "/bin/sleep", .args = {"20"}, .standard_output = Stdio::null(), .standard_error = Stdio::null()},
        100ms);
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error() == ProcessErrc::timed_out);
}

TEST(PosixProcessRunner, ChildrenStartWithDefaultSignalHandling) {
    // The agent ignores SIGPIPE, and SIGTERM once its signal watch is gone; an ignored
    // disposition would survive exec into every tool.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_pipe{};
    struct sigaction previous_term{};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
    // SIGTERM is both ignored here and blocked below, because a program inherits the two
    // separately: resetting the handler alone would leave the mask in place.
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous_term), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous_mask), 0);

    // The child prints its own status file, so the masks read below are those in force after exec.
    // The parent's settings are put back before the checks, so a failed check cannot leave SIGTERM
    // blocked for later tests.
    auto output = run_ok({.program = "/bin/cat", .args = {"/proc/self/status"}, .standard_output = Stdio::capture()});

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
    // Cuts one value out of the status text. For "SigIgn" the value starts 6 + 2 characters after
    // the name, past the colon and the tab, and runs to the end of the line. A missing field gives
    // an empty string, on which stoull throws.
    const auto field = [&](std::string_view name) {
        const auto at = output.standard_output.find(std::string(name) + ":\t");
        if (at == std::string::npos) return std::string();
        const auto start = at + name.size() + 2;
        return output.standard_output.substr(start, output.standard_output.find('\n', start) - start);
    };
    // The masks are hexadecimal, and bit n - 1 stands for signal n. SIGPIPE (13) is 0x1000 and
    // SIGTERM (15) is 0x4000, so a child that inherited the parent's settings would show both
    // bits, 0x5000.
    const unsigned long long ignored = std::stoull(field("SigIgn"), nullptr, 16);
    const unsigned long long blocked = std::stoull(field("SigBlk"), nullptr, 16);
    // Signals 32 and 33 belong to the C library's threads, which posix_spawn always leaves ignored.
    constexpr unsigned long long kClassicSignals = (1ull << 31) - 1;
    // The constant keeps bits 0 to 30, which are signals 1 to 31. The blocked mask below needs no
    // such allowance and must be zero as a whole.
    EXPECT_EQ(ignored & kClassicSignals, 0u);
    EXPECT_EQ(blocked, 0u);
}

TEST(PosixProcessRunner, ChildrenGetTheirStandardStreamsAndNoOtherDescriptor) {
    // A descriptor the agent left inheritable (as Asio leaves its sockets) must not reach a child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A lower number would mean that the test itself runs with a standard stream closed. The
    // descriptor would then sit in one of the three places the child is meant to have, and the
    // comparison below would prove nothing.
    ASSERT_GE(leaked, 3);
    int sockets[2] = {-1, -1};
    // Made without the close-on-exec flag, so both ends would pass into a child unless the runner
    // stops them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    // The shell lists its own table from a child of its own ("; true" keeps it from exec'ing ls).
    auto output = run_ok({.program = "/bin/sh",
                          .args = {"-c", "ls /proc/$$/fd; true"},
                          .standard_input = Stdio::null(),
                          .standard_output = Stdio::capture(),
                          .standard_error = Stdio::capture()});
    ::close(leaked);
    ::close(sockets[0]);
    ::close(sockets[1]);
    // ls sorts names as text, which puts "10" before "2", so the names are turned into numbers and
    // sorted again before the comparison.
    std::vector<int> open_fds;
    std::istringstream lines(output.standard_output);
    for (std::string line; std::getline(lines, line);) open_fds.push_back(std::stoi(line));
    std::sort(open_fds.begin(), open_fds.end());
    // The comparison is exact in both directions: an extra descriptor fails it, and so does a
    // missing standard stream.
    EXPECT_EQ(open_fds, (std::vector<int>{0, 1, 2})) << output.standard_output << output.standard_error;
}

// An ExitStatus holds either an exit code or a signal, and only code 0 counts as success.
TEST(ExitStatus, DescribesCodeOrSignal) {
    struct Row {
        ExitStatus status;
        const char* text;
        bool success;
    };
    const Row rows[] = {
        {ExitStatus::exited(0), "exit status 0", true},
        {ExitStatus::exited(3), "exit status 3", false},
        {ExitStatus::signaled(SIGKILL), "signal 9 (SIGKILL)", false},
        {ExitStatus::signaled(SIGTERM), "signal 15 (SIGTERM)", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.status.describe(), row.text);
        EXPECT_EQ(row.status.success(), row.success);
    }
    EXPECT_EQ(ExitStatus::exited(3).code(), 3);
    // The accessor that does not apply returns an empty optional and not 0, because 0 is itself a
    // valid exit code.
    EXPECT_EQ(ExitStatus::exited(3).signal(), std::nullopt);
    EXPECT_EQ(ExitStatus::signaled(9).signal(), 9);
    EXPECT_EQ(ExitStatus::signaled(9).code(), std::nullopt);
}

}  // namespace
}  // namespace quorvale::agent::platform
