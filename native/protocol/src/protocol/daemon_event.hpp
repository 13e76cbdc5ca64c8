// daemon_event.hpp: the daemon's event vocabulary, adjacently tagged "type"/"data", 24 variants.
// Read with either member first from a parsed value or buffered content; written back byte-stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/component_status.hpp"
#include "protocol/config.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/engine_message.hpp"
#include "protocol/group.hpp"
#include "protocol/plugin.hpp"
#include "protocol/plugin_view.hpp"
#include "protocol/queue.hpp"
#include "protocol/record.hpp"
#include "protocol/runtime_stats.hpp"
#include "protocol/selection.hpp"
#include "protocol/task.hpp"
#include "protocol/task_notice.hpp"
#include "protocol/task_runtime.hpp"
#include "protocol/webhook.hpp"

// The struct and unit variants of DaemonEvent stand outside it only because a nested struct's
// member initialisers are unusable until the enclosing struct is complete; the union names them
// DaemonEvent::TablesReloading and so on. A struct variant's payload is an object, never an array.
namespace quorvale::protocol::daemon_event {

// The daemon reloads the task table ("tasks" present) or the queue table ("queue" present); only
// which of them are present matters, and an absent one is left out when written.
struct TablesReloading {
    static constexpr std::string_view kVariantName = "TablesReloading";
    std::optional<std::uint64_t> tasks;
    std::optional<std::uint64_t> queue;

    bool operator==(const TablesReloading&) const = default;

    static constexpr auto json_record() {
        using R = TablesReloading;
        return record("variant DaemonEvent::TablesReloading", field("tasks", &R::tasks), field("queue", &R::queue));
    }
};

struct TaskDeleted {
    static constexpr std::string_view kVariantName = "TaskDeleted";
    std::string task_id;

    bool operator==(const TaskDeleted&) const = default;

    static constexpr auto json_record() {
        return record("variant DaemonEvent::TaskDeleted", field("taskId", &TaskDeleted::task_id));
    }
};

struct TasksDeleted {
    static constexpr std::string_view kVariantName = "TasksDeleted";
    std::vector<std::string> task_ids;

    bool operator==(const TasksDeleted&) const = default;

    static constexpr auto json_record() {
        return record("variant DaemonEvent::TasksDeleted", field("taskIds", &TasksDeleted::task_ids));
    }
};

struct RssChanged {
    static constexpr std::string_view kVariantName = "RssChanged";
    std::string source_id;
    std::uint64_t item_revision = 0;

    bool operator==(const RssChanged&) const = default;

    static constexpr auto json_record() {
        using R = RssChanged;
        return record("variant DaemonEvent::RssChanged", field("sourceId", &R::source_id),
                      field("itemRevision", &R::item_revision));
    }
};

struct WebhooksCleared {
    static constexpr std::string_view kVariantName = "WebhooksCleared";
    static constexpr bool json_unit = true;

    bool operator==(const WebhooksCleared&) const = default;
};

// The selection `request_id` is no longer pending.
struct SelectionResolved {
    static constexpr std::string_view kVariantName = "SelectionResolved";
    std::string request_id;

    bool operator==(const SelectionResolved&) const = default;

    static constexpr auto json_record() {
        return record("variant DaemonEvent::SelectionResolved", field("requestId", &SelectionResolved::request_id));
    }
};

struct PluginViewClosed {
    static constexpr std::string_view kVariantName = "PluginViewClosed";
    std::string session;
    std::string reason;  // any text; carried as it came

    bool operator==(const PluginViewClosed&) const = default;

    static constexpr auto json_record() {
        using R = PluginViewClosed;
        return record("variant DaemonEvent::PluginViewClosed", field("session", &R::session),
                      field("reason", &R::reason));
    }
};

struct PluginToast {
    static constexpr std::string_view kVariantName = "PluginToast";
    std::string identity;
    std::string level;  // any text; carried as it came
    std::string text;

    bool operator==(const PluginToast&) const = default;

    static constexpr auto json_record() {
        using R = PluginToast;
        return record("variant DaemonEvent::PluginToast", field("identity", &R::identity), field("level", &R::level),
                      field("text", &R::text));
    }
};

}  // namespace quorvale::protocol::daemon_event

namespace quorvale::protocol {

struct DaemonEvent {
    using TablesReloading = daemon_event::TablesReloading;
    using TaskDeleted = daemon_event::TaskDeleted;
    using TasksDeleted = daemon_event::TasksDeleted;
    using RssChanged = daemon_event::RssChanged;
    using WebhooksCleared = daemon_event::WebhooksCleared;
    using SelectionResolved = daemon_event::SelectionResolved;
    using PluginViewClosed = daemon_event::PluginViewClosed;
    using PluginToast = daemon_event::PluginToast;

    // The alternatives follow the tags' order; each type occurs once, so std::get_if by type works.
    std::variant<TaskRuntimeDto,                   // taskRuntimeChanged
                 TaskActivityDto,                  // taskActivityAdded
                 Box<DaemonSnapshot>,              // snapshotReplaced
                 TablesReloading,                  // tablesReloading
                 WsServerMsg,                      // engine
                 TaskDto,                          // taskChanged
                 std::vector<TaskDto>,             // tasksChanged
                 TaskDeleted,                      // taskDeleted
                 TasksDeleted,                     // tasksDeleted
                 std::vector<QueueDto>,            // queuesChanged
                 std::vector<GroupDto>,            // groupsChanged
                 DaemonConfigSnapshot,             // configChanged
                 RssChanged,                       // rssChanged
                 std::vector<PluginDto>,           // pluginsChanged
                 std::vector<ComponentStatusDto>,  // componentsChanged
                 std::vector<WebhookDeliveryDto>,  // webhooksChanged
                 WebhooksCleared,                  // webhooksCleared
                 DaemonRuntimeStatsDto,            // runtimeStatsChanged
                 SelectionRequestDto,              // selectionPending
                 SelectionResolved,                // selectionResolved
                 TaskNoticeDto,                    // taskNotice
                 PluginViewFrameDto,               // pluginViewFrame
                 PluginViewClosed,                 // pluginViewClosed
                 PluginToast>                      // pluginToast
        payload;

    static constexpr std::string_view kTags[] = {
        "taskRuntimeChanged", "taskActivityAdded", "snapshotReplaced",  "tablesReloading",   "engine",
        "taskChanged",        "tasksChanged",      "taskDeleted",       "tasksDeleted",      "queuesChanged",
        "groupsChanged",      "configChanged",     "rssChanged",        "pluginsChanged",    "componentsChanged",
        "webhooksChanged",    "webhooksCleared",   "runtimeStatsChanged", "selectionPending", "selectionResolved",
        "taskNotice",         "pluginViewFrame",   "pluginViewClosed",  "pluginToast",
    };

    // The wire tag of the event held.
    std::string_view tag() const noexcept { return kTags[payload.index()]; }

    bool operator==(const DaemonEvent&) const = default;
    // from_value is the reader of a parsed value (also called from_tagged), from_content the
    // reader of buffered content; write_json appends the compact text.
    QUORVALE_JSON_CODEC(DaemonEvent);

    [[nodiscard]] static Result<DaemonEvent, ReadError> from_tagged(const json::value& value) {
        return from_value(value);
    }
    // The variant index of a tag, compared byte for byte; an unknown tag gives the reader's
    // "unknown variant" error listing all 24 tags.
    [[nodiscard]] static Result<std::size_t, ReadError> variant_from_str(std::string_view tag);
    // The event of variant `index` read from its "data" alone, from a parsed value or from
    // buffered content.
    [[nodiscard]] static Result<DaemonEvent, ReadError> payload_from_value(std::size_t index, const json::value& data);
    [[nodiscard]] static Result<DaemonEvent, ReadError> payload_from_content(std::size_t index, const Content& data);

    // The union's own form (see daemon_event.cpp): struct variants take only an object, the unit
    // variant only null or nothing, and a tag may also be an object {"<tag>": null}.
    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, DaemonEvent& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, DaemonEvent& out, ReadContext& ctx);
    static void json_write(std::string& out, const DaemonEvent& event);
    static json::value json_to_value(const DaemonEvent& event);
};

}  // namespace quorvale::protocol
