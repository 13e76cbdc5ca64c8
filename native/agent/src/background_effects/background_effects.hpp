// background_effects.hpp: the task that turns agent events into effects on the desktop:
// completion notifications (close completions share one), the RSS auto-download notice, and
// keeping the machine awake while downloads are active.
// It only reads the hub (tables under the lock, never across a wait) and writes nothing back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "background_effects/translator.hpp"
#include "notification/notification.hpp"
#include "platform/power_assertions.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::background_effects {

// Notifier: where the notifications go. Both calls return at once; the posting happens elsewhere
// and logs its own failure.
class Notifier {
public:
    virtual ~Notifier() = default;
    // A completion notification, with the open actions when `actions` is given.
    virtual void completion(std::string title, std::string body, std::optional<notification::NotificationActions> actions) = 0;
    // A notification without a file.
    virtual void plain(std::string title, std::string body) = 0;
};

// Posts native notifications as jobs on the blocking pool of `executor`'s context.
std::shared_ptr<Notifier> native_notifier(boost::asio::any_io_executor executor);

struct BackgroundEffects {
    event_hub::EventHub hub;
    NotificationTranslator translator;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<platform::PowerAssertions> assertions;
    async::Clock* clock = &async::system_clock();
    // The events to follow; absent: a new subscription to the hub. Tests hand frames in here that
    // the hub itself never sends.
    std::optional<event_hub::EventReceiver> events{};
};

// The task body; returns when the token is cancelled or the hub's broadcast closes. A batch still
// waiting then is dropped and the keep-awake assertions are released.
boost::asio::awaitable<void> run(BackgroundEffects effects, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::background_effects
