// version.hpp: the agent's own version text, shown in hellos, logs and failure records.
#pragma once

#include <string_view>

namespace quorvale::agent::program {

inline constexpr std::string_view kAgentVersion = "0.6.3";
inline constexpr std::string_view kAgentName = "quorvale-agent";

}  // namespace quorvale::agent::program
