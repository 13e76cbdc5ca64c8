// config.cpp: the two revisioned settings maps: the daemon's configuration and the agent's preferences.
// All routines come from the member tables.
#include "protocol/config.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(DaemonConfigSnapshot)
QUORVALE_JSON_CODEC_IMPL(AgentPreferencesDto)

Result<std::map<std::string, std::string>, ReadError> DaemonConfigSnapshot::values_from_value(
    const json::value& value) {
    return protocol::from_value<std::map<std::string, std::string>>(value);
}

}  // namespace quorvale::protocol
