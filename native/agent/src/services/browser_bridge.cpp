// browser_bridge.cpp: the bridge without a relay.
// Both operations fail plainly so the logs say the relay is missing instead of pretending it runs.
#include "services/browser_bridge.hpp"

namespace quorvale::agent::services::browser_bridge {

namespace {

class UnavailableBridge final : public NmhBridge {
public:
    explicit UnavailableBridge(BridgeContext context) : context_(std::move(context)) {}

    net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken, NmhReadySender) override {
        co_return Err(Error::message("native messaging IPC endpoint is unavailable (no browser relay in this build)"));
    }
    net::awaitable<RegistrationOutcome> ensure_registration(bool) override {
        co_return RegistrationOutcome(Error::message("no browser relay to register in this build"));
    }

private:
    BridgeContext context_;
};

}  // namespace

SniffRuleState sniff_rules(const std::filesystem::path& agent_data_dir) { return SniffRuleState{agent_data_dir / "sniff-rules"}; }

std::shared_ptr<NmhBridge> create(BridgeContext context) {
    return std::make_shared<UnavailableBridge>(std::move(context));
}

}  // namespace quorvale::agent::services::browser_bridge
