// params_reader.cpp: reading the params of the agent's own gateway methods into their records.
// The reading error is logged here and nowhere else: the client learns only that the params were refused.
#include "protocol/params_reader.hpp"

#include "base/log.hpp"
#include "protocol/codec.hpp"

namespace quorvale::protocol {

namespace {

constexpr log::Logger kGatewayLog("quorvale_agent::gateway");

template <typename Node>
bool read_non_null_text(const Node& node, NonNullText& out, ReadContext& ctx) {
    return Codec<std::string>::read(node, out.value.emplace(), ctx);
}

}  // namespace

RpcErrorData invalid_params_error() {
    RpcErrorData data;
    data.code = RpcErrorCode::invalid_argument;
    data.retryable = false;
    return data;
}

RpcErrorData reject_params(const ReadError& error, std::string_view log_message) {
    if (!log_message.empty()) kGatewayLog.debug(log_message, {{"error", error.display()}});
    return invalid_params_error();
}

bool NonNullText::json_read(const ValueNode& node, NonNullText& out, ReadContext& ctx) {
    return read_non_null_text(node, out, ctx);
}
bool NonNullText::json_read(const TapeNode& node, NonNullText& out, ReadContext& ctx) {
    return read_non_null_text(node, out, ctx);
}

void NonNullText::json_write(std::string& out, const NonNullText& text) {
    if (text.value) json_writer::string(out, *text.value);
    else json_writer::null(out);
}

json::value NonNullText::json_to_value(const NonNullText& text) {
    return text.value ? json::value(json::string(*text.value)) : json::value(nullptr);
}

}  // namespace quorvale::protocol
