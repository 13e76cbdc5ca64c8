// The sound service on a manual clock: one sound per burst, priorities, the per-kind throttle,
// the bounded intake, shutdown, and the preview.
#include "sound/service.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "sound_test_support.hpp"

namespace quorvale::agent::sound {
namespace {

using namespace std::chrono_literals;
using shell::testing::eventually;
using shell::testing::FakeEventHub;
using testing::PlayerWorld;

// Runs the sound service against a player world and a fake hub. The task works with pointers to
// the world's clock and player, so the destructor stops it and waits for its end before the
// members are destroyed.
struct Service {
    // One worker thread, so that a test can hold up the whole service by blocking that thread.
    Service() : runtime(shell::testing::make_runtime(1)) {}
    ~Service() { stop(); }

    void start(bool enabled = true) {
        service = start_service(hub, token, runtime->executor(), enabled, {&world.clock, world.player.get()});
    }
    // May run twice, once from a test and again from the destructor: the second call finds the
    // task already finished. Without a started service there is no valid task, and nothing to wait
    // for.
    void stop() {
        if (!service.task.valid()) return;
        token.cancel();
        EXPECT_TRUE(eventually([&] { return service.task.is_finished(); }));
    }
    // The service waits for its batch window to pass.
    bool collecting() {
        // One sleeper on the manual clock means the service has taken an event and is waiting for
        // its window. Moving the clock before that would be lost, because the window would then
        // begin at the later time and stay open.
        const bool ok = eventually([&] { return world.clock.sleepers() == 1; });
        return ok;
    }
    // Sends a burst, lets its window pass and waits until the batch has been decided (its
    // settings read) and its sound, if any, started.
    void burst(std::initializer_list<SoundEvent> events, std::size_t expected_plays) {
        for (auto event : events) service.intake.send(event);
        ASSERT_TRUE(collecting());
        // Taken before the clock moves, so that the wait below needs a fresh read of the settings.
        // A burst that should add no sound has its expected count already, and without this the
        // wait could end before the batch was decided.
        const int reads = hub.preference_reads.load();
        world.clock.advance(kSoundBatchWindow);
        ASSERT_TRUE(eventually([&] { return hub.preference_reads.load() > reads && world.runner.commands().size() == expected_plays; }));
    }
    // The sound's path is afplay's first argument. At least one command must have been recorded,
    // since back() on an empty list is undefined.
    std::string last_played() { return world.runner.commands().back().args.front(); }

    PlayerWorld world;
    FakeEventHub hub;
    async::ShutdownToken token;
    std::unique_ptr<async::Runtime> runtime;
    SoundService service;
};

TEST(SoundSettings, ParsingIsExact) {
    EXPECT_EQ(SoundSetting::parse("off"), SoundSetting::off());
    EXPECT_EQ(SoundSetting::parse("system"), SoundSetting::system());
    EXPECT_EQ(SoundSetting::parse("file:/a/b.aiff"), SoundSetting::file("/a/b.aiff"));
    // Nothing is trimmed or folded: spaces around a word and another letter case are refused, and
    // so are an empty path and a relative one.
    for (std::string_view invalid : {"file:", "file:a.wav", "File:/a.wav", "system ", " off", "", "OFF"}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(SoundSetting::parse(invalid).has_value());
    }
}

TEST(SoundService, TenCompletionsInOneWindowPlayOneSound) {
    Service s;
    // Preferences hold JSON text, so a string value carries its own quotation marks.
    s.hub.set_preference("desktop.sound.task_completed", "\"system\"");
    s.start();
    for (int i = 0; i < 10; ++i) s.service.intake.send(SoundEvent::TaskCompleted);
    ASSERT_TRUE(s.collecting());
    s.world.clock.advance(kSoundBatchWindow);
    ASSERT_TRUE(eventually([&] { return s.world.runner.commands().size() == 1; }));
    EXPECT_EQ(s.last_played(), s.world.system_sound);
    // Once the first player has been reaped the commands are counted again, so that a second sound
    // started in the meantime would show.
    ASSERT_TRUE(eventually([&] { return s.world.player->reapers() == 0; }));
    EXPECT_EQ(s.world.runner.commands().size(), 1u);
}

TEST(SoundService, TheHighestPriorityOfABatchWins) {
    Service s;
    const std::string failed = s.world.file("failed.aiff");
    const std::string finished = s.world.file("finished.aiff");
    const std::string completed = s.world.file("completed.aiff");
    s.hub.set_preference("desktop.sound.task_failed", "\"file:" + failed + "\"");
    s.hub.set_preference("desktop.sound.queue_finished", "\"file:" + finished + "\"");
    s.hub.set_preference("desktop.sound.task_completed", "\"file:" + completed + "\"");
    s.start();
    // The failed event is sent in the middle, so neither the first nor the last event of the batch
    // would give the right answer by its place.
    s.burst({SoundEvent::QueueFinished, SoundEvent::TaskFailed, SoundEvent::TaskCompleted}, 1);
    EXPECT_EQ(s.last_played(), failed);
    // The failed sound was just played: in the next burst the next kind down plays instead.
    s.burst({SoundEvent::TaskFailed, SoundEvent::TaskCompleted}, 2);
    EXPECT_EQ(s.last_played(), completed);
}

// With a window of 0.3 s, and counting the advances made here, the first sound starts at 0.3 s.
// The second batch ends at 0.3 + 0.9 + 0.3 = 1.5 s, which is 1.2 s later and too soon. The third
// ends at 1.5 + 0.1 + 0.3 = 1.9 s, 1.6 s after the sound. It plays because a throttled event does
// not restart the interval; measured from 1.5 s it would be only 0.4 s.
TEST(SoundService, EachKindSoundsAtMostOnceIn1500Ms) {
    Service s;
    s.hub.set_preference("desktop.sound.task_started", "\"system\"");
    s.start();
    s.burst({SoundEvent::TaskStarted}, 1);  // started at the end of its window
    s.world.clock.advance(900ms);
    s.burst({SoundEvent::TaskStarted}, 1);  // the next batch ends 1.2 s later: throttled
    s.world.clock.advance(100ms);
    s.burst({SoundEvent::TaskStarted}, 2);  // 1.6 s later: plays
}

TEST(SoundService, UnusableSettingsPlayNothingAndLogNothing) {
    // Opened before the service exists, so its start is covered too.
    log::ScopedCapture capture;
    Service s;
    s.hub.set_preference("desktop.sound.task_started", "\"file:relative.wav\"");
    s.hub.set_preference("desktop.sound.task_completed", "\"File:/a.wav\"");
    s.hub.set_preference("desktop.sound.task_failed", "\"system \"");
    // Valid JSON but no string, which counts as unusable just like a badly spelled setting.
    s.hub.set_preference("desktop.sound.queue_started", "true");
    s.hub.set_preference("desktop.sound.queue_finished", "\"off\"");
    s.start();
    s.burst({SoundEvent::TaskStarted, SoundEvent::TaskCompleted, SoundEvent::TaskFailed, SoundEvent::QueueStarted,
             SoundEvent::QueueFinished},
            0);
    EXPECT_TRUE(capture.records().empty());
}

TEST(SoundService, APlaybackFailureIsLoggedAndTheServiceGoesOn) {
    log::ScopedCapture capture;
    Service s;
    s.hub.set_preference("desktop.sound.task_failed", "\"file:/no/such.aiff\"");
    s.hub.set_preference("desktop.sound.task_completed", "\"system\"");
    s.start();
    s.service.intake.send(SoundEvent::TaskFailed);
    ASSERT_TRUE(s.collecting());
    s.world.clock.advance(kSoundBatchWindow);
    // Waits for the log record instead of using burst: the failure starts no command, so burst
    // could return after the settings were read but before the failure was logged.
    ASSERT_TRUE(eventually([&] { return capture.count("could not play sound") == 1; }));
    for (const auto& record : capture.records()) {
        if (record.message != "could not play sound") continue;
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.field("error"), "sound file is missing: /no/such.aiff");
        EXPECT_EQ(record.field("kind"), "TaskFailed");
    }
    // The expected count is 1 because the missing file never reached the runner. The same task has
    // to handle this second batch.
    s.burst({SoundEvent::TaskCompleted}, 1);
}

// Shared by a test and the coroutine that blocks the worker. The mutex guards release, while
// holding is atomic because the test polls it without the lock.
struct WorkerHold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> holding{false};
};

// Blocks the worker it runs on until released.
boost::asio::awaitable<void> hold_worker(WorkerHold& hold) {
    // A blocking wait inside a coroutine is the point here: a co_await would give the thread back
    // and let the service run.
    std::unique_lock lock(hold.mutex);
    hold.holding = true;
    // The predicate covers a release that comes before the wait begins, as well as spurious
    // wake-ups.
    hold.released.wait(lock, [&] { return hold.release; });
    co_return;
}

TEST(SoundService, AFullIntakeDropsWithoutWaiting) {
    log::ScopedCapture capture;
    Service s;
    s.hub.set_preference("desktop.sound.task_completed", "\"system\"");
    s.start();
    // Hold the runtime's only worker so the service cannot take anything yet.
    WorkerHold hold;
    auto held = async::spawn(s.runtime->executor(), hold_worker(hold));
    ASSERT_TRUE(eventually([&] { return hold.holding.load(); }));
    // The intake has room for 64 events, so with nobody taking them the 65th is dropped and logged
    // once. The sends return although the worker is blocked.
    for (int i = 0; i < 65; ++i) s.service.intake.send(SoundEvent::TaskCompleted);
    ASSERT_EQ(capture.count("sound intake unavailable; dropped a sound event"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "sound intake unavailable; dropped a sound event") {
            EXPECT_EQ(record.field("error"), "no available capacity");
        }
    }
    {
        // Set under the mutex so that the change cannot fall between the waiter's test of the flag
        // and its sleep, which would lose the wake-up.
        std::lock_guard lock(hold.mutex);
        hold.release = true;
    }
    hold.released.notify_all();
    // With a single worker the service can only get here after hold_worker has let go of the
    // thread, so hold is no longer in use when the test ends.
    ASSERT_TRUE(s.collecting());
    s.world.clock.advance(kSoundBatchWindow);
    ASSERT_TRUE(eventually([&] { return s.world.runner.commands().size() == 1; }));
}

TEST(SoundService, ShutdownStopsEveryPlayerBeforeTheTaskEnds) {
    Service s;
    // With the clock standing still for the reapers, the 60 s limit cannot end the players before
    // shutdown does.
    s.world.sleeper.advance = false;
    s.hub.set_preference("desktop.sound.task_completed", "\"system\"");
    s.hub.set_preference("desktop.sound.task_failed", "\"system\"");
    s.world.runner.push_running();
    s.world.runner.push_running();
    s.start();
    s.burst({SoundEvent::TaskCompleted}, 1);
    // Another kind than the first burst, because a second completion one window later would still
    // be throttled.
    s.burst({SoundEvent::TaskFailed}, 2);
    ASSERT_TRUE(eventually([&] { return s.world.player->players() == 2; }));
    s.stop();
    // Read without waiting, because the end of the task must already mean that the players were
    // killed and collected.
    EXPECT_EQ(s.world.player->players(), 0u);
    EXPECT_EQ(s.world.runner.live_children(), 0u);
    // Afterwards the intake only drops.
    log::ScopedCapture capture;
    s.service.intake.send(SoundEvent::TaskCompleted);
    EXPECT_EQ(capture.count("sound intake unavailable; dropped a sound event"), 1u);
}

TEST(SoundService, ADisabledServiceEndsAtOnce) {
    Service s;
    s.start(false);
    EXPECT_FALSE(s.service.intake.enabled());
    ASSERT_TRUE(eventually([&] { return s.service.task.is_finished(); }));
    log::ScopedCapture capture;
    s.service.intake.send(SoundEvent::TaskCompleted);
    // A disabled intake discards the event silently, unlike the intake of a stopped service, which
    // logs each drop.
    EXPECT_TRUE(capture.records().empty());
}

TEST(SoundPreview, Values) {
    PlayerWorld w;
    const std::string text = w.file("notes.txt");
    const std::string loud = w.file("LOUD.WAV");
    struct Row {
        const char* name;
        std::string value;
        std::optional<std::string> error;
    };
    // The type is checked before the file: /a/sound does not exist either, yet the answer names
    // the type. A value of off is a valid setting but gives nothing to hear, so the preview
    // refuses it.
    const Row rows[] = {
        {"off is no preview", "off", "invalid sound value"},
        {"invalid value", "File:/a.wav", "invalid sound value"},
        {"a text file", "file:" + text, "unsupported sound file type: " + text},
        {"no extension", "file:/a/sound", "unsupported sound file type: /a/sound"},
        {"a dot file has no extension", "file:/a/.wav", "unsupported sound file type: /a/.wav"},
        {"a missing file", "file:/no/such.aiff", "sound file is missing: /no/such.aiff"},
        {"an upper-case extension passes", "file:" + loud, std::nullopt},
        {"the system sound", "system", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto previewed = preview(row.value, *w.player);
        if (row.error) {
            ASSERT_FALSE(previewed.ok());
            EXPECT_EQ(previewed.error().display(), *row.error);
        } else {
            EXPECT_TRUE(previewed.ok());
        }
    }
    // Two rows succeed and start a player each. The refused values never get as far as the runner.
    EXPECT_EQ(w.runner.commands().size(), 2u);
}

}  // namespace
}  // namespace quorvale::agent::sound
