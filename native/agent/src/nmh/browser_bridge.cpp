// browser_bridge.cpp: the bridge as the runtime sees it: the socket service over the bridge
// context and the check of the relay's registration with the browsers.
#include "nmh/browser_bridge.hpp"

#include "nmh/ipc.hpp"
#include "nmh/registration_check.hpp"

namespace quorvale::agent::nmh::browser_bridge {

namespace {

// Holds what the bridge was built with and hands a copy to each call, so the members stay whole
// for the next one.
class SocketBridge final : public NmhBridge {
public:
    SocketBridge(BridgeContext context, std::optional<std::filesystem::path> socket_path, nmh::RegistryPlace place)
        : context_(std::move(context)), socket_path_(std::move(socket_path)), place_(std::move(place)) {}

    net::awaitable<Result<void, Error>> serve_ipc(async::ShutdownToken shutdown, ports::NmhReadySender ready) override {
        // Copied rather than moved: a move would leave the member empty for a later call. The
        // copy's shared pointers still lead to the same daemon client and capture service. Once
        // these copies are made, the coroutine no longer reads this object.
        BridgeContext context = context_;
        auto path = socket_path_;
        co_return co_await nmh::serve_ipc(std::move(context), std::move(path), std::move(shutdown), std::move(ready));
    }
    net::awaitable<ports::RegistrationOutcome> ensure_registration(bool socket_ready) override {
        // As in serve_ipc, the check works on its own copy and place_ stays usable for another
        // run.
        nmh::RegistryPlace place = place_;
        co_return co_await nmh::check_registration(std::move(place), socket_ready);
    }

private:
    BridgeContext context_;
    std::optional<std::filesystem::path> socket_path_;
    nmh::RegistryPlace place_;
};

}  // namespace

std::shared_ptr<NmhBridge> create(BridgeContext context, std::optional<std::filesystem::path> socket_path,
                                  nmh::RegistryPlace place) {
    return std::make_shared<SocketBridge>(std::move(context), std::move(socket_path), std::move(place));
}

}  // namespace quorvale::agent::nmh::browser_bridge
