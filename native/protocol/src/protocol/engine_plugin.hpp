// engine_plugin.hpp: the engine's plugin, group, RSS, component, device-link and webhook messages.
// Distinct from the daemon events of similar names; every member is required and always written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/group.hpp"
#include "protocol/record.hpp"
#include "protocol/rss.hpp"
#include "protocol/webhook.hpp"

// Variants of WsServerMsg (see engine_transfer.hpp for why they stand outside it).
namespace quorvale::protocol::ws_server_msg {

// The engine switched a plugin off by itself.
struct PluginAutoDisabled {
    std::string identity;
    std::string reason;

    bool operator==(const PluginAutoDisabled&) const = default;

    static constexpr auto json_record() {
        using R = PluginAutoDisabled;
        return record("variant WsServerMsg::PluginAutoDisabled", field("identity", &R::identity),
                      field("reason", &R::reason));
    }
};

// Torrent task `task_id` duplicates the existing task `existing_task_id`.
struct DuplicateTorrent {
    std::string task_id;
    std::string existing_task_id;
    std::string existing_name;

    bool operator==(const DuplicateTorrent&) const = default;

    static constexpr auto json_record() {
        using R = DuplicateTorrent;
        return record("variant WsServerMsg::DuplicateTorrent", field("taskId", &R::task_id),
                      field("existingTaskId", &R::existing_task_id), field("existingName", &R::existing_name));
    }
};

struct PluginHookActivity {
    std::string task_id;
    std::string plugin_id;
    bool running = false;

    bool operator==(const PluginHookActivity&) const = default;

    static constexpr auto json_record() {
        using R = PluginHookActivity;
        return record("variant WsServerMsg::PluginHookActivity", field("taskId", &R::task_id),
                      field("pluginId", &R::plugin_id), field("running", &R::running));
    }
};

struct PluginsChanged {
    static constexpr bool json_unit = true;
    bool operator==(const PluginsChanged&) const = default;
};

// The whole current group list.
struct GroupsChanged {
    std::vector<GroupDto> groups;

    bool operator==(const GroupsChanged&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::GroupsChanged", field("groups", &GroupsChanged::groups));
    }
};

// The whole current RSS source list.
struct RssSourcesChanged {
    std::vector<RssSourceDto> sources;

    bool operator==(const RssSourcesChanged&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::RssSourcesChanged", field("sources", &RssSourcesChanged::sources));
    }
};

struct RssItemsChanged {
    std::string source_id;
    std::vector<RssItemDto> items;
    std::vector<std::string> notify_titles;

    bool operator==(const RssItemsChanged&) const = default;

    static constexpr auto json_record() {
        using R = RssItemsChanged;
        return record("variant WsServerMsg::RssItemsChanged", field("sourceId", &R::source_id),
                      field("items", &R::items), field("notifyTitles", &R::notify_titles));
    }
};

// The answer to the feed validation `request_id`; `error` is present in every answer.
struct RssFeedValidated {
    std::string request_id;
    std::string url;
    std::string feed_title;
    std::vector<RssItemDto> items;
    std::string error;

    bool operator==(const RssFeedValidated&) const = default;

    static constexpr auto json_record() {
        using R = RssFeedValidated;
        return record("variant WsServerMsg::RssFeedValidated", field("requestId", &R::request_id),
                      field("url", &R::url), field("feedTitle", &R::feed_title), field("items", &R::items),
                      field("error", &R::error));
    }
};

// Download progress of an engine component; both counters are signed on the wire.
struct ComponentProgress {
    std::string component;
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;

    bool operator==(const ComponentProgress&) const = default;

    static constexpr auto json_record() {
        using R = ComponentProgress;
        return record("variant WsServerMsg::ComponentProgress", field("component", &R::component),
                      field("downloadedBytes", &R::downloaded_bytes), field("totalBytes", &R::total_bytes));
    }
};

struct ComponentResult {
    std::string component;
    bool ok = false;
    std::string message;

    bool operator==(const ComponentResult&) const = default;

    static constexpr auto json_record() {
        using R = ComponentResult;
        return record("variant WsServerMsg::ComponentResult", field("component", &R::component), field("ok", &R::ok),
                      field("message", &R::message));
    }
};

// A device asks to pair. Four flat texts, not a pairing request record.
struct LinkIncomingPairing {
    std::string session_id;
    std::string sas;
    std::string name;
    std::string platform;

    bool operator==(const LinkIncomingPairing&) const = default;

    static constexpr auto json_record() {
        using R = LinkIncomingPairing;
        return record("variant WsServerMsg::LinkIncomingPairing", field("sessionId", &R::session_id),
                      field("sas", &R::sas), field("name", &R::name), field("platform", &R::platform));
    }
};

struct LinkDevicesChanged {
    static constexpr bool json_unit = true;
    bool operator==(const LinkDevicesChanged&) const = default;
};

// The whole current webhook delivery list.
struct WebhookDeliveriesChanged {
    std::vector<WebhookDeliveryDto> deliveries;

    bool operator==(const WebhookDeliveriesChanged&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::WebhookDeliveriesChanged",
                      field("deliveries", &WebhookDeliveriesChanged::deliveries));
    }
};

}  // namespace quorvale::protocol::ws_server_msg
