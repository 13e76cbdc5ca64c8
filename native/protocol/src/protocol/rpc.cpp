// rpc.cpp: the JSON-RPC 2.0 envelope: request, notification, success and failure response.
// RequestId and RpcResponse are untagged, so their readers are the two written by hand here.
#include "protocol/rpc.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

namespace {

// Untagged values are told apart by their shape alone: an id by the kind of its node, a response
// by which record accepts it. Both directions keep the id's alternative, so the number 7 and the
// string "7" stay distinct. A response can be read into records, or its result can be lifted from
// the token tape as text without building them.
constexpr std::string_view kRequestIdMismatch = "data did not match any variant of untagged enum RequestId";

template <typename Node>
bool read_request_id(const Node& node, RequestId& out, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::string: out.value = std::string(string_of(node)); return true;
        case NodeKind::i64: out.value = i64_of(node); return true;
        case NodeKind::u64:
            // Ids are held as signed 64-bit, so 9223372036854775807 is accepted and
            // 9223372036854775808 leaves the switch for the mismatch error; the check must precede
            // the cast, which would otherwise make it negative.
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

Result<RpcRequest, ReadError> RpcRequest::from_text(std::string_view text) {
    return protocol::from_json<RpcRequest>(text);
}

Result<RpcNotification, ReadError> RpcNotification::from_text(std::string_view text) {
    return protocol::from_json<RpcNotification>(text);
}

// The order decides which error is reported. Success is tried before failure, so a value both
// records accept becomes a success, and their own errors are dropped for the one shared message.
// Text after the value is checked last, so a value matching neither record gives the mismatch
// error even when more text follows it.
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

std::optional<std::string> RpcResponse::result_text(std::string_view text) {
    const Tape tape = json_text::text_tape(text);
    // The empty check protects the access to `tokens[0]` below.
    if (tape.syntax_error || tape.tokens.empty()) return std::nullopt;
    const auto& tokens = tape.tokens;
    const Token& root = tokens[0];
    // The result is the member "result" of the object form, the third element of the array form.
    std::optional<std::uint32_t> result;
    std::uint32_t i = 1;
    if (root.kind == TokenKind::object_begin) {
        // `i` stands on a member name and `i + 1` on its value; stepping from the value passes
        // over everything nested in it, so an inner "result" is never matched. In
        // {"id":1,"result":{"a":2}} the names are tokens 1 and 3, giving 4. A repeated "result"
        // overwrites the index, so the last one wins.
        for (; !tokens[i].is_end(); i = tape.next(i + 1)) {
            if (tokens[i].text() == "result") result = i + 1;
        }
    } else if (root.kind == TokenKind::array_begin) {
        // Elements have no name token, so the step starts at `i` itself. An array of two elements
        // ends before position 2 and leaves the result absent.
        for (std::size_t position = 0; !tokens[i].is_end(); ++position, i = tape.next(i)) {
            if (position == 2) result = i;
        }
    }
    // A root that is neither object nor array also ends here. A result of null has an index, so it
    // counts as present.
    if (!result) return std::nullopt;
    std::string out;
    Content::copy_of(tape, *result).write_json(out);
    return out;
}

void RpcResponse::write_json(std::string& out) const {
    // The held record writes itself with no tag around it, which is the form `deserialize` tells
    // apart.
    std::visit([&](const auto& response) { response.write_json(out); }, value);
}

}  // namespace quorvale::protocol
