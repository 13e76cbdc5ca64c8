// resource_frame.hpp: the one frame every `/api/v1` resource route runs in: the path parameter and
// the query are taken (their refusals are plain text and come before the token), the management
// token is checked, and only then does the route's own step decode its body and call the host.
// A route is a ResourceRoute entry; its `run` is a plain function that returns the reply to await.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "server/config.hpp"
#include "server/host.hpp"
#include "server/reply.hpp"
#include "server/router.hpp"

namespace quorvale::api::api_server {

// The query records of the resource routes.
enum class ResourceQuery : std::uint8_t { none, task_status, delete_files };

// What the frame took from the request before the token check.
struct TakenInputs {
    std::string param;
    std::optional<std::int32_t> status;
    bool delete_files = false;
    // The whole body, undecoded; empty for routes that take none.
    std::string body;
};

using ResourceReply = net::awaitable<http::HttpResponse>;
// The route's step after the token: decoding, validation, the host call and the reply. It runs
// while the frame holds `state`, so the reply it returns may use the host through it.
using ResourceRun = ResourceReply (*)(const LocalApiState& state, TakenInputs inputs);

struct ResourceRoute {
    // The name of the path parameter as the route's pattern spells it; empty when there is none.
    std::string_view param;
    ResourceQuery query = ResourceQuery::none;
    bool takes_body = false;
    ResourceRun run = nullptr;
};

// The frame over one route.
net::awaitable<http::RouteOutcome> serve(const ResourceRoute& route, LocalApiState state, RouteRequest request);

// The router's handler of a route entry.
template <const ResourceRoute& Route>
net::awaitable<http::RouteOutcome> resource(LocalApiState state, RouteRequest request) {
    return serve(Route, std::move(state), std::move(request));
}

// ---- Input steps, plain functions of the request text ----

// The pairs of an application/x-www-form-urlencoded text: "&"-separated, split at the first "=",
// "+" and percent escapes decoded, bytes that are not UTF-8 replaced; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// The percent-decoded path segment; the plain-text 400 naming `name` when it is not UTF-8 then.
Result<std::string, http::HttpResponse> path_param(std::string_view raw, std::string_view name);
// Decimal signed 32-bit with an optional sign; the reason texts of the query rejection.
Result<std::int32_t, std::string> query_i32(std::string_view text);
// Exactly "true" or "false".
Result<bool, std::string> query_bool(std::string_view text);

// ---- Replies ----

// A reply that needs no host call.
ResourceReply ready(http::HttpResponse response);
// The message reply 200 {"success":true,"message":…} once the host call succeeds.
ResourceReply confirm_reply(HostResult<void> pending, std::string_view message = "ok");

template <typename T>
using RecordWriter = void (*)(const T& record, std::string& out);

// The data reply written by `write` once the host call succeeds.
template <typename T>
ResourceReply data_reply(HostResult<T> pending, RecordWriter<T> write) {
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    std::string body;
    write(result.value(), body);
    co_return api_json::json_reply(std::move(body));
}

// The data reply of a record the host may not have; none is the host's NotFound.
template <typename T>
ResourceReply found_reply(HostResult<std::optional<T>> pending, RecordWriter<T> write) {
    auto result = co_await std::move(pending);
    if (!result.ok()) co_return api_json::host_error_response(std::move(result).error());
    if (!result.value()) co_return api_json::host_error_response(ApiHostError::not_found());
    std::string body;
    write(*result.value(), body);
    co_return api_json::json_reply(std::move(body));
}

// A record's own compact form, and a list of them as one array.
template <typename T>
void write_record(const T& record, std::string& out) {
    record.write_json(out);
}
template <typename T>
void write_records(const std::vector<T>& records, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        records[i].write_json(out);
    }
    out += ']';
}

// The 400 message reply of a route's validation.
http::HttpResponse validation_refusal(std::string_view message);

}  // namespace quorvale::api::api_server
