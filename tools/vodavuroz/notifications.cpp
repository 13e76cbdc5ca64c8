// notifications.cpp: notification channels (at most 3), usage counters and 60 past deliveries.
#include "notifications.hpp"

#include "accounts.hpp"

namespace vodavuroz {

namespace {

// Answers the notification, CDN and device-metadata routes from the NotifyAccount and device list
// passed in, with fixed dates and limits. handle_notify_routes tests method and path in turn and
// returns at the first match; an empty result lets the caller try its next handler. Channels are
// added by a plain post or by finishing a telegram bind, and both take their ids from
// channel_counter. Posted events raise the usage counter but add nothing to the past deliveries.
json::object notify_channel_json(const NotifyChannel& c) {
    return json::object{{"id", c.id}, {"kind", c.kind}, {"name", c.name}, {"target", c.kind == "telegram" ? "chat-1" : ""},
                        {"enabled", c.enabled}, {"events", c.events}, {"addresses", c.addresses}, {"status", "active"},
                        {"lastError", nullptr}, {"lastDeliveredAt", nullptr}, {"createdAt", "2026-01-01T00:00:00Z"}};
}

// The daily and monthly figures both come from daily_used, so they move together; the limits are
// reported figures that the events route does not compare with.
json::object notify_usage_json(const NotifyAccount& n) {
    return json::object{{"dailyUsed", n.daily_used}, {"dailyLimit", 100}, {"monthlyUsed", n.daily_used},
                        {"monthlyLimit", 1000}, {"dailyResetAt", "2026-01-02T00:00:00Z"},
                        {"monthlyResetAt", "2026-02-01T00:00:00Z"}};
}

// The pointer refers into n.channels and must not be used after a channel is added or erased.
NotifyChannel* notify_find_channel(NotifyAccount& n, const std::string& id) {
    for (auto& c : n.channels) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

}  // namespace

// The public catalog of channel kinds.
std::optional<Answer> handle_notify_public(const Request& req, const std::string& path) {
    if (req.method() == http::verb::get && path == "/api/v1/notifications/catalog") {
        return json_answer(200, json::object{{"kinds", json::array{json::object{{"kind", "email"}, {"available", true}},
                                                                  json::object{{"kind", "telegram"}, {"available", true}}}}});
    }
    return std::nullopt;
}

// The account-scoped notification, CDN and device-metadata routes; nothing for other paths.
std::optional<Answer> handle_notify_routes(NotifyAccount& n, std::vector<Device>& devices, const Request& req,
                                           const std::string& path, const std::string& query, const json::object& body,
                                           const std::string& asking) {
    const auto method = req.method();
    const std::string base = "/api/v1/notifications";
    if (method == http::verb::get && path == base + "/overview") {
        json::array channels;
        for (const auto& c : n.channels) channels.push_back(notify_channel_json(c));
        return json_answer(200, json::object{{"enabled", true}, {"usage", notify_usage_json(n)}, {"maxChannels", 3},
                                             {"channels", channels}, {"accountEmail", "user@example.com"}});
    }
    if (method == http::verb::get && path == base + "/deliveries") {
        std::uint64_t limit = 50;
        if (const std::string l = query_value(query, "limit"); !l.empty()) limit = std::stoull(l);
        const std::string before = query_value(query, "before");
        // Becomes the index of the first item after `before`. Deliveries run from d-60 at index 0
        // down to d-01, so before=d-11 is found at index 49 and the page starts at 50. An id that
        // is not found leaves it at the end, which gives no items and a null cursor.
        std::size_t at = 0;
        if (!before.empty()) {
            while (at < n.deliveries.size() && n.deliveries[at].at("id").as_string() != before) ++at;
            if (at < n.deliveries.size()) ++at;
        }
        json::array items;
        for (std::size_t i = at; i < n.deliveries.size() && items.size() < limit; ++i) items.push_back(n.deliveries[i]);
        const std::size_t end = at + items.size();
        // The cursor is the last id on this page, to be sent back as `before`. With the default
        // limit the first page ends at index 49, so it is d-11; the next page holds the last ten,
        // end reaches 60 and the cursor is null.
        json::value cursor = end < n.deliveries.size() ? json::value(n.deliveries[end - 1].at("id")) : json::value(nullptr);
        return json_answer(200, json::object{{"items", items}, {"nextCursor", cursor}});
    }
    if (method == http::verb::post && path == base + "/events") {
        json::array results;
        if (const auto* events = body.if_contains("events"); events && events->is_array()) {
            for (const auto& e : events->as_array()) {
                // An entry that is no object or has no deliveryId still gets a result, with an
                // empty id, and still counts as usage, so results line up one to one with the
                // events sent.
                const auto* id = e.is_object() ? e.as_object().if_contains("deliveryId") : nullptr;
                results.push_back(json::object{{"deliveryId", id ? *id : json::value("")}, {"outcome", "queued"}});
                ++n.daily_used;
            }
        }
        return json_answer(200, json::object{{"results", results}, {"usage", notify_usage_json(n)}});
    }
    if (method == http::verb::post && path == base + "/channels") {
        const auto* kind = body.if_contains("kind");
        // The kind is tested before the channel count, so an unknown kind gets 400 even when the
        // list is full.
        if (kind == nullptr || !kind->is_string() || (kind->as_string() != "email" && kind->as_string() != "telegram")) {
            return error_answer(400, "notify_kind_unavailable", "this kind of channel is not available");
        }
        if (n.channels.size() >= 3) return error_answer(409, "notify_channel_limit", "channel limit reached");
        NotifyChannel c;
        // The number comes from a counter rather than the list's size, so deleting ch-1 and adding
        // another channel cannot hand out an id still in use.
        c.id = "ch-" + std::to_string(++n.channel_counter);
        c.kind = std::string(kind->as_string());
        // Members of the wrong type are ignored and keep their defaults; `enabled` is not read
        // here, so a new channel starts enabled.
        if (const auto* v = body.if_contains("name"); v && v->is_string()) c.name = std::string(v->as_string());
        if (const auto* v = body.if_contains("events"); v && v->is_array()) c.events = v->as_array();
        if (const auto* v = body.if_contains("addresses"); v && v->is_array()) c.addresses = v->as_array();
        n.channels.push_back(c);
        return json_answer(200, notify_channel_json(c));
    }
    if (path.rfind(base + "/channels/", 0) == 0) {
        // 10 is the length of "/channels/", which leaves the id and perhaps "/test".
        std::string rest = path.substr(base.size() + 10);
        // More than 5 characters are required so that an id remains before the suffix: "ch-1/test"
        // becomes "ch-1", while a bare "/test" keeps its slash and is refused below.
        const bool test = rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/test") == 0;
        if (test) rest.resize(rest.size() - 5);
        // Tested before decoding, so a slash written as %2F counts as part of the id and not as a
        // further path segment.
        if (rest.find('/') != std::string::npos) return error_answer(404, "not_found", "no such route");
        const std::string id = percent_decode(rest);
        NotifyChannel* c = notify_find_channel(n, id);
        if (c == nullptr) return error_answer(404, "not_found", "no such channel");
        if (test && method == http::verb::post) return json_answer(200, json::object{{"success", true}, {"latencyMs", 42}});
        if (method == http::verb::patch) {
            if (const auto* v = body.if_contains("name"); v && v->is_string()) c->name = std::string(v->as_string());
            // A partial update: members that are absent or of the wrong type leave the channel's
            // present values alone.
            if (const auto* v = body.if_contains("enabled"); v && v->is_bool()) c->enabled = v->as_bool();
            if (const auto* v = body.if_contains("events"); v && v->is_array()) c->events = v->as_array();
            if (const auto* v = body.if_contains("addresses"); v && v->is_array()) c->addresses = v->as_array();
            return json_answer(200, notify_channel_json(*c));
        }
        if (method == http::verb::delete_) {
            // Compares with the local id and not with c->id, since erasing shifts the elements
            // that c points into.
            std::erase_if(n.channels, [&](const NotifyChannel& each) { return each.id == id; });
            return json_answer(200, json::object{{"deleted", true}});
        }
        return error_answer(404, "not_found", "no such route");
    }
    if (method == http::verb::post && path == base + "/telegram/bind") {
        return json_answer(200, json::object{{"code", "tg-" + std::to_string(++n.bind_counter)},
                                             {"deepLink", "https://telegram.invalid/bind"},
                                             {"expiresAt", "2026-01-01T00:10:00Z"}});
    }
    if (method == http::verb::get && path.rfind(base + "/telegram/bind/", 0) == 0) {
        // 15 is the length of "/telegram/bind/".
        const std::string code = percent_decode(path.substr(base.size() + 15));
        // Only the latest code can complete: after two binds "tg-1" stays pending and "tg-2" is
        // bound. A counter of 0 means no bind is open.
        if (n.bind_counter == 0 || code != "tg-" + std::to_string(n.bind_counter)) {
            return json_answer(200, json::object{{"status", "pending"}});
        }
        NotifyChannel c;
        c.id = "ch-" + std::to_string(++n.channel_counter);
        c.kind = "telegram";
        c.name = "Telegram";
        c.events = json::array{"task.completed"};
        n.channels.push_back(c);
        // Closes the bind, so asking again with the same code reports pending instead of adding a
        // second channel.
        n.bind_counter = 0;
        return json_answer(200, json::object{{"status", "bound"}, {"channel", notify_channel_json(c)}});
    }
    if (method == http::verb::post && path == base + "/email/code") {
        return json_answer(200, json::object{{"resendAfterSecs", 60}, {"expiresInSecs", 600}});
    }
    if (method == http::verb::post && path == base + "/email/verify") {
        const auto* code = body.if_contains("code");
        if (code == nullptr || !code->is_string() || code->as_string() != "123456") {
            return error_answer(400, "notify_email_unverified", "wrong code");
        }
        return json_answer(200, json::object{{"verified", true}});
    }
    if (method == http::verb::get && path == "/api/v1/cdn/config") {
        return json_answer(200, json::object{{"resolvers", json::array{"https://resolver.invalid/dns-query"}}});
    }
    if (method == http::verb::post && path == "/api/v1/cdn/report") {
        const auto* samples = body.if_contains("samples");
        // Samples that are missing or not an array count as 0 accepted, not as an error.
        return json_answer(200, json::object{{"accepted", samples && samples->is_array() ? samples->as_array().size() : 0}});
    }
    if (method == http::verb::patch && path == "/api/v1/devices/current") {
        for (auto& d : devices) {
            // The asking device is matched by device_id, the value its request header carries, not
            // by the record's own id.
            if (d.device_id != asking) continue;
            if (const auto* v = body.if_contains("pathStyle"); v && v->is_string()) d.path_style = std::string(v->as_string());
            return json_answer(200, device_json(d, asking));
        }
        return error_answer(404, "not_found", "no such device");
    }
    return std::nullopt;
}

}  // namespace vodavuroz
