// endpoint.cpp: reading one MCP request, choosing among the four methods and writing the reply.
#include "mcp/endpoint.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "jsonrpc/parse.hpp"
#include "mcp/tools.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"
#include "server/auth.hpp"
#include "server/reply.hpp"

namespace quorvale::api::mcp {

namespace json = boost::json;

namespace {

// Reserved JSON-RPC 2.0 codes. They report trouble with the request itself; a tool that fails is
// reported inside a result instead.
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;

// The member `name` of `object` when it is a JSON text, else the empty text.
std::string_view text_member(const json::value& object, std::string_view name) {
    // A value that is not an object, a missing member and a member of another type all end in the
    // same empty text, so callers cannot tell them apart.
    if (const auto* members = object.if_object()) {
        if (const auto* value = members->if_contains(name); value != nullptr && value->is_string()) {
            // The view points into `object`; copy it if it must outlive that value.
            return value->get_string();
        }
    }
    return {};
}

// Answers one request object that has an id; the reply is a success or an error object.
net::awaitable<json::value> answer(LocalApiState state, json::object request) {
    // `at` throws when the member is absent, so the caller must have checked for an id first, as
    // `handle` does. An explicit `"id": null` passes that check and is answered with a null id.
    const json::value id = request.at("id");
    const json::value* found = request.if_contains("params");
    // Missing params become null, so the `is_object` tests further on cover absent, null and array
    // params alike.
    const json::value params = found != nullptr ? *found : json::value(nullptr);
    const json::value* method_value = request.if_contains("method");
    // A missing or non-string method turns into the empty text, matches no branch and ends as
    // "Method not found: ". The view stays valid across the await because `request` lives in the
    // coroutine frame.
    const std::string_view method =
        method_value != nullptr && method_value->is_string() ? std::string_view(method_value->get_string()) : "";

    if (method == "ping") co_return result_response(id, json::object());
    if (method == "initialize") co_return result_response(id, initialize_result(params, state.config->version));
    if (method == "tools/list") {
        json::object result;
        result["tools"] = tool_table();
        co_return result_response(id, std::move(result));
    }
    if (method == "tools/call") {
        // Copied out of `params` because the name is moved into the call. Params such as `["x"]`
        // give an empty name, which is still passed on to `call_tool`.
        std::string name(text_member(params, "name"));
        const json::value* given = params.is_object() ? params.get_object().if_contains("arguments") : nullptr;
        // Absent arguments reach the tool as null, not as an empty object.
        json::value arguments = given != nullptr ? *given : json::value(nullptr);
        std::shared_ptr<LocalApiHost> host = state.host;
        ToolOutcome outcome = co_await call_tool(std::move(host), std::move(name), std::move(arguments));
        if (outcome.ok()) co_return result_response(id, tool_result(outcome.value(), false));
        // A tool failure is still a JSON-RPC success: the error becomes the content, and `isError`
        // is what tells the client.
        co_return result_response(id, tool_result(json::value(outcome.error()), true));
    }
    co_return error_response(id, kMethodNotFound, fmt::format("Method not found: {}", method));
}

http::HttpResponse json_rpc_reply(const json::value& reply) {
    std::string body;
    protocol::json_writer::value(body, reply);
    http::HttpResponse response = api_json::json_reply(std::move(body));
    // Keeps caches from storing replies. Token refusals and the bare 202 do not pass through here.
    response.headers.add("cache-control", "no-store");
    return response;
}

}  // namespace

net::awaitable<http::RouteOutcome> handle(LocalApiState state, RouteRequest request) {
    // The token is checked before the body is looked at, so a caller without it learns nothing of the parser.
    if (auto refused = api_auth::require_management_token(*state.config, request.request)) {
        // The refusal is a plain HTTP reply without a JSON-RPC error object, since no id has been
        // read yet.
        co_return std::move(*refused);
    }
    auto parsed = protocol::json_text::parse_value(request.request.body);
    if (!parsed.ok()) {
        // No id can be recovered from a body that does not parse, so the reply carries null.
        co_return json_rpc_reply(error_response(nullptr, kParseError, fmt::format("parse error: {}", parsed.error().display())));
    }
    json::object* object = parsed.value().if_object();
    // Batches stop here: `[{"id":1,"method":"ping"}]` gets one -32600 reply with a null id, and
    // none of its elements run.
    if (object == nullptr) {
        co_return json_rpc_reply(error_response(nullptr, kInvalidRequest, "invalid request: expected a single object"));
    }
    // A notification asks for no answer, whatever its method: nothing runs, tools/call included.
    if (!object->contains("id")) co_return http::HttpResponse::bare(202);
    // `object` points into `parsed` and is emptied by this move, so it must not be read
    // afterwards.
    json::object call = std::move(*object);
    json::value reply = co_await answer(std::move(state), std::move(call));
    co_return json_rpc_reply(reply);
}

json::value initialize_result(const json::value& params, std::string_view version) {
    const json::value* asked = params.is_object() ? params.get_object().if_contains("protocolVersion") : nullptr;
    json::object tools;
    tools["listChanged"] = false;
    json::object capabilities;
    capabilities["tools"] = std::move(tools);
    json::object server;
    server["name"] = "Quorvale";
    server["version"] = version;
    json::object result;
    // Any text is echoed without comparing it to a list of versions: "1.0" comes back as "1.0",
    // while the number 1 or no member yields `kProtocolVersion`.
    result["protocolVersion"] = asked != nullptr && asked->is_string() ? *asked : json::value(kProtocolVersion);
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(server);
    return result;
}

json::value result_response(const json::value& id, json::value result) {
    json::object reply;
    reply["jsonrpc"] = "2.0";
    // The id keeps its JSON type, so 7 and "7" stay distinct for a client matching replies to
    // requests.
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
}

json::value error_response(const json::value& id, std::int64_t code, std::string_view message) {
    // The `jsonrpc::` qualifier matters: an unqualified call would find this function again and
    // recurse without end.
    return jsonrpc::error_response(id, code, message);
}

json::value tool_result(const json::value& value, bool is_error) {
    std::string rendered;
    // The value travels as text inside a JSON string, so a client wanting its structure has to
    // parse that text again.
    protocol::json_writer::pretty(rendered, value);
    json::object content;
    content["type"] = "text";
    content["text"] = rendered;
    json::object result;
    json::array contents;
    // The list holds exactly one entry, for failures as well as for successes.
    contents.push_back(std::move(content));
    result["content"] = std::move(contents);
    result["isError"] = is_error;
    return result;
}

}  // namespace quorvale::api::mcp
