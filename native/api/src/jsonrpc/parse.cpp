// parse.cpp: reading a request or batch, the token rule, system.multicall and the reply builders.
#include "jsonrpc/parse.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "jsonrpc/aria2_methods.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "server/auth.hpp"

namespace quorvale::api::jsonrpc {

namespace json = boost::json;

namespace {

constexpr std::string_view kTokenPrefix = "token:";
constexpr std::string_view kUnauthorized = "Unauthorized";

json::object fault(std::string_view message) {
    json::object error;
    error.emplace("code", 1);
    error.emplace("message", message);
    return error;
}

// A copy of `params` without its first element when that is a token parameter.
json::array without_token(const json::array& params) {
    if (params.empty() || !is_token_param(params.front())) return params;
    return json::array(params.begin() + 1, params.end());
}

// The call's own first parameter proves the token, or, for system.multicall, that of one of the
// calls it carries.
bool call_carries_token(const json::value& call, std::string_view token, bool look_inside) noexcept {
    const auto* object = call.if_object();
    if (object == nullptr) return false;
    const auto* params = object->if_contains("params");
    const auto* list = params != nullptr ? params->if_array() : nullptr;
    if (list == nullptr || list->empty()) return false;
    if (proves_token(list->front(), token)) return true;
    const auto* method = object->if_contains("method");
    if (!look_inside || method == nullptr || !method->is_string() || method->get_string() != "system.multicall") {
        return false;
    }
    const auto* calls = list->front().if_array();
    if (calls == nullptr && list->size() > 1 && is_token_param(list->front())) calls = (*list)[1].if_array();
    if (calls == nullptr) return false;
    for (const auto& inner : *calls) {
        if (call_carries_token(inner, token, false)) return true;
    }
    return false;
}

bool is_listing_method(std::string_view method) {
    return method == "system.listMethods" || method == "system.listNotifications";
}

net::awaitable<json::value> multicall(const json::value& id, const json::value* params,
                                      const std::shared_ptr<LocalApiHost>& host,
                                      std::string_view token, bool header_authorised) {
    const json::array empty;
    const json::array& given = params != nullptr && params->is_array() ? params->get_array() : empty;
    const json::array list = without_token(given);
    if (list.empty()) co_return error_response(id, 1, "The parameter at 0 is required but missing.");
    const auto* calls = list.front().if_array();
    if (calls == nullptr) co_return error_response(id, 1, "The parameter at 0 has wrong type.");
    json::array entries;
    entries.reserve(calls->size());
    const json::value null_id;
    for (const auto& element : *calls) {
        const auto* object = element.if_object();
        std::string_view name;
        if (object != nullptr) {
            if (const auto* method = object->if_contains("methodName"); method != nullptr && method->is_string()) {
                name = std::string_view(method->get_string().data(), method->get_string().size());
            }
        }
        if (name == "system.multicall") {
            entries.emplace_back(fault("Recursive system.multicall forbidden."));
            continue;
        }
        if (name.empty()) {
            entries.emplace_back(fault("Missing methodName."));
            continue;
        }
        const json::value* sub_params = object->if_contains("params");
        const json::array& own = sub_params != nullptr && sub_params->is_array() ? sub_params->get_array() : empty;
        const bool may_run = is_listing_method(name) || token.empty() || header_authorised ||
                             (!own.empty() && proves_token(own.front(), token));
        if (!may_run) {
            entries.emplace_back(fault(kUnauthorized));
            continue;
        }
        RpcCall sub{.method = std::string(name),
                    .params = without_token(own),
                    .id = &null_id,
                    .host = host,
                    .no_token_configured = token.empty()};
        json::value reply = co_await aria2::dispatch(std::move(sub));
        auto& answer = reply.as_object();
        if (auto* result = answer.if_contains("result")) {
            json::array one;
            one.emplace_back(std::move(*result));
            entries.emplace_back(std::move(one));
        } else if (auto* error = answer.if_contains("error")) {
            entries.emplace_back(std::move(*error));
        } else {
            entries.emplace_back(nullptr);
        }
    }
    co_return result_response(id, std::move(entries));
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
    return token_equals(std::string_view(text.data(), text.size()).substr(kTokenPrefix.size()), token);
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
    if (method == "system.multicall") co_return co_await multicall(*id, params, host, token, header_authorised);

    RpcCall routed{.method = std::string(method), .params = {}, .id = id, .host = host,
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
                                          bool header_authorised, bool* token_proved) {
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
    if (document.is_object()) {
        const json::value reply = co_await dispatch(document, host, token, header_authorised);
        protocol::json_writer::value(out, reply);
    } else if (const auto* batch = document.if_array()) {
        out += '[';
        // One after another: the next call starts once the previous one has its reply.
        for (const auto& call : *batch) {
            const json::value reply = co_await dispatch(call, host, token, header_authorised);
            if (out.size() > 1) out += ',';
            protocol::json_writer::value(out, reply);
        }
        out += ']';
    } else {
        protocol::json_writer::value(out, error_response(nullptr, -32600, "invalid request"));
    }
    co_return out;
}

}  // namespace quorvale::api::jsonrpc
