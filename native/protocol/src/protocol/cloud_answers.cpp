// cloud_answers.cpp: the cloud's sign-in, profile and error answers.
// All readers come from the member tables.
#include "protocol/cloud_answers.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(AuthResponse)
QUORVALE_JSON_CODEC_IMPL(CloudErrorBody)
QUORVALE_JSON_CODEC_IMPL(CloudProfile)

AgentSessionDto AuthResponse::to_session() const { return AgentSessionDto{user, device}; }

}  // namespace quorvale::protocol
