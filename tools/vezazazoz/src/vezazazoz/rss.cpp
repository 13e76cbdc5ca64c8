// rss.cpp: the stand-in daemon's RSS table and its "daemon.rss." methods. Changes are announced
// as the engine messages "rssSourcesChanged", "rssItemsChanged" and "rssFeedValidated".
#include "vezazazoz/rss.hpp"

#include <algorithm>

namespace quorvale::vezazazoz {

namespace {

using protocol::RpcErrorCode;

// Shared refusal for an id the table does not hold, so update, delete, refresh, items and
// item_action all answer it alike; it names "sourceId" as the member at fault.
protocol::RpcErrorObject no_source(std::string_view source_id) {
    return domain_error(RpcErrorCode::not_found, "no rss source " + std::string(source_id), "sourceId");
}

// Wraps a message in the outer envelope, so there are two "type" members at different depths:
// {"type": "engine", "data": {"type": "rssItemsChanged", ...}}.
json::value engine_event(json::object message) {
    json::object event;
    event.emplace("type", "engine");
    event.emplace("data", std::move(message));
    return event;
}

bool is_feed_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string feed_title(std::string_view url) { return "Feed at " + std::string(url); }

// The items a feed at `url` holds, each with every member of an item and one more ("feedTitle").
std::vector<json::object> feed_items(std::string_view source_id, std::string_view url) {
    std::vector<json::object> items;
    for (int n = 1; n <= 2; ++n) {
        const std::string number = std::to_string(n);
        json::object item;
        item.emplace("sourceId", source_id);
        item.emplace("guid", std::string(url) + "#" + number);
        item.emplace("title", "Episode " + number);
        item.emplace("link", std::string(url) + "/" + number);
        item.emplace("enclosureUrl", std::string(url) + "/" + number + ".bin");
        item.emplace("enclosureLength", 1024 * n);
        // The two items get the times 1700000001 and 1700000002, both earlier than the fixed
        // "fetchedAt" below.
        item.emplace("pubDate", 1700000000 + n);
        item.emplace("fetchedAt", 1700000100);
        item.emplace("status", 0);
        item.emplace("taskId", "");
        item.emplace("episodeKey", "");
        item.emplace("reason", "");
        item.emplace("feedTitle", feed_title(url));
        items.push_back(std::move(item));
    }
    return items;
}

// Copies each item, so the array can be sent off while the table keeps its own.
json::array as_array(const std::vector<json::object>& items) {
    json::array out;
    for (const auto& item : items) out.push_back(item);
    return out;
}

// An absent member, one that is not a string and an empty string all come back as "".
// create_source relies on this to treat the three alike as "no id given".
std::string text_of(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

// The caller must hold mutex_. The pointer leads into the vector sources_, so it is good only
// until a source is added or erased, and must not be kept after the lock is released. An unknown
// id gives nullptr.
RssTable::Source* RssTable::find(std::string_view source_id) {
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& entry) { return entry.first == source_id; });
    return it == sources_.end() ? nullptr : &it->second;
}

// Casting away const is sound here because the other overload only searches and changes nothing.
const RssTable::Source* RssTable::find(std::string_view source_id) const {
    return const_cast<RssTable*>(this)->find(source_id);
}

// Takes the lock itself, so a method that already holds it must not call this: the mutex is not
// recursive. Those methods use sources_changed instead.
json::value RssTable::sources_value() const {
    Lock lock(mutex_);
    json::array out;
    for (const auto& [id, source] : sources_) out.push_back(source.fields);
    return out;
}

json::value RssTable::list_sources() const { return sources_value(); }

json::value RssTable::revisions_value() const {
    Lock lock(mutex_);
    // Going through a map sorts the members by id, whereas sources_ is in creation order. A source
    // that was never refreshed is listed with revision 0.
    std::map<std::string, std::uint64_t> ordered;
    for (const auto& [id, source] : sources_) ordered[id] = source.revision;
    json::object out;
    for (const auto& [id, revision] : ordered) out.emplace(id, revision);
    return out;
}

// Does not lock: create_source, update_source and delete_source call it while holding mutex_,
// after their change, so the message carries the complete new list and not a difference.
json::value RssTable::sources_changed() const {
    json::array sources;
    for (const auto& [id, source] : sources_) sources.push_back(source.fields);
    json::object message;
    message.emplace("type", "rssSourcesChanged");
    message.emplace("sources", std::move(sources));
    return engine_event(std::move(message));
}

RssTable::Outcome RssTable::create_source(json::object source) {
    Lock lock(mutex_);
    std::string id = text_of(source, "sourceId");
    // An id that is already taken is replaced just like a missing one, so creating never
    // overwrites a source. The first generated id is "rss-1"; the sender learns the final id from
    // the result.
    if (id.empty() || find(id) != nullptr) {
        id = "rss-" + std::to_string(next_source_++);
        source["sourceId"] = id;
    }
    // The id was copied out earlier, so it is still usable for the result after `source` is moved
    // away. The new entry has no items until its first refresh.
    sources_.emplace_back(id, Source{std::move(source), {}, 0});
    json::object result;
    result.emplace("sourceId", id);
    return {json::value(std::move(result)), {sources_changed()}};
}

RssTable::Outcome RssTable::update_source(json::object source) {
    Lock lock(mutex_);
    const std::string id = text_of(source, "sourceId");
    Source* stored = find(id);
    if (stored == nullptr) return {Err(no_source(id)), {}};
    // Replaces the whole object, so members left out of the new one are gone. Items and revision
    // stay; a changed "url" shows in the items only after the next refresh.
    stored->fields = std::move(source);
    return {json::value(json::object()), {sources_changed()}};
}

RssTable::Outcome RssTable::delete_source(std::string_view source_id) {
    Lock lock(mutex_);
    // Searches by hand instead of calling find, because erase needs the iterator. The source's
    // items and revision go with it.
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& entry) { return entry.first == source_id; });
    if (it == sources_.end()) return {Err(no_source(source_id)), {}};
    sources_.erase(it);
    return {json::value(json::object()), {sources_changed()}};
}

RssTable::Outcome RssTable::refresh_source(std::string_view source_id) {
    Lock lock(mutex_);
    Source* source = find(source_id);
    if (source == nullptr) return {Err(no_source(source_id)), {}};
    std::vector<json::object> fetched = feed_items(source_id, text_of(source->fields, "url"));
    json::array notify_titles;
    for (const auto& item : fetched) {
        // Compares with the items of the previous fetch, so this must run before they are replaced
        // below. The first refresh notifies "Episode 1" and "Episode 2", a second one with the
        // same url notifies nothing, and a changed url makes both new again, since the guid
        // contains it.
        const bool known = std::any_of(source->items.begin(), source->items.end(),
                                       [&](const json::object& old) { return old.at("guid") == item.at("guid"); });
        if (!known) notify_titles.push_back(item.at("title"));
    }
    // The old items are dropped whole, so a "reason" written by item_action is back to "" after a
    // refresh.
    source->items = std::move(fetched);
    // Counts refreshes, not differences: it also rises when the same items came back.
    ++source->revision;
    json::object message;
    message.emplace("type", "rssItemsChanged");
    message.emplace("sourceId", source_id);
    message.emplace("items", as_array(source->items));
    message.emplace("notifyTitles", std::move(notify_titles));
    return {json::value(json::object()), {engine_event(std::move(message))}};
}

CallResult RssTable::items(std::string_view source_id) const {
    Lock lock(mutex_);
    const Source* source = find(source_id);
    if (source == nullptr) return Err(no_source(source_id));
    return json::value(as_array(source->items));
}

RssTable::Outcome RssTable::item_action(std::string_view source_id, std::string_view guid, std::string_view action) {
    Lock lock(mutex_);
    Source* source = find(source_id);
    if (source == nullptr) return {Err(no_source(source_id)), {}};
    auto item = std::find_if(source->items.begin(), source->items.end(),
                             [&](const json::object& entry) { return text_of(entry, "guid") == guid; });
    // The source exists but the item does not, so the error names "guid" instead of "sourceId".
    if (item == source->items.end()) {
        return {Err(domain_error(RpcErrorCode::not_found, "no rss item " + std::string(guid), "guid")), {}};
    }
    (*item)["reason"] = std::string(action);
    // The action text is stored as it came in the item's "reason". No event is sent and the
    // revision stays the same, so a client sees the change only by asking for the items.
    return {json::value(json::object()), {}};
}

RssTable::Outcome RssTable::validate(std::string_view url) {
    // Needed only for the next_validation_ counter; no source is read or stored.
    Lock lock(mutex_);
    const bool usable = is_feed_address(url);
    json::object result;
    result.emplace("url", url);
    result.emplace("feedTitle", usable ? feed_title(url) : std::string());
    // No source exists yet, so the previewed items carry an empty "sourceId".
    result.emplace("items", usable ? as_array(feed_items("", url)) : json::array());
    result.emplace("error", usable ? "" : "not a feed address");
    json::object message;
    message.emplace("type", "rssFeedValidated");
    message.emplace("requestId", "validation-" + std::to_string(next_validation_++));
    // Copies the members, because `result` itself is moved into the answer on the next line. The
    // event thus holds the same members plus "type" and "requestId", the first being
    // "validation-1".
    for (const auto& member : result) message.emplace(member.key(), member.value());
    return {json::value(std::move(result)), {engine_event(std::move(message))}};
}

namespace {

// Runs after the table method has returned, hence with its lock released. The events go out in
// order before the caller gets the result; a refused call has none.
CallResult publish(Engine& engine, RssTable::Outcome outcome) {
    for (auto& event : outcome.events) engine.publish(std::move(event));
    return std::move(outcome.result);
}

Result<std::string, protocol::RpcErrorObject> required_text(const json::object& params, std::string_view name) {
    const json::value* value = params.if_contains(name);
    // An empty string passes. An empty "sourceId" is then refused by the table as not found, since
    // create_source stores no source under an empty id.
    if (value == nullptr || !value->is_string()) {
        return Err(domain_error(RpcErrorCode::invalid_argument, "invalid params: " + std::string(name) + " is required",
                                std::string(name)));
    }
    return std::string(value->get_string());
}

}  // namespace

CallResult rss_list_sources(const json::object&, Engine& engine) { return engine.rss().list_sources(); }

CallResult rss_create_source(const json::object& params, Engine& engine) {
    // Only "url" is demanded, since the table can make up an id. All of `params` is passed on, so
    // unknown members are stored too.
    if (auto url = required_text(params, "url"); !url) return Err(std::move(url).error());
    return publish(engine, engine.rss().create_source(params));
}

CallResult rss_update_source(const json::object& params, Engine& engine) {
    if (auto id = required_text(params, "sourceId"); !id) return Err(std::move(id).error());
    // "url" is needed on update as well, because the new object replaces the stored one and
    // refresh_source reads the address from it.
    if (auto url = required_text(params, "url"); !url) return Err(std::move(url).error());
    return publish(engine, engine.rss().update_source(params));
}

CallResult rss_delete_source(const json::object& params, Engine& engine) {
    auto id = required_text(params, "sourceId");
    if (!id) return Err(std::move(id).error());
    return publish(engine, engine.rss().delete_source(*id));
}

CallResult rss_refresh_source(const json::object& params, Engine& engine) {
    auto id = required_text(params, "sourceId");
    if (!id) return Err(std::move(id).error());
    return publish(engine, engine.rss().refresh_source(*id));
}

CallResult rss_get_items(const json::object& params, Engine& engine) {
    auto id = required_text(params, "sourceId");
    if (!id) return Err(std::move(id).error());
    // Reading causes no events, so this answer does not go through publish.
    return engine.rss().items(*id);
}

CallResult rss_item_action(const json::object& params, Engine& engine) {
    auto id = required_text(params, "sourceId");
    if (!id) return Err(std::move(id).error());
    // The members are checked in turn, so the error names the first one missing.
    auto guid = required_text(params, "guid");
    if (!guid) return Err(std::move(guid).error());
    auto action = required_text(params, "action");
    if (!action) return Err(std::move(action).error());
    return publish(engine, engine.rss().item_action(*id, *guid, *action));
}

CallResult rss_validate(const json::object& params, Engine& engine) {
    auto url = required_text(params, "url");
    if (!url) return Err(std::move(url).error());
    return publish(engine, engine.rss().validate(*url));
}

}  // namespace quorvale::vezazazoz
