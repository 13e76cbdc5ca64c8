// gateway_endpoint.hpp: `gateway-endpoint.json`, where local clients learn the gateway's address.
// The file is rewritten only when its bytes change, so clients watching it see no false updates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "state/state_error.hpp"

namespace quorvale::agent::state {

// The address a listener is bound to: an IPv4 or IPv6 literal and a port.
struct ListenAddress {
    std::string ip;
    std::uint16_t port = 0;
};

// The folder of gateway-endpoint.json: none in server mode; the token file's folder when
// QUORVALE_AGENT_TOKEN_FILE is set ("." when it has none); else the agent data directory.
std::optional<std::filesystem::path> gateway_endpoint_dir(bool tray_mode, const std::optional<std::string>& token_file,
                                                          const std::filesystem::path& agent_data_dir);

// "ws://a.b.c.d:port/rpc" or "ws://[v6]:port/rpc", an unspecified address published as the
// loopback of its family. Fails for text that is no IP address.
Result<std::string, AgentStateError> gateway_rpc_url(const ListenAddress& address);

// {"rpcUrl":"..."} without white space or line feed.
std::string gateway_endpoint_bytes(const std::string& rpc_url);

class GatewayEndpointFile {
public:
    // Writes <dir>/gateway-endpoint.json for `address` unless it already holds exactly these bytes.
    // Blocking: run on the blocking pool.
    [[nodiscard]] static Result<void, AgentStateError> write(const std::filesystem::path& agent_data_dir,
                                                             const std::filesystem::path& dir,
                                                             const ListenAddress& address);
};

}  // namespace quorvale::agent::state
