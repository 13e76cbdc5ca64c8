// views.cpp: the API's record writers over the records' own codecs.
#include "server/views.hpp"

namespace quorvale::api {

// Hands each record to its own write_json with the caller's buffer; nothing here clears that
// buffer, so earlier text in it stays. An empty plugin list adds nothing to the buffer, while an
// empty RSS list still adds "[]".
void ApiTaskView::write_json(const protocol::TaskDto& task, std::string& out) { task.write_json(out); }

void ApiSiteAuthView::write_json_list(const SiteAuthEntryDto& entry, std::string& out) { entry.write_json(out); }

void ApiLinkDeviceView::write_json(const protocol::LinkDeviceInfo& device, std::string& out) { device.write_json(out); }

void ApiLinkPeerView::write_json(const protocol::LinkDiscoveredPeer& peer, std::string& out) { peer.write_json(out); }

void ApiPluginView::write_json_list(const std::vector<protocol::PluginDto>& plugins, std::string& out) {
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        // The comma goes before each element but the first, so three plugins get two commas and
        // none trails.
        if (i > 0) out += ',';
        plugins[i].write_json(out);
    }
}

void ApiRssItemView::write_json_list(const std::vector<RssItemDto>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        items[i].write_json(out);
    }
    out += ']';
}

}  // namespace quorvale::api
