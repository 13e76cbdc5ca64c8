// engine_message.cpp: the download engine's message union and the reading of its tag.
// The routines come from the union descriptor; the variants' records are read as buffered content.
#include "protocol/engine_message.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(WsServerMsg)

Result<std::size_t, ReadError> WsServerMsg::variant_from_str(std::string_view tag) {
    const int index = kUnionIndex<WsServerMsg>.find(tag);
    if (index >= 0) return static_cast<std::size_t>(index);
    ReadContext ctx(ReadMode::value);
    ctx.fail_unknown_variant(tag, kUnion<WsServerMsg>.tags, kNoToken);
    return Err(ctx.take_error());
}

}  // namespace quorvale::protocol
