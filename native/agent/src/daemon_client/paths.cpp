// paths.cpp: where the engine daemon is found, and the checks every daemon URL must pass.
// The checks keep the agent from ever sending the token proof anywhere but the loopback interface.
#include "daemon_client/paths.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "daemon_client/url.hpp"

namespace quorvale::agent::daemon_client {

// Works out the daemon's files and starting endpoint from the agent's settings, and checks or
// rewrites daemon URLs. create builds the path set along with the shared cells for the HTTP access
// and the current endpoint, which start out empty and at the initial URL. The URL functions keep
// no state: each parses its text anew and returns the first failure as an error text. validate
// also takes the name localhost, while validate_configured needs a literal address because it
// returns a socket address.
DaemonPaths DaemonPaths::create(std::optional<std::string> configured_url, std::filesystem::path token_file,
                                const std::filesystem::path& daemon_data_dir) {
    DaemonPaths paths;
    // Copied before the next line moves `configured_url` away; it seeds `current_endpoint` below.
    const std::string initial = configured_url ? *configured_url : std::string(kDefaultDaemonUrl);
    paths.configured_url = std::move(configured_url);
    // Must be taken before `token_file` is moved into the token source.
    const auto token_dir = token_file.parent_path();
    // A bare file name such as "token" has no parent path, so the endpoint file then falls back to
    // the data directory. The lock file is placed there in either case.
    paths.endpoint_file = (token_dir.empty() ? daemon_data_dir : token_dir) / kEndpointFileName;
    paths.lock_file = daemon_data_dir / kLockFileName;
    paths.token = TokenSource::file(std::move(token_file));
    paths.http_access = std::make_shared<async::RwCell<std::optional<DaemonHttpAccess>>>();
    paths.current_endpoint = std::make_shared<async::RwCell<std::string>>(initial);
    return paths;
}

namespace daemon_url {

namespace {

bool is_localhost(std::string_view host) {
    return text::equals_ignoring_ascii_case(host, "localhost");
}

}  // namespace

Result<void, std::string> validate(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return Err(std::move(parsed).error());
    if (parsed->scheme != "ws") return Err(std::string("daemon URL must use ws"));
    if (parsed->host.empty()) return Err(std::string("daemon URL has no host"));
    const std::string host = parsed->bare_host();
    if (is_localhost(host)) return {};
    if (auto v4 = parse_ipv4(host); v4 && (*v4 >> 24) == 127) return {};
    if (is_ipv6_loopback(host)) return {};
    return Err(std::string("daemon URL must be loopback"));
}

Result<SocketAddress, std::string> validate_configured(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return Err(std::move(parsed).error());
    if (parsed->host.empty()) return Err(std::string("daemon URL has no host"));
    const std::string host = parsed->bare_host();
    // A URL without a port gets 80, the default port of ws.
    const std::uint16_t port = parsed->port.value_or(80);
    if (auto v4 = parse_ipv4(host)) {
        if ((*v4 >> 24) != 127) return Err(std::string("daemon URL must be loopback"));
        return SocketAddress{host, port, false};
    }
    if (is_ipv6(host)) {
        if (!is_ipv6_loopback(host)) return Err(std::string("daemon URL must be loopback"));
        return SocketAddress{host, port, true};
    }
    // Host names end up here, localhost included, since no name is looked up.
    return Err(std::string("invalid IP address syntax"));
}

Result<std::string, std::string> http_base_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return Err(std::move(parsed).error());
    std::string scheme;
    if (parsed->scheme == "ws" || parsed->scheme == "http") {
        scheme = "http";
    } else if (parsed->scheme == "wss" || parsed->scheme == "https") {
        scheme = "https";
    } else {
        return Err("unsupported daemon URL scheme " + parsed->scheme);
    }
    if (parsed->host.empty()) return Err(std::string("daemon URL has no host"));
    std::string base = scheme + "://";
    if (!parsed->userinfo.empty()) base += parsed->userinfo + "@";
    base += parsed->host;
    // The default port of the new scheme is implied, as a URL serialiser would leave it out.
    const bool default_port = parsed->port && ((scheme == "http" && *parsed->port == 80) ||
                                               (scheme == "https" && *parsed->port == 443));
    // The default is judged by the new scheme: port 80 is left out after http but kept after
    // https.
    if (parsed->port && !default_port) {
        base += ':';
        base += std::to_string(*parsed->port);
    }
    base += "/";
    return base;
}

}  // namespace daemon_url

}  // namespace quorvale::agent::daemon_client
