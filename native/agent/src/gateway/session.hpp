// session.hpp: the life of one `/rpc` WebSocket connection after admission: hello, event
// delivery, one request per text frame handed to the request lanes, credential re-checks and
// the close sequence. Every source the session reacts to feeds one first-come queue, so none starves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/frames.hpp"
#include "gateway/lanes.hpp"
#include "ports/live_api.hpp"
#include "ports/shell_session.hpp"
#include "listener/transport_types.hpp"
#include "http/route_group.hpp"
#include "protocol/hello.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/start_handles.hpp"

namespace quorvale::agent::ports {
class LinkService;
}  // namespace quorvale::agent::ports

namespace quorvale::agent::gateway {

// The capability a client lists in its hello when it is the desktop UI (it answers the daemon's
// selection requests and shows task windows).
inline constexpr std::string_view kSelectionCapability = "client.selections";
// Added to the hello's capabilities for connections allowed to use the local platform.
inline constexpr std::string_view kOpenTaskFilesCapability = "agent.openTaskFiles";

// LiveGatewaySettings: the gateway's view of the agent's one token cell and one set of endpoint
// switches; the start hands the same cells to admission, the management API and server mode, so
// a change made here is what every reader sees next.
class LiveGatewaySettings final : public ports::LiveApiSettings {
public:
    // Cells of its own (tests).
    explicit LiveGatewaySettings(std::string token = {}, ports::EndpointToggles toggles = {});
    LiveGatewaySettings(agent::ports::SharedTokenCell token, agent::ports::SharedApiEndpointToggles toggles);

    ports::EndpointToggles toggles() const;
    async::WatchReceiver<std::uint64_t> credential_changes() const { return token_->changes(); }
    const agent::ports::SharedTokenCell& token_cell() const { return token_; }
    const agent::ports::SharedApiEndpointToggles& toggle_cell() const { return toggles_; }

    // ports::LiveApiSettings
    void apply_toggles(const ports::EndpointToggles& toggles) override;
    std::string current_token() const override;
    void store_token(std::string token) override;
    void signal_credential_change() override;

private:
    agent::ports::SharedTokenCell token_;
    agent::ports::SharedApiEndpointToggles toggles_;
};

// GatewayTransportState: the members of the gateway context that only the transport reads.
struct GatewayTransportState {
    // The agent's half of every hello (without "agent.openTaskFiles", which is per connection).
    protocol::ServiceHello identity;
    // Runs a request; null means gateway::dispatch over the context.
    Dispatcher dispatcher;
    // The access key of AccessKey sessions and its change signal.
    std::shared_ptr<LiveGatewaySettings> live_settings;
    // Linked-device checks and roster changes; null without a device-link service.
    std::shared_ptr<ports::LinkService> link;
    // Selection clients; null where no shell runs.
    std::shared_ptr<ports::ShellSessionHooks> shell;
    // What decides the reason of a shutdown close; null reads as no quit requested.
    std::function<LifecycleFlags()> lifecycle_flags;
};

using api::http::WsConnection;

// Runs one admitted connection to its end; never reports an error to its caller.
net::awaitable<void> serve_session(std::shared_ptr<api::http::WsConnection> socket, std::shared_ptr<const GatewayContext> context,
                                   async::ShutdownToken shutdown, std::shared_ptr<SessionCredential> credential,
                                   bool local_platform);

// Whether the principal of `credential` still holds: the agent token always; an access key while
// it equals the current one (both non-empty); a linked device while the link service still maps
// its credential to the same device.
net::awaitable<bool> credential_still_valid(const GatewayContext& context, const SessionCredential& credential);

}  // namespace quorvale::agent::gateway
