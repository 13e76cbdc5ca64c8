// Tests of the recording fake that other modules' tests use in place of real programs.
// The fake must answer in script order and refuse what the real runner refuses.
#include "platform/recording_process_runner.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace quorvale::agent::platform {
namespace {

using namespace std::chrono_literals;

// Puts ENOENT underneath a spawn_failed error, so a test can script a failed start and get the
// same code back through os_error.
ProcessError spawn_error(const char* program) {
    return ProcessError(ProcessErrc::spawn_failed, {program},
                        Error::system(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(RecordingProcessRunner, RecordsEveryAcceptedCommandInOrder) {
    RecordingProcessRunner runner;
    const ProcessCommand opener{.program = "/usr/bin/xdg-open", .args = {"/tmp/a b"}, .standard_input = Stdio::null()};
    const ProcessCommand query{.program = "/usr/bin/lsof",
                               .args = {"-nP", "-iTCP:17801"},
                               .standard_output = Stdio::capture(),
                               .standard_error = Stdio::null()};
    ASSERT_TRUE(runner.spawn(opener).ok());
    ASSERT_TRUE(runner.run(query, 5000ms).ok());
    // The fake refuses a path that is not absolute. A refused command leaves no record, which is
    // why three calls give two entries below.
    ASSERT_FALSE(runner.spawn({.program = "relative"}).ok());

    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, RecordingProcessRunner::Call::Kind::spawn);
    EXPECT_EQ(calls[0].command, opener);
    // Starting a child sets no time limit, so the record holds nullopt here, while the run below
    // keeps the 5000 ms it was given.
    EXPECT_EQ(calls[0].timeout, std::nullopt);
    EXPECT_EQ(calls[1].kind, RecordingProcessRunner::Call::Kind::run);
    EXPECT_EQ(calls[1].command, query);
    EXPECT_EQ(calls[1].timeout, 5000ms);
    EXPECT_EQ(runner.commands(), (std::vector<ProcessCommand>{opener, query}));
}

TEST(RecordingProcessRunner, AnswersWithScriptedResultsThenDefaults) {
    RecordingProcessRunner runner;
    runner.push_run(ProcessOutput{ExitStatus::exited(2), "holder 123\n", ""});
    // The strings are the program and the limit in milliseconds; the message checked below is
    // built from both.
    runner.push_run(Err(ProcessError(ProcessErrc::timed_out, {"/usr/bin/lsof", "5000"})));

    auto first = runner.run({.program = "/usr/bin/lsof"});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (ProcessOutput{ExitStatus::exited(2), "holder 123\n", ""}));
    auto second = runner.run({.program = "/usr/bin/lsof"});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(format_error_chain(second.error()), "/usr/bin/lsof did not finish within 5000 ms");
    // Both scripted results are used up by now, so this run gets the default: a successful result
    // holding an empty ProcessOutput.
    auto third = runner.run({.program = "/usr/bin/lsof"});
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, ProcessOutput{});

    runner.push_spawn(Err(spawn_error("/opt/missing")));
    runner.push_spawn(RecordingProcessRunner::ScriptedChild{ExitStatus::exited(3)});
    auto failed = runner.spawn({.program = "/opt/missing"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(os_error(failed.error()), std::make_error_code(std::errc::no_such_file_or_directory));
    auto scripted = runner.spawn({.program = "/opt/tool"});
    ASSERT_TRUE(scripted.ok());
    EXPECT_EQ((*scripted)->wait().value(), ExitStatus::exited(3));
    auto unscripted = runner.spawn({.program = "/opt/tool"});
    ASSERT_TRUE(unscripted.ok());
    EXPECT_EQ((*unscripted)->wait().value(), ExitStatus::exited(0));
    EXPECT_NE((*scripted)->pid(), (*unscripted)->pid());
    // Three runs and three spawns. The scripted timeout and the scripted spawn failure count too,
    // because those commands were accepted; only a refused command goes unrecorded.
    EXPECT_EQ(runner.calls().size(), 6u);
}

TEST(RecordingProcessRunner, ARunningChildEndsWhenTheTestSaysSo) {
    RecordingProcessRunner runner;
    // With nullopt in place of an exit status, the child keeps running until finish() or a SIGKILL
    // ends it.
    runner.push_spawn(RecordingProcessRunner::ScriptedChild{std::nullopt});
    auto child = runner.spawn({.program = "/opt/daemon"});
    ASSERT_TRUE(child.ok());
    EXPECT_EQ((*child)->try_wait().value(), std::nullopt);

    std::optional<ExitStatus> waited;
    // Nothing orders this wait() against the finish() below, so the fake has to give the same
    // status whether the child ends before or during the wait. The main thread reads the result
    // only after join(), so the two threads never touch it at once.
    std::thread waiter([&] { waited = (*child)->wait().value(); });
    EXPECT_TRUE(runner.finish((*child)->pid(), ExitStatus::exited(1)));
    waiter.join();
    EXPECT_EQ(waited, ExitStatus::exited(1));
    EXPECT_FALSE(runner.finish((*child)->pid(), ExitStatus::exited(0))) << "a child ends only once";
}

TEST(RecordingProcessRunner, SignalsAreRecordedAndSigkillEndsARunningChild) {
    RecordingProcessRunner runner;
    runner.push_spawn(RecordingProcessRunner::ScriptedChild{std::nullopt});
    auto child = runner.spawn({.program = "/opt/daemon"});
    ASSERT_TRUE(child.ok());
    const int pid = (*child)->pid();
    ASSERT_TRUE((*child)->signal(SIGTERM).ok());
    // SIGTERM is only noted: the child runs on, as a real program may when it handles that signal.
    EXPECT_EQ((*child)->try_wait().value(), std::nullopt);
    ASSERT_TRUE((*child)->kill().ok());
    EXPECT_EQ((*child)->wait().value(), ExitStatus::signaled(SIGKILL));

    // Signalling an ended child fails with ESRCH and is not recorded, so three attempts leave two
    // entries in signals().
    auto late = (*child)->signal(SIGTERM);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(os_error(late.error()), std::make_error_code(std::errc::no_such_process));
    const auto sent = runner.signals();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].pid, pid);
    EXPECT_EQ(sent[0].signal_number, SIGTERM);
    EXPECT_EQ(sent[1].signal_number, SIGKILL);
}

}  // namespace
}  // namespace quorvale::agent::platform
