// background_effects.cpp: the background-effects task.
// Only the hub subscription matters here: the task holds it until the shutdown.
#include "services/background_effects.hpp"

namespace quorvale::agent::services::background_effects {

NotificationTranslator NotificationTranslator::create(runtime::EventHub hub, std::shared_ptr<SharedMarker> marker) {
    return NotificationTranslator{.hub = std::move(hub), .marker = std::move(marker)};
}

boost::asio::awaitable<void> run(NotificationTranslator translator, bool tray_mode, async::ShutdownToken shutdown) {
    (void)translator;
    (void)tray_mode;
    co_await shutdown.cancelled();
}

}  // namespace quorvale::agent::services::background_effects
