// agent_snapshot.cpp: the agent's whole observable state.
// All routines come from the member table; both readers give the same result for the same document.
#include "protocol/agent_snapshot.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(AgentSnapshot)

}  // namespace quorvale::protocol
