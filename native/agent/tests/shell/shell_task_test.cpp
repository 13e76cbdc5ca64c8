// The shell task on a manual clock with fake agent services: tray actions, hotkeys, prompts,
// update prompts, the login start, the shell status and the idle quit.
#include "shell/shell_task.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/posix_process_runner.hpp"
#include "shell/host/tray_menu.hpp"
#include "shell_fakes.hpp"

namespace quorvale::agent::shell {
namespace {

using namespace std::chrono_literals;
using protocol::GlobalShortcutBackend;
using protocol::GlobalShortcutState;
using protocol::TrayUnavailableReason;
using testing::eventually;
using testing::FakeEventHub;

// The main-thread side of hotkeys as the shell task sees it: the reporter it handed over and the
// tables it sent.
class FakeLauncher final : public host::HotkeyBackendLauncher {
public:
    // Keeps the reporter so that a test can play the backend, and hands back a registrar that
    // writes into this launcher. The registrar holds a plain reference, so it must not be used
    // once the launcher is gone.
    std::unique_ptr<hotkey::HotkeyRegistrar> start(std::shared_ptr<hotkey::HotkeyReporter> reporter) override {
        std::lock_guard lock(mutex_);
        reporter_ = std::move(reporter);
        return std::make_unique<Registrar>(*this);
    }
    // Null until the task has called start. The shared pointer is copied under the lock because
    // the task runs on runtime threads while the test reads here.
    std::shared_ptr<hotkey::HotkeyReporter> reporter() {
        std::lock_guard lock(mutex_);
        return reporter_;
    }
    // Returns a copy, so a test can index into it without the lock even if the task sends another
    // table meanwhile.
    std::vector<std::vector<hotkey::HotkeyRegistration>> tables() {
        std::lock_guard lock(mutex_);
        return tables_;
    }

private:
    // Appends each table instead of replacing the last one, so a test can count how often the task
    // sent one and compare the ids of two tables.
    struct Registrar final : hotkey::HotkeyRegistrar {
        explicit Registrar(FakeLauncher& owner) : owner(owner) {}
        void register_hotkeys(std::vector<hotkey::HotkeyRegistration> registrations) override {
            std::lock_guard lock(owner.mutex_);
            owner.tables_.push_back(std::move(registrations));
        }
        FakeLauncher& owner;
    };

    std::mutex mutex_;
    std::shared_ptr<hotkey::HotkeyReporter> reporter_;
    std::vector<std::vector<hotkey::HotkeyRegistration>> tables_;
};

// Runs the shell task on a real runtime but with time that moves only when a test advances the
// clock. The usual order is to arrange the hub and context, call start, then tick and read what
// the fakes recorded. Members passed to the context or lifecycle are declared before them, because
// the constructor uses them in declaration order.
struct Harness {
    // By default the tray is available, the desktop program is found and launches only go to the
    // recording runner. A runner passed in stays with the caller and must outlive the harness,
    // since the context keeps its address.
    explicit Harness(std::optional<TrayUnavailableReason> reason = std::nullopt, platform::ProcessRunner* runner_override = nullptr,
                     std::optional<std::filesystem::path> desktop = std::filesystem::path("/opt/q/quorvale-desktop"))
        : lifecycle(root),
          context(std::make_shared<ShellContext>(hub, daemon, clock, reason,
                                                 DesktopLauncherConfig{runner_override ? runner_override : &runner,
                                                                       [desktop] { return desktop; }})),
          runtime(testing::make_runtime(2)) {}

    // Stops the task first so that it starts no more launches, then waits for those in flight,
    // because their completion still touches the context and the runner.
    ~Harness() {
        stop();
        eventually([&] { return launches_in_flight() == 0; });
    }

    // Returns once the first pass is over and the task sleeps, so tests can check the effects of
    // starting without waiting. What the first pass should see has to be set in the hub or context
    // before this call.
    void start(host::ShellHostHandles handles = {}) {
        ShellTaskInputs inputs{std::move(handles), context, lifecycle, power, gateway, relaunch, root.child()};
        // The task gets a child of the root token, so cancelling the root in stop reaches it. The
        // environment is passed by address and therefore has to be a member that lives as long as
        // the task.
        inputs.environment = &environment;
        task = async::spawn(runtime->executor(), run(std::move(inputs)));
        ASSERT_TRUE(settled());
    }
    // Does nothing if no task was started or an earlier call cleared the handle. For a task that
    // has already ended the wait is met at once, so tests that make it quit need no special
    // cleanup.
    void stop() {
        if (!task.valid()) return;
        root.cancel();
        ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
        task = {};
    }

    // The task has handled everything due and sleeps until its next tick.
    bool settled() {
        // Right after an advance the old sleeper may still be listed with a deadline that has just
        // been reached, for example 1 s at time 1 s. Demanding a deadline strictly after now
        // rejects that moment and waits until the task has run and gone back to sleep. Exactly one
        // sleeper is expected, so anything else sleeping on this clock would make the wait fail.
        return eventually([&] {
            auto next = clock.next_deadline();
            return clock.sleepers() == 1 && next && *next > clock.now();
        });
    }
    // Goes second by second and lets the task finish each one, rather than jumping over several
    // deadlines at once. It returns false if the task ends, as nothing sleeps then; tests that
    // expect the end advance the clock themselves.
    bool tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1s);
            if (!settled()) return false;
        }
        return true;
    }
    // The count drops on another thread when a launched process has been reaped, hence the lock.
    // Tests wait for zero before the next tick, because a launch still in flight holds back the
    // following one.
    std::uint32_t launches_in_flight() {
        std::lock_guard lock(context->prompt_mutex);
        return context->prompt_launch.launches_in_flight;
    }

    MapEnvironment environment{{"LANG", "en_US.UTF-8"}};
    async::ShutdownToken root;
    FakeEventHub hub;
    testing::FakeEngine daemon{testing::empty_reply()};
    testing::FakeGateway gateway;
    testing::FakeLifecycle lifecycle;
    testing::FakePower power;
    testing::FakeRelaunch relaunch;
    async::ManualClock clock;
    testing::ReapedRunner runner;
    std::shared_ptr<ShellContext> context;
    // Declared after the fakes and the context, so it is destroyed before them and no runtime
    // thread can outlive what the task uses.
    std::unique_ptr<async::Runtime> runtime;
    async::JoinHandle<void> task;
};

TEST(ShellTask, PublishesTheShellStatusAtStart) {
    Harness h;
    h.start();
    ASSERT_FALSE(h.hub.published().empty());
    const auto status = h.hub.shell();
    EXPECT_TRUE(status.tray_available);
    EXPECT_FALSE(status.tray_unavailable_reason.has_value());
    EXPECT_TRUE(status.resident);  // close_to_tray missing counts as true
    EXPECT_TRUE(h.context->resident_in_tray.load());
    // Resident in the tray: the selection subscription is held without a desktop client.
    EXPECT_EQ(h.daemon.methods().front(), "daemon.selection.subscribe");

    // One tick is enough for the changed preference to take effect. With neither tray residency
    // nor a desktop client left, the selection subscription is given up.
    h.hub.set_preference("close_to_tray", "false");
    ASSERT_TRUE(h.tick());
    EXPECT_FALSE(h.hub.shell().resident);
    EXPECT_EQ(h.daemon.methods().back(), "daemon.selection.unsubscribe");
}

// Menu choices on the tray travel over the action channel to the shell task and reach the agent.
TEST(ShellTask, MenuActionsReachTheAgent) {
    Harness h;
    platform::StandinTrayToolkit toolkit;
    host::TrayEventLoop loop;
    auto [sender, receiver] = tray_action_channel();
    auto built = host::TrayMenu::build(toolkit, sender, loop.create_proxy());
    ASSERT_TRUE(built.ok());
    auto& tray = **built;
    host::ShellHostHandles handles;
    handles.tray_actions = std::move(receiver);
    // The receiver has to be in the handles by now, since start moves them into the task.
    h.start(std::move(handles));

    toolkit.choose(tray.id(host::TrayItem::PauseAll));
    toolkit.choose(tray.id(host::TrayItem::ResumeAll));
    toolkit.choose(tray.id(host::TrayItem::CancelShutdown));
    // Waits only for the last of the three choices. Actions are handled in the order they were
    // chosen, so the two daemon requests must already be recorded when the disarm arrives.
    ASSERT_TRUE(eventually([&] { return h.power.disarms.load() == 1; }));
    const auto methods = h.daemon.methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "daemon.task.pauseAll"), methods.end());
    EXPECT_NE(std::find(methods.begin(), methods.end(), "daemon.task.resumeAll"), methods.end());
    // Both searches run over the same local copy, which makes the iterators comparable: a smaller
    // one means an earlier request. The two checks above rule out a missing entry.
    EXPECT_LT(std::find(methods.begin(), methods.end(), "daemon.task.pauseAll"),
              std::find(methods.begin(), methods.end(), "daemon.task.resumeAll"));

    // Exit is a full quit; the quit cancels the token and the task ends.
    toolkit.choose(tray.id(host::TrayItem::Exit));
    ASSERT_TRUE(eventually([&] { return h.task.is_finished(); }));
    EXPECT_TRUE(h.lifecycle.quit_requested());
}

TEST(ShellTask, TheEndOfTheActionChannelDoesNotEndTheTask) {
    Harness h;
    auto [sender, receiver] = tray_action_channel();
    host::ShellHostHandles handles;
    handles.tray_actions = std::move(receiver);
    h.start(std::move(handles));
    { auto gone = std::move(sender); }
    // A true result means the task went back to sleep twice after its only sender was destroyed,
    // so the closed channel neither ended it nor kept it spinning.
    ASSERT_TRUE(h.tick(2));
    EXPECT_FALSE(h.task.is_finished());
}

TEST(ShellTask, APendingCaptureLaunchesTheDesktopUiCoalesced) {
    test_files::TempDir dir;
    const auto record = dir.path() / "launches.jsonl";
    ::setenv("QUORVALE_DESKTOP_RECORD", record.c_str(), 1);
    platform::PosixProcessRunner posix;
    const auto lines = [&] { return test_files::lines_of(test_files::read_file(record)); };
    {
        // The inner block ends the harness, and with it any launch in flight, before the variable
        // is unset and while the process runner still exists.
        Harness h(std::nullopt, &posix, std::filesystem::path(QUORVALE_DESKTOP_STANDIN));
        // Set before start so that the very first pass finds the capture and launches without a
        // tick.
        h.hub.with_state([](FakeEventHub::State& s) { s.pending_captures = 1; });
        h.start();
        // Launched at once, "--capture" because the agent is resident; then at most once a second,
        // only after the previous process exited, three times in all.
        ASSERT_TRUE(eventually([&] { return lines().size() == 1 && h.launches_in_flight() == 0; }));
        ASSERT_TRUE(h.settled());
        EXPECT_EQ(lines().size(), 1u);
        // The launch at 0 s was the first, so the ticks at 1 s and 2 s bring the second and third.
        // Waiting for the process to exit each time matters: a tick that finds it still running
        // would launch nothing and the count would fall behind.
        for (std::size_t expected : {2u, 3u}) {
            ASSERT_TRUE(h.tick());
            ASSERT_TRUE(eventually([&] { return lines().size() == expected && h.launches_in_flight() == 0; }));
        }
        ASSERT_TRUE(h.tick(3));
        EXPECT_EQ(lines().size(), 3u);
        // A new capture allows three more.
        h.hub.emit_event(HubEventKind::pending_captures_changed);
        // No tick is needed, as the event itself wakes the task. The last launch lies three
        // seconds back, so the one-second spacing does not delay this one.
        ASSERT_TRUE(eventually([&] { return lines().size() == 4 && h.launches_in_flight() == 0; }));
        // A connected desktop UI answers the prompt itself.
        h.context->desktop_clients.store(1);
        // Only one of the three renewed attempts has been used, so it is the connected client and
        // not the limit that keeps the count at four.
        ASSERT_TRUE(h.tick(3));
        EXPECT_EQ(lines().size(), 4u);
    }
    ::unsetenv("QUORVALE_DESKTOP_RECORD");
    for (const auto& line : lines()) EXPECT_EQ(line, "[\"--capture\"]");
}

// Outside tray residency a pending selection alone starts nothing, while a pending capture does,
// and without "--capture".
TEST(ShellTask, PromptsOutsideTheTrayStartThePlainDesktopUi) {
    Harness h;
    h.hub.set_preference("close_to_tray", "false");
    h.hub.with_state([](FakeEventHub::State& s) { s.pending_selections = 1; });
    h.start();
    ASSERT_TRUE(h.tick(2));
    EXPECT_TRUE(h.runner.commands().empty());  // selection questions need the tray
    h.hub.with_state([](FakeEventHub::State& s) { s.pending_captures = 1; });
    ASSERT_TRUE(h.tick());
    // The expected value is one launch with an empty argument list, not an empty list of launches.
    EXPECT_EQ(h.runner.launches(), std::vector<std::vector<std::string>>{{}});
}

// Every row gets a new harness, arranged before start. Only the first pass is looked at and the
// clock is not advanced, so a row yields one launch or none.
TEST(ShellTask, UpdatePrompts) {
    struct Row {
        const char* name;
        std::function<void(FakeEventHub&)> arrange;
        std::size_t launches;
    };
    const auto available = [](FakeEventHub& hub) {
        hub.with_state([](FakeEventHub::State& s) { s.update = {UpdatePhase::ready, true, "2.0.0"}; });
    };
    const Row rows[] = {
        {"a ready update is prompted", available, 1},
        {"a skipped version is not", [&](FakeEventHub& hub) {
             available(hub);
             // Preference values are given as JSON text, so a string needs its own quotes. The
             // prompt is held back because the text equals the latest version of the update.
             hub.set_preference("desktop.update_skipped_version", "\"2.0.0\"");
         }, 0},
        {"reminded later is not", [&](FakeEventHub& hub) {
             available(hub);
             hub.set_preference("desktop.update_remind_after_ms", "99999999999999");
         }, 0},
        {"a float reminder counts as absent", [&](FakeEventHub& hub) {
             available(hub);
             // The same amount as in the row above but written with a fraction: only an integer is
             // taken as a reminder time, so the prompt appears.
             hub.set_preference("desktop.update_remind_after_ms", "99999999999999.0");
         }, 1},
        {"a negative reminder counts as absent", [&](FakeEventHub& hub) {
             available(hub);
             hub.set_preference("desktop.update_remind_after_ms", "-1");
         }, 1},
        {"a checking phase is not", [](FakeEventHub& hub) {
             // Everything but the phase matches the prompted row, so the phase alone decides here.
             hub.with_state([](FakeEventHub::State& s) { s.update = {UpdatePhase::checking, true, "2.0.0"}; });
         }, 0},
        {"outside the tray nothing is prompted", [&](FakeEventHub& hub) {
             available(hub);
             hub.set_preference("close_to_tray", "false");
         }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        // Gives the wall clock a known value for the reminder rows: 99999999999999 ms lies after
        // 1700000000000 ms, so that reminder is still ahead.
        h.clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
        row.arrange(h.hub);
        h.start();
        ASSERT_TRUE(eventually([&] { return h.launches_in_flight() == 0; }));
        EXPECT_EQ(h.runner.commands().size(), row.launches);
        for (const auto& command : h.runner.commands()) EXPECT_EQ(command.args, std::vector<std::string>{"--capture"});
    }
}

// The launches come at 0, 1 and 2 s; the ticks at 3, 4 and 5 s add none. Changing only the version
// then allows a fourth.
TEST(ShellTask, TheSameUpdateIsPromptedThreeTimesInARow) {
    Harness h;
    h.hub.with_state([](FakeEventHub::State& s) { s.update = {UpdatePhase::available, true, "2.0.0"}; });
    h.start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(eventually([&] { return h.launches_in_flight() == 0; }));
        ASSERT_TRUE(h.tick());
    }
    EXPECT_EQ(h.runner.commands().size(), 3u);
    // Another version starts again.
    h.hub.with_state([](FakeEventHub::State& s) { s.update.latest_version = "2.0.1"; });
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(eventually([&] { return h.launches_in_flight() == 0; }));
    EXPECT_EQ(h.runner.commands().size(), 4u);
}

TEST(ShellTask, LoginStart) {
    {
        // Created before the harness, so it catches the message logged during start and is still
        // there while the task stops.
        log::ScopedCapture capture;
        Harness h;
        host::ShellHostHandles handles;
        handles.started_at_login = true;
        h.start(std::move(handles));
        EXPECT_EQ(capture.count("started at login; staying in the tray"), 1u);
        EXPECT_TRUE(h.runner.commands().empty());
    }
    {
        Harness h;
        h.hub.set_preference("close_to_tray", "false");
        host::ShellHostHandles handles;
        handles.started_at_login = true;
        h.start(std::move(handles));
        // The launch belongs to the first pass, so it is recorded when start returns. It happens
        // only because the agent would have no visible place without the tray.
        EXPECT_EQ(h.runner.launches(), std::vector<std::vector<std::string>>{{"--minimized"}});
    }
}

TEST(ShellTask, QuitsAfter15IdleSecondsOutsideTheTray) {
    log::ScopedCapture capture;
    // A tray that failed to start rules out residency, even though the missing close_to_tray
    // preference counts as true.
    Harness h(TrayUnavailableReason::init_failed);
    h.start();
    EXPECT_FALSE(h.hub.shell().resident);
    ASSERT_TRUE(h.tick(14));
    EXPECT_FALSE(h.lifecycle.quit_requested());
    // The clock is advanced directly because tick would wait for the task to sleep again, and here
    // it ends instead.
    h.clock.advance(1s);  // 15 s after the first tick, which came at start
    ASSERT_TRUE(eventually([&] { return h.lifecycle.quit_requested(); }));
    ASSERT_TRUE(eventually([&] { return h.task.is_finished(); }));
    EXPECT_EQ(capture.count("no UI and no pending work outside tray residency: quitting"), 1u);
}

// Each stretch stays below 15 idle seconds: ten ticks, a client at 11 s, ten more ticks, an active
// task at 22 s. If the mark were not cleared, the agent would quit during the second stretch.
TEST(ShellTask, WorkOrADesktopClientClearsTheIdleMark) {
    Harness h(TrayUnavailableReason::init_failed);
    h.start();
    ASSERT_TRUE(h.tick(10));
    h.context->desktop_clients.store(1);
    ASSERT_TRUE(h.tick(1));
    h.context->desktop_clients.store(0);
    ASSERT_TRUE(h.tick(10));
    h.hub.with_state([](FakeEventHub::State& s) { s.runtime_stats.active_tasks = 1; });
    ASSERT_TRUE(h.tick(1));
    h.hub.with_state([](FakeEventHub::State& s) { s.runtime_stats.active_tasks = 0; });
    // The armed shutdown follows the finished task with no tick between, so the task sees no idle
    // moment. It then holds for 16 ticks, longer than the limit, to show that it counts as pending
    // work.
    h.hub.with_state([](FakeEventHub::State& s) { s.power.armed_delay_secs = 60; });
    ASSERT_TRUE(h.tick(16));
    EXPECT_FALSE(h.lifecycle.quit_requested());
    h.hub.with_state([](FakeEventHub::State& s) { s.power.armed_delay_secs.reset(); });
    // These ticks fall on 39 to 53 s. The mark is set at 39 s, so only 14 s have passed at the end
    // and the next second completes the 15.
    ASSERT_TRUE(h.tick(15));  // idle from the first of these ticks on
    EXPECT_FALSE(h.lifecycle.quit_requested());
    h.clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return h.lifecycle.quit_requested(); }));
}

TEST(ShellTask, AResidentTrayAgentNeverQuitsForIdleness) {
    Harness h;
    h.start();
    // Runs past the 15 s after which a non-resident agent would quit.
    ASSERT_TRUE(h.tick(20));
    EXPECT_FALSE(h.lifecycle.quit_requested());
}

TEST(ShellTask, HotkeysAreRegisteredReportedAndActivated) {
    log::ScopedCapture capture;
    Harness h;
    h.hub.set_preference("desktop.shortcuts.global", R"({"pause_all":["ctrl-alt-p"],"show_window":["double:shift"]})");
    auto launcher = std::make_shared<FakeLauncher>();
    host::ShellHostHandles handles;
    handles.hotkey_launcher = launcher;
    h.start(std::move(handles));
    auto reporter = launcher->reporter();
    ASSERT_NE(reporter, nullptr);
    // The first table is sent during start, so it needs no wait.
    ASSERT_EQ(launcher->tables().size(), 1u);
    const auto table = launcher->tables()[0];
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].trigger.text(), "double:shift");  // show_window comes first in the action table
    EXPECT_EQ(table[1].trigger.text(), "ctrl-alt-p");

    // The backend's report becomes the published shortcut status.
    reporter->report(GlobalShortcutBackend::mac_os, {{table[0].id, GlobalShortcutState::permission_required, std::nullopt},
                                                     {table[1].id, GlobalShortcutState::active, std::nullopt}});
    // The report is handled on a runtime thread, so the test waits for the backend to change; the
    // entries come from the same report and can be compared directly afterwards.
    ASSERT_TRUE(eventually([&] { return h.hub.shell().global_shortcuts.backend == GlobalShortcutBackend::mac_os; }));
    // The backend reports by id, and the task turns each id back into the action name and trigger
    // text it was registered for.
    const std::vector<protocol::GlobalShortcutStatusDto> entries = {
        {"show_window", "double:shift", GlobalShortcutState::permission_required, std::nullopt},
        {"pause_all", "ctrl-alt-p", GlobalShortcutState::active, std::nullopt}};
    EXPECT_EQ(h.hub.shell().global_shortcuts.entries, entries);

    // An activation runs the action as the tray would.
    reporter->activate(table[1].id);
    ASSERT_TRUE(eventually([&] {
        const auto methods = h.daemon.methods();
        return std::find(methods.begin(), methods.end(), "daemon.task.pauseAll") != methods.end();
    }));

    // A new setting sends a new table with fresh ids; the old table's ids are stale.
    h.hub.set_preference("desktop.shortcuts.global", R"({"resume_all":["ctrl-alt-r"]})");
    ASSERT_TRUE(h.tick());
    ASSERT_EQ(launcher->tables().size(), 2u);
    const auto second = launcher->tables()[1];
    ASSERT_EQ(second.size(), 1u);
    // If ids were reused, a late press from the old table could run the action that now has the
    // same number, here resuming instead of pausing.
    EXPECT_NE(second[0].id, table[0].id);
    EXPECT_NE(second[0].id, table[1].id);
    reporter->report(GlobalShortcutBackend::mac_os, {{table[1].id, GlobalShortcutState::active, std::nullopt}});
    reporter->activate(table[1].id);
    ASSERT_TRUE(eventually([&] { return capture.count("ignored stale or unknown hotkey activation") == 1; }));
    EXPECT_TRUE(eventually([&] { return capture.count("ignored stale hotkey backend report") == 1; }));
    // After the two ignored messages a press with a current id still gets through, so stale ones
    // do not block the channel.
    reporter->activate(second[0].id);
    ASSERT_TRUE(eventually([&] {
        const auto methods = h.daemon.methods();
        return std::find(methods.begin(), methods.end(), "daemon.task.resumeAll") != methods.end();
    }));
}

TEST(ShellTask, WithoutAHostThereIsNoHotkeyBackend) {
    log::ScopedCapture capture;
    Harness h(TrayUnavailableReason::init_failed);
    h.start();
    // The handles carry no launcher. With a tray that failed to start this is worth one message;
    // in a build without a tray it is expected and stays silent.
    EXPECT_EQ(capture.count("global hotkey backend unavailable"), 1u);
    Harness quiet(TrayUnavailableReason::not_built);
    // The first harness is still running but sleeps on a clock that nobody advances, so it adds
    // nothing to this count.
    log::ScopedCapture capture2;
    quiet.start();
    EXPECT_EQ(capture2.count("global hotkey backend unavailable"), 0u);
}

TEST(ShellTask, HubEventsResetPromptsAndRenewTheSubscription) {
    Harness h;
    h.start();
    const auto subscribes = [&] {
        const auto methods = h.daemon.methods();
        return std::count(methods.begin(), methods.end(), "daemon.selection.subscribe");
    };
    // Start has already subscribed, so the checks count from here. Each event is awaited before
    // the next is sent, which shows that every one of them causes exactly one renewal.
    const auto before = subscribes();
    h.hub.emit({HubReceive::Kind::lagged, HubEventKind::other});
    ASSERT_TRUE(eventually([&] { return subscribes() == before + 1; }));
    h.hub.emit_event(HubEventKind::daemon_connected);
    ASSERT_TRUE(eventually([&] { return subscribes() == before + 2; }));
    h.hub.emit_event(HubEventKind::daemon_snapshot_replaced);
    ASSERT_TRUE(eventually([&] { return subscribes() == before + 3; }));
    // The end of the hub's broadcast ends the task.
    h.hub.close();
    ASSERT_TRUE(eventually([&] { return h.task.is_finished(); }));
}

}  // namespace
}  // namespace quorvale::agent::shell
