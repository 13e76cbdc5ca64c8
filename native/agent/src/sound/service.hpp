// service.hpp: completion sounds: the five sound events, the intake the daemon event projection
// feeds, the service task that turns a burst of events into at most one sound, and the preview.
// The intake never waits: a full queue (64) or an ended service drops the event with a DEBUG line.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/notify.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "sound/backend.hpp"
#include "sound/setting.hpp"

namespace quorvale::agent::sound {

enum class SoundEvent : std::uint8_t { TaskStarted = 0, TaskCompleted = 1, TaskFailed = 2, QueueStarted = 3, QueueFinished = 4 };

inline constexpr std::size_t kSoundEventCount = 5;

// The event's name in log fields ("TaskCompleted").
std::string_view sound_event_name(SoundEvent event);
// The setting that says what the event plays ("desktop.sound.task_completed").
std::string_view sound_setting_key(SoundEvent event);
// Higher wins when several kinds arrive together.
int sound_priority(SoundEvent event);

// Where the agent preference values are read, under the event hub's lock.
class SoundSettingsSource {
public:
    using PreferenceValues = std::map<std::string, boost::json::value>;
    virtual ~SoundSettingsSource() = default;
    virtual void read_preferences(const std::function<void(const PreferenceValues&)>& read) = 0;
};

inline constexpr std::size_t kSoundQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kSoundBatchWindow{300};
inline constexpr std::chrono::milliseconds kSoundThrottle{1500};

namespace detail {
struct IntakeState;
}

// SoundIntake: the sending side of the service's queue; a disabled intake does nothing.
class SoundIntake {
public:
    SoundIntake() = default;  // disabled
    explicit SoundIntake(std::shared_ptr<detail::IntakeState> state);
    SoundIntake(const SoundIntake& other);
    SoundIntake(SoundIntake&& other) noexcept;
    SoundIntake& operator=(SoundIntake other) noexcept;
    ~SoundIntake();

    void send(SoundEvent event) const;
    bool enabled() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<detail::IntakeState> state_;
};

struct SoundServiceOptions {
    async::Clock* clock = nullptr;           // null: real time
    backend::SoundPlayer* player = nullptr;  // null: the process's player
};

struct SoundService {
    SoundIntake intake;
    async::JoinHandle<void> task;
};

// Starts the service task on `executor` (or, disabled, a task that ends at once).
SoundService start_service(SoundSettingsSource& settings, async::ShutdownToken shutdown, const async::Executor& executor,
                           bool enabled, SoundServiceOptions options = {});

// Plays the setting value once, as the settings screen previews it: files must have a sound
// extension, and the player's early failure is reported.
[[nodiscard]] Result<void, SoundError> preview(std::string_view value, backend::SoundPlayer& player);
[[nodiscard]] Result<void, SoundError> preview(std::string_view value);

}  // namespace quorvale::agent::sound
