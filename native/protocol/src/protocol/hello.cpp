// hello.cpp: the session hello of every JSON-RPC WebSocket link ("system.hello").
// Rejections name the refused member in `field`; version and role mismatches name none.
#include "protocol/hello.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(ClientHello)
QUORVALE_JSON_CODEC_IMPL(ServiceHello)

std::string_view wire_name(PeerRole role) { return enum_name(role); }

namespace {

RpcErrorData rejection(RpcErrorCode code, std::optional<std::string> field) {
    RpcErrorData data;
    data.code = code;
    data.retryable = false;
    data.field = std::move(field);
    return data;
}

}  // namespace

Result<ClientHello, RpcErrorData> ClientHello::deserialize(const RpcRequest& request) {
    if (request.jsonrpc != kJsonRpcVersion) return Err(rejection(RpcErrorCode::invalid_argument, "jsonrpc"));
    if (request.method != kHelloMethod) return Err(rejection(RpcErrorCode::invalid_argument, "method"));
    if (!request.params) return Err(rejection(RpcErrorCode::invalid_argument, "params"));
    auto hello = protocol::from_value<ClientHello>(*request.params);
    // The reader's own text stays here: the client only learns which member was refused.
    if (!hello) return Err(rejection(RpcErrorCode::invalid_argument, "params"));
    if (hello->requested_role != PeerRole::agent) return Err(rejection(RpcErrorCode::protocol_incompatible, std::nullopt));
    if (hello->min_protocol_version > kProtocolVersion || hello->max_protocol_version < kProtocolVersion) {
        return Err(rejection(RpcErrorCode::protocol_incompatible, std::nullopt));
    }
    return std::move(hello).value();
}

}  // namespace quorvale::protocol
