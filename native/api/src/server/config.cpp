// config.cpp: reading the API settings at a request: the switches when the set is present, else
// the static flags.
#include "server/config.hpp"

namespace quorvale::api {

std::shared_ptr<const std::string> LocalApiConfig::token_snapshot() const {
    if (!token) return std::make_shared<const std::string>();
    return token->load();
}

EndpointToggles LocalApiConfig::switches() const {
    if (toggles) return toggles->load();
    return {.takeover = takeover_enabled,
            .jsonrpc = jsonrpc_enabled,
            .api = api_enabled,
            .mcp = mcp_enabled,
            .cors = cors_allow_all};
}

}  // namespace quorvale::api
