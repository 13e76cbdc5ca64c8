// rss.hpp: the stand-in daemon's RSS sources and items, in memory. Sources are kept as their
// senders wrote them (members this engine does not know included); feeds are not fetched from the
// network: each address yields the same two made-up items, written as a newer engine would, with
// one member the agent's record does not declare.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "vezazazoz/engine.hpp"

namespace quorvale::vezazazoz {

class RssTable {
public:
    // What a call answers and the daemon events it causes, published after the table's lock is released.
    struct Outcome {
        CallResult result;
        std::vector<json::value> events;
    };

    json::value list_sources() const;
    // Keeps `source` as given; an absent or empty "sourceId" gets a new id. Result {sourceId}.
    Outcome create_source(json::object source);
    Outcome update_source(json::object source);
    Outcome delete_source(std::string_view source_id);
    // Fetches the source's feed: its items replace the old ones and its revision moves on by one.
    Outcome refresh_source(std::string_view source_id);
    CallResult items(std::string_view source_id) const;
    Outcome item_action(std::string_view source_id, std::string_view guid, std::string_view action);
    // Checks a feed before it is subscribed; the answer also arrives as "rssFeedValidated".
    Outcome validate(std::string_view url);

    // The snapshot's "rssSources" and "rssItemRevisions".
    json::value sources_value() const;
    json::value revisions_value() const;

private:
    struct Source {
        json::object fields;  // as the sender wrote it, "sourceId" set
        std::vector<json::object> items;
        std::uint64_t revision = 0;
    };
    using Lock = std::lock_guard<std::mutex>;

    Source* find(std::string_view source_id);
    const Source* find(std::string_view source_id) const;
    json::value sources_changed() const;

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Source>> sources_;  // in creation order
    std::uint64_t next_source_ = 1;
    std::uint64_t next_validation_ = 1;
};

// The "daemon.rss." methods, for the method table.
CallResult rss_list_sources(const json::object& params, Engine& engine);
CallResult rss_create_source(const json::object& params, Engine& engine);
CallResult rss_update_source(const json::object& params, Engine& engine);
CallResult rss_delete_source(const json::object& params, Engine& engine);
CallResult rss_refresh_source(const json::object& params, Engine& engine);
CallResult rss_get_items(const json::object& params, Engine& engine);
CallResult rss_item_action(const json::object& params, Engine& engine);
CallResult rss_validate(const json::object& params, Engine& engine);

}  // namespace quorvale::vezazazoz
