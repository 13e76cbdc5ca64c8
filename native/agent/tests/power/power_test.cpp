// The power-off switch: arming only while a download is active on a linked engine, the countdown
// on a manual clock, the publishes of "powerChanged", calling it off when the engine link drops,
// and the power-off request through a recording runner.
#include "power/power.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/recording_process_runner.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::power {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::PowerStatusDto;

// The arguments are active, pending and retrying tasks in that order: load(0, 3, 1) means nothing
// is downloading, three tasks wait and one is due for a retry.
protocol::DaemonRuntimeStatsDto load(std::uint32_t active, std::uint32_t pending = 0, std::uint32_t retrying = 0) {
    protocol::DaemonRuntimeStatsDto stats;
    stats.active_tasks = active;
    stats.pending_tasks = pending;
    stats.retry_pending_tasks = retrying;
    return stats;
}

// The hub comes in as const, so the event is published through a copy. The tests rely on copies
// sharing one state: an arm() that follows must see the new counts.
void set_load(const event_hub::EventHub& hub, protocol::DaemonRuntimeStatsDto stats) {
    auto copy = hub;
    copy.publish(protocol::AgentEvent::daemon(protocol::DaemonEvent{std::move(stats)}));
}

// The first value is the armed delay, the second the seconds left. An armed switch with no
// countdown running has only the first, and a disarmed one has neither.
PowerStatusDto status_of(std::optional<std::uint64_t> armed, std::optional<std::uint64_t> remaining) {
    PowerStatusDto status;
    status.armed_delay_secs = armed;
    status.countdown_remaining_secs = remaining;
    return status;
}

// The power statuses published since the receiver was made.
std::vector<PowerStatusDto> published(event_hub::EventReceiver& receiver) {
    // Reads until the receiver has nothing more, skipping other events such as the load and link
    // changes the tests publish. Reading also empties it, so a call whose result is ignored clears
    // earlier statuses before the next check.
    std::vector<PowerStatusDto> out;
    for (auto frame = receiver.try_recv(); frame.ok(); frame = receiver.try_recv()) {
        const auto* agent = std::get_if<protocol::AgentEvent>(&(*frame)->event.event);
        if (agent == nullptr) continue;
        if (const auto* power = agent->get_if<protocol::AgentEventKind::power_changed>()) out.push_back(*power);
    }
    return out;
}

// The lock lasts until the status has been copied into the return value, so the caller holds a
// snapshot and no lock.
PowerStatusDto held_status(const event_hub::EventHub& hub) { return hub.lock().tables().view().power; }

void set_linked(const event_hub::EventHub& hub, bool linked) {
    auto copy = hub;
    copy.publish(protocol::AgentEvent::daemon_connection_changed(linked));
}

// A hub whose engine link is up, a power state on the manual clock, and a receiver of what both publish.
struct PowerWorld {
    // The order of the members matters: state is built from hub and clock, and receiver publishes
    // through hub, so both must come after what they use.
    async::ManualClock clock;
    event_hub::EventHub hub{event_hub::AgentStateTables{}};
    std::shared_ptr<PowerState> state = std::make_shared<PowerState>(hub, clock);
    // The link is reported up before subscribing, because arming needs a linked engine and the
    // receiver should start after that event.
    event_hub::EventReceiver receiver = [this] {
        set_linked(hub, true);
        return hub.subscribe();
    }();

    // Returns true only on the tick at which the power-off is due; the caller is the one to carry
    // it out.
    bool tick() { return state->tick(clock.now()); }
};

TEST(PowerStateTest, ArmsOnlyWhileADownloadIsActive) {
    PowerWorld world;
    EXPECT_FALSE(world.state->arm(60));
    set_load(world.hub, load(0, 3, 1));
    EXPECT_FALSE(world.state->arm(60)) << "pending and retrying tasks alone do not allow arming";
    EXPECT_TRUE(published(world.receiver).empty()) << "a refused arm changes nothing, so nothing is published";

    set_load(world.hub, load(1));
    EXPECT_TRUE(world.state->arm(60));
    EXPECT_EQ(published(world.receiver), (std::vector{status_of(60, std::nullopt)}));
    EXPECT_EQ(held_status(world.hub), status_of(60, std::nullopt));
    // Arming again with the same delay is accepted, though the status stays as it was.
    EXPECT_TRUE(world.state->arm(60));
    EXPECT_TRUE(published(world.receiver).empty()) << "the same status is not published twice";
}

TEST(PowerStateTest, TheCountdownRunsWhileIdleAndRestartsAfterWork) {
    PowerWorld world;
    set_load(world.hub, load(1));
    ASSERT_TRUE(world.state->arm(60));
    EXPECT_FALSE(world.tick()) << "busy: no countdown";
    set_load(world.hub, load(0));
    (void)published(world.receiver);

    // The count is of the whole seconds after the current one: 59 while the first second runs.
    EXPECT_FALSE(world.tick());
    world.clock.advance(1s);
    EXPECT_FALSE(world.tick());
    // The clock is now at 2.5 s, so 57.5 s of the 60 remain. The second in progress is not
    // counted, which gives 57.
    world.clock.advance(1500ms);
    EXPECT_FALSE(world.tick());
    EXPECT_EQ(published(world.receiver), (std::vector{status_of(60, 59), status_of(60, 58), status_of(60, 57)}));

    set_load(world.hub, load(0, 1));  // a task waits: the countdown stops
    EXPECT_FALSE(world.tick());
    EXPECT_EQ(published(world.receiver), (std::vector{status_of(60, std::nullopt)}));
    // Twice the delay passes while a task waits. If the old deadline had been kept, this tick
    // would power off.
    world.clock.advance(120s);
    EXPECT_FALSE(world.tick());
    EXPECT_TRUE(published(world.receiver).empty());

    set_load(world.hub, load(0, 0, 0));
    EXPECT_FALSE(world.tick());  // the full delay again
    EXPECT_EQ(held_status(world.hub), status_of(60, 59));
    // 59 of the 60 seconds are gone and the last one is running, so the count is 0 but the
    // power-off is not due yet.
    world.clock.advance(59s);
    EXPECT_FALSE(world.tick());
    EXPECT_EQ(held_status(world.hub), status_of(60, 0)) << "the last second shows 0";
    world.clock.advance(1s);
    EXPECT_TRUE(world.tick()) << "at the deadline the power-off is due";
    // The tick that reports the power-off also disarms the switch, so the later tick cannot report
    // it again.
    EXPECT_EQ(held_status(world.hub), status_of(std::nullopt, std::nullopt));
    world.clock.advance(1s);
    EXPECT_FALSE(world.tick()) << "due once, then idle";
}

TEST(PowerStateTest, DisarmEndsTheCountdownAndArmingAgainRestartsIt) {
    PowerWorld world;
    set_load(world.hub, load(2));
    ASSERT_TRUE(world.state->arm(10));
    set_load(world.hub, load(0));
    (void)world.tick();
    // Four of the ten seconds are used up, so the new delay below replaces a countdown that is
    // really under way.
    world.clock.advance(4s);
    (void)world.tick();
    set_load(world.hub, load(1));
    ASSERT_TRUE(world.state->arm(30));  // a new delay clears the running countdown
    EXPECT_EQ(held_status(world.hub), status_of(30, std::nullopt));
    set_load(world.hub, load(0));
    (void)world.tick();
    (void)published(world.receiver);

    world.state->disarm();
    EXPECT_EQ(published(world.receiver), (std::vector{status_of(std::nullopt, std::nullopt)}));
    // A second disarm finds nothing armed and must not publish the same status again.
    world.state->disarm();
    EXPECT_TRUE(published(world.receiver).empty());
    // Twice the 30 s delay, so a deadline left behind by disarm() would be reached here.
    world.clock.advance(60s);
    EXPECT_FALSE(world.tick()) << "no power-off after disarm";
}

TEST(PowerStateTest, ZeroAndHugeDelays) {
    PowerWorld world;
    set_load(world.hub, load(1));
    ASSERT_TRUE(world.state->arm(0));
    set_load(world.hub, load(0));
    EXPECT_TRUE(world.tick()) << "a zero delay powers off on the first idle tick";

    set_load(world.hub, load(1));
    // Added to the current time, this many seconds would overflow the clock's range. The deadline
    // must not wrap into the past, or the first idle tick would power off.
    ASSERT_TRUE(world.state->arm(std::numeric_limits<std::uint64_t>::max()));
    set_load(world.hub, load(0));
    EXPECT_FALSE(world.tick());
    world.clock.advance(std::chrono::hours(24 * 365));
    EXPECT_FALSE(world.tick()) << "a delay past the clock's range never ends, and the task goes on";
    EXPECT_TRUE(world.state->status().countdown_remaining_secs.has_value());
}

class PowerOffTest : public ::testing::Test {
protected:
    // Searching the PATH needs a file that may be executed, hence the permissions. It can stay
    // empty because the recording runner starts no program.
    void SetUp() override {
        tool_ = bin_.path() / "osascript";
        test_files::write_file(tool_, "");
        fs::permissions(tool_, fs::perms::owner_all);
    }

    // Keeps only this module's records, so log lines from other code cannot upset the counts.
    std::vector<log::CapturedRecord> power_records() const {
        std::vector<log::CapturedRecord> out;
        for (const auto& record : capture_.records()) {
            if (record.target == "quorvale_agent::power") out.push_back(record);
        }
        return out;
    }

    test_files::TempDir bin_;
    fs::path tool_;
    platform::RecordingProcessRunner runner_;
    log::ScopedCapture capture_;
};

TEST_F(PowerOffTest, DryRunOnlyLogs) {
    MapEnvironment env{{"PATH", bin_.path().string()}, {std::string(kDryRunVariable), ""}};
    // The tool is on the PATH here, so it is the dry-run variable alone that keeps the runner from
    // being called.
    power_off({.env = &env, .runner = &runner_});
    EXPECT_TRUE(runner_.calls().empty());
    const auto records = power_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "shutdown dry-run: would power off now");
    EXPECT_EQ(records[0].level, log::Level::warn);
}

TEST_F(PowerOffTest, TheRequestAndItsOutcomes) {
    // outcome serves two purposes: it scripts the runner's answer, and its absence takes the tool
    // off the PATH. A null field means there is no log field to check.
    struct Row {
        const char* name;
        std::optional<Result<platform::ProcessOutput, platform::ProcessError>> outcome;  // nullopt: no tool
        const char* message;
        log::Level level;
        const char* field;
        std::string value;
    };
    const Row rows[] = {
        {"accepted", platform::ProcessOutput{}, "power-off request accepted", log::Level::info, nullptr, ""},
        {"refused", platform::ProcessOutput{.status = platform::ExitStatus::exited(1)}, "power-off request failed",
         log::Level::error, "status", "exit status 1"},
        {"cannot start",
         Err(platform::ProcessError(platform::ProcessErrc::spawn_failed, {"osascript"},
                                    Error::system(std::make_error_code(std::errc::permission_denied)))),
         "could not run power-off command", log::Level::error, "error",
         std::make_error_code(std::errc::permission_denied).message()},
        {"not on the PATH", std::nullopt, "could not run power-off command", log::Level::error, "error",
         std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture belongs to the fixture and lasts through all rows, so it is emptied to count
        // only this row's records.
        capture_.sink().clear();
        platform::RecordingProcessRunner runner;
        MapEnvironment env{{"PATH", row.outcome ? bin_.path().string() : "/nonexistent"}};
        if (row.outcome) runner.push_run(*row.outcome);
        power_off({.env = &env, .runner = &runner});
        const auto records = power_records();
        // The announcement comes first and the outcome second, even when the tool cannot be found.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].message, "all downloads finished: powering off");
        EXPECT_EQ(records[1].message, row.message);
        EXPECT_EQ(records[1].level, row.level);
        if (row.field != nullptr) {
            EXPECT_EQ(records[1].field(row.field), row.value);
        }
        if (row.outcome) {
            ASSERT_EQ(runner.commands().size(), 1u);
            // The runner refuses relative paths, so the command must carry the full path found
            // through the PATH, not the bare name.
            EXPECT_EQ(runner.commands()[0].program, tool_);
            EXPECT_EQ(runner.commands()[0].args,
                      (std::vector<std::string>{"-e", R"(tell app "System Events" to shut down)"}));
        } else {
            // The failed search is itself the error: without a path, nothing is handed to the
            // runner.
            EXPECT_TRUE(runner.calls().empty());
        }
    }
}

// The task on the manual clock, its ticks woken on time or a little late as a busy machine wakes
// them: each count shows once, one tick apart, and the power-off follows the tick after 0.
TEST_F(PowerOffTest, TheTaskCountsEachSecondOnceEvenWhenTicksRunLate) {
    struct Row {
        const char* name;
        std::vector<std::chrono::milliseconds> lateness;  // of each tick once the engine is idle
    };
    const Row rows[] = {
        {"on time", {0ms, 0ms, 0ms, 0ms}},
        {"the first tick late", {4ms, 0ms, 0ms, 0ms}},
        {"late within the tolerance", {0ms, 4ms, 1ms, 3ms}},
        {"late enough to move the schedule", {0ms, 300ms, 0ms, 0ms}},
        {"every tick late, by more each time", {2ms, 250ms, 400ms, 600ms}},
    };
    // One status for each of the four ticks in a row: an armed delay of 3 shows 2, 1 and 0, and
    // the fourth tick powers off and clears the switch.
    const std::vector<PowerStatusDto> expected = {status_of(3, 2), status_of(3, 1), status_of(3, 0),
                                                  status_of(std::nullopt, std::nullopt)};
    MapEnvironment env{{"PATH", bin_.path().string()}, {std::string(kDryRunVariable), "1"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        capture_.sink().clear();
        auto runtime = testing::make_runtime();
        PowerWorld world;
        set_load(world.hub, load(1));
        ASSERT_TRUE(world.state->arm(3));
        async::ShutdownToken root;
        auto task = async::spawn(runtime->executor(), run(world.state, root.child(), {.env = &env, .runner = &runner_}));
        // Asleep until a tick still to come: the one before has been handled.
        const auto asleep = [&] {
            // A deadline at or before the present means the task has still to wake for it, and no
            // deadline means it is not sleeping. Only a deadline ahead shows that the last tick is
            // done.
            const auto next = world.clock.next_deadline();
            return next.has_value() && *next > world.clock.now();
        };
        // The task must be asleep before the load drops to zero, so that the countdown starts on
        // the first tick the row controls.
        ASSERT_TRUE(testing::eventually(asleep));
        set_load(world.hub, load(0));
        (void)published(world.receiver);
        for (const auto late : row.lateness) {
            // Moves to the next tick and past it by the row's lateness: with the tick 1000 ms away
            // and 300 ms late, the clock goes forward 1300 ms.
            world.clock.advance(*world.clock.next_deadline() - world.clock.now() + late);
            ASSERT_TRUE(testing::eventually(asleep));
        }
        // Comparing the whole list catches a count that was skipped as well as one that was shown
        // twice.
        EXPECT_EQ(published(world.receiver), expected);
        // The status can be published before the log line is written, so the line is waited for.
        // The sink was emptied for this row, so exactly one is expected.
        ASSERT_TRUE(testing::eventually([&] { return capture_.count("shutdown dry-run: would power off now") == 1; }));
        EXPECT_TRUE(runner_.calls().empty());
        // A power-off does not end the task, which went back to sleep after the last tick; only
        // the token stops it.
        root.cancel();
        EXPECT_TRUE(task.join_blocking().ok()) << "the task ends with its token";
    }
}

TEST(PowerStateTest, ALostEngineLinkCallsThePowerOffOff) {
    log::ScopedCapture capture;
    PowerWorld world;
    set_load(world.hub, load(1));
    ASSERT_TRUE(world.state->arm(5));
    set_load(world.hub, load(0));
    EXPECT_FALSE(world.tick());
    (void)published(world.receiver);

    // The engine goes away mid-countdown; the counts it left say nothing about its downloads.
    set_linked(world.hub, false);
    world.state->link_lost();
    EXPECT_EQ(held_status(world.hub), status_of(std::nullopt, std::nullopt));
    EXPECT_EQ(published(world.receiver), (std::vector{status_of(std::nullopt, std::nullopt)}));
    const char* const kWarning =
        "daemon connection lost: power-off after downloads cancelled, as the downloads may not have finished";
    ASSERT_EQ(capture.count(kWarning), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == kWarning) {
            EXPECT_EQ(record.level, log::Level::warn);
        }
    }
    // Ten seconds exceed the 5 s delay, so a countdown that had survived the lost link would be
    // due by now.
    world.clock.advance(10s);
    EXPECT_FALSE(world.tick()) << "no power-off once the link was lost";

    // While the link is down, the last counts (one active task) do not allow arming.
    set_load(world.hub, load(1));
    EXPECT_FALSE(world.state->arm(5));
    world.state->link_lost();
    EXPECT_EQ(capture.count(kWarning), 1u) << "nothing armed: nothing to call off";
    EXPECT_TRUE(published(world.receiver).empty());

    // A new link with an active download arms again.
    set_linked(world.hub, true);
    // No new load is published here: the active task reported while the link was down still
    // counts, so the link was all that arming lacked.
    EXPECT_TRUE(world.state->arm(5));
}

}  // namespace
}  // namespace quorvale::agent::power
