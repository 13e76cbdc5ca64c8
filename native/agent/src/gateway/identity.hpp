// identity.hpp: who answers a gateway client's hello, and the agent context that carries that
// identity to the shell, the clipboard watch and the gateway.
// The instance id is new at every start; "agent.deviceLink" is listed once the gateway state is in.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/mutex.hpp"
#include "async/watch.hpp"
#include "protocol/hello.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/device_link.hpp"
#include "ports/listener_control.hpp"

namespace quorvale::agent::gateway {

// The gateway's shared state as the context holds it: the device-link service the start made.
using GatewayState = ports::DeviceLink;

inline constexpr std::array<std::string_view, 5> kBaseCapabilities = {
    "agent.gateway", "agent.auth", "agent.sync", "agent.remoteTasks", "agent.externalCapture"};
inline constexpr std::string_view kDeviceLinkCapability = "agent.deviceLink";
inline constexpr std::size_t kListenerQueueCapacity = 4;

// The agent's service identity with the base capabilities and a new random instance id.
protocol::ServiceHello service_identity();

// What the context's shared cell holds belongs to the shell; the context only creates the cell,
// empty, as it creates the listener owner's queue (of ports::ListenerCommandPtr).
struct SharedCellValue;
using SharedCellPtr = std::shared_ptr<const SharedCellValue>;

// The references the start hands to the context. The other services it is to carry (daemon
// client, cloud, capture, HTTP client, update service, agent state, endpoint switches, token cell,
// power state, lifecycle context) join as their modules arrive.
struct AgentContextRefs {
    event_hub::EventHub event_hub;
    bool server_mode = false;
};

// AgentContext: the one record through which the shell, the clipboard watch and the gateway reach
// the agent. Built once per start, then shared (by shared_ptr) and never changed.
class AgentContext {
public:
    // Makes the identity (base capabilities, new instance id) and the empty queue and cell.
    // The random source cannot fail here: the system generator aborts the process instead.
    static AgentContext create(AgentContextRefs refs);

    // Stores the gateway's state, releasing any stored before, and lists "agent.deviceLink" last
    // unless it is listed already.
    [[nodiscard]] AgentContext with_gateway_state(std::shared_ptr<gateway::GatewayState> state) &&;

    // What every hello answer of the gateway carries.
    const protocol::ServiceHello& identity() const noexcept { return identity_; }
    bool server_mode() const noexcept { return refs_.server_mode; }
    const event_hub::EventHub& event_hub() const noexcept { return refs_.event_hub; }
    const std::shared_ptr<gateway::GatewayState>& gateway_state() const noexcept { return gateway_state_; }

    // A sending end of the listener owner's queue (4 messages).
    async::Sender<ports::ListenerCommandPtr> listener_commands() const { return listener_sender_; }
    // Hands the receiving end to the listener owner: the first caller gets it, later ones nothing.
    boost::asio::awaitable<std::optional<async::Receiver<ports::ListenerCommandPtr>>> take_listener_receiver() const;

    // The shared single-value cell; nobody observes it until a service subscribes.
    async::WatchSender<SharedCellPtr>& shared_cell() noexcept { return shared_cell_; }
    const async::WatchSender<SharedCellPtr>& shared_cell() const noexcept { return shared_cell_; }

private:
    struct ListenerSlot {
        async::AsyncMutex mutex;
        std::optional<async::Receiver<ports::ListenerCommandPtr>> receiver;
    };

    AgentContext(AgentContextRefs refs, protocol::ServiceHello identity,
                 std::pair<async::Sender<ports::ListenerCommandPtr>, async::Receiver<ports::ListenerCommandPtr>> queue,
                 async::WatchSender<SharedCellPtr> cell);

    AgentContextRefs refs_;
    protocol::ServiceHello identity_;
    async::Sender<ports::ListenerCommandPtr> listener_sender_;
    std::shared_ptr<ListenerSlot> listener_slot_;
    async::WatchSender<SharedCellPtr> shared_cell_;
    std::shared_ptr<gateway::GatewayState> gateway_state_;
};

}  // namespace quorvale::agent::gateway
