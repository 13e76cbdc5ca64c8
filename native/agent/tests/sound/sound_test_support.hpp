// A player world for sound tests: a PATH with an "afplay", a system sound, a recording runner and
// a manual clock whose reaper sleeps move time on (or not).
#pragma once

#include <sys/stat.h>

#include <thread>

#include "base/testing/temp_files.hpp"
#include "sound/backend.hpp"
#include "../shell/shell_fakes.hpp"

namespace quorvale::agent::sound::testing {

using namespace std::chrono_literals;

// Moves the manual clock by each interval a reaper sleeps, so a minute of polling takes no time;
// with `advance` off it only yields, and time stands still.
class ManualSleeper final : public backend::Sleeper {
public:
    explicit ManualSleeper(async::ManualClock& clock) : clock_(clock) {}
    void sleep_for(std::chrono::steady_clock::duration interval) override {
        if (advance.load()) clock_.advance(interval);
        std::this_thread::sleep_for(200us);
    }
    std::atomic<bool> advance{true};

private:
    async::ManualClock& clock_;
};

struct PlayerWorld {
    PlayerWorld()
        : bin(dir.path() / "bin"),
          system_sound((dir.path() / "Glass.aiff").string()),
          environment({{"PATH", "/nonexistent:" + bin.string()}}),
          sleeper(clock) {
        std::filesystem::create_directories(bin);
        test_files::write_file(bin / "afplay", "#!/bin/sh\n");
        ::chmod((bin / "afplay").c_str(), 0755);
        test_files::write_file(system_sound, "FORM");
        player = std::make_unique<backend::SoundPlayer>(backend::SoundPlayer::Options{
            .runner = runner, .environment = environment, .clock = clock, .sleeper = sleeper, .system_sounds = {system_sound}});
    }
    ~PlayerWorld() {
        sleeper.advance = true;  // let every reaper reach its end
        player.reset();
    }

    std::string afplay() const { return (bin / "afplay").string(); }
    std::string file(std::string_view name, std::string_view content = "RIFF") {
        const auto path = dir.path() / name;
        test_files::write_file(path, content);
        return path.string();
    }

    test_files::TempDir dir;
    std::filesystem::path bin;
    std::string system_sound;
    MapEnvironment environment;
    async::ManualClock clock;
    ManualSleeper sleeper;
    shell::testing::ReapedRunner runner;
    std::unique_ptr<backend::SoundPlayer> player;
};

}  // namespace quorvale::agent::sound::testing
