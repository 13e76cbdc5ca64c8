// identity.cpp: the agent's service identity and the construction of the agent context.
// Clients tell a restarted agent by its instance id, so it comes from the system generator.
#include "gateway/identity.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/random.hpp"
#include "program/version.hpp"

namespace quorvale::agent::gateway {

protocol::ServiceHello service_identity() {
    protocol::ServiceHello hello;
    hello.role = protocol::PeerRole::agent;
    hello.service_name = std::string(program::kAgentName);
    hello.service_version = std::string(program::kAgentVersion);
    hello.protocol_version = protocol::kProtocolVersion;
    hello.instance_id = Uuid::new_v4().hyphenated();
    hello.capabilities.assign(kBaseCapabilities.begin(), kBaseCapabilities.end());
    return hello;
}

AgentContext::AgentContext(AgentContextRefs refs, protocol::ServiceHello identity,
                           std::pair<async::Sender<ports::ListenerCommandPtr>, async::Receiver<ports::ListenerCommandPtr>> queue,
                           async::WatchSender<SharedCellPtr> cell)
    : refs_(std::move(refs)),
      identity_(std::move(identity)),
      listener_sender_(std::move(queue.first)),
      listener_slot_(std::make_shared<ListenerSlot>()),
      shared_cell_(std::move(cell)) {
    listener_slot_->receiver.emplace(std::move(queue.second));
}

AgentContext AgentContext::create(AgentContextRefs refs) {
    // The cell's first receiver is dropped at once: the cell starts with no observer.
    auto cell = async::watch<SharedCellPtr>(nullptr);
    return AgentContext(std::move(refs), service_identity(), async::channel<ports::ListenerCommandPtr>(kListenerQueueCapacity),
                        std::move(cell.first));
}

AgentContext AgentContext::with_gateway_state(std::shared_ptr<gateway::GatewayState> state) && {
    gateway_state_ = std::move(state);
    auto& capabilities = identity_.capabilities;
    if (std::find(capabilities.begin(), capabilities.end(), kDeviceLinkCapability) == capabilities.end()) {
        capabilities.emplace_back(kDeviceLinkCapability);
    }
    return std::move(*this);
}

boost::asio::awaitable<std::optional<async::Receiver<ports::ListenerCommandPtr>>> AgentContext::take_listener_receiver() const {
    auto slot = listener_slot_;
    auto guard = co_await slot->mutex.lock();
    co_return std::exchange(slot->receiver, std::nullopt);
}

}  // namespace quorvale::agent::gateway
