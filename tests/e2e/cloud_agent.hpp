// cloud_agent.hpp: a tray agent on the stand-in engine and the stand-in cloud, with one desktop
// client that keeps it up, calls its methods and collects the agent events it is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include "agent_dirs.hpp"
#include "cloud_stand_in.hpp"

namespace quorvale::e2e {

// A test route of the stand-in cloud; its answer's JSON (null when it did not read).
boost::json::value cloud_test_route(const CloudStandIn& cloud, boost::beast::http::verb method, const std::string& target,
                                    const std::string& body = {});

struct CloudAgentOptions {
    std::string state_json;       // agent-state.json to start from, when set
    std::string engine_scenario;  // the stand-in engine's scenario, when set
    std::map<std::string, std::string> env;  // further variables
};

struct CloudAgent {
    CloudAgent(const std::string& base_url, CloudAgentOptions options = {});
    ~CloudAgent();
    CloudAgent(const CloudAgent&) = delete;
    CloudAgent& operator=(const CloudAgent&) = delete;

    // The whole reply of one call.
    boost::json::value call(const std::string& method, boost::json::value params = nullptr);
    // Its result, or a text starting "<error: " with the reply.
    boost::json::value result(const std::string& method, boost::json::value params = nullptr);
    // Its error's data (an object), or {"unexpected": reply} when it succeeded.
    boost::json::object error_data(const std::string& method, boost::json::value params = nullptr);
    // Signs in as the stand-in's account user.
    bool signed_in();
    bool engine_up();
    // The agent events received so far, in arrival order, as type and data (a round trip first
    // lets those already sent in).
    std::vector<std::pair<std::string, boost::json::value>> events();
    // Those of `type`, each with its data.
    std::vector<boost::json::value> events_of(const std::string& type);
    boost::json::value state() const;

    AgentDirs dirs;
    TempDir scenario_dir;
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<agent::gateway::testing::WsTestClient> client;
    std::int64_t next_id = 100;
};

// The states of the cloudConnectionChanged events `agent` received so far, in order.
std::vector<std::string> cloud_connection_states(CloudAgent& agent);

}  // namespace quorvale::e2e
