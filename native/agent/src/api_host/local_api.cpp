// local_api.cpp: the settings reader of the management API.
// The start always fills every key; the defaults matter for maps built elsewhere.
#include "api_host/local_api.hpp"

#include <charconv>

namespace quorvale::agent::api_host::local_api {

namespace {

// Carries the API settings through a flat map of texts: settings_map writes the entries, and
// read_settings parses them back into a LocalApiSettings. Each value is parsed on its own, so a
// missing or malformed entry leaves the others unaffected. A missing flag gives nullopt here,
// which lets read_settings keep the struct's default, while a flag that is present with another
// text than "true" counts as off.
std::optional<bool> flag(const SettingsMap& values, std::string_view key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second == "true";
}

std::uint16_t port_of(const SettingsMap& values) {
    auto it = values.find("local_server_port");
    if (it == values.end()) return kDefaultPort;
    std::string_view text = it->second;
    // from_chars accepts no plus sign, so one is taken off first: "+8080" gives 8080, while "++80"
    // still fails and gives the default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number that fits 16 bits: "80x" stops before the end and "70000" is
    // out of range, so both give the default.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return kDefaultPort;
    return port;
}

std::string_view text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

LocalApiSettings read_settings(const SettingsMap& values) {
    LocalApiSettings out;
    out.enabled = flag(values, "local_server_enabled").value_or(out.enabled);
    out.port = port_of(values);
    if (auto it = values.find("local_server_token"); it != values.end()) out.token = it->second;
    out.takeover = flag(values, "local_server_takeover_enabled").value_or(out.takeover);
    out.jsonrpc = flag(values, "local_server_jsonrpc_enabled").value_or(out.jsonrpc);
    out.api = flag(values, "local_server_api_enabled").value_or(out.api);
    out.mcp = flag(values, "local_server_mcp_enabled").value_or(out.mcp);
    out.lan = flag(values, "local_server_lan_enabled").value_or(out.lan);
    out.cors_allow_all = flag(values, "local_server_cors_allow_all").value_or(out.cors_allow_all);
    return out;
}

SettingsMap settings_map(const protocol::GatewayStatusDto& gateway, const std::string& user_token) {
    SettingsMap map;
    // A constant rather than a gateway value, so a map built here reads back as enabled.
    map.emplace("local_server_enabled", "true");
    map.emplace("local_server_port", std::to_string(gateway.port));
    map.emplace("local_server_token", user_token);
    map.emplace("local_server_takeover_enabled", text_of(gateway.takeover_enabled));
    map.emplace("local_server_jsonrpc_enabled", text_of(gateway.jsonrpc_enabled));
    map.emplace("local_server_api_enabled", text_of(gateway.api_enabled));
    map.emplace("local_server_mcp_enabled", text_of(gateway.mcp_enabled));
    map.emplace("local_server_lan_enabled", text_of(gateway.lan_enabled));
    map.emplace("local_server_cors_allow_all", text_of(gateway.cors_enabled));
    return map;
}

}  // namespace quorvale::agent::api_host::local_api
