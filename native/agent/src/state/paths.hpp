// paths.hpp: where the agent and the engine keep their files.
// Pure computation from the environment: nothing is created or checked for existence here.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::state::paths {

// Names inside the agent data directory.
inline constexpr std::string_view kLockFile = "agent.lock";
inline constexpr std::string_view kStateFile = "agent-state.json";
inline constexpr std::string_view kGatewayEndpointFile = "gateway-endpoint.json";
inline constexpr std::string_view kTokenFile = "agent.token";
inline constexpr std::string_view kStartupFailureFile = "agent-startup-failure.json";
inline constexpr std::string_view kLogsDir = "logs";

// The application folder in the data home: qualifier, organisation and application.
inline constexpr std::string_view kApplicationFolder = "dev.vorn.Quorvale";
inline constexpr std::string_view kUnresolvableText = "could not resolve application data directory";

// The agent data directory: QUORVALE_AGENT_DATA_DIR verbatim, else QUORVALE_DATA_DIR/agent,
// else dev.vorn.Quorvale/agent in the data home (base/places.hpp: $XDG_DATA_HOME or
// <home>/.local/share, or <home>/Library/Application Support while only that one has the folder).
// Fails only when the last rule applies and there is no home directory.
Result<std::filesystem::path, Error> agent_data_dir(const Environment& env = process_environment());

// quorvale in the data home of HOME, with "." in place of an unset HOME. Never fails.
std::filesystem::path default_engine_data_dir(const Environment& env = process_environment());

}  // namespace quorvale::agent::state::paths
