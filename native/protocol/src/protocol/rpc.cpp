// rpc.cpp: the JSON-RPC 2.0 envelope: request, notification, success and failure response.
// RequestId and RpcResponse are untagged, so their readers are the two written by hand here.
#include "protocol/rpc.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

namespace {

constexpr std::string_view kRequestIdMismatch = "data did not match any variant of untagged enum RequestId";

template <typename Node>
bool read_request_id(const Node& node, RequestId& out, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::string: out.value = std::string(string_of(node)); return true;
        case NodeKind::i64: out.value = i64_of(node); return true;
        case NodeKind::u64:
            if (u64_of(node) <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.value = static_cast<std::int64_t>(u64_of(node));
                return true;
            }
            break;
        default: break;
    }
    return ctx.fail_message(std::string(kRequestIdMismatch), view_of(node).last, json_text::Anchor::after_space);
}

}  // namespace

bool RequestId::json_read(const ValueNode& node, RequestId& out, ReadContext& ctx) {
    return read_request_id(node, out, ctx);
}
bool RequestId::json_read(const TapeNode& node, RequestId& out, ReadContext& ctx) {
    return read_request_id(node, out, ctx);
}

void RequestId::json_write(std::string& out, const RequestId& id) {
    if (const auto* text = std::get_if<std::string>(&id.value)) json_writer::string(out, *text);
    else json_writer::i64(out, std::get<std::int64_t>(id.value));
}

json::value RequestId::json_to_value(const RequestId& id) {
    if (const auto* text = std::get_if<std::string>(&id.value)) return json::string(*text);
    return Codec<std::int64_t>::to_value(std::get<std::int64_t>(id.value));
}

Result<RequestId, ReadError> RequestId::deserialize(const json::value& value) { return from_value<RequestId>(value); }

void RequestId::write_json(std::string& out) const { json_write(out, *this); }

QUORVALE_JSON_CODEC_IMPL(RpcRequest)
QUORVALE_JSON_CODEC_IMPL(RpcNotification)
QUORVALE_JSON_CODEC_IMPL(RpcSuccessResponse)
QUORVALE_JSON_CODEC_IMPL(RpcFailureResponse)

namespace {

constexpr std::string_view kDaemonMethodPrefix = "daemon.";

// The token of the params in a request's tape: the value of the member "params" of the object
// form (a strict record: it occurs at most once), or the fourth element of the array form.
std::optional<std::uint32_t> params_token(const Tape& tape) {
    const auto& tokens = tape.tokens;
    const Token& root = tokens[0];
    std::uint32_t i = 1;
    for (std::size_t position = 0; !tokens[i].is_end(); ++position) {
        if (root.kind == TokenKind::object_begin) {
            if (tokens[i].text() == "params") return i + 1;
            i = tape.next(i + 1);
        } else {
            if (position == 3) return i;
            i = tape.next(i);
        }
    }
    return std::nullopt;
}

}  // namespace

Result<RpcRequest, ReadError> RpcRequest::from_text(std::string_view text) {
    const Tape tape = json_text::text_tape(text);
    if (tape.tokens.empty()) return Err(*tape.syntax_error);
    ReadContext ctx(ReadMode::text, text, &tape);
    RpcRequest out{};
    if (!Codec<RpcRequest>::read(TapeNode{&tape, 0}, out, ctx)) return Err(ctx.take_error());
    if (tape.syntax_error) return Err(*tape.syntax_error);
    if (out.params && !out.method.starts_with(kDaemonMethodPrefix)) {
        if (auto token = params_token(tape)) out.params_content = Content::copy_of(tape, *token);
    }
    return out;
}

Result<RpcNotification, ReadError> RpcNotification::from_text(std::string_view text) {
    return protocol::from_json<RpcNotification>(text);
}

Result<RpcResponse, ReadError> RpcResponse::deserialize(std::string_view text) {
    auto parsed = json_text::parse_value_prefix(text);
    if (!parsed) return Err(std::move(parsed).error());
    RpcResponse response;
    if (auto success = from_value<RpcSuccessResponse>(parsed->value)) {
        response.value = std::move(success).value();
    } else if (auto failure = from_value<RpcFailureResponse>(parsed->value)) {
        response.value = std::move(failure).value();
    } else {
        return Err(ReadError("data did not match any variant of untagged enum RpcResponse"));
    }
    if (auto trailing = json_text::check_end(text, parsed->end)) return Err(std::move(*trailing));
    return response;
}

void RpcResponse::write_json(std::string& out) const {
    std::visit([&](const auto& response) { response.write_json(out); }, value);
}

}  // namespace quorvale::protocol
