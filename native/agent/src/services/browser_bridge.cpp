// browser_bridge.cpp: the bridge as the runtime sees it: the socket service over the bridge
// context. Registering the relay with the browsers is not part of this build yet.
#include "services/browser_bridge.hpp"

#include "nmh/ipc.hpp"

namespace quorvale::agent::services::browser_bridge {

namespace {

class SocketBridge final : public NmhBridge {
public:
    explicit SocketBridge(BridgeContext context) : context_(std::move(context)) {}

    net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken shutdown, NmhReadySender ready) override {
        BridgeContext context = context_;
        co_return co_await nmh::serve_ipc(std::move(context), std::move(shutdown), std::move(ready));
    }
    net::awaitable<RegistrationOutcome> ensure_registration(bool) override {
        co_return RegistrationOutcome(Error::message("browser relay registration is not available in this build"));
    }

private:
    BridgeContext context_;
};

}  // namespace

SniffRuleState sniff_rules(const std::filesystem::path& agent_data_dir) { return SniffRuleState{agent_data_dir / "sniff-rules"}; }

std::shared_ptr<NmhBridge> create(BridgeContext context) {
    return std::make_shared<SocketBridge>(std::move(context));
}

}  // namespace quorvale::agent::services::browser_bridge
