// sync.cpp: a write stores its items under the next revision, unless another device wrote an
// item since the version the write is based on.
#include "sync.hpp"

#include <algorithm>

namespace vodavuroz {

namespace {

json::object sync_item_json(const std::string& key, const SyncItem& item) {
    json::object out{{"key", key}, {"value", item.value}, {"deleted", item.deleted}, {"version", item.version},
                     {"deviceId", item.device_id}};
    out["editedAt"] = item.edited_at ? json::value(*item.edited_at) : json::value(nullptr);
    return out;
}

// Stores the items of one write under the next revision (or `revision`); unless `forced`, an item
// based on an older version than another device wrote since is not stored but answered as a conflict.
json::object sync_write(SyncStore& store, const std::string& device_id, const json::array& items,
                        std::optional<std::uint64_t> revision, bool forced) {
    // The number is fixed once, so all items of a write share it: at revision 7, three stored
    // items all get version 8.
    const std::uint64_t next = revision ? *revision : store.revision + 1;
    json::array conflicts;
    bool stored = false;
    for (const auto& element : items) {
        if (!element.is_object()) continue;
        const auto& o = element.as_object();
        const auto* key = o.if_contains("key");
        if (key == nullptr || !key->is_string()) continue;
        const std::string name(key->as_string());
        std::uint64_t base = 0;
        if (const auto* v = o.if_contains("baseVersion"); v && v->is_number()) base = v->to_number<std::uint64_t>();
        auto existing = store.items.find(name);
        // If device A wrote the key at version 5, a write from B based on 3 conflicts, while one
        // based on 5 is stored. A itself may overwrite from any base. A missing baseVersion counts
        // as 0.
        if (!forced && existing != store.items.end() && existing->second.version > base &&
            existing->second.device_id != device_id) {
            // The conflict carries the stored item, so the writer gets the value and version that
            // stood in its way. The other items of the write are still handled.
            conflicts.push_back(sync_item_json(name, existing->second));
            continue;
        }
        // The item is built afresh, not merged: a field left out of the write falls back to null,
        // not deleted or no edit time. A deleted item stays in the map, so that later reads can
        // report the deletion.
        SyncItem item;
        if (const auto* v = o.if_contains("value")) item.value = *v;
        if (const auto* v = o.if_contains("deleted"); v && v->is_bool()) item.deleted = v->as_bool();
        if (const auto* v = o.if_contains("editedAt"); v && v->is_int64()) item.edited_at = v->as_int64();
        item.version = next;
        item.device_id = device_id;
        store.items[name] = std::move(item);
        stored = true;
    }
    // A write whose items all conflict leaves the revision alone. A revision given by the caller
    // is taken even when no item was stored, and may be lower than the current one.
    if (stored || revision) store.revision = next;
    return json::object{{"revision", store.revision}, {"conflicts", conflicts}};
}

}  // namespace

std::optional<Answer> handle_sync(SyncStore& store, const Request& req, const std::string& path, const std::string& query,
                                  const json::object& body) {
    if (path != "/api/v1/sync/items") return std::nullopt;
    if (req.method() == http::verb::get) {
        std::uint64_t since = 0;
        try {
            // std::stoull throws when the text does not start with a number or the number is too
            // large; both become a 400 answer.
            since = std::stoull(query_value(query, "since"));
        } catch (...) {
            return error_answer(400, "validation_error", "since must be a revision");
        }
        json::array items;
        for (const auto& [key, item] : store.items) {
            // The comparison is strict, so a device that passes back the revision it last received
            // gets only later writes: since 8 returns versions 9 and up.
            if (item.version > since) items.push_back(sync_item_json(key, item));
        }
        return json_answer(200, json::object{{"revision", store.revision}, {"resync", false}, {"items", items}});
    }
    if (req.method() == http::verb::put) {
        const auto* device = body.if_contains("deviceId");
        const auto* items = body.if_contains("items");
        if (device == nullptr || !device->is_string() || items == nullptr || !items->is_array()) {
            return error_answer(400, "validation_error", "deviceId and items are required");
        }
        return json_answer(200, sync_write(store, std::string(device->as_string()), items->as_array(), std::nullopt, false));
    }
    return error_answer(405, "method_not_allowed", "GET or PUT");
}

net::awaitable<void> serve_sync_stream(tcp::socket socket, SyncStore& store) {
    auto stream = std::make_shared<EventStream>(std::move(socket));
    // The stream is listed before the wait so that the routes below can reach it while it is open.
    // The store is used again after the wait, so it must outlive this coroutine.
    store.streams.push_back(stream);
    co_await hold_event_stream(stream);
    auto& all = store.streams;
    // Other streams may have come or gone during the wait, so this one is found by its pointer,
    // not by a remembered position.
    all.erase(std::remove(all.begin(), all.end(), stream), all.end());
}

std::optional<Answer> handle_sync_test_route(SyncStore& store, const std::string& path, const std::string& body_text) {
    if (path == "/_test/sync/events") {
        for (const auto& stream : store.streams) send_on_stream(stream, body_text);
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/sync/close-streams") {
        for (const auto& stream : store.streams) {
            boost::system::error_code ec;
            // Shutdown errors go into the code instead of being thrown, so one failing socket does
            // not stop the loop. The list is not changed here; serve_sync_stream removes its own
            // entry once its wait ends, so the count below still includes these streams.
            stream->socket.shutdown(tcp::socket::shutdown_both, ec);
        }
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/sync/write") {
        boost::system::error_code ec;
        auto parsed = json::parse(body_text, ec);
        if (ec || !parsed.is_object()) return error_answer(400, "validation_error", "a JSON object");
        const auto& o = parsed.as_object();
        std::string device = "other-device";
        if (const auto* v = o.if_contains("deviceId"); v && v->is_string()) device = std::string(v->as_string());
        std::optional<std::uint64_t> revision;
        if (const auto* v = o.if_contains("revision"); v && v->is_number()) revision = v->to_number<std::uint64_t>();
        json::array items;
        if (const auto* v = o.if_contains("items"); v && v->is_array()) items = v->as_array();
        // Being forced, this write skips the conflict check and replaces items whatever their
        // version. It changes only the store; events are pushed through the separate events route.
        return json_answer(200, sync_write(store, device, items, revision, true));
    }
    if (path == "/_test/sync/state") {
        json::object items;
        for (const auto& [key, item] : store.items) items[key] = sync_item_json(key, item);
        return json_answer(200, json::object{{"revision", store.revision}, {"items", items}, {"streams", store.streams.size()}});
    }
    return std::nullopt;
}

}  // namespace vodavuroz
