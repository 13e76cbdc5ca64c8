// daemon_snapshot.hpp: the daemon's whole observable state, read by a newly connected agent.
// Readers build a complete snapshot or none; only the two totals are left out, while absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/component_status.hpp"
#include "protocol/config.hpp"
#include "protocol/group.hpp"
#include "protocol/plugin.hpp"
#include "protocol/queue.hpp"
#include "protocol/queue_order.hpp"
#include "protocol/record.hpp"
#include "protocol/rss.hpp"
#include "protocol/runtime_stats.hpp"
#include "protocol/selection.hpp"
#include "protocol/task.hpp"
#include "protocol/task_runtime.hpp"
#include "protocol/webhook.hpp"

namespace quorvale::protocol {

struct DaemonSnapshot {
    TaskRuntimeDto::Map task_runtime;
    std::vector<TaskDto> tasks;
    // Present when the daemon left `tasks` or the queue order out; the rest is loaded by pages.
    std::optional<std::uint64_t> task_total;
    std::optional<std::uint64_t> queue_total;
    std::vector<QueueDto> queues;
    std::vector<QueuePositionDto> queue_positions;
    std::vector<GroupDto> groups;
    DaemonConfigSnapshot config;
    std::vector<RssSourceDto> rss_sources;
    std::map<std::string, std::uint64_t> rss_item_revisions;  // by RSS source id
    std::vector<PluginDto> plugins;
    std::vector<ComponentStatusDto> components;
    std::vector<WebhookDeliveryDto> webhook_deliveries;
    std::vector<std::string> priority;  // in the daemon's order
    DaemonRuntimeStatsDto runtime_stats;
    std::vector<SelectionRequestDto> pending_selections;

    bool operator==(const DaemonSnapshot&) const = default;
    QUORVALE_JSON_CODEC(DaemonSnapshot);
    // The member "data" of the event that carries the snapshot.
    void write_json_field(std::string& out) const { write_json_field(out, "data"); }

    static constexpr auto json_record() {
        using R = DaemonSnapshot;
        return record("DaemonSnapshot",
                      field("taskRuntime", &R::task_runtime, or_default),
                      field("tasks", &R::tasks, or_default),
                      field("taskTotal", &R::task_total, or_default),
                      field("queueTotal", &R::queue_total, or_default),
                      field("queues", &R::queues),
                      field("queuePositions", &R::queue_positions, or_default),
                      field("groups", &R::groups),
                      field("config", &R::config),
                      field("rssSources", &R::rss_sources),
                      field("rssItemRevisions", &R::rss_item_revisions),
                      field("plugins", &R::plugins),
                      field("components", &R::components),
                      field("webhookDeliveries", &R::webhook_deliveries),
                      field("priority", &R::priority),
                      field("runtimeStats", &R::runtime_stats),
                      field("pendingSelections", &R::pending_selections));
    }
};

}  // namespace quorvale::protocol
