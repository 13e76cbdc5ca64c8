// The sound player: finding the file and the player, the checked start, the 60 s limit and stop-all.
#include "sound/backend.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "base/log_capture.hpp"
#include "sound_test_support.hpp"

namespace quorvale::agent::sound {
namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using shell::testing::eventually;
using shell::testing::ReapedRunner;
using testing::PlayerWorld;

// The PATH in PlayerWorld starts with a folder that does not exist, so finding afplay here also
// shows that the search goes on to the next entry.
TEST(SoundPlayer, TheSystemSoundStartsAfplayFromThePath) {
    PlayerWorld w;
    ASSERT_TRUE(w.player->play(SoundSetting::system(), false).ok());
    ASSERT_EQ(w.runner.commands().size(), 1u);
    const auto command = w.runner.commands()[0];
    EXPECT_EQ(command.program, w.afplay());
    EXPECT_EQ(command.args, std::vector<std::string>{w.system_sound});
    EXPECT_EQ(command.standard_input, platform::Stdio::null());
    EXPECT_EQ(command.standard_output, platform::Stdio::null());
    EXPECT_EQ(command.standard_error, platform::Stdio::null());
    ASSERT_TRUE(eventually([&] { return w.player->players() == 0; }));
    // A setting of off succeeds without starting anything, even when the start is to be checked,
    // so the number of commands stays at 1.
    EXPECT_TRUE(w.player->play(SoundSetting::off(), true).ok());
    EXPECT_EQ(w.runner.commands().size(), 1u);
}

TEST(SoundPlayer, FileAndPlayerProblems) {
    PlayerWorld w;
    const std::string wav = w.file("a.wav");
    struct Row {
        const char* name;
        std::function<void(PlayerWorld&)> arrange;
        SoundSetting setting;
        std::string error;
    };
    // The rows share one world and run in this order, and what a row arranges stays in force for
    // the rows after it. The changed PATH therefore comes last: placed earlier, it would make the
    // search for afplay fail before the scripted spawn error could be met.
    const Row rows[] = {
        {"a directory is no sound file", [](PlayerWorld&) {}, SoundSetting::file(w.dir.path().string()),
         "sound file is missing: " + w.dir.path().string()},
        {"a missing file", [](PlayerWorld&) {}, SoundSetting::file("/no/such/sound.aiff"), "sound file is missing: /no/such/sound.aiff"},
        {"no system sound", [&](PlayerWorld& world) { std::filesystem::remove(world.system_sound); }, SoundSetting::system(),
         "sound file is missing: " + w.system_sound},
        {"afplay cannot be started", [](PlayerWorld& world) {
             world.runner.push_spawn(Err(platform::ProcessError(platform::ProcessErrc::spawn_failed, {"afplay"},
                                                                Error::system(std::make_error_code(std::errc::permission_denied)))));
         },
         SoundSetting::file(wav), "sound playback failed: afplay: " + std::make_error_code(std::errc::permission_denied).message()},
        {"no afplay on the PATH", [](PlayerWorld& world) { world.environment.set("PATH", "/nonexistent"); }, SoundSetting::file(wav),
         "sound playback failed: no audio player found (afplay)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange(w);
        auto played = w.player->play(row.setting, true);
        ASSERT_FALSE(played.ok());
        EXPECT_EQ(played.error().display(), row.error);
    }
    // None of the failed starts may leave a player counted, or stop-all and shutdown would have to
    // deal with a child that does not exist.
    EXPECT_EQ(w.player->players(), 0u);
}

TEST(SoundPlayer, TheCheckedStartReportsAnEarlyFailure) {
    PlayerWorld w;
    const std::string file = w.file("broken.aiff");
    // The scripted child ends at once with status 1. The checked play sees that exit while it
    // still watches the start and turns it into an error for the caller.
    w.runner.push_spawn(platform::RecordingProcessRunner::ScriptedChild{ExitStatus::exited(1)});
    auto checked = w.player->play(SoundSetting::file(file), true);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().display(), "sound playback failed: afplay exited with a failure status");
    // Without the check the same failure is not reported.
    w.runner.push_spawn(platform::RecordingProcessRunner::ScriptedChild{ExitStatus::exited(1)});
    EXPECT_TRUE(w.player->play(SoundSetting::file(file), false).ok());
    // The child that failed without a check still has to be collected, so the test waits for the
    // reaper to end.
    ASSERT_TRUE(eventually([&] { return w.player->reapers() == 0; }));
}

TEST(SoundPlayer, APlayerStillRunningAfterTheWindowIsASuccess) {
    PlayerWorld w;
    w.runner.push_running();
    EXPECT_TRUE(w.player->play(SoundSetting::system(), true).ok());
    // Switched off once play has returned: from here the reaper's sleeps no longer move the clock,
    // so the 60 s limit cannot end the player before the test does.
    w.sleeper.advance = false;  // keep it well within its minute
    EXPECT_EQ(w.player->players(), 1u);
    // Ends the first child started by hand. The reaper then notices the exit and takes the player
    // off the count.
    w.runner.finish(ReapedRunner::pid(0), ExitStatus::exited(0));
    ASSERT_TRUE(eventually([&] { return w.player->players() == 0 && w.player->reapers() == 0; }));
}

TEST(SoundPlayer, APlayerIsCutOffAfterAMinuteAndReaped) {
    log::ScopedCapture capture;
    PlayerWorld w;
    w.runner.push_running();
    const auto started = w.clock.now();
    ASSERT_TRUE(w.player->play(SoundSetting::system(), false).ok());
    // The reaper's own sleeps move the manual clock, so the minute passes in little real time.
    // Waiting for the reapers rather than the players means the kill and the wait are over when
    // the counts below are read.
    ASSERT_TRUE(eventually([&] { return w.player->reapers() == 0; }));
    EXPECT_GE(w.clock.now() - started, 60s);
    EXPECT_EQ(w.player->players(), 0u);
    EXPECT_EQ(capture.count("sound playback timed out; stopping the player"), 1u);
    EXPECT_EQ(w.runner.live_children(), 0u);  // killed and waited for: no zombie
}

TEST(SoundPlayer, StopAllKillsAndReapsEveryPlayer) {
    log::ScopedCapture capture;
    PlayerWorld w;
    w.sleeper.advance = false;  // the players keep playing
    for (int i = 0; i < 3; ++i) w.runner.push_running();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.player->play(SoundSetting::system(), false).ok());
    // Players never stop one another.
    EXPECT_EQ(w.player->players(), 3u);
    EXPECT_EQ(w.runner.live_children(), 3u);
    w.player->stop_all();
    // Read without waiting: the players are off the count as soon as stop_all returns, while their
    // reapers may need a moment longer to collect the children.
    EXPECT_EQ(w.player->players(), 0u);
    ASSERT_TRUE(eventually([&] { return w.player->reapers() == 0; }));
    EXPECT_EQ(w.runner.live_children(), 0u);
    // Time stood still, so a timeout message here would mean that something other than stop_all
    // had ended the players.
    EXPECT_EQ(capture.count("sound playback timed out; stopping the player"), 0u);
    EXPECT_EQ(capture.count("could not kill sound player"), 0u);
}

}  // namespace
}  // namespace quorvale::agent::sound
