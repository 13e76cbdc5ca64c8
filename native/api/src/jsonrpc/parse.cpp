// parse.cpp: reading a request or batch; calls go to the method table, which has no methods yet.
#include "jsonrpc/parse.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "protocol/tape.hpp"
#include "server/auth.hpp"

namespace quorvale::api::jsonrpc {

namespace json = boost::json;

json::value error_response(const json::value& id, std::int64_t code, std::string_view message) {
    json::object error;
    error["code"] = code;
    error["message"] = message;
    json::object reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = std::move(error);
    return reply;
}

namespace {

constexpr std::string_view kTokenPrefix = "token:";

// Whether the call's first positional parameter is "token:" followed by the token.
bool proves_token(const json::object* call, std::string_view token) {
    if (call == nullptr) return false;
    const auto* params = call->if_contains("params");
    if (params == nullptr || !params->is_array() || params->get_array().empty()) return false;
    const auto* first = params->get_array().front().if_string();
    if (first == nullptr) return false;
    const std::string_view text(first->data(), first->size());
    if (!text.starts_with(kTokenPrefix)) return false;
    return token_equals(text.substr(kTokenPrefix.size()), token);
}

// One call: its id is copied into the reply; a call that is not an object has a null id and
// the empty method name. A call the transport did not authorise must prove the token first.
json::value unknown_method_reply(const json::value& call, std::string_view token, bool header_authorised) {
    json::value id;
    std::string method;
    const auto* object = call.if_object();
    if (object != nullptr) {
        if (const auto* found = object->if_contains("id")) id = *found;
        if (const auto* name = object->if_contains("method"); name != nullptr && name->is_string()) {
            method = std::string(name->get_string());
        }
    }
    if (!header_authorised && !token.empty() && !proves_token(object, token)) return error_response(id, 1, "Unauthorized");
    return error_response(id, 1, "No such method: " + method);
}

}  // namespace

boost::asio::awaitable<json::value> parse_request(std::shared_ptr<LocalApiHost> host, std::string token,
                                                  std::string body, bool header_authorised) {
    (void)host;
    auto parsed = protocol::json_text::parse_value(body);
    if (!parsed.ok()) co_return error_response(nullptr, -32700, "parse error: " + parsed.error().display());
    const json::value& document = parsed.value();
    if (document.is_object()) co_return unknown_method_reply(document, token, header_authorised);
    if (const auto* batch = document.if_array()) {
        json::array replies;
        for (const auto& call : *batch) replies.push_back(unknown_method_reply(call, token, header_authorised));
        co_return replies;
    }
    co_return error_response(nullptr, -32600, "invalid request");
}

}  // namespace quorvale::api::jsonrpc
