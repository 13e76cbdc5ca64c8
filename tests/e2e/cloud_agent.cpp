// cloud_agent.cpp: the tray agent of cloud tests and the stand-in cloud's test routes.
#include "cloud_agent.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvale::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;

json::value cloud_test_route(const CloudStandIn& cloud, http::verb method, const std::string& target,
                             const std::string& body) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(cloud.port));
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned and before
    // the request is serialized.
    request.prepare_payload();
    std::ostringstream text;
    text << request;
    const auto reply = agent::gateway::testing::http_exchange(cloud.port, text.str());
    boost::system::error_code ec;
    auto parsed = json::parse(reply.body, ec);
    return ec ? json::value(nullptr) : parsed;
}

// A constructor that returns early still leaves a started process behind, so tests check
// engine_up() before relying on the client.
CloudAgent::CloudAgent(const std::string& base_url, CloudAgentOptions options) {
    if (!options.state_json.empty()) {
        fs::create_directories(dirs.agent_dir());
        std::ofstream(dirs.agent_dir() / "agent-state.json") << options.state_json;
    }
    auto env = dirs.env();
    env["VODAVUROZ_BASE_URL"] = base_url;
    if (!options.engine_scenario.empty()) {
        const auto path = scenario_dir.path() / "engine-scenario.json";
        std::ofstream(path) << options.engine_scenario;
        env["QUORVALE_DAEMON_SCENARIO"] = path.string();
    }
    // Applied last, so a caller's variable replaces one of the same name set above, including the
    // base URL.
    for (auto& [name, value] : options.env) env[name] = value;
    process = std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::vector<std::string>{}, env);
    const std::uint16_t port = dirs.wait_for_port();
    if (port == 0) return;
    client = std::make_unique<agent::gateway::testing::WsTestClient>(port, bearer(dirs.token()));
    if (!client->upgraded()) {
        client.reset();
        return;
    }
    // Uses id 1, clear of next_id, which starts at 100.
    client->hello(1, json::array{"client.selections"});
}

// The wait comes before the members are destroyed, giving the process up to kStartLimit to exit
// while its directories still exist.
CloudAgent::~CloudAgent() {
    client.reset();
    process->signal(SIGTERM);
    process->wait_exit(kStartLimit);
}

json::value CloudAgent::call(const std::string& method, json::value params) {
    if (!client) return json::object{{"error", "no client"}};
    return client->call(next_id++, method, std::move(params));
}

json::value CloudAgent::result(const std::string& method, json::value params) {
    const auto reply = call(method, std::move(params));
    const auto* found = reply.as_object().if_contains("result");
    // Failure comes back as a string rather than an exception, so a failed comparison in a test
    // shows the whole reply.
    return found ? *found : json::value("<error: " + json::serialize(reply) + ">");
}

json::object CloudAgent::error_data(const std::string& method, json::value params) {
    const auto reply = call(method, std::move(params));
    const auto* error = reply.as_object().if_contains("error");
    if (error == nullptr) return json::object{{"unexpected", reply}};
    const auto* data = error->as_object().if_contains("data");
    return data && data->is_object() ? data->as_object() : json::object{};
}

bool CloudAgent::signed_in() {
    const auto reply = result("agent.auth.login", json::object{{"email", "user@example.com"}, {"password", "secret"}});
    // The object check comes first because a failed call yields text, on which at() would throw.
    return reply.is_object() && reply.at("status") == json::value("ok");
}

bool CloudAgent::engine_up() {
    return client && eventually([&] { return engine_linked(*client); });
}

std::vector<std::pair<std::string, json::value>> CloudAgent::events() {
    std::vector<std::pair<std::string, json::value>> out;
    if (!client) return out;
    // The reply is discarded; the round trip matters because it makes the client read frames
    // queued ahead of it.
    call("system.ping");
    for (const auto& frame : client->notifications) {
        if (!frame.is_object() || frame.as_object().if_contains("method") == nullptr ||
            frame.at("method") != json::value("service.event")) {
            continue;
        }
        // Events are nested twice: params.event names the service, and its own event member holds
        // type and data.
        const auto& event = frame.at("params").at("event");
        if (event.at("service") != json::value("agent")) continue;
        const auto& agent_event = event.at("event").as_object();
        const auto* data = agent_event.if_contains("data");
        out.emplace_back(std::string(agent_event.at("type").as_string()), data ? *data : json::value(nullptr));
    }
    return out;
}

std::vector<json::value> CloudAgent::events_of(const std::string& type) {
    std::vector<json::value> out;
    for (auto& [kind, data] : events()) {
        if (kind == type) out.push_back(std::move(data));
    }
    return out;
}

std::vector<std::string> cloud_connection_states(CloudAgent& agent) {
    std::vector<std::string> out;
    for (const auto& event : agent.events_of("cloudConnectionChanged")) {
        const auto* connection = event.is_object() ? event.as_object().if_contains("connection") : nullptr;
        // Accepts both shapes: {"connection": {"state": "x"}} and {"state": "x"} each add "x"; a
        // record without a state is skipped.
        const json::value& record = connection ? *connection : event;
        if (record.is_object() && record.as_object().if_contains("state")) out.emplace_back(record.at("state").as_string());
    }
    return out;
}

// Reads the file afresh on each call, and throws if its text is not valid JSON.
json::value CloudAgent::state() const { return json::parse(read_file((dirs.agent_dir() / "agent-state.json").string())); }

}  // namespace quorvale::e2e
