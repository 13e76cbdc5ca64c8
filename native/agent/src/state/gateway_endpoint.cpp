// gateway_endpoint.cpp: `gateway-endpoint.json`, where local clients learn the gateway's address.
// A client cannot connect to 0.0.0.0 or ::, so those are published as the loopback address.
#include "state/gateway_endpoint.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "state/paths.hpp"
#include "state/atomic_file.hpp"

namespace quorvale::agent::state {

std::optional<std::filesystem::path> gateway_endpoint_dir(bool tray_mode, const std::optional<std::string>& token_file,
                                                          const std::filesystem::path& agent_data_dir) {
    // Tested first, so a token file setting has no effect outside tray mode.
    if (!tray_mode) return std::nullopt;
    if (token_file) {
        const std::filesystem::path parent = std::filesystem::path(*token_file).parent_path();
        return parent.empty() ? std::filesystem::path(".") : parent;
    }
    return agent_data_dir;
}

// Parses the text and prints it again, so different spellings of one address give the same URL:
// 0:0:0:0:0:0:0:1 becomes ::1. The unchanged check in GatewayEndpointFile::write gains from this.
Result<std::string, AgentStateError> gateway_rpc_url(const ListenAddress& address) {
    in_addr v4{};
    in6_addr v6{};
    char text[INET6_ADDRSTRLEN] = {};
    std::string host;
    if (::inet_pton(AF_INET, address.ip.c_str(), &v4) == 1) {
        if (v4.s_addr == htonl(INADDR_ANY)) v4.s_addr = htonl(INADDR_LOOPBACK);
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        host = text;
    } else if (::inet_pton(AF_INET6, address.ip.c_str(), &v6) == 1) {
        if (std::memcmp(&v6, &in6addr_any, sizeof v6) == 0) v6 = in6addr_loopback;
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        host.reserve(std::strlen(text) + 2);
        host.append("[").append(text).append("]");
    } else {
        return Err(io_error(std::make_error_code(std::errc::invalid_argument)));
    }
    return "ws://" + host + ":" + std::to_string(address.port) + "/rpc";
}

std::string gateway_endpoint_bytes(const std::string& rpc_url) {
    // The URL holds only address characters, digits and punctuation that need no escaping.
    return "{\"rpcUrl\":\"" + rpc_url + "\"}";
}

Result<void, AgentStateError> GatewayEndpointFile::write(const std::filesystem::path& agent_data_dir,
                                                         const std::filesystem::path& dir,
                                                         const ListenAddress& address) {
    const std::filesystem::path path = dir / state::paths::kGatewayEndpointFile;
    // Built before the disk is touched, so a bad address leaves the published file as it was.
    auto url = gateway_rpc_url(address);
    if (!url.ok()) return Err(std::move(url).error());
    const std::string bytes = gateway_endpoint_bytes(*url);

    auto current = atomic_file::read_optional(path);
    // A missing file is not an error here and goes on to be written; one that cannot be read ends
    // the call instead of being replaced.
    if (!current.ok()) return Err(std::move(current).error());
    // Compares exact bytes, so even an added line feed causes a rewrite.
    if (current->has_value() && **current == bytes) return {};

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err(io_error(ec));
    return atomic_file::write(agent_data_dir, path, atomic_file::kEndpointPrefix, bytes);
}

}  // namespace quorvale::agent::state
