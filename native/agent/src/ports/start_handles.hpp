// start_handles.hpp: the small shared handles the start builds once and hands to the management API,
// the gateway, server mode and the daemon readiness task, which changes them when the daemon is ready.
// Every handle here is read concurrently while it is written: readers copy, they never hold a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/channel_error.hpp"
#include "async/rw_cell.hpp"
#include "async/watch.hpp"
#include "base/result.hpp"
#include "server/config.hpp"

namespace quorvale::agent::ports {

namespace net = boost::asio;

// The one switch set and the one token cell; the management API library owns their types.
using api::ApiEndpointToggles;
using api::CurrentTokenCell;
using api::SharedApiEndpointToggles;
using api::SharedTokenCell;

class ServerReadinessSender;
class ServerReadinessReceiver;
std::pair<ServerReadinessSender, ServerReadinessReceiver> server_readiness();

// ServerReadiness: one boolean, false at start, set to true by the readiness task once the daemon
// is ready (server mode only). The sender can tell whether any receiver is left to hear it.
class ServerReadinessReceiver {
public:
    bool ready() const { return watch_.borrow(); }
    // Waits for the next change; "channel closed" once the sender is gone and nothing is new.
    net::awaitable<Result<void, async::ChannelErrc>> changed() { return watch_.changed(); }

private:
    friend std::pair<ServerReadinessSender, ServerReadinessReceiver> server_readiness();
    ServerReadinessReceiver(async::WatchReceiver<bool> watch, std::shared_ptr<const bool> presence)
        : watch_(std::move(watch)), presence_(std::move(presence)) {}

    async::WatchReceiver<bool> watch_;
    // Shared by every copy of the receiver; the sender sees it expire when the last copy goes.
    std::shared_ptr<const bool> presence_;
};

class ServerReadinessSender {
public:
    // Sends `ready`; false (and nothing sent) when no receiver exists any more.
    bool send(bool ready) {
        if (presence_.expired()) return false;
        watch_.send(ready);
        return true;
    }

private:
    friend std::pair<ServerReadinessSender, ServerReadinessReceiver> server_readiness();
    ServerReadinessSender(async::WatchSender<bool> watch, std::weak_ptr<const bool> presence)
        : watch_(std::move(watch)), presence_(std::move(presence)) {}

    async::WatchSender<bool> watch_;
    std::weak_ptr<const bool> presence_;
};

inline std::pair<ServerReadinessSender, ServerReadinessReceiver> server_readiness() {
    auto [sender, receiver] = async::watch<bool>(false);
    auto presence = std::make_shared<const bool>(true);
    std::weak_ptr<const bool> weak = presence;
    return {ServerReadinessSender(std::move(sender), std::move(weak)),
            ServerReadinessReceiver(std::move(receiver), std::move(presence))};
}

// What the readiness task needs of server mode; absent in tray mode.
struct ServerModeRecord {
    // The access key configured for server mode (QUORVALE_TOKEN as server mode accepted it).
    std::optional<std::string> access_key;
    // QUORVALE_TOKEN_FORCE: the key replaces a different stored token.
    bool force = false;
    ServerReadinessSender readiness;
};

}  // namespace quorvale::agent::ports
