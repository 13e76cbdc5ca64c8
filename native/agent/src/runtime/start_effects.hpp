// start_effects.hpp: the services that act on the machine from the hub's state: power-off and
// keep-awake, sounds, and the background effects of task events (notifications, sleep assertions).
// Each is one background task awaited at shutdown.
#pragma once

#include <memory>
#include <optional>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/environment.hpp"
#include "event_hub/event_hub.hpp"
#include "platform/process.hpp"
#include "power/power.hpp"
#include "runtime/shutdown_order.hpp"
#include "sound/service.hpp"

namespace quorvale::agent::runtime {

struct EffectsStart {
    event_hub::EventHub hub;
    bool tray_mode = true;
    async::ShutdownToken shutdown;
    const Environment* env = nullptr;
    platform::ProcessRunner* runner = nullptr;
};

struct StartedEffects {
    std::shared_ptr<agent::power::PowerState> power;
    // What the projection plays through; absent when this run has no sounds.
    std::optional<sound::SoundIntake> sound;
};

// The power and sound services.
StartedEffects start_power_and_sound(const async::Executor& executor, const EffectsStart& start, ShutdownTasks& tasks);

// The background effects of task events. This build has no system sleep assertions: the stand-in
// holds them in memory.
void start_background_effects(const async::Executor& executor, const EffectsStart& start, ShutdownTasks& tasks);

}  // namespace quorvale::agent::runtime
