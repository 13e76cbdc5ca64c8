// vodavuroz: the stand-in for the cloud service, written from what the agent expects of it.
// A small HTTP/1.1 server on 127.0.0.1 with one in-memory account (user, devices, renewable
// tokens, plugin favourites). It prints its base URL on standard error, records every request it
// receives as one JSON line, serves the account's synced settings and remote tasks with their event
// streams, and takes a scenario file of per-route answers, delays, hangs and
// dropped connections so that tests can make it misbehave on purpose.
//
//   vodavuroz [--record FILE] [--scenario FILE] [--port N] [--host 127.0.0.N]
//
// The scenario file is read again before every request, so a test may rewrite it between steps:
//   {"routes": [{"method": "POST", "path": "/api/v1/auth/refresh", "times": 1,
//                "status": 403, "body": {"code": "account_disabled"}, "rawBody": "<html>",
//                "headers": {"Date": "..."}, "delayMs": 500, "hang": false, "drop": false}]}
// A rule matches the method (any when absent) and the path without its query; "times" limits it
// to that many matching requests. A rule without "status" (only a delay) lets the request go on
// to the account after the delay.
#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

struct Rule {
    std::string method;
    std::string path;
    std::optional<std::uint64_t> times;
    std::optional<unsigned> status;
    std::optional<std::string> body;  // sent as it is
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t delay_ms = 0;
    bool hang = false;
    bool drop = false;
};

struct Device {
    std::string id;
    std::string device_id;
    std::string name;
    std::string platform;
    std::string path_style;  // "windows" or "posix" once the device reported it
};

struct NotifyChannel {
    std::string id;
    std::string kind;
    std::string name;
    bool enabled = true;
    json::array events;
    json::array addresses;
};

// The account's notification side: channels, usage and 60 past deliveries, newest first.
struct NotifyAccount {
    std::vector<NotifyChannel> channels;
    std::uint64_t channel_counter = 0;
    std::uint64_t daily_used = 0;
    std::uint64_t bind_counter = 0;
    std::vector<json::object> deliveries;
    NotifyAccount() {
        for (int i = 60; i >= 1; --i) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:00Z", i - 1);
            char id[16];
            std::snprintf(id, sizeof id, "d-%02d", i);
            deliveries.push_back(json::object{{"id", id}, {"event", "task.completed"}, {"title", "done"},
                                              {"channelId", "ch-0"}, {"channelKind", "email"}, {"channelName", "Mail"},
                                              {"deviceName", "desk"}, {"status", "sent"}, {"attempts", 1},
                                              {"maxAttempts", 3}, {"error", nullptr}, {"createdAt", stamp},
                                              {"sentAt", stamp}});
        }
    }
};

struct Account {
    std::string id = "u-1";
    std::string email = "user@example.com";
    std::string nickname = "Ann";
    std::string password = "secret";
    std::int64_t origin_id = 1001;
    bool origin_id_changed = false;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t token_counter = 0;
    std::vector<Device> devices;
    std::map<std::string, std::uint64_t> counts{{"plugin.alpha", 3}, {"plugin.beta", 1}};
    std::set<std::string> mine;
    NotifyAccount notify;
};


struct SyncStore;
struct RemoteStore;

struct Server {
    std::string record_path;
    std::string scenario_path;
    std::string scenario_text;
    std::map<std::size_t, std::uint64_t> rule_uses;
    Account account;
    std::shared_ptr<SyncStore> sync;
    std::shared_ptr<RemoteStore> remote;
};

// The rules of the scenario file; a file whose text changed starts every rule's count afresh.
std::vector<Rule> read_rules(Server& server) {
    std::vector<Rule> rules;
    if (server.scenario_path.empty()) return rules;
    std::ifstream in(server.scenario_path);
    if (!in) return rules;
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() != server.scenario_text) {
        server.scenario_text = text.str();
        server.rule_uses.clear();
    }
    boost::system::error_code ec;
    const json::value doc = json::parse(text.str(), ec);
    if (ec || !doc.is_object()) return rules;
    const auto* routes = doc.as_object().if_contains("routes");
    if (routes == nullptr || !routes->is_array()) return rules;
    for (const auto& item : routes->as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        Rule rule;
        if (const auto* v = o.if_contains("method"); v && v->is_string()) rule.method = std::string(v->as_string());
        if (const auto* v = o.if_contains("path"); v && v->is_string()) rule.path = std::string(v->as_string());
        if (const auto* v = o.if_contains("times"); v && v->is_number()) rule.times = v->to_number<std::uint64_t>();
        if (const auto* v = o.if_contains("status"); v && v->is_number()) rule.status = v->to_number<unsigned>();
        if (const auto* v = o.if_contains("body")) rule.body = json::serialize(*v);
        if (const auto* v = o.if_contains("rawBody"); v && v->is_string()) rule.body = std::string(v->as_string());
        if (const auto* v = o.if_contains("delayMs"); v && v->is_number()) rule.delay_ms = v->to_number<std::uint64_t>();
        if (const auto* v = o.if_contains("hang"); v && v->is_bool()) rule.hang = v->as_bool();
        if (const auto* v = o.if_contains("drop"); v && v->is_bool()) rule.drop = v->as_bool();
        if (const auto* v = o.if_contains("headers"); v && v->is_object()) {
            for (const auto& [name, value] : v->as_object()) {
                if (value.is_string()) rule.headers.emplace_back(std::string(name), std::string(value.as_string()));
            }
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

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

struct Answer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Answer json_answer(unsigned status, const json::value& body) { return Answer{status, json::serialize(body), {}}; }
Answer error_answer(unsigned status, std::string_view code, std::string_view message) {
    return json_answer(status, json::object{{"code", code}, {"message", message}});
}

// Signs the device in: a new token pair and the device registered under the account.
json::object sign_in(Account& a, const json::object& body) {
    ++a.token_counter;
    a.access_token = "at-" + std::to_string(a.token_counter);
    a.refresh_token = "rt-" + std::to_string(a.token_counter);
    std::string device_id;
    if (const auto* v = body.if_contains("deviceId"); v && v->is_string()) device_id = std::string(v->as_string());
    Device* found = nullptr;
    for (auto& d : a.devices) {
        if (d.device_id == device_id) found = &d;
    }
    if (found == nullptr) {
        Device d;
        d.id = "dev-" + std::to_string(a.devices.size() + 1);
        d.device_id = device_id;
        if (const auto* v = body.if_contains("deviceName"); v && v->is_string()) d.name = std::string(v->as_string());
        if (const auto* v = body.if_contains("devicePlatform"); v && v->is_string()) d.platform = std::string(v->as_string());
        a.devices.push_back(d);
        found = &a.devices.back();
    }
    return json::object{{"user", user_json(a)},
                        {"accessToken", a.access_token},
                        {"refreshToken", a.refresh_token},
                        {"expiresIn", 3600},
                        {"device", device_json(*found, device_id)}};
}

std::string request_device_id(const http::request<http::string_body>& req) {
    auto it = req.find("X-Quorvale-Device-Id");
    return it == req.end() ? std::string() : std::string(it->value());
}

// ---- notifications, CDN and this device's metadata ----

json::object notify_channel_json(const NotifyChannel& c) {
    return json::object{{"id", c.id}, {"kind", c.kind}, {"name", c.name}, {"target", c.kind == "telegram" ? "chat-1" : ""},
                        {"enabled", c.enabled}, {"events", c.events}, {"addresses", c.addresses}, {"status", "active"},
                        {"lastError", nullptr}, {"lastDeliveredAt", nullptr}, {"createdAt", "2026-01-01T00:00:00Z"}};
}

json::object notify_usage_json(const NotifyAccount& n) {
    return json::object{{"dailyUsed", n.daily_used}, {"dailyLimit", 100}, {"monthlyUsed", n.daily_used},
                        {"monthlyLimit", 1000}, {"dailyResetAt", "2026-01-02T00:00:00Z"},
                        {"monthlyResetAt", "2026-02-01T00:00:00Z"}};
}

NotifyChannel* notify_find_channel(NotifyAccount& n, const std::string& id) {
    for (auto& c : n.channels) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// The public catalog of channel kinds.
std::optional<Answer> handle_notify_public(const http::request<http::string_body>& req, const std::string& path) {
    if (req.method() == http::verb::get && path == "/api/v1/notifications/catalog") {
        return json_answer(200, json::object{{"kinds", json::array{json::object{{"kind", "email"}, {"available", true}},
                                                                  json::object{{"kind", "telegram"}, {"available", true}}}}});
    }
    return std::nullopt;
}

// The account-scoped notification, CDN and device-metadata routes; nothing for other paths.
std::optional<Answer> handle_notify_routes(NotifyAccount& n, std::vector<Device>& devices, const http::request<http::string_body>& req,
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
        std::size_t at = 0;
        if (!before.empty()) {
            while (at < n.deliveries.size() && n.deliveries[at].at("id").as_string() != before) ++at;
            if (at < n.deliveries.size()) ++at;
        }
        json::array items;
        for (std::size_t i = at; i < n.deliveries.size() && items.size() < limit; ++i) items.push_back(n.deliveries[i]);
        const std::size_t end = at + items.size();
        json::value cursor = end < n.deliveries.size() ? json::value(n.deliveries[end - 1].at("id")) : json::value(nullptr);
        return json_answer(200, json::object{{"items", items}, {"nextCursor", cursor}});
    }
    if (method == http::verb::post && path == base + "/events") {
        json::array results;
        if (const auto* events = body.if_contains("events"); events && events->is_array()) {
            for (const auto& e : events->as_array()) {
                const auto* id = e.is_object() ? e.as_object().if_contains("deliveryId") : nullptr;
                results.push_back(json::object{{"deliveryId", id ? *id : json::value("")}, {"outcome", "queued"}});
                ++n.daily_used;
            }
        }
        return json_answer(200, json::object{{"results", results}, {"usage", notify_usage_json(n)}});
    }
    if (method == http::verb::post && path == base + "/channels") {
        const auto* kind = body.if_contains("kind");
        if (kind == nullptr || !kind->is_string() || (kind->as_string() != "email" && kind->as_string() != "telegram")) {
            return error_answer(400, "notify_kind_unavailable", "this kind of channel is not available");
        }
        if (n.channels.size() >= 3) return error_answer(409, "notify_channel_limit", "channel limit reached");
        NotifyChannel c;
        c.id = "ch-" + std::to_string(++n.channel_counter);
        c.kind = std::string(kind->as_string());
        if (const auto* v = body.if_contains("name"); v && v->is_string()) c.name = std::string(v->as_string());
        if (const auto* v = body.if_contains("events"); v && v->is_array()) c.events = v->as_array();
        if (const auto* v = body.if_contains("addresses"); v && v->is_array()) c.addresses = v->as_array();
        n.channels.push_back(c);
        return json_answer(200, notify_channel_json(c));
    }
    if (path.rfind(base + "/channels/", 0) == 0) {
        std::string rest = path.substr(base.size() + 10);
        const bool test = rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/test") == 0;
        if (test) rest.resize(rest.size() - 5);
        if (rest.find('/') != std::string::npos) return error_answer(404, "not_found", "no such route");
        const std::string id = percent_decode(rest);
        NotifyChannel* c = notify_find_channel(n, id);
        if (c == nullptr) return error_answer(404, "not_found", "no such channel");
        if (test && method == http::verb::post) return json_answer(200, json::object{{"success", true}, {"latencyMs", 42}});
        if (method == http::verb::patch) {
            if (const auto* v = body.if_contains("name"); v && v->is_string()) c->name = std::string(v->as_string());
            if (const auto* v = body.if_contains("enabled"); v && v->is_bool()) c->enabled = v->as_bool();
            if (const auto* v = body.if_contains("events"); v && v->is_array()) c->events = v->as_array();
            if (const auto* v = body.if_contains("addresses"); v && v->is_array()) c->addresses = v->as_array();
            return json_answer(200, notify_channel_json(*c));
        }
        if (method == http::verb::delete_) {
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
        const std::string code = percent_decode(path.substr(base.size() + 15));
        if (n.bind_counter == 0 || code != "tg-" + std::to_string(n.bind_counter)) {
            return json_answer(200, json::object{{"status", "pending"}});
        }
        NotifyChannel c;
        c.id = "ch-" + std::to_string(++n.channel_counter);
        c.kind = "telegram";
        c.name = "Telegram";
        c.events = json::array{"task.completed"};
        n.channels.push_back(c);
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
        return json_answer(200, json::object{{"accepted", samples && samples->is_array() ? samples->as_array().size() : 0}});
    }
    if (method == http::verb::patch && path == "/api/v1/devices/current") {
        for (auto& d : devices) {
            if (d.device_id != asking) continue;
            if (const auto* v = body.if_contains("pathStyle"); v && v->is_string()) d.path_style = std::string(v->as_string());
            return json_answer(200, device_json(d, asking));
        }
        return error_answer(404, "not_found", "no such device");
    }
    return std::nullopt;
}
std::optional<Answer> handle_sync(Server& server, const http::request<http::string_body>& req, const std::string& path,
                                  const std::string& query, const json::object& body);

std::optional<Answer> handle_remote(RemoteStore& store, const http::request<http::string_body>& req,
                                    const std::string& path, const json::object& body, const std::string& asking);

Answer handle_account(Server& server, const http::request<http::string_body>& req, const std::string& path,
                      const std::string& query) {
    Account& a = server.account;
    const auto method = req.method();
    json::object body;
    {
        boost::system::error_code ec;
        auto parsed = json::parse(req.body(), ec);
        if (!ec && parsed.is_object()) body = parsed.as_object();
    }
    const std::string asking = request_device_id(req);

    // ---- public ----
    if (method == http::verb::post && (path == "/api/v1/auth/login" || path == "/api/v1/auth/login/verify" ||
                                       path == "/api/v1/auth/register/verify" || path == "/api/v1/auth/code/verify")) {
        const auto* password = body.if_contains("password");
        if (path == "/api/v1/auth/login" && (password == nullptr || !password->is_string() || password->as_string() != a.password)) {
            return error_answer(401, "invalid_credentials", "wrong e-mail or password");
        }
        auto session = sign_in(a, body);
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
        if (token == nullptr || !token->is_string() || a.refresh_token.empty() || token->as_string() != a.refresh_token) {
            return error_answer(401, "unauthorized", "refresh token not valid");
        }
        return json_answer(200, sign_in(a, json::object{{"deviceId", asking}}));
    }
    if (auto answer = handle_notify_public(req, path)) return *answer;
    if (method == http::verb::get && path == "/api/v1/plugins/favorites/counts") {
        json::object counts;
        for (const auto& [id, n] : a.counts) counts[id] = n;
        return json_answer(200, json::object{{"counts", counts}});
    }

    // ---- account-scoped ----
    auto auth = req.find(http::field::authorization);
    if (auth == req.end() || a.access_token.empty() || auth->value() != "Bearer " + a.access_token) {
        return error_answer(401, "unauthorized", "access token not valid");
    }
    if (auto answer = handle_notify_routes(a.notify, a.devices, req, path, query, body, asking)) return *answer;
    if (method == http::verb::post && path == "/api/v1/auth/logout") {
        a.access_token.clear();
        a.refresh_token.clear();
        return json_answer(200, json::object{{"ok", true}});
    }
    if (path.rfind("/api/v1/sync/", 0) == 0) {
        if (auto answer = handle_sync(server, req, path, query, body)) return *answer;
    }
    if (path.rfind("/api/v1/tasks/", 0) == 0) {
        if (auto answer = handle_remote(*server.remote, req, path, body, asking)) return *answer;
    }
    if (path.rfind("/api/v1/me", 0) == 0) {
        const std::string suffix = path.substr(10);
        if (method == http::verb::get && suffix.empty()) return json_answer(200, user_json(a));
        if (method == http::verb::post && (suffix == "/email/code" || suffix == "/email/code/new" ||
                                           suffix == "/password/code" || suffix == "/delete/code")) {
            return json_answer(200, json::object{{"sent", true}});
        }
        if (method == http::verb::post && suffix == "/email") {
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
            a.access_token.clear();
            a.refresh_token.clear();
            a.devices.clear();
            return json_answer(200, json::object{{"deleted", true}});
        }
        return error_answer(404, "not_found", "no such route");
    }
    if (path == "/api/v1/devices" && method == http::verb::get) {
        const std::string local = query_value(query, "deviceId");
        json::array list;
        for (const auto& d : a.devices) list.push_back(device_json(d, local));
        return json_answer(200, json::object{{"devices", list}});
    }
    if (path.rfind("/api/v1/devices/", 0) == 0) {
        std::string rest = path.substr(16);
        bool disconnect = false;
        if (rest.size() > 11 && rest.compare(rest.size() - 11, 11, "/disconnect") == 0) {
            disconnect = true;
            rest.resize(rest.size() - 11);
        }
        if (rest.find('/') != std::string::npos) return error_answer(404, "not_found", "no such route");
        const std::string id = percent_decode(rest);
        for (auto it = a.devices.begin(); it != a.devices.end(); ++it) {
            if (it->id != id) continue;
            if (disconnect && method == http::verb::post) return json_answer(200, json::object{{"disconnected", true}});
            if (method == http::verb::patch) {
                if (const auto* v = body.if_contains("name"); v && v->is_string()) it->name = std::string(v->as_string());
                return json_answer(200, device_json(*it, asking));
            }
            if (method == http::verb::delete_) {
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
        const bool had = a.mine.count(id) != 0;
        if (on && !had) {
            a.mine.insert(id);
            ++a.counts[id];
        } else if (!on && had) {
            a.mine.erase(id);
            if (a.counts[id] > 0) --a.counts[id];
        }
        return json_answer(200, json::object{{"pluginId", id}, {"favorited", on}, {"count", a.counts[id]}});
    }
    return error_answer(404, "not_found", "no such route");
}

std::string http_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// ---- settings sync ----
// The account's synced settings: one server revision, one item per key with the revision that
// last wrote it, and the open event streams of the devices.

struct SyncItem {
    json::value value;
    bool deleted = false;
    std::uint64_t version = 0;
    std::string device_id;
    std::optional<std::int64_t> edited_at;
};

struct SyncStream {
    explicit SyncStream(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::vector<std::string> pending;
    bool writing = false;
    bool closed = false;
};

struct SyncStore {
    std::uint64_t revision = 0;
    std::map<std::string, SyncItem> items;
    std::vector<std::shared_ptr<SyncStream>> streams;
};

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
        if (!forced && existing != store.items.end() && existing->second.version > base &&
            existing->second.device_id != device_id) {
            conflicts.push_back(sync_item_json(name, existing->second));
            continue;
        }
        SyncItem item;
        if (const auto* v = o.if_contains("value")) item.value = *v;
        if (const auto* v = o.if_contains("deleted"); v && v->is_bool()) item.deleted = v->as_bool();
        if (const auto* v = o.if_contains("editedAt"); v && v->is_int64()) item.edited_at = v->as_int64();
        item.version = next;
        item.device_id = device_id;
        store.items[name] = std::move(item);
        stored = true;
    }
    if (stored || revision) store.revision = next;
    return json::object{{"revision", store.revision}, {"conflicts", conflicts}};
}

std::optional<Answer> handle_sync(Server& server, const http::request<http::string_body>& req, const std::string& path,
                                  const std::string& query, const json::object& body) {
    SyncStore& store = *server.sync;
    if (path != "/api/v1/sync/items") return std::nullopt;
    if (req.method() == http::verb::get) {
        std::uint64_t since = 0;
        try {
            since = std::stoull(query_value(query, "since"));
        } catch (...) {
            return error_answer(400, "validation_error", "since must be a revision");
        }
        json::array items;
        for (const auto& [key, item] : store.items) {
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

net::awaitable<void> sync_stream_pump(std::shared_ptr<SyncStream> stream) {
    stream->writing = true;
    while (!stream->pending.empty() && !stream->closed) {
        std::string next = std::move(stream->pending.front());
        stream->pending.erase(stream->pending.begin());
        auto [ec, n] = co_await net::async_write(stream->socket, net::buffer(next), net::as_tuple(net::use_awaitable));
        if (ec) stream->closed = true;
    }
    stream->writing = false;
}

void sync_stream_send(const std::shared_ptr<SyncStream>& stream, std::string bytes) {
    if (stream->closed) return;
    stream->pending.push_back(std::move(bytes));
    if (!stream->writing) net::co_spawn(stream->socket.get_executor(), sync_stream_pump(stream), net::detached);
}

// The event stream: a head without a length, then lines as the test route pushes them, until
// either side closes.
net::awaitable<void> serve_sync_stream(tcp::socket socket, Server& server) {
    auto stream = std::make_shared<SyncStream>(std::move(socket));
    server.sync->streams.push_back(stream);
    sync_stream_send(stream, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                             "Date: " + http_date_now() + "\r\nConnection: close\r\n\r\n: connected\n\n");
    char ignored[512];
    for (;;) {
        auto [ec, n] = co_await stream->socket.async_read_some(net::buffer(ignored), net::as_tuple(net::use_awaitable));
        if (ec) break;
    }
    stream->closed = true;
    auto& all = server.sync->streams;
    all.erase(std::remove(all.begin(), all.end(), stream), all.end());
}

// Test routes, not recorded: push raw bytes to every open stream, write as another device, read
// the store, close every stream.
std::optional<Answer> handle_sync_test_route(Server& server, const std::string& path, const std::string& body_text) {
    SyncStore& store = *server.sync;
    if (path == "/_test/sync/events") {
        for (const auto& stream : store.streams) sync_stream_send(stream, body_text);
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/sync/close-streams") {
        for (const auto& stream : store.streams) {
            boost::system::error_code ec;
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
        return json_answer(200, sync_write(store, device, items, revision, true));
    }
    if (path == "/_test/sync/state") {
        json::object items;
        for (const auto& [key, item] : store.items) items[key] = sync_item_json(key, item);
        return json_answer(200, json::object{{"revision", store.revision}, {"items", items}, {"streams", store.streams.size()}});
    }
    return std::nullopt;
}

// ---- remote tasks ----
// The account's remote tasks (downloads sent from one device to another) with the devices' open
// task event streams. Every change is pushed to every open stream as one "data:" line, as the
// real service tells all of the account's devices.

struct RemoteStream {
    std::shared_ptr<SyncStream> stream;
    std::string device_id;
};

struct RemoteStore {
    std::vector<json::object> tasks;
    std::uint64_t counter = 0;
    std::vector<RemoteStream> streams;
    std::set<std::string> online;
};

json::object* remote_find(RemoteStore& store, const std::string& id) {
    for (auto& task : store.tasks) {
        if (task.at("id").as_string() == id) return &task;
    }
    return nullptr;
}

void remote_push(RemoteStore& store, const json::value& event) {
    const std::string line = "data: " + json::serialize(event) + "\n\n";
    for (const auto& open : store.streams) sync_stream_send(open.stream, line);
}

void remote_push_task(RemoteStore& store, std::string_view type, const json::object& task) {
    json::object event = task;
    event["type"] = type;
    remote_push(store, event);
}

std::string remote_text(const json::object& body, std::string_view name) {
    if (const auto* v = body.if_contains(name); v && v->is_string()) return std::string(v->as_string());
    return {};
}

// A new pending task from `from` to the body's toDevice, pushed as "task.dispatch".
json::object remote_dispatch(RemoteStore& store, const std::string& from, const json::object& body) {
    const std::string stamp = "2026-01-01T00:00:00Z";
    json::object task{{"id", "rt-" + std::to_string(++store.counter)},
                      {"fromDevice", from},
                      {"toDevice", remote_text(body, "toDevice")},
                      {"url", remote_text(body, "url")},
                      {"saveDir", nullptr},
                      {"fileName", ""},
                      {"status", "pending"},
                      {"totalBytes", nullptr},
                      {"downloadedBytes", 0},
                      {"speed", 0},
                      {"progress", 0.0},
                      {"error", nullptr},
                      {"createdAt", stamp},
                      {"updatedAt", stamp}};
    if (const auto* v = body.if_contains("saveDir"); v && v->is_string()) task["saveDir"] = *v;
    if (const auto* v = body.if_contains("fileName"); v && v->is_string()) task["fileName"] = *v;
    store.tasks.push_back(task);
    remote_push_task(store, "task.dispatch", task);
    return task;
}

// A command on a task: pushed to its device; cancel marks it canceled, delete removes it.
std::optional<Answer> remote_command(RemoteStore& store, const std::string& id, const json::object& body) {
    json::object* task = remote_find(store, id);
    if (task == nullptr) return error_answer(404, "task_not_found", "no such remote task");
    const std::string action = remote_text(body, "action");
    if (action != "pause" && action != "resume" && action != "cancel" && action != "delete") {
        return error_answer(400, "validation_error", "unknown action");
    }
    std::string command_id = remote_text(body, "commandId");
    if (command_id.empty()) command_id = "cmd-" + std::to_string(++store.counter);
    bool delete_files = false;
    if (const auto* v = body.if_contains("deleteFiles"); v && v->is_bool()) delete_files = v->as_bool();
    remote_push(store, json::object{{"type", "task.command"}, {"toDevice", task->at("toDevice")}, {"taskId", id},
                                    {"action", action}, {"commandId", command_id}, {"deleteFiles", delete_files}});
    if (action == "cancel") {
        (*task)["status"] = "canceled";
        remote_push_task(store, "task.status", *task);
    } else if (action == "delete") {
        store.tasks.erase(std::remove_if(store.tasks.begin(), store.tasks.end(),
                                         [&](const json::object& t) { return t.at("id").as_string() == id; }),
                          store.tasks.end());
        remote_push(store, json::object{{"type", "task.removed"}, {"taskId", id}});
    }
    return json_answer(200, json::object{});
}

// The account-scoped task routes under /api/v1/tasks (the event stream is served apart).
std::optional<Answer> handle_remote(RemoteStore& store, const http::request<http::string_body>& req,
                                    const std::string& path, const json::object& body, const std::string& asking) {
    const auto method = req.method();
    if (path == "/api/v1/tasks/presence" && method == http::verb::post) {
        const bool open = std::any_of(store.streams.begin(), store.streams.end(),
                                      [&](const RemoteStream& s) { return s.device_id == asking && !s.stream->closed; });
        if (!open) return error_answer(409, "presence_connection_missing", "no open task event stream for this device");
        store.online.insert(asking);
        return json_answer(200, json::object{});
    }
    if (path == "/api/v1/tasks/remote" && method == http::verb::get) {
        json::array list;
        for (const auto& task : store.tasks) list.push_back(task);
        return json_answer(200, json::object{{"tasks", list}});
    }
    if (path == "/api/v1/tasks/dispatch" && method == http::verb::post) {
        if (remote_text(body, "toDevice").empty() || remote_text(body, "url").empty()) {
            return error_answer(400, "validation_error", "toDevice and url are required");
        }
        return json_answer(200, json::object{{"task", remote_dispatch(store, asking, body)}});
    }
    if (path == "/api/v1/tasks/progress" && method == http::verb::post) {
        json::array items;
        if (const auto* v = body.if_contains("items"); v && v->is_array()) items = v->as_array();
        for (const auto& item : items) {
            if (!item.is_object()) continue;
            json::object* task = remote_find(store, remote_text(item.as_object(), "taskId"));
            if (task == nullptr) continue;
            for (const char* name : {"downloadedBytes", "speed", "progress"}) {
                if (const auto* v = item.as_object().if_contains(name); v && v->is_number()) (*task)[name] = *v;
            }
        }
        remote_push(store, json::object{{"type", "task.progress"}, {"items", items}});
        return json_answer(200, json::object{});
    }
    const std::string prefix = "/api/v1/tasks/";
    for (const std::string suffix : {"/status", "/command"}) {
        if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0 || method != http::verb::post) {
            continue;
        }
        const std::string id = percent_decode(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
        if (suffix == "/command") return remote_command(store, id, body);
        json::object* task = remote_find(store, id);
        if (task == nullptr) return error_answer(404, "task_not_found", "no such remote task");
        static const std::set<std::string> statuses{"accepted", "downloading", "paused", "completed", "failed", "canceled"};
        const std::string status = remote_text(body, "status");
        if (!statuses.contains(status)) return error_answer(400, "validation_error", "unknown status");
        (*task)["status"] = status;
        // A report without a local task carries nulls: the task keeps its figures then.
        if (const auto* v = body.if_contains("totalBytes"); v && (v->is_number() || v->is_null())) (*task)["totalBytes"] = *v;
        if (const auto* v = body.if_contains("downloadedBytes"); v && v->is_number()) (*task)["downloadedBytes"] = *v;
        if (const auto* v = body.if_contains("error"); v && (v->is_string() || v->is_null())) (*task)["error"] = *v;
        if (const auto* v = body.if_contains("fileName"); v && v->is_string()) (*task)["fileName"] = *v;
        remote_push_task(store, "task.status", *task);
        return json_answer(200, json::object{{"task", *task}});
    }
    return std::nullopt;
}

// The task event stream of one device: a head without a length, then the pushed lines, until
// either side closes.
net::awaitable<void> serve_remote_stream(tcp::socket socket, RemoteStore& store, std::string device_id) {
    auto stream = std::make_shared<SyncStream>(std::move(socket));
    store.streams.push_back(RemoteStream{stream, device_id});
    sync_stream_send(stream, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                             "Date: " + http_date_now() + "\r\nConnection: close\r\n\r\n: connected\n\n");
    char ignored[512];
    for (;;) {
        auto [ec, n] = co_await stream->socket.async_read_some(net::buffer(ignored), net::as_tuple(net::use_awaitable));
        if (ec) break;
    }
    stream->closed = true;
    store.online.erase(device_id);
    auto& all = store.streams;
    all.erase(std::remove_if(all.begin(), all.end(), [&](const RemoteStream& s) { return s.stream == stream; }), all.end());
}

// Test routes, not recorded: raw bytes to every open task stream, closing them, a dispatch or a
// command as another device, many tasks at once, the whole list.
std::optional<Answer> handle_remote_test_route(RemoteStore& store, const std::string& path, const std::string& body_text) {
    if (path.rfind("/_test/tasks", 0) != 0) return std::nullopt;
    json::object body;
    {
        boost::system::error_code ec;
        auto parsed = json::parse(body_text, ec);
        if (!ec && parsed.is_object()) body = parsed.as_object();
    }
    if (path == "/_test/tasks/events") {
        for (const auto& open : store.streams) sync_stream_send(open.stream, body_text);
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/tasks/close-streams") {
        for (const auto& open : store.streams) {
            boost::system::error_code ec;
            open.stream->socket.shutdown(tcp::socket::shutdown_both, ec);
        }
        return json_answer(200, json::object{{"streams", store.streams.size()}});
    }
    if (path == "/_test/tasks/dispatch") {
        std::string from = remote_text(body, "fromDevice");
        if (from.empty()) from = "other-device";
        return json_answer(200, json::object{{"task", remote_dispatch(store, from, body)}});
    }
    if (path == "/_test/tasks/command") {
        if (auto answer = remote_command(store, remote_text(body, "taskId"), body)) return *answer;
    }
    if (path == "/_test/tasks/seed") {
        // {count, toDevice, status}: tasks added without events, for loads of many tasks.
        std::uint64_t count = 0;
        if (const auto* v = body.if_contains("count"); v && v->is_number()) count = v->to_number<std::uint64_t>();
        std::string status = remote_text(body, "status");
        if (status.empty()) status = "downloading";
        for (std::uint64_t i = 0; i < count; ++i) {
            json::object task{{"id", "rt-" + std::to_string(++store.counter)},
                              {"fromDevice", "other-device"},
                              {"toDevice", remote_text(body, "toDevice")},
                              {"url", "https://files.example/seed-" + std::to_string(store.counter) + ".bin"},
                              {"saveDir", nullptr}, {"fileName", ""}, {"status", status}, {"totalBytes", nullptr},
                              {"downloadedBytes", 0}, {"speed", 0}, {"progress", 0.0}, {"error", nullptr},
                              {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-01T00:00:00Z"}};
            store.tasks.push_back(std::move(task));
        }
        return json_answer(200, json::object{{"tasks", store.tasks.size()}});
    }
    if (path == "/_test/tasks") {
        json::array list;
        for (const auto& task : store.tasks) list.push_back(task);
        json::array online;
        for (const auto& id : store.online) online.push_back(json::value(id));
        return json_answer(200, json::object{{"tasks", list}, {"streams", store.streams.size()}, {"online", online}});
    }
    return error_answer(404, "not_found", "no such test route");
}

void record(const Server& server, const http::request<http::string_body>& req) {
    if (server.record_path.empty()) return;
    json::array headers;
    for (const auto& field : req) {
        headers.push_back(json::array{json::value(std::string(field.name_string())), json::value(std::string(field.value()))});
    }
    json::object line{{"method", std::string(req.method_string())},
                      {"target", std::string(req.target())},
                      {"headers", headers},
                      {"body", req.body()},
                      {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count()}};
    std::ofstream out(server.record_path, std::ios::app);
    out << json::serialize(line) << '\n';
    out.flush();
}

// Test routes: the current access token stops being accepted, as when it expires; another device
// joins the account ({"deviceId", "name", "platform", "pathStyle"}) without a sign-in of its own.
bool handle_test_route(Server& server, const std::string& path, const std::string& body_text) {
    if (path == "/_test/expire-access") {
        server.account.access_token = "expired-" + server.account.access_token;
        return true;
    }
    if (path == "/_test/devices/add") {
        boost::system::error_code ec;
        auto parsed = json::parse(body_text, ec);
        if (ec || !parsed.is_object()) return false;
        const auto& o = parsed.as_object();
        Device d;
        d.id = "dev-" + std::to_string(server.account.devices.size() + 1);
        d.device_id = remote_text(o, "deviceId");
        d.name = remote_text(o, "name");
        d.platform = remote_text(o, "platform");
        d.path_style = remote_text(o, "pathStyle");
        server.account.devices.push_back(d);
        return true;
    }
    return false;
}

net::awaitable<void> serve_connection(tcp::socket socket, Server& server) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

        Answer answer;
        if (auto remote_test = handle_remote_test_route(*server.remote, path, req.body())) {
            answer = std::move(*remote_test);
        } else if (auto sync_test = handle_sync_test_route(server, path, req.body())) {
            answer = std::move(*sync_test);
        } else if (handle_test_route(server, path, req.body())) {
            answer = json_answer(200, json::object{{"ok", true}});
        } else {
            record(server, req);
            const auto rules = read_rules(server);
            std::optional<Rule> chosen;
            for (std::size_t i = 0; i < rules.size(); ++i) {
                const Rule& rule = rules[i];
                if (!rule.method.empty() && rule.method != std::string(req.method_string())) continue;
                if (rule.path != path) continue;
                if (rule.times && server.rule_uses[i] >= *rule.times) continue;
                ++server.rule_uses[i];
                chosen = rule;
                break;
            }
            if (chosen && chosen->delay_ms > 0) {
                net::steady_timer timer(co_await net::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(chosen->delay_ms));
                co_await timer.async_wait(net::as_tuple(net::use_awaitable));
            }
            if (chosen && chosen->drop) {
                stream.socket().shutdown(tcp::socket::shutdown_both, ec);
                stream.close();
                co_return;
            }
            if (chosen && chosen->hang) {
                // Holds the connection open without an answer until the client gives up.
                beast::flat_buffer rest;
                http::request<http::string_body> never;
                (void)co_await http::async_read(stream, rest, never, net::as_tuple(net::use_awaitable));
                co_return;
            }
            const auto bearer = req.find(http::field::authorization);
            if (!(chosen && chosen->status) && req.method() == http::verb::get && path == "/api/v1/sync/events" &&
                bearer != req.end() && !server.account.access_token.empty() &&
                bearer->value() == "Bearer " + server.account.access_token) {
                co_await serve_sync_stream(stream.release_socket(), server);
                co_return;
            }
            if (!(chosen && chosen->status) && req.method() == http::verb::get && path == "/api/v1/tasks/events" &&
                bearer != req.end() && !server.account.access_token.empty() &&
                bearer->value() == "Bearer " + server.account.access_token) {
                co_await serve_remote_stream(stream.release_socket(), *server.remote, query_value(query, "deviceId"));
                co_return;
            }
            if (chosen && chosen->status) {
                answer.status = *chosen->status;
                answer.body = chosen->body.value_or("");
            } else {
                answer = handle_account(server, req, path, query);
            }
            if (chosen) answer.headers = chosen->headers;
        }

        http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::server, "vodavuroz");
        bool date_set = false;
        for (const auto& [name, value] : answer.headers) {
            if (beast::iequals(name, "Date")) date_set = true;
        }
        if (!date_set) res.set(http::field::date, http_date_now());
        for (const auto& [name, value] : answer.headers) res.set(name, value);
        if (!answer.body.empty() && res.find(http::field::content_type) == res.end()) {
            res.set(http::field::content_type, "application/json");
        }
        res.body() = answer.body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, written] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
        if (wec || !res.keep_alive()) co_return;
    }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        net::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), server), net::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Server server;
    server.sync = std::make_shared<SyncStore>();
    server.remote = std::make_shared<RemoteStore>();
    unsigned short port = 0;
    std::string host = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--record") server.record_path = argv[i + 1];
        else if (name == "--scenario") server.scenario_path = argv[i + 1];
        else if (name == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        else if (name == "--host") host = argv[i + 1];
        else {
            std::cerr << "vodavuroz: unknown option " << name << '\n';
            return 2;
        }
    }
    try {
        net::io_context ioc;
        const auto address = net::ip::make_address(host);
        if (!address.is_loopback()) {
            std::cerr << "vodavuroz: --host must be a loopback address\n";
            return 2;
        }
        tcp::acceptor acceptor(ioc, tcp::endpoint(address, port));
        const auto bound = acceptor.local_endpoint().port();
        std::cerr << "vodavuroz base URL http://" << host << ":" << bound << std::endl;
        net::signal_set signals(ioc, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
        net::co_spawn(ioc, accept_loop(acceptor, server), net::detached);
        ioc.run();
    } catch (const std::exception& error) {
        std::cerr << "vodavuroz failed: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
