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
#include "gateway/services/live_api.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

// ApiEndpointToggles: five switches the management API reads on every request. Each is read and
// written on its own, so a reader may see a mix of old and new values while they change.
struct ApiEndpointToggles {
    std::atomic<bool> download{false};
    std::atomic<bool> jsonrpc{false};
    std::atomic<bool> api{false};
    std::atomic<bool> mcp{false};
    std::atomic<bool> cors{false};

    ApiEndpointToggles() = default;
    explicit ApiEndpointToggles(const gateway::services::EndpointToggles& initial) { store(initial); }

    gateway::services::EndpointToggles load() const noexcept {
        return {.download = download.load(),
                .jsonrpc = jsonrpc.load(),
                .api = api.load(),
                .mcp = mcp.load(),
                .cors = cors.load()};
    }
    // Writes each switch separately, in the order download, jsonrpc, api, mcp, cors.
    void store(const gateway::services::EndpointToggles& toggles) noexcept {
        download.store(toggles.download);
        jsonrpc.store(toggles.jsonrpc);
        api.store(toggles.api);
        mcp.store(toggles.mcp);
        cors.store(toggles.cors);
    }
};

using SharedApiEndpointToggles = std::shared_ptr<ApiEndpointToggles>;

// CurrentTokenCell: the gateway user token that admission, the sessions' re-checks, the management
// API and server mode all check against; the one place every writer of the token changes it.
// The text itself never changes; replace() swaps in a new one, so a reader's copy stays valid.
// Sessions of access-key clients watch `changes()`; a writer calls signal_change() once whatever
// must follow the new token (the patching connection's own key) has followed it.
class CurrentTokenCell {
public:
    explicit CurrentTokenCell(std::string token = {})
        : cell_(std::make_shared<const std::string>(std::move(token))), changes_(async::watch<std::uint64_t>(0).first) {}

    std::shared_ptr<const std::string> load() const { return cell_.read(); }
    std::string read() const { return *cell_.read(); }
    void replace(std::string token) { cell_.replace(std::make_shared<const std::string>(std::move(token))); }

    async::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }
    void signal_change() {
        changes_.send_if_modified([](std::uint64_t& version) {
            ++version;
            return true;
        });
    }

private:
    async::RwCell<std::shared_ptr<const std::string>> cell_;
    async::WatchSender<std::uint64_t> changes_;
};

using SharedTokenCell = std::shared_ptr<CurrentTokenCell>;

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

}  // namespace quorvale::agent::runtime
