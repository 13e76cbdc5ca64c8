// background_effects.hpp: the notification-text set-up and the background-effects task.
// The set-up reads the hub's preferences for the locale; it cannot fail.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "runtime/event_hub.hpp"

namespace quorvale::agent::services::background_effects {

// A marker the start shares with the set-up; it carries nothing the start reads.
struct SharedMarker {};

struct NotificationTranslator {
    runtime::EventHub hub;
    std::shared_ptr<SharedMarker> marker;

    static NotificationTranslator create(runtime::EventHub hub, std::shared_ptr<SharedMarker> marker);
};

// Ends when the token is cancelled.
boost::asio::awaitable<void> run(NotificationTranslator translator, bool tray_mode, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::services::background_effects
