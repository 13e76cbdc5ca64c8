// endpoint.hpp: the daemon's published endpoint: the file "daemon-endpoint.json" or the default URL.
// The default URL is dialled only while a daemon of this data directory holds its lock unpublished.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "async/wait_list.hpp"
#include "base/result.hpp"
#include "daemon_client/paths.hpp"
#include "protocol/record.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

// The content of "daemon-endpoint.json".
struct LocalEndpoint {
    std::string rpc_url;

    bool operator==(const LocalEndpoint&) const = default;
    QUORVALE_JSON_CODEC(LocalEndpoint);

    static constexpr auto json_record() {
        return protocol::record("LocalEndpoint", protocol::field("rpcUrl", &LocalEndpoint::rpc_url));
    }
};

// The endpoint to dial, nothing (no endpoint known yet), or why the published file is unusable
// ("could not read {}: {}", "{} is not valid: {}"). A URL found is stored in the current-endpoint
// slot. Without a file the default URL is given while the engine's lease is taken
// (`probe_daemon_lease`); with `supervised_running` a missing file never gives it.
net::awaitable<Result<std::optional<ResolvedEndpoint>, std::string>> read_published(const DaemonPaths& paths,
                                                                                   bool supervised_running);

}  // namespace quorvale::agent::daemon_client
