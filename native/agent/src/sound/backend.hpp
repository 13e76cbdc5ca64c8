// backend.hpp: plays a sound file with the system's command-line player ("afplay", found through
// PATH), supervises each player from a reaper thread, cuts it off after 60 s, and stops them all at shutdown.
// Blocking: run it on the blocking pool. Every player is reaped exactly once, by whoever takes it out of the registry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/clock.hpp"
#include "base/environment.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"
#include "sound/setting.hpp"

namespace quorvale::agent::sound::backend {

inline constexpr std::string_view kSystemSound = "/System/Library/Sounds/Glass.aiff";
inline constexpr std::string_view kPlayerProgram = "afplay";

struct PlayerLimits {
    std::chrono::milliseconds startup_window{600};  // how long a checked start waits for a failure
    std::chrono::milliseconds poll_interval{100};   // between two looks of a reaper at its player
    std::chrono::seconds time_limit{60};            // a player still running then is stopped
};

// Sleeper: how a reaper thread waits between polls; the whole interval is slept even when interrupted.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::steady_clock::duration interval) = 0;
};

Sleeper& real_sleeper();

// SoundPlayer: the player registry and the operations on it. The process has one (default_player);
// tests build their own over a recording runner and a manual clock.
class SoundPlayer {
public:
    struct Options {
        platform::ProcessRunner& runner;
        const Environment& environment;  // PATH
        async::Clock& clock;             // start times and the checked start's deadline
        Sleeper& sleeper;
        PlayerLimits limits{};
        std::vector<std::string> system_sounds{std::string(kSystemSound)};
        std::vector<std::string> programs{std::string(kPlayerProgram)};
    };

    explicit SoundPlayer(Options options);
    // Stops every player and waits for the reaper threads to end.
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Starts one player for the setting (`off`: nothing). With the start-up check, waits up to the
    // start-up window for the player to fail.
    [[nodiscard]] Result<void, PlaybackError> play(const SoundSetting& setting, bool startup_check);
    // Kills and reaps every registered player.
    void stop_all();

    // Players in the registry, and reaper threads still running.
    std::size_t players() const;
    std::size_t reapers() const;
    // Blocks until no reaper thread runs (tests).
    void wait_for_reapers() const;

    // The registry and options, shared with the reaper threads.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Kills a child whose status is not known yet and waits for it; failures are only logged.
void kill_and_reap(std::string_view label, platform::ChildProcess& child);

// The process-wide player: the POSIX runner, the process's PATH, real time.
SoundPlayer& default_player();

}  // namespace quorvale::agent::sound::backend
