// agent_session.hpp: the stand-in desktop UI's connection to the running agent, the one thing a
// real desktop UI always does: find the agent's token and endpoint in the agent's data folder,
// connect to /rpc as a client that answers selection questions, and stay until told to go.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvale::desktop {

struct AgentEndpoint {
    std::string host;
    std::string port;
    std::string token;
};

// The agent's endpoint and token as the agent published them; none when either is missing.
std::optional<AgentEndpoint> find_agent();

// Connects, says hello with "client.selections", takes the first snapshot, then stays connected
// until SIGTERM, until `stay` has passed (when given) or until the agent closes the connection.
// Returns false when the connection could not be made.
bool stay_connected(const AgentEndpoint& endpoint, std::optional<std::chrono::milliseconds> stay);

}  // namespace quorvale::desktop
