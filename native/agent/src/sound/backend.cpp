// backend.cpp: the player registry, the start of a player, its reaper thread and stop-all.
// The registry lock is held only for lookups, inserts and removals (and, when a reaper thread
// cannot start, for killing that one player), never while a reaper sleeps.
#include "sound/backend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "platform/thread.hpp"

namespace quorvale::agent::sound::backend {

namespace {

constexpr log::Logger kLog("quorvale_agent::sound::backend");
constexpr std::string_view kStopAllLabel = "sound player";

// A path that cannot be examined counts as not a regular file. stat follows symbolic links, so a
// link to a sound file is accepted.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's absolute path from PATH; nothing when no entry holds an executable file of that name.
std::optional<std::string> find_in_path(const Environment& env, std::string_view program) {
    const std::string path = env.get("PATH").value_or("");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        // For "/usr/bin:/bin" the first pass takes the 8 characters before the colon and the next
        // starts at 9; the last entry has no colon and runs to the end of the string.
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + std::string(program);
        // Only absolute candidates count. An empty entry, or an unset PATH, becomes "./" plus the
        // program and is skipped here, so a player is never picked from the working directory.
        if (candidate.front() == '/' && is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

std::string os_text(const platform::ProcessError& error) {
    // The operating system's own message is preferred; the whole error chain is used only when the
    // error carries no system code.
    if (auto code = platform::os_error(error)) return code->message();
    return format_error_chain(error);
}

// The reaper's one report to the starting call.
struct StatusSlot {
    std::mutex mutex;
    std::condition_variable changed;
    // Stays empty when the player was stopped or ran out of time; sender_gone then ends the
    // starting call's wait.
    std::optional<bool> status;
    bool sender_gone = false;
    bool receiver_gone = false;
};

// Called once on every way out of reap_player. An empty status means there is no verdict, which
// play does not treat as a failure. Both flags are changed under the slot's mutex, so a status is
// either stored for the waiting call or only traced.
void send_status(StatusSlot& slot, std::string_view program, std::optional<bool> status) {
    std::lock_guard lock(slot.mutex);
    slot.sender_gone = true;
    if (status) {
        if (slot.receiver_gone) {
            kLog.trace("sound player status receiver is gone", {{"player", program}});
        } else {
            slot.status = status;
        }
    }
    slot.changed.notify_all();
}

}  // namespace

// Owned jointly by the SoundPlayer and each reaper thread, so a detached thread never outlives the
// registry it uses. The registry and the reaper count are guarded by the mutex; ids come from an
// atomic counter and can be drawn without it.
struct SoundPlayer::Shared {
    explicit Shared(Options o) : options(std::move(o)) {}

    struct Player {
        std::unique_ptr<platform::ChildProcess> child;
    };

    Options options;
    mutable std::mutex mutex;
    std::map<std::uint64_t, Player> registry;
    std::atomic<std::uint64_t> next_id{0};
    mutable std::condition_variable reapers_changed;
    std::size_t reapers = 0;  // under `mutex`

    // Takes the player out of the registry; whoever does so reaps it.
    std::unique_ptr<platform::ChildProcess> take(std::uint64_t id) {
        auto it = registry.find(id);
        if (it == registry.end()) return nullptr;
        auto child = std::move(it->second.child);
        registry.erase(it);
        return child;
    }

    void reaper_ended() {
        std::lock_guard lock(mutex);
        --reapers;
        reapers_changed.notify_all();
    }
};

namespace {

void reap_player(const std::shared_ptr<SoundPlayer::Shared>& shared, std::uint64_t id, const std::string& program,
                 const std::shared_ptr<StatusSlot>& slot);

}  // namespace

Sleeper& real_sleeper() {
    class Real final : public Sleeper {
    public:
        void sleep_for(std::chrono::steady_clock::duration interval) override {
            // sleep_for goes on sleeping after a signal until the whole interval has passed.
            std::this_thread::sleep_for(interval);
        }
    };
    static Real sleeper;
    return sleeper;
}

void kill_and_reap(std::string_view label, platform::ChildProcess& child) {
    auto known = child.try_wait();
    // A failed status query is treated like a running child: both get the kill. A child known to
    // have exited is not signalled.
    if (!known || !*known) {
        if (auto killed = child.kill(); !killed) {
            kLog.debug("could not kill sound player", {{"player", label}, {"error", killed.error()}});
        }
    }
    // The standard streams are on the null device, so there is nothing of ours to close first.
    if (auto waited = child.wait(); !waited) {
        kLog.debug("could not reap sound player", {{"player", label}, {"error", waited.error()}});
    }
}

SoundPlayer::SoundPlayer(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {}

SoundPlayer::~SoundPlayer() {
    // The order matters: emptying the registry makes each reaper find its id missing at its next
    // poll and end, instead of playing on up to the time limit. The wait is needed because the
    // reapers still use the clock and sleeper that Options holds only by reference.
    stop_all();
    wait_for_reapers();
}

std::size_t SoundPlayer::players() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->registry.size();
}

std::size_t SoundPlayer::reapers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reapers;
}

void SoundPlayer::wait_for_reapers() const {
    std::unique_lock lock(shared_->mutex);
    shared_->reapers_changed.wait(lock, [&] { return shared_->reapers == 0; });
}

Result<void, PlaybackError> SoundPlayer::play(const SoundSetting& setting, bool startup_check) {
    const Options& options = shared_->options;
    std::string file;
    switch (setting.kind) {
        case SoundSetting::Kind::off: return {};
        case SoundSetting::Kind::system: {
            for (const auto& candidate : options.system_sounds) {
                if (is_regular_file(candidate)) {
                    file = candidate;
                    break;
                }
            }
            if (file.empty()) {
                // The error names the first configured sound, or an empty string when none is
                // configured.
                return Err(PlaybackError(SoundErrc::missing_file,
                                         {options.system_sounds.empty() ? std::string() : options.system_sounds.front()}));
            }
            break;
        }
        case SoundSetting::Kind::file:
            if (!is_regular_file(setting.path)) return Err(PlaybackError(SoundErrc::missing_file, {setting.path}));
            file = setting.path;
            break;
    }

    std::unique_ptr<platform::ChildProcess> child;
    std::string program_name;
    for (const auto& program : options.programs) {
        auto found = find_in_path(options.environment, program);
        if (!found) continue;
        auto spawned = options.runner.spawn({.program = *found,
                                             .args = {file},
                                             .standard_input = platform::Stdio::null(),
                                             .standard_output = platform::Stdio::null(),
                                             .standard_error = platform::Stdio::null()});
        // Only a program missing from PATH leads on to the next one; a program that is found but
        // fails to start ends the call.
        if (!spawned) return Err(PlaybackError(SoundErrc::failed, {program + ": " + os_text(spawned.error())}));
        child = std::move(spawned).value();
        program_name = program;
        break;
    }
    if (!child) {
        std::string names;
        // Two missing programs "a" and "b" are reported as "a, b".
        for (const auto& program : options.programs) names += (names.empty() ? "" : ", ") + program;
        return Err(PlaybackError(SoundErrc::failed, {"no audio player found (" + names + ")"}));
    }

    const std::uint64_t id = shared_->next_id.fetch_add(1);
    auto slot = std::make_shared<StatusSlot>();
    {
        // Registering and counting come before the thread starts. A reaper that found no entry
        // would take its player for stopped, and wait_for_reapers could see zero too early.
        std::lock_guard lock(shared_->mutex);
        shared_->registry.emplace(id, Shared::Player{std::move(child)});
        ++shared_->reapers;
    }
    try {
        std::thread([shared = shared_, id, program_name, slot] {
            platform::set_current_thread_name("quorvale-sound-reaper");
            reap_player(shared, id, program_name, slot);
            shared->reaper_ended();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread will call reaper_ended for this player, so the count is undone here. The take
        // can still come back null if stop_all got in first.
        std::lock_guard lock(shared_->mutex);
        --shared_->reapers;
        shared_->reapers_changed.notify_all();
        if (auto taken = shared_->take(id)) kill_and_reap(program_name, *taken);
        return Err(PlaybackError(SoundErrc::failed,
                                 {program_name + ": could not start reaper thread: " + e.code().message()}));
    }

    if (startup_check) {
        // With the default limits a player that fails after 250 ms is noticed at the poll near 300
        // ms, well inside the 600 ms window.
        const auto deadline = options.clock.now() + options.limits.startup_window;
        std::unique_lock lock(slot->mutex);
        // Sliced so that a manual clock moved by the reaper's sleeper is seen as well.
        while (!slot->status && !slot->sender_gone && options.clock.now() < deadline) {
            slot->changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        const std::optional<bool> status = slot->status;
        slot->receiver_gone = true;
        // Only a reported failure is an error. A player still running at the deadline, or one
        // stopped meanwhile, counts as started.
        if (status && !*status) {
            return Err(PlaybackError(SoundErrc::failed, {program_name + " exited with a failure status"}));
        }
        return {};
    }
    std::lock_guard lock(slot->mutex);
    slot->receiver_gone = true;
    return {};
}

void SoundPlayer::stop_all() {
    std::map<std::uint64_t, Shared::Player> taken;
    {
        std::lock_guard lock(shared_->mutex);
        // Swapping the whole map out gives this call sole ownership, so the slow kills and waits
        // run without the lock. A player registered after the swap is not touched.
        taken.swap(shared_->registry);
    }
    for (auto& [id, player] : taken) kill_and_reap(kStopAllLabel, *player.child);
}

namespace {

void reap_player(const std::shared_ptr<SoundPlayer::Shared>& shared, std::uint64_t id, const std::string& program,
                 const std::shared_ptr<StatusSlot>& slot) {
    const SoundPlayer::Options& options = shared->options;
    const auto started = options.clock.now();
    for (;;) {
        std::unique_lock lock(shared->mutex);
        // Looked up afresh on each round, because stop_all may have emptied the registry while
        // this thread slept.
        auto it = shared->registry.find(id);
        if (it == shared->registry.end()) {
            // stop_all took it and reaps it; nothing is reported.
            lock.unlock();
            send_status(*slot, program, std::nullopt);
            return;
        }
        // Polled under the lock, so that the child cannot be taken and destroyed during the call.
        auto polled = it->second.child->try_wait();
        if (!polled) {
            auto child = shared->take(id);
            lock.unlock();
            kLog.debug("could not poll sound player", {{"player", program}, {"error", polled.error()}});
            kill_and_reap(program, *child);
            send_status(*slot, program, false);
            return;
        }
        if (*polled) {
            const bool success = (*polled)->success();
            // The poll already delivered the exit status, so the child is just dropped, with no
            // kill or further wait.
            shared->take(id);
            lock.unlock();
            send_status(*slot, program, success);
            return;
        }
        // Checked after the poll, so a player that has just finished reports its real status. With
        // 100 ms polls, one seen running at 59.95 s is stopped at about 60.05 s. A timeout is
        // reported without a verdict, not as a failure.
        if (options.clock.now() - started >= options.limits.time_limit) {
            auto child = shared->take(id);
            lock.unlock();
            kLog.debug("sound playback timed out; stopping the player", {{"player", program}});
            kill_and_reap(program, *child);
            send_status(*slot, program, std::nullopt);
            return;
        }
        lock.unlock();
        options.sleeper.sleep_for(options.limits.poll_interval);
    }
}

}  // namespace

SoundPlayer& default_player() {
    // Built on first use and destroyed at normal process exit, which stops the remaining players.
    // The sleeper's static is completed while this one is being built, so it is destroyed later
    // and stays usable for reapers that are still finishing.
    static SoundPlayer player({.runner = platform::system_process_runner(),
                               .environment = process_environment(),
                               .clock = async::system_clock(),
                               .sleeper = real_sleeper()});
    return player;
}

}  // namespace quorvale::agent::sound::backend
