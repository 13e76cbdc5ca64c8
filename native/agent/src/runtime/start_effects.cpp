// start_effects.cpp: power, sound and the background effects.
#include "runtime/start_effects.hpp"

#include <stdexcept>
#include <utility>

#include "background_effects/background_effects.hpp"
#include "logging/locale.hpp"
#include "platform/power_assertions.hpp"
#include "runtime/start_adapters.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

namespace {

// The sound service reads its settings by reference; when a failed start returns early the task
// outlives the start's frame, so the settings go with a task that lasts exactly as long as the service.
net::awaitable<void> keep_while_running(std::shared_ptr<HubSoundSettings> settings, async::JoinHandle<void> service) {
    auto joined = co_await service.join();
    settings.reset();
    if (!joined.ok() && joined.error().is_panic()) throw std::runtime_error(joined.error().panic_message());
}

}  // namespace

StartedEffects start_power_and_sound(const async::Executor& executor, const EffectsStart& start, ShutdownTasks& tasks) {
    StartedEffects started;
    started.power = std::make_shared<agent::power::PowerState>(start.hub);
    tasks.background.emplace_back(
        "power", async::spawn(executor, agent::power::run(started.power, start.shutdown,
                                                          agent::power::PowerOffSeams{.env = start.env, .runner = start.runner})));

    auto sound_settings = std::make_shared<HubSoundSettings>(start.hub);
    sound::SoundService sound_service = sound::start_service(*sound_settings, start.shutdown, executor, start.tray_mode);
    tasks.background.emplace_back("sound",
                                  async::spawn(executor, keep_while_running(sound_settings, std::move(sound_service.task))));
    if (sound_service.intake.enabled()) started.sound = sound_service.intake;
    return started;
}

void start_background_effects(const async::Executor& executor, const EffectsStart& start, ShutdownTasks& tasks) {
    background_effects::BackgroundEffects effects{
        .hub = start.hub,
        .translator = background_effects::NotificationTranslator::create(&logging::LocaleCatalog::load_embedded, *start.env),
        .notifier = background_effects::native_notifier(executor),
        .assertions = std::make_shared<platform::StandinPowerAssertions>()};
    tasks.background.emplace_back("background effects",
                                  async::spawn(executor, background_effects::run(std::move(effects), start.shutdown)));
}

}  // namespace quorvale::agent::runtime
