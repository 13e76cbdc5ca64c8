// local_api.hpp: the management API's settings as the start assembles them once from the
// gateway settings, and the reader that turns the nine "local_server_*" texts into values.
// A flag is on only for the exact text "true"; an unreadable port falls back to 17800.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "state/agent_state.hpp"

namespace quorvale::agent::api_host::local_api {

inline constexpr std::uint16_t kDefaultPort = 17800;

// What the reader gives.
struct LocalApiSettings {
    bool enabled = true;
    std::uint16_t port = kDefaultPort;
    std::string token;
    bool takeover = true;
    bool jsonrpc = true;
    bool api = false;
    bool mcp = false;
    bool lan = false;
    bool cors_allow_all = false;

    bool operator==(const LocalApiSettings&) const = default;
};

using SettingsMap = std::map<std::string, std::string, std::less<>>;

// Absent keys keep the defaults above.
LocalApiSettings read_settings(const SettingsMap& values);

// The nine texts built from the gateway settings and the gateway user token.
SettingsMap settings_map(const protocol::GatewayStatusDto& gateway, const std::string& user_token);

}  // namespace quorvale::agent::api_host::local_api
