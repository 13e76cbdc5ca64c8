// config.hpp: the management API's settings and the two shared handles every reader of the API
// token and the endpoint switches uses: the agent's start builds one token cell and one switch
// set and hands the same ones to admission, the gateway sessions, this library and server mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "async/rw_cell.hpp"
#include "async/watch.hpp"
#include "base/text.hpp"
#include "http/key_failures.hpp"

namespace quorvale::api {

class LocalApiHost;

// EndpointToggles: one reading of the five switches.
struct EndpointToggles {
    bool takeover = false;  // browser takeover endpoints
    bool jsonrpc = false;
    bool api = false;
    bool mcp = false;
    bool cors = false;

    bool operator==(const EndpointToggles&) const = default;
};

// ApiEndpointToggles: five switches the management API reads on every request. Each is read and
// written on its own, so a reader may see a mix of old and new values while they change.
struct ApiEndpointToggles {
    std::atomic<bool> takeover{false};
    std::atomic<bool> jsonrpc{false};
    std::atomic<bool> api{false};
    std::atomic<bool> mcp{false};
    std::atomic<bool> cors{false};

    ApiEndpointToggles() = default;
    explicit ApiEndpointToggles(const EndpointToggles& initial) { store(initial); }

    EndpointToggles load() const noexcept {
        return {.takeover = takeover.load(),
                .jsonrpc = jsonrpc.load(),
                .api = api.load(),
                .mcp = mcp.load(),
                .cors = cors.load()};
    }
    // Writes each switch separately, in the order takeover, jsonrpc, api, mcp, cors.
    void store(const EndpointToggles& toggles) noexcept {
        takeover.store(toggles.takeover);
        jsonrpc.store(toggles.jsonrpc);
        api.store(toggles.api);
        mcp.store(toggles.mcp);
        cors.store(toggles.cors);
    }
};

using SharedApiEndpointToggles = std::shared_ptr<ApiEndpointToggles>;

// CurrentTokenCell: the API token that admission, the sessions' re-checks, the management API and
// server mode all check against; the one place every writer of the token changes it. An empty
// text means that no token is configured, and a token of white space alone is held as the empty
// text: stored by an older release or written into the state file by hand, it would otherwise be
// a key that anyone can send while every check treats the server as set up. The text itself never
// changes; replace() swaps in a new one under the write lock, so a reader's copy stays valid.
// Sessions of access-key clients watch `changes()`; a writer calls signal_change() once whatever
// must follow the new token has followed it.
class CurrentTokenCell {
public:
    explicit CurrentTokenCell(std::string token = {})
        : cell_(live_text(std::move(token))), changes_(async::watch<std::uint64_t>(0).first) {}

    std::shared_ptr<const std::string> load() const { return cell_.read(); }
    std::string read() const { return *cell_.read(); }
    void replace(std::string token) { cell_.replace(live_text(std::move(token))); }

    async::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }
    void signal_change() {
        changes_.send_if_modified([](std::uint64_t& version) {
            ++version;
            return true;
        });
    }

private:
    static std::shared_ptr<const std::string> live_text(std::string token) {
        if (text::is_blank(token)) token.clear();
        return std::make_shared<const std::string>(std::move(token));
    }

    async::RwCell<std::shared_ptr<const std::string>> cell_;
    async::WatchSender<std::uint64_t> changes_;
};

using SharedTokenCell = std::shared_ptr<CurrentTokenCell>;

// LocalApiConfig: the API settings, built once per start. With `toggles` present (always, in the
// agent) every route is registered and the switches decide per request; the static flags serve a
// configuration without them.
struct LocalApiConfig {
    std::string version;
    SharedTokenCell token = std::make_shared<CurrentTokenCell>();
    SharedApiEndpointToggles toggles;
    std::uint16_t port = 0;
    bool server_enabled = false;
    bool takeover_enabled = false;
    bool jsonrpc_enabled = false;
    bool api_enabled = false;
    bool mcp_enabled = false;
    bool lan_enabled = false;
    bool cors_allow_all = false;
    // The host guard insists on a loopback Host header.
    bool loopback_only = true;
    // Server mode: the takeover and jsonrpc groups wait for an access key.
    bool setup_gate = false;
    // Server mode: the listener's count of refused access keys, which these routes share.
    std::shared_ptr<http::KeyFailureGate> key_failures;

    // The current token text (a shared copy; the cell may change right after).
    std::shared_ptr<const std::string> token_snapshot() const;
    EndpointToggles switches() const;
};

// LocalApiState: what every layer and handler receives; cheap to copy.
struct LocalApiState {
    std::shared_ptr<LocalApiHost> host;
    std::shared_ptr<const LocalApiConfig> config;
};

}  // namespace quorvale::api
