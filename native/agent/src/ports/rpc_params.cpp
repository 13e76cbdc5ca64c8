// rpc_params.cpp: reading single members out of a method's params.
// The empty string is refused like a missing member.
#include "ports/rpc_params.hpp"

namespace quorvale::agent::ports::rpc_params {

protocol::RpcErrorData invalid_member(std::string_view name) {
    protocol::RpcErrorData out;
    out.code = protocol::RpcErrorCode::invalid_argument;
    // The name is copied, so the reply does not depend on the lifetime of the caller's view.
    out.field = std::string(name);
    return out;
}

Result<std::string, protocol::RpcErrorData> require_string(const json::value& params, std::string_view name) {
    if (!params.is_object()) return Err(invalid_member(name));
    const auto* member = params.as_object().if_contains(name);
    // The order matters: the pointer is tested first, then the type, and only then the string is
    // read. For "id", a missing member, the number 5 and "" all give the same refusal.
    if (member == nullptr || !member->is_string() || member->as_string().empty()) return Err(invalid_member(name));
    return std::string(member->as_string());
}

Result<std::string, protocol::RpcErrorData> require_string(const std::optional<json::value>& params,
                                                           std::string_view name) {
    // Absent params are refused under the member's name, like params lacking it.
    if (!params) return Err(invalid_member(name));
    return require_string(*params, name);
}

}  // namespace quorvale::agent::ports::rpc_params
