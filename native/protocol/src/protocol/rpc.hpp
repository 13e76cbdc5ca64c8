// rpc.hpp: the JSON-RPC 2.0 envelope: request, notification, success and failure response.
// The envelope records refuse undeclared members; receivers rely on that to tell frames apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {

inline constexpr std::string_view kJsonRpcVersion = "2.0";

// The id of a request and of its response: a text or a signed 64-bit number. Read untagged:
// a string is the text, an integer in the signed 64-bit range the number, anything else fails.
struct RequestId {
    std::variant<std::string, std::int64_t> value;

    RequestId() = default;
    RequestId(std::string text) : value(std::move(text)) {}
    RequestId(const char* text) : value(std::string(text)) {}
    RequestId(std::int64_t number) : value(number) {}

    bool is_text() const noexcept { return value.index() == 0; }
    bool operator==(const RequestId&) const = default;

    [[nodiscard]] static Result<RequestId, ReadError> deserialize(const json::value& value);
    void write_json(std::string& out) const;

    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, RequestId& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, RequestId& out, ReadContext& ctx);
    static void json_write(std::string& out, const RequestId& id);
    static json::value json_to_value(const RequestId& id);
};

struct RpcRequest {
    std::string jsonrpc{kJsonRpcVersion};
    RequestId id;
    std::string method;
    std::optional<json::value> params;  // null reads as absent; left out when absent

    bool operator==(const RpcRequest&) const = default;
    QUORVALE_JSON_CODEC(RpcRequest);
    // The request a text frame holds, as from_json reads it. The params are a parsed value: a
    // member named twice in them holds its last value, as the methods' readers take it.
    [[nodiscard]] static Result<RpcRequest, ReadError> from_text(std::string_view text);

    static constexpr auto json_record() {
        using R = RpcRequest;
        return strict_record("RpcRequest",
                             field("jsonrpc", &R::jsonrpc),
                             field("id", &R::id),
                             field("method", &R::method),
                             field("params", &R::params));
    }
};

struct RpcNotification {
    std::string jsonrpc{kJsonRpcVersion};
    std::string method;
    std::optional<json::value> params;

    bool operator==(const RpcNotification&) const = default;
    QUORVALE_JSON_CODEC(RpcNotification);
    // The notification a text frame holds; the version text is the receiver's to check.
    [[nodiscard]] static Result<RpcNotification, ReadError> from_text(std::string_view text);

    static constexpr auto json_record() {
        using R = RpcNotification;
        return strict_record("RpcNotification",
                             field("jsonrpc", &R::jsonrpc),
                             field("method", &R::method),
                             field("params", &R::params));
    }
};

struct RpcSuccessResponse {
    std::string jsonrpc{kJsonRpcVersion};
    RequestId id;
    json::value result;  // required; null is a result like any other

    bool operator==(const RpcSuccessResponse&) const = default;
    QUORVALE_JSON_CODEC(RpcSuccessResponse);

    static constexpr auto json_record() {
        using R = RpcSuccessResponse;
        return strict_record("RpcSuccessResponse",
                             field("jsonrpc", &R::jsonrpc),
                             field("id", &R::id),
                             field("result", &R::result));
    }
};

struct RpcFailureResponse {
    std::string jsonrpc{kJsonRpcVersion};
    std::optional<RequestId> id;  // absent for a frame that did not read as a request
    RpcErrorObject error;

    bool operator==(const RpcFailureResponse&) const = default;
    QUORVALE_JSON_CODEC(RpcFailureResponse);

    static constexpr auto json_record() {
        using R = RpcFailureResponse;
        return strict_record("RpcFailureResponse",
                             field("jsonrpc", &R::jsonrpc),
                             field("id", &R::id, null_if_absent),
                             field("error", &R::error));
    }
};

// A response frame: a success if the text reads as one, else a failure.
struct RpcResponse {
    std::variant<RpcSuccessResponse, RpcFailureResponse> value;

    bool operator==(const RpcResponse&) const = default;
    bool is_success() const noexcept { return value.index() == 0; }

    // Parses the text once and tries both kinds on the parsed value; the kinds' own errors are
    // not passed on. Only white space may follow the value.
    [[nodiscard]] static Result<RpcResponse, ReadError> deserialize(std::string_view text);
    void write_json(std::string& out) const;

    // The "result" of a success response's text as compact JSON text with every member pair the
    // text gave it (a repeated member included), for a caller whose record must see repeats; none
    // when the text holds no success response.
    [[nodiscard]] static std::optional<std::string> result_text(std::string_view text);
};

}  // namespace quorvale::protocol
