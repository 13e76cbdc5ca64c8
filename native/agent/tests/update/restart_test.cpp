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

    slot.store({"/bin/sh", {"-c", "echo \"$0\" > \"$1\"", "again", marker.string()}, false});
    EXPECT_FALSE(run_after_exit(slot, platform::system_process_runner()).has_value());
    ASSERT_TRUE(agent::testing::eventually([&] { return test_files::read_file(marker) == "again\n"; }));
    ASSERT_EQ(logs.count("starting program after exit"), 1u);
    const auto record = logs.records().front();
    EXPECT_EQ(record.level, log::Level::info);
    EXPECT_EQ(record.target, "quorvale_agent");
    EXPECT_EQ(record.field("program"), "/bin/sh");

    // The plan was used up: a second call starts nothing.
    EXPECT_FALSE(run_after_exit(slot, platform::system_process_runner()).has_value());
    EXPECT_EQ(logs.count("starting program after exit"), 1u);
}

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

TEST(RestartAfterExitTest, GatewayClientsHearOfARestartOnlyWithARelaunchPlan) {
    auto context = std::make_shared<lifecycle::LifecycleContext>();
    const runtime::GatewayLifecycle lifecycle(context);
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "agent-shutdown");
    context->requested = true;
    context->restart_requested = true;
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "service-quit");
    process_slot().store({"/bin/true", {}, true});
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "service-restart");
    (void)process_slot().take();
    EXPECT_EQ(gateway::shutdown_close_reason(lifecycle.flags()), "service-quit");
}

// The watch reads the new program's /proc/<pid>/stat: running, ended but not yet waited for, and
// gone between the open and the read (where the read itself is refused) each answer without a throw.
TEST(StartWatchTest, AProcessIsRunningUntilItEndsEvenWhenItEndsBetweenOpenAndRead) {
    const auto open_stat = [](pid_t pid) {
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    };
    const auto child = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        return pid;
    };

    const pid_t running = child();
    ASSERT_GT(running, 0);
    {
        const auto stat = open_stat(running);
        ASSERT_TRUE(stat.valid());
        EXPECT_TRUE(stat_shows_running(stat.get()));
    }
    ASSERT_EQ(::kill(running, SIGKILL), 0);
    // Ended, not yet waited for: a zombie.
    for (int tries = 0; tries < 500; ++tries) {
        const auto stat = open_stat(running);
        if (!stat_shows_running(stat.get())) break;
        ::usleep(10'000);
    }
    {
        const auto stat = open_stat(running);
        ASSERT_TRUE(stat.valid());
        EXPECT_FALSE(stat_shows_running(stat.get()));
    }

    const pid_t gone = child();
    ASSERT_GT(gone, 0);
    const auto stat = open_stat(gone);
    ASSERT_TRUE(stat.valid());
    ASSERT_EQ(::kill(gone, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    EXPECT_FALSE(stat_shows_running(stat.get()));
    ASSERT_EQ(::waitpid(running, &status, 0), running);
}

}  // namespace
}  // namespace quorvale::agent::update::restart
