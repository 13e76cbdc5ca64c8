// control_check.cpp: the control credential check and the gateway's engine over it.
#include "device_link/service/control_check.hpp"

namespace quorvale::agent::device_link::service {

net::awaitable<std::optional<std::string>> ControlCredentialEngine::verify_control_credential(std::string credential) {
    auto manager = engine_ ? engine_() : nullptr;
    if (!manager) co_return std::nullopt;
    co_return co_await manager->verify_control_token(std::move(credential));
}

net::awaitable<Result<void, Error>> ControlCredentialEngine::refresh_endpoint(listener::SocketAddress) {
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::device_link::service
