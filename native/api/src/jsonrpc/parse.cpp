// parse.cpp: reading a request or batch, the token rule, system.multicall and the reply builders.
#include "jsonrpc/parse.hpp"

#include <algorithm>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/constant_time.hpp"
#include "jsonrpc/aria2_methods.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::api::jsonrpc {

namespace json = boost::json;

namespace {

constexpr std::string_view kTokenPrefix = "token:";
constexpr std::string_view kUnauthorized = "Unauthorized";
constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::size_t kShortReply = 512;

// The positional parameters after a leading token parameter, which is dropped unread.
std::span<const json::value> after_token(const json::array& params) {
    std::span<const json::value> rest(params.data(), params.size());
    if (!rest.empty() && is_token_param(rest.front())) rest = rest.subspan(1);
    return rest;
}

// A copy of `params` without its first element when that is a token parameter.
json::array without_token(const json::array& params) {
    const auto rest = after_token(params);
    return json::array(rest.begin(), rest.end());
}

// Whether `test` holds for the call's own first parameter, or, for system.multicall, for that of
// one of the calls it carries.
template <typename Test>
bool any_first_param(const json::value& call, bool look_inside, const Test& test) noexcept {
    const auto* object = call.if_object();
    if (object == nullptr) return false;
    const auto* params = object->if_contains("params");
    const auto* list = params != nullptr ? params->if_array() : nullptr;
    if (list == nullptr || list->empty()) return false;
    if (test(list->front())) return true;
    const auto* method = object->if_contains("method");
    if (!look_inside || method == nullptr || !method->is_string() || method->get_string() != "system.multicall") {
        return false;
    }
    const auto* calls = list->front().if_array();
    if (calls == nullptr && list->size() > 1 && is_token_param(list->front())) calls = (*list)[1].if_array();
    if (calls == nullptr) return false;
    for (const auto& inner : *calls) {
        if (any_first_param(inner, false, test)) return true;
    }
    return false;
}

bool call_carries_token(const json::value& call, std::string_view token, bool look_inside) noexcept {
    return any_first_param(call, look_inside, [token](const json::value& param) { return proves_token(param, token); });
}

// Some call of the document names a token that is not the right one.
bool carries_wrong_token(const json::value& document, std::string_view token) noexcept {
    const auto wrong = [token](const json::value& param) { return is_token_param(param) && !proves_token(param, token); };
    if (const auto* batch = document.if_array()) {
        for (const auto& call : *batch) {
            if (any_first_param(call, true, wrong)) return true;
        }
        return false;
    }
    return any_first_param(document, true, wrong);
}

bool is_listing_method(std::string_view method) {
    return method == "system.listMethods" || method == "system.listNotifications";
}

// The calls one request makes run: its own, each element of a batch, and every entry of a
// multicall among them.
std::size_t calls_in(const json::value& document) {
    const auto calls_of = [](const json::value& call) -> std::size_t {
        const auto* object = call.if_object();
        const auto* method = object != nullptr ? object->if_contains("method") : nullptr;
        if (method == nullptr || !method->is_string() || method->get_string() != "system.multicall") return 1;
        const auto* params = object->if_contains("params");
        if (params == nullptr || !params->is_array()) return 1;
        const auto rest = after_token(params->get_array());
        const auto* list = rest.empty() ? nullptr : rest.front().if_array();
        return list != nullptr ? std::max<std::size_t>(list->size(), 1) : 1;
    };
    if (const auto* batch = document.if_array()) {
        std::size_t total = 0;
        for (const auto& call : *batch) total += calls_of(call);
        return total;
    }
    return calls_of(document);
}

// The reply of one request as it is written. A batch or a multicall is refused as a whole once its
// text passes the limit, so that what one request makes the agent hold stays bounded; a single
// call's reply is bounded by what it reports.
struct ReplyText {
    std::string out;
    bool exceeded = false;
    // Marks the reply exceeded when it passed the limit.
    bool over_limit() noexcept {
        if (out.size() > kMaxReplyBytes) exceeded = true;
        return exceeded;
    }
};

void write_fault(std::string& out, std::string_view message) {
    out += R"({"code":1,"message":)";
    protocol::json_writer::string(out, message);
    out += '}';
}

// Writes the reply object of one multicall; stops early, leaving the text unfinished, once the
// reply passes its limit (the caller then answers the request with an error instead).
net::awaitable<void> multicall(ReplyText& reply, const json::value& id, const json::value* params,
                               const std::shared_ptr<LocalApiHost>& host, std::string_view token,
                               bool header_authorised) {
    std::string& out = reply.out;
    const json::array empty;
    const json::array& given = params != nullptr && params->is_array() ? params->get_array() : empty;
    const auto list = after_token(given);
    if (list.empty()) {
        protocol::json_writer::value(out, error_response(id, 1, "The parameter at 0 is required but missing."));
        co_return;
    }
    const auto* calls = list.front().if_array();
    if (calls == nullptr) {
        protocol::json_writer::value(out, error_response(id, 1, "The parameter at 0 has wrong type."));
        co_return;
    }
    out += R"({"jsonrpc":"2.0","id":)";
    protocol::json_writer::value(out, id);
    out += R"(,"result":[)";
    const json::value null_id;
    bool first = true;
    for (const auto& element : *calls) {
        if (!first) out += ',';
        first = false;
        const auto* object = element.if_object();
        std::string_view name;
        if (object != nullptr) {
            if (const auto* method = object->if_contains("methodName"); method != nullptr && method->is_string()) {
                name = std::string_view(method->get_string().data(), method->get_string().size());
            }
        }
        if (name == "system.multicall") {
            write_fault(out, "Recursive system.multicall forbidden.");
            continue;
        }
        if (name.empty()) {
            write_fault(out, "Missing methodName.");
            continue;
        }
        const json::value* sub_params = object->if_contains("params");
        const json::array& own = sub_params != nullptr && sub_params->is_array() ? sub_params->get_array() : empty;
        const bool may_run = is_listing_method(name) || token.empty() || header_authorised ||
                             (!own.empty() && proves_token(own.front(), token));
        if (!may_run) {
            write_fault(out, kUnauthorized);
            continue;
        }
        const auto sub_list = after_token(own);
        RpcCall sub{.method = name,
                    .params = json::array(sub_list.begin(), sub_list.end()),
                    .id = &null_id,
                    .host = host.get(),
                    .no_token_configured = token.empty()};
        const json::value answer = co_await aria2::dispatch(std::move(sub));
        const auto& fields = answer.as_object();
        if (const auto* result = fields.if_contains("result")) {
            out += '[';
            protocol::json_writer::value(out, *result);
            out += ']';
        } else if (const auto* error = fields.if_contains("error")) {
            protocol::json_writer::value(out, *error);
        } else {
            out += "null";
        }
        if (reply.over_limit()) co_return;
    }
    out += "]}";
}

// Writes the reply object of one call.
net::awaitable<void> answer_call(ReplyText& reply, const json::value& call, const std::shared_ptr<LocalApiHost>& host,
                                 std::string_view token, bool header_authorised) {
    const auto* object = call.if_object();
    const auto* method = object != nullptr ? object->if_contains("method") : nullptr;
    if (method != nullptr && method->is_string() && method->get_string() == "system.multicall") {
        static const json::value kNullId;
        const auto* id = object->if_contains("id");
        co_await multicall(reply, id != nullptr ? *id : kNullId, object->if_contains("params"), host, token,
                           header_authorised);
        co_return;
    }
    const json::value answer = co_await dispatch(call, host, token, header_authorised);
    protocol::json_writer::value(reply.out, answer);
}

}  // namespace

json::value result_response(const json::value& id, json::value result) {
    json::object reply;
    reply.reserve(3);
    reply.emplace("jsonrpc", "2.0");
    reply.emplace("id", id);
    reply.emplace("result", std::move(result));
    return reply;
}

json::value error_response(const json::value& id, std::int64_t code, std::string_view message) {
    json::object error;
    error.reserve(2);
    error.emplace("code", code);
    error.emplace("message", message);
    json::object reply;
    reply.reserve(3);
    reply.emplace("jsonrpc", "2.0");
    reply.emplace("id", id);
    reply.emplace("error", std::move(error));
    return reply;
}

bool is_token_param(const json::value& param) noexcept {
    const auto* text = param.if_string();
    return text != nullptr && std::string_view(text->data(), text->size()).starts_with(kTokenPrefix);
}

bool proves_token(const json::value& param, std::string_view token) noexcept {
    if (!is_token_param(param)) return false;
    const auto& text = param.get_string();
    return constant_time_equals(std::string_view(text.data(), text.size()).substr(kTokenPrefix.size()), token);
}

bool carries_token(const json::value& document, std::string_view token) noexcept {
    if (token.empty()) return false;
    if (const auto* batch = document.if_array()) {
        for (const auto& call : *batch) {
            if (call_carries_token(call, token, true)) return true;
        }
        return false;
    }
    return call_carries_token(document, token, true);
}

net::awaitable<json::value> dispatch(const json::value& call, const std::shared_ptr<LocalApiHost>& host,
                                     std::string_view token, bool header_authorised) {
    static const json::value kNullId;
    const json::value* id = &kNullId;
    std::string_view method;
    const json::value* params = nullptr;
    if (const auto* object = call.if_object()) {
        if (const auto* found = object->if_contains("id")) id = found;
        if (const auto* name = object->if_contains("method"); name != nullptr && name->is_string()) {
            method = std::string_view(name->get_string().data(), name->get_string().size());
        }
        params = object->if_contains("params");
    }
    if (method == "system.multicall") {
        ReplyText reply;
        co_await multicall(reply, *id, params, host, token, header_authorised);
        if (reply.exceeded) co_return error_response(*id, -32600, kInvalidRequest);
        auto parsed = protocol::json_text::parse_value(reply.out);
        co_return parsed.ok() ? std::move(parsed).value() : error_response(*id, -32600, kInvalidRequest);
    }

    RpcCall routed{.method = method, .params = {}, .id = id, .host = host.get(),
                   .no_token_configured = token.empty()};
    if (is_listing_method(method)) {
        if (params != nullptr && params->is_array()) routed.params = without_token(params->get_array());
        co_return co_await aria2::dispatch(std::move(routed));
    }
    if (header_authorised || token.empty()) {
        if (params == nullptr) co_return co_await aria2::dispatch(std::move(routed));
        if (!params->is_array()) co_return error_response(*id, 1, "params must be an array");
        routed.params = without_token(params->get_array());
        co_return co_await aria2::dispatch(std::move(routed));
    }
    const json::array* list = params != nullptr ? params->if_array() : nullptr;
    if (list == nullptr || list->empty() || !proves_token(list->front(), token)) {
        co_return error_response(*id, 1, kUnauthorized);
    }
    routed.params = json::array(list->begin() + 1, list->end());
    co_return co_await aria2::dispatch(std::move(routed));
}

net::awaitable<std::string> parse_request(std::shared_ptr<LocalApiHost> host, std::string token, std::string body,
                                          bool header_authorised, bool* token_proved, bool* token_refused) {
    std::string out;
    auto parsed = protocol::json_text::parse_value(body);
    if (!parsed.ok()) {
        protocol::json_writer::value(out, error_response(nullptr, -32700, fmt::format("parse error: {}", parsed.error().display())));
        co_return out;
    }
    // The request text is no longer needed; only its parsed form is.
    std::string().swap(body);
    const json::value& document = parsed.value();
    if (token_proved != nullptr && carries_token(document, token)) *token_proved = true;
    if (token_refused != nullptr && !token.empty() && carries_wrong_token(document, token)) *token_refused = true;
    static const json::value kNullId;
    const json::value* id = &kNullId;
    if (const auto* object = document.if_object(); object != nullptr && object->contains("id")) id = &object->at("id");
    if (!document.is_object() && !document.is_array()) {
        protocol::json_writer::value(out, error_response(nullptr, -32600, kInvalidRequest));
        co_return out;
    }
    // A request that would run more calls than any client needs in one go is refused before
    // any of them runs.
    if (calls_in(document) > kMaxCallsPerRequest) {
        protocol::json_writer::value(out, error_response(*id, -32600, kInvalidRequest));
        co_return out;
    }
    ReplyText reply;
    // Room for the reply of a short call, so that its writing does not grow the text step by step.
    reply.out.reserve(kShortReply);
    if (document.is_object()) {
        co_await answer_call(reply, document, host, token, header_authorised);
    } else {
        const auto& batch = document.get_array();
        reply.out += '[';
        // One after another: the next call starts once the previous one has its reply.
        for (const auto& call : batch) {
            if (reply.out.size() > 1) reply.out += ',';
            co_await answer_call(reply, call, host, token, header_authorised);
            if (reply.over_limit()) break;
        }
        reply.out += ']';
    }
    if (reply.exceeded) {
        // The calls that ran stay done; the client learns that it asked for more than one reply holds.
        std::string().swap(reply.out);
        protocol::json_writer::value(out, error_response(*id, -32600, kInvalidRequest));
        co_return out;
    }
    co_return std::move(reply.out);
}

}  // namespace quorvale::api::jsonrpc
