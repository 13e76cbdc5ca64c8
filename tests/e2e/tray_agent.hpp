// tray_agent.hpp: the tray agent of whole-process tests (the agent without --server) on the stand-in
// engine, with one desktop-like /rpc client that keeps it up, calls its methods and collects the
// agent events it is sent; and the stand-in cloud's test routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent_dirs.hpp"
#include "cloud_stand_in.hpp"

namespace quorvale::e2e {

// A test route of the stand-in cloud; its answer's JSON (null when it did not read).
boost::json::value cloud_test_route(const CloudStandIn& cloud, boost::beast::http::verb method, const std::string& target,
                                    const std::string& body = {});

// The agent event `frame` carries (a "service.event" of the service "agent"), as type and data.
std::optional<std::pair<std::string, boost::json::value>> agent_event(const boost::json::value& frame);
// The agent events among `frames` (what a /rpc client was sent), in order, as type and data.
std::vector<std::pair<std::string, boost::json::value>> agent_events(const std::deque<boost::json::value>& frames);

// The inherited PATH with `dir` searched first: how a test puts its stand-in system tools in the
// agent's way.
std::string path_with_first(const std::filesystem::path& dir);
// A shell script at `path` that runs `body`, executable.
void write_script(const std::filesystem::path& path, const std::string& body);

struct TrayAgentOptions {
    std::string cloud_url;        // the stand-in cloud's base URL, when the test runs one
    std::string state_json;       // agent-state.json to start from, when set
    std::string engine_scenario;  // the stand-in engine's scenario, when set
    std::map<std::string, std::string> env;    // further variables, over those of the folders
    std::map<std::string, std::string> files;  // further files of the agent's folder, by name
    std::vector<std::string> args;
    // The client's hello; by default as the desktop UI says it, so the agent stays up however long
    // a loaded machine makes the test.
    boost::json::array capabilities{"client.selections"};
    std::string program = QUORVALE_AGENT_BINARY;
};

struct TrayAgent {
    // On folders of its own, or on `folders` that outlive it (an agent started again on them).
    explicit TrayAgent(TrayAgentOptions options = {});
    TrayAgent(const AgentDirs& folders, TrayAgentOptions options);
    ~TrayAgent();
    TrayAgent(const TrayAgent&) = delete;
    TrayAgent& operator=(const TrayAgent&) = delete;

    // Stops it with SIGTERM (the client first); its exit status, nullopt when it never ended or
    // was stopped before.
    std::optional<int> stop();

    // A further /rpc client, past the same hello as the first; null when the listener is not up.
    std::unique_ptr<agent::gateway::testing::WsTestClient> connect() const;

    // The whole reply of one call.
    boost::json::value call(const std::string& method, boost::json::value params = nullptr);
    // Its result, or a text starting "<error: " with the reply.
    boost::json::value result(const std::string& method, boost::json::value params = nullptr);
    // Its error's data (an object), or {"unexpected": reply} when it succeeded.
    boost::json::object error_data(const std::string& method, boost::json::value params = nullptr);
    // Signs in as the stand-in's account user.
    bool signed_in();
    // The client is there and the agent's snapshot says the engine link is up.
    bool engine_up();
    // The agent events received so far, in arrival order, as type and data (a round trip first
    // lets those already sent in).
    std::vector<std::pair<std::string, boost::json::value>> events();
    // Those of `type`, each with its data.
    std::vector<boost::json::value> events_of(const std::string& type);
    boost::json::value state() const;

private:
    void start(TrayAgentOptions options);

    std::unique_ptr<AgentDirs> own_dirs_;
    boost::json::array capabilities_;

public:
    const AgentDirs& dirs;
    // The environment it was started with.
    std::map<std::string, std::string> env;
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<agent::gateway::testing::WsTestClient> client;
    std::int64_t next_id = 100;
};

// A tray agent whose engine keeps downloads running for minutes, with the /jsonrpc endpoint on and
// `key` as its token. `ready` once /jsonrpc answers; its exit status is checked when it goes.
struct JsonRpcAgent : TrayAgent {
    explicit JsonRpcAgent(const std::string& key, boost::json::array capabilities = {});
    ~JsonRpcAgent();

    // One POST /jsonrpc with `body`, each step (connect, then send and answer) within `step`.
    agent::gateway::testing::HttpReply post(
        const std::string& body, std::chrono::steady_clock::duration step = agent::gateway::testing::kClientStep) const;

    std::uint16_t port = 0;
    bool ready = false;
};

// The agent's state file as it stands: an empty object while it is missing or half written.
boost::json::object written_state(const TrayAgent& agent);

// The states of the cloudConnectionChanged events `agent` received so far, in order.
std::vector<std::string> cloud_connection_states(TrayAgent& agent);

}  // namespace quorvale::e2e
