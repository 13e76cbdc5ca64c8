// params_reader.hpp: reading the params of the agent's own gateway methods into their records.
// A params record that does not read fails its method with one fixed invalid-argument error; only the log sees why.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/read_error.hpp"
#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {

inline constexpr std::string_view kRejectedRpcParams = "rejected RPC params";

// The error every refused params record gives: invalidArgument, not retryable, nothing else.
RpcErrorData invalid_params_error();

// Logs the reading error at DEBUG under the gateway's target with `log_message` (nothing when it is
// empty) and gives invalid_params_error(); the reading error itself goes no further.
RpcErrorData reject_params(const ReadError& error, std::string_view log_message);

// A params record may name its own log message (`static constexpr std::string_view
// kRejectedParamsLog = "..."`; empty for none); the others log "rejected RPC params".
template <typename T>
constexpr std::string_view rejected_params_log() {
    if constexpr (requires { T::kRejectedParamsLog; }) return T::kRejectedParamsLog;
    else return kRejectedRpcParams;
}

// Reads a request's params (absent params read as an empty object) into the record T. The params
// are the parsed request's, so a member its text names twice arrives once, with its last value; they
// are read as buffered content made of that value, whose reading rules the params records follow.
template <typename T>
[[nodiscard]] Result<T, RpcErrorData> read_params(const std::optional<json::value>& params) {
    auto read = params ? T::from_content(Content::from_value(*params)) : T::from_value(json::value(json::object()));
    if (!read) return Err(reject_params(read.error(), rejected_params_log<T>()));
    return std::move(read).value();
}

// A member that may be left out (then absent) but refuses null, unlike std::optional which
// reads null as absent. Declare it with `or_default`.
struct NonNullText {
    std::optional<std::string> value;

    NonNullText() = default;
    NonNullText(std::optional<std::string> text) : value(std::move(text)) {}

    bool operator==(const NonNullText&) const = default;

    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, NonNullText& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, NonNullText& out, ReadContext& ctx);
    static void json_write(std::string& out, const NonNullText& text);
    static json::value json_to_value(const NonNullText& text);
};

}  // namespace quorvale::protocol
