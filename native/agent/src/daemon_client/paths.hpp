// paths.hpp: where the engine daemon is found: its endpoint file, lock, token and URL checks.
// DaemonPaths is built once and shared; its two slots change while the agent runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/rw_cell.hpp"
#include "base/result.hpp"

namespace quorvale::agent::daemon_client {

inline constexpr std::string_view kDefaultDaemonUrl = "ws://127.0.0.1:17801/rpc";
inline constexpr std::string_view kEndpointFileName = "daemon-endpoint.json";
inline constexpr std::string_view kLockFileName = "daemon.lock";
inline constexpr std::string_view kTokenFileName = "daemon.token";

// TokenSource: where the shared daemon token comes from, read anew for every link.
struct TokenSource {
    std::variant<std::filesystem::path, std::string> source;  // a file, or the token itself

    static TokenSource file(std::filesystem::path path) { return {std::move(path)}; }
    static TokenSource value(std::string token) { return {std::move(token)}; }
};

// DaemonHttpAccess: the daemon's HTTP base URL and the credential derived on the current link.
struct DaemonHttpAccess {
    std::string base_url;    // e.g. "http://127.0.0.1:17801/"
    std::string credential;  // 64 lowercase hexadecimal digits

    bool operator==(const DaemonHttpAccess&) const = default;
};

// DaemonPaths: the daemon's location as the agent knows it.
struct DaemonPaths {
    std::optional<std::string> configured_url;  // QUORVALE_DAEMON_URL, used as it is
    std::filesystem::path endpoint_file;        // unused with a configured URL
    std::filesystem::path lock_file;            // unused with a configured URL
    TokenSource token;
    // Filled while a link is established; empty otherwise.
    std::shared_ptr<async::RwCell<std::optional<DaemonHttpAccess>>> http_access;
    // The daemon URL last resolved; starts as the configured or the default URL.
    std::shared_ptr<async::RwCell<std::string>> current_endpoint;

    // Touches no file. Without a configured URL the endpoint file sits beside the token file (in
    // the daemon data directory when the token path has no folder), the lock in the data directory.
    static DaemonPaths create(std::optional<std::string> configured_url, std::filesystem::path token_file,
                              const std::filesystem::path& daemon_data_dir);
};

// Where an endpoint came from; decides how a refusal on it is treated.
enum class EndpointSource { configured, published, default_url };

struct ResolvedEndpoint {
    std::string url;
    EndpointSource source = EndpointSource::configured;

    bool operator==(const ResolvedEndpoint&) const = default;
};

namespace daemon_url {

// A loopback "ws" URL: "localhost" in any case, 127.0.0.0/8 or ::1. The error is the text.
[[nodiscard]] Result<void, std::string> validate(std::string_view url);

// The socket address a launched daemon must bind, from a configured URL; hosts must be IP
// addresses here. The port is the URL's, else 80.
struct SocketAddress {
    std::string ip;  // dotted IPv4 or IPv6 text without brackets
    std::uint16_t port = 0;
    bool is_v6 = false;

    bool operator==(const SocketAddress&) const = default;
};
[[nodiscard]] Result<SocketAddress, std::string> validate_configured(std::string_view url);

// The daemon's HTTP base URL for a link URL: ws → http, wss → https (http, https kept), path
// emptied and query removed; the error names why it cannot be built.
[[nodiscard]] Result<std::string, std::string> http_base_url(std::string_view url);

}  // namespace daemon_url

}  // namespace quorvale::agent::daemon_client
