// Task-window intents: queueing, the launches they start, the full queue, the takeover by a
// desktop client and the settings that turn them off.
#include "shell/task_windows.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "platform/recording_process_runner.hpp"
#include "shell_fakes.hpp"

namespace quorvale::agent::shell {
namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::RecordingProcessRunner;
using testing::eventually;
using testing::kDesktop;
using testing::FakeEventHub;


// Runs no shell task: the tests call the task-window functions themselves on one shared context
// and pass in the time of the manual clock. The recording runner shows which launches followed.
struct TaskWindowsFixture {
    // With desktop_present false the lookup finds no program, which makes each launch attempt
    // fail. A reason marks the tray as unavailable, and then nothing is queued.
    explicit TaskWindowsFixture(std::optional<protocol::TrayUnavailableReason> reason = std::nullopt, bool desktop_present = true)
        : context(std::make_shared<ShellContext>(hub, daemon, clock, reason,
                                                 DesktopLauncherConfig{&runner, [desktop_present]() -> std::optional<std::filesystem::path> {
                                                                           if (!desktop_present) return std::nullopt;
                                                                           return kDesktop;
                                                                       }})) {}
    ~TaskWindowsFixture() {
        // Let every reaper finish before the runner goes away.
        eventually([&] { return launches_in_flight() == 0; });
    }

    std::uint32_t launches_in_flight() {
        std::lock_guard lock(context->prompt_mutex);
        return context->prompt_launch.launches_in_flight;
    }
    // Copies the whole state under the lock, so a test can look through the queue and the attempt
    // count while a reaper may still be changing the original.
    PromptLaunchState state() {
        std::lock_guard lock(context->prompt_mutex);
        return context->prompt_launch;
    }
    std::vector<std::vector<std::string>> launches() {
        std::vector<std::vector<std::string>> out;
        for (const auto& command : runner.commands()) out.push_back(command.args);
        return out;
    }

    // Declared before the context, which keeps its address, so it is destroyed after it.
    testing::ReapedRunner runner;
    FakeEventHub hub;
    testing::FakeEngine daemon{testing::empty_reply()};
    async::ManualClock clock;
    std::shared_ptr<ShellContext> context;
};

TEST(TaskWindowsEnabled, OffOnlyWhenBothSettingsAreFalse) {
    struct Row {
        // The two settings as JSON text; a null pointer leaves the key out.
        const char* progress;
        const char* completion;
        bool enabled;
    };
    // Only a real JSON false switches a setting off. A missing key, the string "no" and the number
    // 0 all leave the windows enabled, and one enabled setting is enough.
    const Row rows[] = {
        {nullptr, nullptr, true}, {"true", "false", true},   {"false", nullptr, true}, {"false", "\"no\"", true},
        {"false", "true", true},  {"false", "false", false}, {"0", "false", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.progress ? row.progress : "-") + " / " + (row.completion ? row.completion : "-"));
        PreferenceValues preferences;
        // An unrelated key keeps the map from being empty in the rows; the empty map has its own
        // check after the loop.
        preferences["other"] = true;
        if (row.progress) preferences["desktop.progress_window"] = testing::parse_json(row.progress);
        if (row.completion) preferences["desktop.completion_window"] = testing::parse_json(row.completion);
        EXPECT_EQ(task_windows_enabled(preferences), row.enabled);
    }
    EXPECT_TRUE(task_windows_enabled({}));
}

TEST(TaskWindowIntents, AQueuedTaskStartsOneLaunchAtATime) {
    TaskWindowsFixture f;
    // A child without an exit status keeps running until the test finishes it, which holds the
    // first launch in flight.
    f.runner.push_spawn(RecordingProcessRunner::ScriptedChild{std::nullopt});
    push_task_window_intent(f.context, "t1");
    f.clock.advance(200ms);
    push_task_window_intent(f.context, "t2");  // the first launch is still in flight
    EXPECT_EQ(f.launches(), (std::vector<std::vector<std::string>>{{"--progress-task", "t1"}}));
    // A launch does not take its id out of the queue, so t1 is still the oldest and is the one
    // launched again below.
    EXPECT_EQ(f.state().intents.size(), 2u);

    // Once it exited and a second has passed, the oldest id (still t1) is launched again.
    f.runner.finish(4'000'000, ExitStatus::exited(0));
    ASSERT_TRUE(eventually([&] { return f.launches_in_flight() == 0; }));
    // The second is measured from the start of the first launch and not from its exit: at 200 ms
    // nothing starts, at 200 + 800 = 1000 ms it does.
    launch_task_windows(f.context, f.clock.now());
    EXPECT_EQ(f.launches().size(), 1u);  // 200 ms after the first launch
    f.clock.advance(800ms);
    launch_task_windows(f.context, f.clock.now());
    EXPECT_EQ(f.launches().back(), (std::vector<std::string>{"--progress-task", "t1"}));
}

TEST(TaskWindowIntents, ResidentAgentsOpenThePromptTooAndAttemptsStopAtThree) {
    TaskWindowsFixture f(std::nullopt, /*desktop_present=*/false);
    f.context->resident.store(true);
    log::ScopedCapture capture;
    push_task_window_intent(f.context, "t1");
    // The push makes the first attempt and the rounds at 1 s and 2 s the next two; those at 3, 4
    // and 5 s make none. A failed launch uses up an attempt too, so a missing desktop program is
    // not tried and logged forever.
    for (int i = 0; i < 5; ++i) {
        f.clock.advance(1s);
        launch_task_windows(f.context, f.clock.now());
    }
    EXPECT_EQ(capture.count("could not launch desktop for task windows"), 3u);
    EXPECT_EQ(f.state().task_window_attempts, 3u);

    TaskWindowsFixture g;
    g.context->resident.store(true);
    push_task_window_intent(g.context, "t9");
    // A resident agent asks for the capture prompt and the task window in a single launch, with
    // "--capture" first.
    EXPECT_EQ(g.launches(), (std::vector<std::vector<std::string>>{{"--capture", "--progress-task", "t9"}}));
}

TEST(TaskWindowIntents, NothingIsQueuedForATaskWindowClientOrWithoutATray) {
    TaskWindowsFixture f;
    // Clients that show task windows are counted apart from desktop clients in general. One of the
    // former makes the queue needless, while a desktop client alone, as further down, only holds
    // back the launch.
    f.context->task_window_clients.store(1);
    push_task_window_intent(f.context, "t1");
    EXPECT_TRUE(f.state().intents.empty());

    for (auto reason : {protocol::TrayUnavailableReason::not_built, protocol::TrayUnavailableReason::no_display}) {
        TaskWindowsFixture g(reason);
        push_task_window_intent(g.context, "t1");
        EXPECT_TRUE(g.state().intents.empty());
        EXPECT_TRUE(g.runner.commands().empty());
    }
    // A connected desktop UI means the queue waits for its takeover.
    TaskWindowsFixture h;
    h.context->desktop_clients.store(1);
    push_task_window_intent(h.context, "t1");
    EXPECT_EQ(h.state().intents.size(), 1u);
    EXPECT_TRUE(h.runner.commands().empty());
}

TEST(TaskWindowIntents, TurningThemOffDropsThePendingIds) {
    TaskWindowsFixture f;
    f.context->desktop_clients.store(1);  // no launches in the way
    push_task_window_intent(f.context, "t1");
    push_task_window_intent(f.context, "t2");
    f.hub.set_preference("desktop.progress_window", "false");
    f.hub.set_preference("desktop.completion_window", "false");
    // Both settings are off by now, so this push clears t1 and t2 and does not add t3 either.
    push_task_window_intent(f.context, "t3");
    EXPECT_TRUE(f.state().intents.empty());
    f.hub.set_preference("desktop.completion_window", "true");
    push_task_window_intent(f.context, "t4");
    // Turning one setting on again is enough for new ids, but the dropped ones do not come back.
    EXPECT_EQ(f.state().intents.ids(), (std::deque<std::string>{"t4"}));
}

TEST(TaskWindowIntents, AFullQueueKeepsTheNewestAndReportsTheDropsAtTakeover) {
    log::ScopedCapture capture;
    TaskWindowsFixture f;
    f.context->desktop_clients.store(1);
    // The queue holds 1024 ids, so 1500 - 1024 = 476 of the oldest are dropped and t477 becomes
    // the first. The warning appears once for the whole run and not for each dropped id.
    for (int i = 1; i <= 1500; ++i) push_task_window_intent(f.context, "t" + std::to_string(i));
    EXPECT_EQ(capture.count("pending task-window intents full; retaining newest task IDs"), 1u);
    EXPECT_EQ(f.state().intents.size(), 1024u);
    EXPECT_EQ(f.state().intents.oldest(), "t477");

    // Empties the queue into the hub, one event for each id and the oldest first, and reports how
    // many were lost before. It also counts the caller as a task-window client, which is why the
    // next push is not queued.
    take_over_task_windows(f.context);
    ASSERT_EQ(capture.count("old task-window intents omitted while desktop was unavailable"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "old task-window intents omitted while desktop was unavailable") {
            EXPECT_EQ(record.field("count"), "476");
        }
    }
    const auto started = f.hub.capture_tasks_started();
    ASSERT_EQ(started.size(), 1024u);
    EXPECT_EQ(started.front(), std::vector<std::string>{"t477"});
    EXPECT_EQ(started.back(), std::vector<std::string>{"t1500"});
    EXPECT_TRUE(f.state().intents.empty());
    EXPECT_EQ(f.context->task_window_clients.load(), 1u);
    // Now connected, further tasks are not queued.
    push_task_window_intent(f.context, "t1501");
    EXPECT_TRUE(f.state().intents.empty());
}

TEST(TaskWindowIntents, AfterTheLastDesktopClientLeavesNothingStartsForASecond) {
    TaskWindowsFixture f;
    f.context->desktop_clients.store(1);
    take_over_task_windows(f.context);
    // The takeover raised the task-window count and the test set the desktop count. Passing true
    // says the leaving client had taken over the windows, so both go back to zero.
    desktop_client_left(f.context, true);
    EXPECT_EQ(f.context->desktop_clients.load(), 0u);
    EXPECT_EQ(f.context->task_window_clients.load(), 0u);
    push_task_window_intent(f.context, "t1");
    f.clock.advance(999ms);
    // The push at 0 ms and this call at 999 ms are both too early. The limit itself is included:
    // at exactly 1000 ms the launch goes out.
    launch_task_windows(f.context, f.clock.now());
    EXPECT_TRUE(f.runner.commands().empty());
    f.clock.advance(1ms);
    launch_task_windows(f.context, f.clock.now());
    EXPECT_EQ(f.runner.commands().size(), 1u);
}

// A desktop client leaving lowers the count, never below zero, and only the last one (or a count
// already at zero) pushes the guard second out, keeping a later one already set.
TEST(TaskWindowIntents, ADesktopClientLeavingLowersTheCountAndOnlyTheLastOnePushesTheGuard) {
    struct Row {
        const char* name;
        std::uint32_t clients;
        // Both guard columns are offsets from the clock's current time, and an empty one means
        // that no guard is set.
        std::optional<std::chrono::milliseconds> guard_before;  // from now
        std::uint32_t clients_after;
        std::optional<std::chrono::milliseconds> guard_after;
    };
    const Row rows[] = {
        {"the last one, no guard yet", 1, std::nullopt, 0, 1000ms},
        {"the last one, an earlier guard", 1, 200ms, 0, 1000ms},
        {"the last one, a later guard", 1, 5000ms, 0, 5000ms},
        {"already none", 0, std::nullopt, 0, 1000ms},
        {"another stays", 2, std::nullopt, 1, std::nullopt},
        {"another stays, a guard set", 2, 200ms, 1, 200ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TaskWindowsFixture f;
        const auto now = f.clock.now();
        f.context->desktop_clients.store(row.clients);
        if (row.guard_before) {
            std::lock_guard lock(f.context->prompt_mutex);
            f.context->prompt_launch.next_launch_at = now + *row.guard_before;
        }
        desktop_client_left(f.context, false);
        // The counter is unsigned, so the row that starts at zero shows that it stays there
        // instead of wrapping to a huge value.
        EXPECT_EQ(f.context->desktop_clients.load(), row.clients_after);
        // For the last client the result is the later of the old guard and now plus 1000 ms: 200
        // ms becomes 1000 ms, 5000 ms stays. With another client left the old value is kept, even
        // when it is empty.
        const auto expected = row.guard_after ? std::optional(now + *row.guard_after) : std::nullopt;
        EXPECT_EQ(f.state().next_launch_at, expected);
    }
}

}  // namespace
}  // namespace quorvale::agent::shell
