// browser_bridge.cpp: the bridge as the runtime sees it: the socket service over the bridge
// context. Registering the relay with the browsers is not part of this build yet.
#include "services/browser_bridge.hpp"

#include "nmh/ipc.hpp"

namespace quorvale::agent::services::browser_bridge {

namespace {

class SocketBridge final : public NmhBridge {
public:
    SocketBridge(BridgeContext context, std::optional<std::filesystem::path> socket_path)
        : context_(std::move(context)), socket_path_(std::move(socket_path)) {}

    net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken shutdown, NmhReadySender ready) override {
        BridgeContext context = context_;
        auto path = socket_path_;
        co_return co_await nmh::serve_ipc(std::move(context), std::move(path), std::move(shutdown), std::move(ready));
    }
    net::awaitable<RegistrationOutcome> ensure_registration(bool) override {
        co_return RegistrationOutcome(Error::message("browser relay registration is not available in this build"));
    }

private:
    BridgeContext context_;
    std::optional<std::filesystem::path> socket_path_;
};

}  // namespace

std::shared_ptr<NmhBridge> create(BridgeContext context, std::optional<std::filesystem::path> socket_path) {
    return std::make_shared<SocketBridge>(std::move(context), std::move(socket_path));
}

}  // namespace quorvale::agent::services::browser_bridge
