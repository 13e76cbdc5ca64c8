// browser_bridge.hpp: the browser bridge as the start builds it: its context over the daemon
// client, the capture state, a task-event hub, the platform opener and the sniff-rule documents,
// and the socket service that serves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "daemon_client/engine_client.hpp"
#include "ports/platform_actions.hpp"
#include "nmh/registry.hpp"
#include "protocol/record.hpp"
#include "task_events/task_events.hpp"
#include "capture/capture_service.hpp"
#include "ports/nmh_bridge.hpp"

namespace quorvale::agent::nmh::browser_bridge {

// The bridge as the start and the socket service see it.
using agent::ports::NmhBridge;

// The extension's report of the rule documents it holds: a sequence per document (absent: none
// held) and the epoch of its plugin pack.
struct SniffHave {
    std::optional<std::uint64_t> official;
    std::optional<std::uint64_t> community;
    std::optional<std::uint64_t> revocations;
    std::optional<std::uint64_t> plugin;
    std::optional<std::string> plugin_epoch;

    bool operator==(const SniffHave&) const = default;
    static constexpr auto json_record() {
        using R = SniffHave;
        return protocol::record("Have", protocol::field("official", &R::official),
                                protocol::field("community", &R::community),
                                protocol::field("revocations", &R::revocations),
                                protocol::field("plugin", &R::plugin),
                                protocol::field("pluginEpoch", &R::plugin_epoch));
    }
};

// The signed sniff-rule documents the agent keeps for the extension. The answer is
// {official, community, revocations, status}: each document the extension lacks, else null.
class SniffRuleSource {
public:
    virtual ~SniffRuleSource() = default;
    virtual boost::asio::awaitable<boost::json::object> serve_request(SniffHave have, bool force) = 0;
};

struct BridgeContext {
    std::shared_ptr<daemon_client::EngineClient> daemon;
    std::shared_ptr<capture::CaptureService> capture;
    task_events::TaskEventHub task_events;
    std::shared_ptr<ports::PlatformActions> platform;
    // Absent: the extension is told "sniff_rules" is not an action of this bridge.
    std::shared_ptr<SniffRuleSource> sniff_rules;
};

// The socket service at `socket_path` (absent: no home directory, so no bridge), and the browser
// registration at `place`.
std::shared_ptr<NmhBridge> create(BridgeContext context, std::optional<std::filesystem::path> socket_path,
                                  nmh::RegistryPlace place);

}  // namespace quorvale::agent::nmh::browser_bridge
