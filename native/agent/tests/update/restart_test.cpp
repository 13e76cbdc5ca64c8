// restart_test.cpp: the relaunch slot and the start of its program once the agent has ended.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "gateway/frames.hpp"
#include "lifecycle/lifecycle.hpp"
#include "runtime/start_adapters.hpp"
#include "platform/unique_fd.hpp"
#include "update/restart.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::update::restart {
namespace {

using namespace std::chrono_literals;

// The slot holds one plan: store overwrites it and take empties it. relaunch_planned follows the
// plan's last member, not whether a plan is present, so it is false while "/bin/second" waits.
TEST(RestartSlotTest, TheLastPlanStoredIsTheOneCarriedOut) {
    PlanSlot slot;
    EXPECT_FALSE(slot.relaunch_planned());
    slot.store({"/bin/first", {"--a"}, true});
    EXPECT_TRUE(slot.relaunch_planned());
    slot.store({"/bin/second", {"--b"}, false});
    EXPECT_FALSE(slot.relaunch_planned()) << "the later plan replaced the one with the relaunch flag";
    EXPECT_EQ(slot.take(), (shell::RelaunchPlan{"/bin/second", {"--b"}, false}));
    EXPECT_FALSE(slot.take().has_value());
}

TEST(RestartAfterExitTest, StartsTheStoredProgramOnceAndLogsIt) {
    log::ScopedCapture logs;
    test_files::TempDir dir;
    const auto marker = dir.path() / "started";
    PlanSlot slot;
    EXPECT_FALSE(run_after_exit(slot, platform::system_process_runner()).has_value());
    EXPECT_TRUE(logs.records().empty()) << "nothing stored, nothing done";

    // The program reads this process's standard input: a pipe of the test's in its place here.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    // Keeps the real standard input so that it can be put back once the program has been started.
    const int saved_input = ::dup(0);
    ASSERT_GE(saved_input, 0);
    ASSERT_EQ(::dup2(input[0], 0), 0);
    // After "sh -c script" the next argument becomes $0 and the one after it $1, so the script
    // writes "again", then the target of its own descriptor 0, into the marker file.
    slot.store({"/bin/sh", {"-c", "echo \"$0 $(readlink /proc/$$/fd/0)\" > \"$1\"", "again", marker.string()}, false});
    EXPECT_FALSE(run_after_exit(slot, platform::system_process_runner()).has_value());
    ::dup2(saved_input, 0);
    ::close(saved_input);
    char own_input[64] = {};
    // Descriptor 0 has been restored by now, so the pipe's identity is read through input[0].
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(input[0]);
    ASSERT_GT(::readlink(pipe_path.c_str(), own_input, sizeof own_input - 1), 0);
    // The marker is polled because the started program runs as a process of its own and may write
    // it later.
    ASSERT_TRUE(agent::testing::eventually([&] { return test_files::read_file(marker) == "again " + std::string(own_input) + "\n"; }))
        << test_files::read_file(marker) << " expected the pipe " << own_input;
    ::close(input[0]);
    ::close(input[1]);
    ASSERT_EQ(logs.count("starting program after exit"), 1u);
    const auto record = logs.records().front();
    EXPECT_EQ(record.level, log::Level::info);
    EXPECT_EQ(record.target, "quorvale_agent::update::restart");
    EXPECT_EQ(record.field("program"), "/bin/sh");

    // The plan was used up: a second call starts nothing.
    EXPECT_FALSE(run_after_exit(slot, platform::system_process_runner()).has_value());
    EXPECT_EQ(logs.count("starting program after exit"), 1u);
}

// run_after_exit returns an empty optional here just as it does after a successful start, so the
// log record is what tells the two apart.
TEST(RestartAfterExitTest, AProgramThatCannotStartIsLoggedAsAnError) {
    log::ScopedCapture logs;
    PlanSlot slot;
    slot.store({"/nonexistent/quorvale-desktop", {"--relaunch"}, false});
    EXPECT_FALSE(run_after_exit(slot, platform::system_process_runner()).has_value());
    ASSERT_EQ(logs.count("could not restart Quorvale after the update"), 1u);
    const auto records = logs.records();
    EXPECT_EQ(records.back().level, log::Level::error);
    EXPECT_FALSE(records.back().field("error").empty());
}

// The reason depends on two sources: the flags in the context and the plan in the process-wide
// slot. With restart_requested set but no plan stored, clients still hear "service-quit".
TEST(RestartAfterExitTest, GatewayClientsHearOfARestartOnlyWithARelaunchPlan) {
    auto context = std::make_shared<lifecycle::LifecycleContext>();
    const runtime::GatewayLifecycle lifecycle(context);
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "agent-shutdown");
    context->requested = true;
    context->restart_requested = true;
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "service-quit");
    // The relaunch flag must be true: a stored plan without it does not count as a planned
    // relaunch.
    process_slot().store({"/bin/true", {}, true});
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "service-restart");
    (void)process_slot().take();
    // Taking the plan turns the reason back although both flags are still set. It also leaves the
    // process-wide slot empty for tests that run later in this process.
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "service-quit");
}

}  // namespace
}  // namespace quorvale::agent::update::restart
