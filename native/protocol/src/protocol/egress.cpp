// egress.cpp: the daemon's plan for one outgoing request of the agent.
// All routines come from the member tables.
#include "protocol/egress.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(EgressProxyDto)
QUORVALE_JSON_CODEC_IMPL(EgressPlanDto)

Result<std::optional<EgressProxyDto>, ReadError> EgressProxyDto::opt_from_value(const json::value& value) {
    return protocol::from_value<std::optional<EgressProxyDto>>(value);
}

}  // namespace quorvale::protocol
