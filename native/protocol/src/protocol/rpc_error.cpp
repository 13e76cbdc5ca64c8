// rpc_error.cpp: the error of every JSON-RPC link: the standard code and message with structured data.
// The readers and writers come from the member tables; only the debug text is written by hand.
#include "protocol/rpc_error.hpp"

#include <fmt/format.h>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(RpcErrorData)
QUORVALE_JSON_CODEC_IMPL(RpcErrorObject)

std::string_view wire_name(RpcErrorCode code) { return enum_name(code); }
std::string_view wire_name(ErrorReason reason) { return enum_name(reason); }
std::string debug_name(RpcErrorCode code) { return enum_debug_name(code); }
std::string debug_name(ErrorReason reason) { return enum_debug_name(reason); }

std::optional<RpcErrorCode> rpc_error_code_from_str(std::string_view text) { return enum_from_str<RpcErrorCode>(text); }

ErrorReason error_reason_from_str(std::string_view text) {
    return enum_from_str<ErrorReason>(text).value_or(ErrorReason::unknown);
}

std::string RpcErrorData::debug_text() const {
    const std::string field_text = field ? fmt::format("Some({})", read_text::quoted(*field)) : "None";
    const std::string revision_text = revision ? fmt::format("Some({})", *revision) : "None";
    const std::string reason_text = reason ? fmt::format("Some({})", debug_name(*reason)) : "None";
    return fmt::format("RpcErrorData {{ code: {}, retryable: {}, field: {}, revision: {}, reason: {} }}",
                       debug_name(code), retryable, field_text, revision_text, reason_text);
}

}  // namespace quorvale::protocol
