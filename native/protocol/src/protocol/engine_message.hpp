// engine_message.hpp: the download engine's message union, the payload of the daemon event "engine".
// Tagged by "type" among the message's own members, in any position; values are carried as they came.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "protocol/engine_plugin.hpp"
#include "protocol/engine_queue.hpp"
#include "protocol/engine_transfer.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// Holds one engine message as a variant, next to a table of wire tags in the same order. The
// variant's index ties the two together: tag() turns the index of the message held into its text,
// and variant_from_str() turns a text back into an index. The union descriptor gives the codec the
// same member and table, so reading and writing follow that order too. The aliases let callers
// name a message type through this struct although the types are declared in their own namespace.
// A default-constructed message holds the first alternative, TaskProgress.
struct WsServerMsg {
    using TaskProgress = ws_server_msg::TaskProgress;
    using TasksSnapshot = ws_server_msg::TasksSnapshot;
    using SegmentProgress = ws_server_msg::SegmentProgress;
    using SegmentSplit = ws_server_msg::SegmentSplit;
    using TaskCdnEvent = ws_server_msg::TaskCdnEvent;
    using TaskMetaProbed = ws_server_msg::TaskMetaProbed;
    using QueuesChanged = ws_server_msg::QueuesChanged;
    using TaskQueueChanged = ws_server_msg::TaskQueueChanged;
    using TaskRouteChanged = ws_server_msg::TaskRouteChanged;
    using QueuePositionsChanged = ws_server_msg::QueuePositionsChanged;
    using QueueOrderChanged = ws_server_msg::QueueOrderChanged;
    using FileMissingChanged = ws_server_msg::FileMissingChanged;
    using PriorityTaskChanged = ws_server_msg::PriorityTaskChanged;
    using HlsSelectionRequest = ws_server_msg::HlsSelectionRequest;
    using BtSelectionRequest = ws_server_msg::BtSelectionRequest;
    using ResolveVariantRequest = ws_server_msg::ResolveVariantRequest;
    using Pong = ws_server_msg::Pong;
    using PluginAutoDisabled = ws_server_msg::PluginAutoDisabled;
    using DuplicateTorrent = ws_server_msg::DuplicateTorrent;
    using PluginHookActivity = ws_server_msg::PluginHookActivity;
    using PluginsChanged = ws_server_msg::PluginsChanged;
    using GroupsChanged = ws_server_msg::GroupsChanged;
    using RssSourcesChanged = ws_server_msg::RssSourcesChanged;
    using RssItemsChanged = ws_server_msg::RssItemsChanged;
    using RssFeedValidated = ws_server_msg::RssFeedValidated;
    using ComponentProgress = ws_server_msg::ComponentProgress;
    using ComponentResult = ws_server_msg::ComponentResult;
    using LinkIncomingPairing = ws_server_msg::LinkIncomingPairing;
    using LinkDevicesChanged = ws_server_msg::LinkDevicesChanged;
    using WebhookDeliveriesChanged = ws_server_msg::WebhookDeliveriesChanged;

    // The alternatives follow the tags' order; each type occurs once, so std::get_if by type works.
    std::variant<TaskProgress, TasksSnapshot, SegmentProgress, SegmentSplit, TaskCdnEvent, TaskMetaProbed,
                 QueuesChanged, TaskQueueChanged, TaskRouteChanged, QueuePositionsChanged, QueueOrderChanged,
                 FileMissingChanged, PriorityTaskChanged, HlsSelectionRequest, BtSelectionRequest,
                 ResolveVariantRequest, Pong, PluginAutoDisabled, DuplicateTorrent, PluginHookActivity,
                 PluginsChanged, GroupsChanged, RssSourcesChanged, RssItemsChanged, RssFeedValidated,
                 ComponentProgress, ComponentResult, LinkIncomingPairing, LinkDevicesChanged,
                 WebhookDeliveriesChanged>
        message;

    // Entry i must be the tag of alternative i of the variant. "pong", for example, is entry 16,
    // and Pong is alternative 16, counting from 0. If two entries were swapped, tag() would report
    // the wrong name for both messages. A new message therefore needs its alternative and its tag
    // at the same position, and a table shorter than the variant would let tag() read past its
    // end.
    static constexpr std::string_view kTags[] = {
        "taskProgress",          "tasksSnapshot",         "segmentProgress",       "segmentSplit",
        "taskCdnEvent",          "taskMetaProbed",        "queuesChanged",         "taskQueueChanged",
        "taskRouteChanged",      "queuePositionsChanged", "queueOrderChanged",     "fileMissingChanged",
        "priorityTaskChanged",   "hlsSelectionRequest",   "btSelectionRequest",    "resolveVariantRequest",
        "pong",                  "pluginAutoDisabled",    "duplicateTorrent",      "pluginHookActivity",
        "pluginsChanged",        "groupsChanged",         "rssSourcesChanged",     "rssItemsChanged",
        "rssFeedValidated",      "componentProgress",     "componentResult",       "linkIncomingPairing",
        "linkDevicesChanged",    "webhookDeliveriesChanged",
    };

    // The wire tag of the message held.
    std::string_view tag() const noexcept { return kTags[message.index()]; }

    // Two messages are equal when they hold the same alternative with equal members, so two Pong
    // messages, which have no members, are always equal.
    bool operator==(const WsServerMsg&) const = default;
    QUORVALE_JSON_CODEC(WsServerMsg);

    // The tag shares one JSON object with the message's own members, so a variant's record must
    // not have a member called "type" itself. The descriptor refers to the variant and the table
    // and names no single message, so it stays as it is when one is added.
    static constexpr auto json_union() {
        return internally_tagged("WsServerMsg", "type", &WsServerMsg::message, kTags);
    }

    // The variant index of a tag, compared byte for byte; an unknown tag gives the reader's
    // "unknown variant" error listing all thirty tags.
    [[nodiscard]] static Result<std::size_t, ReadError> variant_from_str(std::string_view tag);
};

}  // namespace quorvale::protocol
