// accounts.cpp: sign-in hands out the token pair at-N / rt-N and registers the calling device.
#include "accounts.hpp"

namespace vodavuroz {

namespace {

// Signs the device in: a new token pair and the device registered under the account.
json::object sign_in(Account& a, const json::object& body) {
    // Both tokens take the same number, and the counter is not reset in this file, so a sign-in
    // after a logout goes on from there: at-3 / rt-3 is followed by at-4 / rt-4. Overwriting the
    // pair ends the previous one.
    ++a.token_counter;
    a.access_token = "at-" + std::to_string(a.token_counter);
    a.refresh_token = "rt-" + std::to_string(a.token_counter);
    std::string device_id;
    // A body without a string deviceId leaves the id empty. Such sign-ins then share one entry,
    // because the search below matches the empty id like any other.
    if (const auto* v = body.if_contains("deviceId"); v && v->is_string()) device_id = std::string(v->as_string());
    Device* found = nullptr;
    for (auto& d : a.devices) {
        if (d.device_id == device_id) found = &d;
    }
    // Name and platform are read only for a new device. A known one keeps its stored values,
    // including a name changed through the PATCH route.
    if (found == nullptr) {
        Device d;
        d.id = "dev-" + std::to_string(a.devices.size() + 1);
        d.device_id = device_id;
        if (const auto* v = body.if_contains("deviceName"); v && v->is_string()) d.name = std::string(v->as_string());
        if (const auto* v = body.if_contains("devicePlatform"); v && v->is_string()) d.platform = std::string(v->as_string());
        a.devices.push_back(d);
        // Points at the stored element, not at the local copy, which is gone by the time the
        // answer is built.
        found = &a.devices.back();
    }
    return json::object{{"user", user_json(a)},
                        {"accessToken", a.access_token},
                        {"refreshToken", a.refresh_token},
                        {"expiresIn", 3600},
                        {"device", device_json(*found, device_id)}};
}

}  // namespace

// Only the id, e-mail, nickname and the two origin id members come from the account; the rest is
// fixed, so tests get the same answer on each run.
json::object user_json(const Account& a) {
    return json::object{{"id", a.id},
                        {"email", a.email},
                        {"nickname", a.nickname},
                        {"status", "active"},
                        {"createdAt", "2026-01-01T00:00:00Z"},
                        {"lastLoginAt", nullptr},
                        {"originId", a.origin_id},
                        {"originIdChanged", a.origin_id_changed},
                        {"membershipOrdinal", 7},
                        {"hasPassword", true}};
}

// `asking` is the deviceId of the caller and decides isCurrent. An empty platform or path style is
// written as null, not as an empty string.
json::object device_json(const Device& d, std::string_view asking) {
    return json::object{{"id", d.id},
                        {"deviceId", d.device_id},
                        {"name", d.name},
                        {"platform", d.platform.empty() ? json::value(nullptr) : json::value(d.platform)},
                        {"createdAt", "2026-01-01T00:00:00Z"},
                        {"lastSeenAt", "2026-01-02T00:00:00Z"},
                        {"lastIp", "127.0.0.1"},
                        {"appVersion", "0.6.3"},
                        {"isOnline", true},
                        {"isCurrent", d.device_id == asking},
                        {"pathStyle", d.path_style.empty() ? json::value(nullptr) : json::value(d.path_style)}};
}

// Holds the routes that work without an access token. nullopt means the route is not one of these,
// which leaves the caller free to try other handlers.
std::optional<Answer> handle_account_public(Account& a, const Request& req, const std::string& path,
                                           const json::object& body, const std::string& asking) {
    const auto method = req.method();
    if (method == http::verb::post && (path == "/api/v1/auth/login" || path == "/api/v1/auth/login/verify" ||
                                       path == "/api/v1/auth/register/verify" || path == "/api/v1/auth/code/verify")) {
        const auto* password = body.if_contains("password");
        // The password is compared on the login path alone; the three verify paths sign in with
        // whatever the body holds. The type is tested before as_string, so a missing or non-string
        // password gives 401.
        if (path == "/api/v1/auth/login" && (password == nullptr || !password->is_string() || password->as_string() != a.password)) {
            return error_answer(401, "invalid_credentials", "wrong e-mail or password");
        }
        auto session = sign_in(a, body);
        // Login wraps the session in "auth", while the verify paths return the same members at the
        // top level.
        if (path == "/api/v1/auth/login") return json_answer(200, json::object{{"auth", session}});
        return json_answer(200, session);
    }
    if (method == http::verb::post && path == "/api/v1/auth/register") {
        return json_answer(200, json::object{{"ttlSeconds", 600}, {"willReplaceDevices", false}});
    }
    if (method == http::verb::post && (path == "/api/v1/auth/code/send" || path == "/api/v1/auth/password/code")) {
        return json_answer(200, json::object{{"sent", true}, {"ttlSeconds", 300}});
    }
    if (method == http::verb::post && path == "/api/v1/auth/password/reset") return json_answer(200, json::object{{"done", true}});
    if (method == http::verb::post && path == "/api/v1/auth/refresh") {
        const auto* token = body.if_contains("refreshToken");
        // The empty check matters after a logout or an account deletion: the stored token is then
        // empty, and an empty one in the request would otherwise match it.
        if (token == nullptr || !token->is_string() || a.refresh_token.empty() || token->as_string() != a.refresh_token) {
            return error_answer(401, "unauthorized", "refresh token not valid");
        }
        // A refresh is a full sign-in, so it replaces both tokens and the refresh token just used
        // stops working. Only the device id is passed on, so a device first seen here is
        // registered without name or platform.
        return json_answer(200, sign_in(a, json::object{{"deviceId", asking}}));
    }
    if (method == http::verb::get && path == "/api/v1/plugins/favorites/counts") {
        json::object counts;
        for (const auto& [id, n] : a.counts) counts[id] = n;
        return json_answer(200, json::object{{"counts", counts}});
    }

    return std::nullopt;
}

// Compares the whole header value, so "Bearer " must match in case and spacing. With no token
// stored nothing matches, not even a bare "Bearer ".
bool holds_access(const Account& a, const Request& req) {
    auto auth = req.find(http::field::authorization);
    return auth != req.end() && !a.access_token.empty() && auth->value() == "Bearer " + a.access_token;
}

std::optional<Answer> handle_account_routes(Account& a, const Request& req, const std::string& path,
                                           const std::string& query, const json::object& body, const std::string& asking) {
    const auto method = req.method();
    if (method == http::verb::post && path == "/api/v1/auth/logout") {
        // Clearing both tokens makes holds_access and the refresh route refuse until the next
        // sign-in. The devices stay registered.
        a.access_token.clear();
        a.refresh_token.clear();
        return json_answer(200, json::object{{"ok", true}});
    }
    if (path.rfind("/api/v1/me", 0) == 0) {
        // 10 is the length of "/api/v1/me", so "/api/v1/me/email" leaves "/email". Paths with this
        // prefix are settled in this block: an unknown suffix gets 404 instead of falling through
        // to nullopt.
        const std::string suffix = path.substr(10);
        if (method == http::verb::get && suffix.empty()) return json_answer(200, user_json(a));
        if (method == http::verb::post && (suffix == "/email/code" || suffix == "/email/code/new" ||
                                           suffix == "/password/code" || suffix == "/delete/code")) {
            return json_answer(200, json::object{{"sent", true}});
        }
        if (method == http::verb::post && suffix == "/email") {
            // A missing or non-string address changes nothing, and the answer is still 200 with
            // the current user.
            if (const auto* v = body.if_contains("email"); v && v->is_string()) a.email = std::string(v->as_string());
            return json_answer(200, user_json(a));
        }
        if (method == http::verb::post && suffix == "/password") return json_answer(200, user_json(a));
        if (method == http::verb::put && suffix == "/nickname") {
            if (const auto* v = body.if_contains("nickname"); v && v->is_string()) a.nickname = std::string(v->as_string());
            auto out = user_json(a);
            return json_answer(200, out);
        }
        if (method == http::verb::put && suffix == "/origin-id") {
            // The origin id can be changed once. The check stands before the assignment, so a
            // second PUT gets 409 and leaves the stored id alone.
            if (a.origin_id_changed) return error_answer(409, "origin_id_already_changed", "origin id already changed");
            if (const auto* v = body.if_contains("originId"); v && v->is_int64()) a.origin_id = v->as_int64();
            a.origin_id_changed = true;
            return json_answer(200, user_json(a));
        }
        if (method == http::verb::get && suffix == "/origin-id/random") return json_answer(200, json::object{{"originId", 424242}});
        if (method == http::verb::get && suffix == "/origin-id/check") {
            return json_answer(200, json::object{{"value", query_value(query, "value")}, {"available", true}});
        }
        if (method == http::verb::post && suffix == "/delete") {
            // Drops the tokens and the devices but keeps the e-mail, password, nickname and
            // favorites, so the same account can log in again afterwards.
            a.access_token.clear();
            a.refresh_token.clear();
            a.devices.clear();
            return json_answer(200, json::object{{"deleted", true}});
        }
        return error_answer(404, "not_found", "no such route");
    }
    if (path == "/api/v1/devices" && method == http::verb::get) {
        // The list marks the current device by the deviceId in the query, while the PATCH answer
        // below uses `asking`.
        const std::string local = query_value(query, "deviceId");
        json::array list;
        for (const auto& d : a.devices) list.push_back(device_json(d, local));
        return json_answer(200, json::object{{"devices", list}});
    }
    if (path.rfind("/api/v1/devices/", 0) == 0) {
        // 16 is the length of "/api/v1/devices/" and 11 that of "/disconnect". For
        // "/api/v1/devices/dev-2/disconnect" the rest is "dev-2/disconnect", 16 characters, cut to
        // "dev-2". Needing more than 11 leaves a bare "/disconnect" uncut, and its slash then
        // gives 404.
        std::string rest = path.substr(16);
        bool disconnect = false;
        if (rest.size() > 11 && rest.compare(rest.size() - 11, 11, "/disconnect") == 0) {
            disconnect = true;
            rest.resize(rest.size() - 11);
        }
        // Tested before decoding, so an escaped slash counts as part of the id while a literal one
        // means a deeper path.
        if (rest.find('/') != std::string::npos) return error_answer(404, "not_found", "no such route");
        const std::string id = percent_decode(rest);
        for (auto it = a.devices.begin(); it != a.devices.end(); ++it) {
            if (it->id != id) continue;
            // Only acknowledges the request: the device stays in the list and device_json goes on
            // reporting it as online.
            if (disconnect && method == http::verb::post) return json_answer(200, json::object{{"disconnected", true}});
            if (method == http::verb::patch) {
                if (const auto* v = body.if_contains("name"); v && v->is_string()) it->name = std::string(v->as_string());
                return json_answer(200, device_json(*it, asking));
            }
            if (method == http::verb::delete_) {
                // Erasing invalidates the iterator, so the loop must be left at once; the answer
                // uses the separate `id` copy.
                a.devices.erase(it);
                return json_answer(200, json::object{{"deleted", true}, {"id", id}});
            }
        }
        return error_answer(404, "not_found", "no such device");
    }
    if (path == "/api/v1/plugins/favorites" && method == http::verb::get) {
        json::array ids;
        for (const auto& id : a.mine) ids.push_back(json::value(id));
        return json_answer(200, json::object{{"pluginIds", ids}});
    }
    if (path.rfind("/api/v1/plugins/favorites/", 0) == 0 && (method == http::verb::put || method == http::verb::delete_)) {
        const std::string id = percent_decode(path.substr(26));
        const bool on = method == http::verb::put;
        // Counts move only on a real change, so repeating a PUT or DELETE is harmless. From a
        // count of 4, two PUTs in a row both answer 5.
        const bool had = a.mine.count(id) != 0;
        if (on && !had) {
            a.mine.insert(id);
            ++a.counts[id];
        } else if (!on && had) {
            a.mine.erase(id);
            // Keeps the count from going below zero when the id is in `mine` but its count is
            // already 0.
            if (a.counts[id] > 0) --a.counts[id];
        }
        // Indexing adds a zero entry for an id not seen before, so after a DELETE of an unknown id
        // the public counts route lists it with 0.
        return json_answer(200, json::object{{"pluginId", id}, {"favorited", on}, {"count", a.counts[id]}});
    }
    return std::nullopt;
}

// True means the route was carried out; false covers both an unknown path and a body that is not a
// JSON object.
bool handle_account_test_route(Account& account, const std::string& path, const std::string& body_text) {
    if (path == "/_test/expire-access") {
        // Changes the stored token so that the one the client holds no longer matches: "at-3"
        // becomes "expired-at-3" and holds_access refuses "Bearer at-3". The refresh token is
        // untouched, so a refresh still works and hands out at-4.
        account.access_token = "expired-" + account.access_token;
        return true;
    }
    if (path == "/_test/devices/add") {
        // With an error code passed in, malformed text is reported through it instead of by an
        // exception.
        boost::system::error_code ec;
        auto parsed = json::parse(body_text, ec);
        if (ec || !parsed.is_object()) return false;
        const auto& o = parsed.as_object();
        Device d;
        d.id = "dev-" + std::to_string(account.devices.size() + 1);
        d.device_id = string_member(o, "deviceId");
        d.name = string_member(o, "name");
        d.platform = string_member(o, "platform");
        d.path_style = string_member(o, "pathStyle");
        // Adds a device without touching the tokens, as if another machine had signed in. A later
        // sign-in with the same deviceId finds this entry and adds no second one.
        account.devices.push_back(d);
        return true;
    }
    return false;
}

}  // namespace vodavuroz
