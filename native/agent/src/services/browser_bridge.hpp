// browser_bridge.hpp: the browser bridge as the start builds it in tray mode: its context over
// the daemon client, the capture state, a task-event hub and the rule packs.
// This build has no native-messaging relay: the service reports itself unavailable at once.
#pragma once

#include <filesystem>
#include <memory>

#include "daemon_client/client.hpp"
#include "runtime/task_events.hpp"
#include "services/capture.hpp"
#include "services/nmh_port.hpp"

namespace quorvale::agent::services::browser_bridge {

// The rule-pack state: the `sniff-rules` folder of the agent data directory.
struct SniffRuleState {
    std::filesystem::path dir;
};

SniffRuleState sniff_rules(const std::filesystem::path& agent_data_dir);

struct BridgeContext {
    daemon_client::DaemonClient daemon;
    std::shared_ptr<capture::CaptureService> capture;
    task_events::TaskEventHub task_events;
    SniffRuleState rules;
};

std::shared_ptr<NmhBridge> create(BridgeContext context);

}  // namespace quorvale::agent::services::browser_bridge
