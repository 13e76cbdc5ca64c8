// options.hpp: the options of a headless (--server) start, as the runtime reads them.
// Their presence is what makes a run server mode; the quit token is always the last member.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/shutdown_token.hpp"
#include "listener/transport_types.hpp"

namespace quorvale::agent::server_mode {

// Where a demo download comes from: none, the agent's own /demo/file, or an operator's URL.
enum class DemoChoice { off, builtin, external };

struct ServerModeOptions {
    // The gateway listener's address; absent: the saved gateway settings decide.
    std::optional<listener::SocketAddress> listen;
    // QUORVALE_TOKEN as accepted by the access-key policy.
    std::optional<std::string> access_key;
    // QUORVALE_TOKEN_FORCE.
    bool force_token = false;
    // QUORVALE_WEBROOT.
    std::optional<std::filesystem::path> webroot;
    DemoChoice demo = DemoChoice::off;
    // The operator's URL when `demo` is external.
    std::string demo_url;
    // The text handed to the API host (the UI language).
    std::optional<std::string> api_text;
    // QUORVALE_ALLOW_LOCAL_PLATFORM.
    bool allow_local_platform = false;
    // QUORVALE_ALLOWED_HOSTS: names besides this machine's that the listener answers to.
    std::vector<std::string> allowed_hosts;
    // Cancelled by the first shutdown signal: the runtime then requests a full quit.
    async::ShutdownToken quit;
};

}  // namespace quorvale::agent::server_mode
