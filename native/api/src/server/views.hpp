// views.hpp: how the API writes the records it answers with, straight into the reply buffer.
// Each view is the record's own compact wire form: a client reads the same object from the API
// as from the gateway's events, so the views write through the records' codecs.
#pragma once

#include <string>
#include <vector>

#include "protocol/link_records.hpp"
#include "protocol/plugin.hpp"
#include "protocol/task.hpp"
#include "server/host_records.hpp"

namespace quorvale::api {

struct ApiTaskView {
    static void write_json(const protocol::TaskDto& task, std::string& out);
};

struct ApiSiteAuthView {
    // One {site, user} object; the caller writes the brackets and commas.
    static void write_json_list(const SiteAuthEntryDto& entry, std::string& out);
};

struct ApiLinkDeviceView {
    static void write_json(const protocol::LinkDeviceInfo& device, std::string& out);
};

struct ApiLinkPeerView {
    static void write_json(const protocol::LinkDiscoveredPeer& peer, std::string& out);
};

struct ApiPluginView {
    // The plugins separated by commas; the caller writes the brackets.
    static void write_json_list(const std::vector<protocol::PluginDto>& plugins, std::string& out);
};

struct ApiRssItemView {
    // The whole array, brackets included.
    static void write_json_list(const std::vector<RssItemDto>& items, std::string& out);
};

}  // namespace quorvale::api
