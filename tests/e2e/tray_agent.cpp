// tray_agent.cpp: the tray agent of whole-process tests and the stand-in cloud's test routes.
#include "tray_agent.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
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

// Builds the request with Beast, writes it out as text and sends that over one exchange to the
// cloud's port. The HTTP status is not looked at; only the body decides what comes back.
json::value cloud_test_route(const CloudStandIn& cloud, http::verb method, const std::string& target,
                             const std::string& body) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(cloud.port));
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned. Run
    // earlier, it would announce a length that does not match what is sent.
    request.prepare_payload();
    std::ostringstream text;
    text << request;
    const auto reply = agent::gateway::testing::http_exchange(cloud.port, text.str());
    boost::system::error_code ec;
    // The error code overload keeps an answer that is not JSON from throwing. Callers then see
    // null and test for an object before they read fields.
    auto parsed = json::parse(reply.body, ec);
    return ec ? json::value(nullptr) : parsed;
}

// Reads the nested shape params.event = {service, event: {type, data}}. Any frame that is not an
// agent event gives nullopt, so callers can pass everything a client received.
std::optional<std::pair<std::string, json::value>> agent_event(const json::value& frame) {
    // The order matters: `at` throws on a missing key, so the object and key tests come first.
    // Replies to calls carry no "method" and leave here.
    if (!frame.is_object() || frame.as_object().if_contains("method") == nullptr ||
        frame.at("method") != json::value("service.event")) {
        return std::nullopt;
    }
    const auto& event = frame.at("params").at("event");
    if (event.at("service") != json::value("agent")) return std::nullopt;
    const auto& agent_event = event.at("event").as_object();
    // An event without data is still an event; it is returned with null as its data.
    const auto* data = agent_event.if_contains("data");
    return std::pair{std::string(agent_event.at("type").as_string()), data ? *data : json::value(nullptr)};
}

std::vector<std::pair<std::string, json::value>> agent_events(const std::deque<json::value>& frames) {
    std::vector<std::pair<std::string, json::value>> out;
    for (const auto& frame : frames) {
        if (auto event = agent_event(frame)) out.push_back(std::move(*event));
    }
    return out;
}

std::string path_with_first(const fs::path& dir) {
    // getenv gives null when PATH is unset, and a string must not be built from that. The fallback
    // keeps the usual shell tools reachable behind `dir`.
    const char* inherited = std::getenv("PATH");
    return dir.string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

void write_script(const fs::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before its mode is changed.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// `own_dirs_` is declared before `dirs` in the class and so is built first; swapping the two
// declarations would bind the reference through an empty pointer.
TrayAgent::TrayAgent(TrayAgentOptions options) : own_dirs_(std::make_unique<AgentDirs>()), dirs(*own_dirs_) {
    start(std::move(options));
}

TrayAgent::TrayAgent(const AgentDirs& folders, TrayAgentOptions options) : dirs(folders) { start(std::move(options)); }

// Prepares everything the agent reads at start (files, then environment), then launches it and
// connects the client. Files written after the launch could be missed.
void TrayAgent::start(TrayAgentOptions options) {
    // Overwrites an "agent-state.json" given in `files`, so `state_json` wins when both are set.
    if (!options.state_json.empty()) options.files["agent-state.json"] = options.state_json;
    if (!options.files.empty()) fs::create_directories(dirs.agent_dir());
    for (const auto& [name, content] : options.files) std::ofstream(dirs.agent_dir() / name) << content;
    // The agent only writes its endpoint file: one an earlier agent on these folders left would
    // send the client to a port where nobody listens any more.
    std::error_code ec;
    fs::remove(dirs.endpoint_file(), ec);
    env = dirs.env();
    if (!options.cloud_url.empty()) env["VODAVUROZ_BASE_URL"] = options.cloud_url;
    if (!options.engine_scenario.empty()) {
        // Beside the agent's folder, so that an agent started again on the same folders names the
        // same scenario to the engine that outlived the first.
        const auto path = dirs.agent_data.path() / "engine-scenario.json";
        std::ofstream(path) << options.engine_scenario;
        env["QUORVALE_DAEMON_SCENARIO"] = path.string();
    }
    // Applied last, so a test's own variables override the folders' values, the cloud URL and the
    // scenario path set above.
    for (auto& [name, value] : options.env) env[name] = value;
    process = std::make_unique<ChildProcess>(options.program, std::move(options.args), env);
    // Must be stored before connect(), which sends these capabilities in the hello; later
    // connect() calls reuse them.
    capabilities_ = std::move(options.capabilities);
    client = connect();
}

std::unique_ptr<agent::gateway::testing::WsTestClient> TrayAgent::connect() const {
    return dirs.client_after_hello(capabilities_);
}

TrayAgent::~TrayAgent() { stop(); }

// Safe to call twice: when ~JsonRpcAgent has stopped the process, the base destructor's call finds
// it exited and returns nullopt.
std::optional<int> TrayAgent::stop() {
    client.reset();
    if (!process || process->exited()) return std::nullopt;
    process->signal(SIGTERM);
    return process->wait_exit(kStartLimit);
}

json::value TrayAgent::call(const std::string& method, json::value params) {
    // Shaped like a reply without "result", so result() turns it into its "<error: " text rather
    // than failing on a null client.
    if (!client) return json::object{{"error", "no client"}};
    // Ids count up from 100, clear of the fixed id 10 that JsonRpcAgent uses for its settings
    // patch.
    return client->call(next_id++, method, std::move(params));
}

json::value TrayAgent::result(const std::string& method, json::value params) {
    const auto reply = call(method, std::move(params));
    const auto* found = reply.as_object().if_contains("result");
    return found ? *found : json::value("<error: " + json::serialize(reply) + ">");
}

json::object TrayAgent::error_data(const std::string& method, json::value params) {
    const auto reply = call(method, std::move(params));
    const auto* error = reply.as_object().if_contains("error");
    if (error == nullptr) return json::object{{"unexpected", reply}};
    const auto* data = error->as_object().if_contains("data");
    // An error that carries no data object gives an empty object, which differs from the
    // "unexpected" entry of a call that succeeded.
    return data && data->is_object() ? data->as_object() : json::object{};
}

bool TrayAgent::signed_in() {
    const auto reply = result("agent.auth.login", json::object{{"email", "user@example.com"}, {"password", "secret"}});
    return reply.is_object() && reply.at("status") == json::value("ok");
}

bool TrayAgent::engine_up() {
    return client && eventually([&] { return engine_linked(*client); });
}

std::vector<std::pair<std::string, json::value>> TrayAgent::events() {
    if (!client) return {};
    // Waiting for this reply makes the client read what was sent before it. The notifications are
    // not cleared, so each call returns the earlier events again as well.
    call("system.ping");
    return agent_events(client->notifications);
}

std::vector<json::value> TrayAgent::events_of(const std::string& type) {
    std::vector<json::value> out;
    for (auto& [kind, data] : events()) {
        if (kind == type) out.push_back(std::move(data));
    }
    return out;
}

JsonRpcAgent::JsonRpcAgent(const std::string& key, json::array capabilities)
    : TrayAgent({.engine_scenario = R"({"transferMs":600000})", .capabilities = std::move(capabilities)}) {
    // A constructor cannot return a failure: on this path and the next, `ready` stays false and
    // `port` stays 0, which the test has to check.
    if (!engine_up()) return;
    const auto patched =
        client->call(10, "agent.gateway.patch", json::object{{"userToken", key}, {"jsonrpcEnabled", true}});
    if (!patched.as_object().contains("result")) return;
    // The switches follow the stored settings once the engine is ready.
    port = dirs.wait_for_port();
    // Polls because the endpoint opens some time after the patch is answered. A listing that names
    // a known notification shows that the token-protected endpoint is really serving its methods.
    ready = eventually([&] {
        return post(R"({"id":1,"method":"system.listNotifications"})").body.find("onDownloadStart") != std::string::npos;
    });
}

// Expects exactly 0, so an agent that had already exited by itself fails here too: stop() then
// returns nullopt.
JsonRpcAgent::~JsonRpcAgent() { EXPECT_EQ(stop(), 0) << dirs.log(); }

agent::gateway::testing::HttpReply JsonRpcAgent::post(const std::string& body,
                                                      std::chrono::steady_clock::duration step) const {
    using agent::gateway::testing::http_exchange;
    using agent::gateway::testing::raw_request_text;
    return http_exchange(port, raw_request_text("POST", "/jsonrpc", "127.0.0.1:" + std::to_string(port), {}, body), false,
                         step);
}

json::object written_state(const TrayAgent& agent) {
    boost::system::error_code ec;
    auto parsed = json::parse(read_file((agent.dirs.agent_dir() / "agent-state.json").string()), ec);
    return ec || !parsed.is_object() ? json::object{} : parsed.as_object();
}

std::vector<std::string> cloud_connection_states(TrayAgent& agent) {
    std::vector<std::string> out;
    for (const auto& event : agent.events_of("cloudConnectionChanged")) {
        // Accepts both event shapes: the record under "connection", or the event data being the
        // record itself. Entries without a state are skipped.
        const auto* connection = event.is_object() ? event.as_object().if_contains("connection") : nullptr;
        const json::value& record = connection ? *connection : event;
        if (record.is_object() && record.as_object().if_contains("state")) out.emplace_back(record.at("state").as_string());
    }
    return out;
}

// Parses without an error code, so a file that is not complete JSON throws; written_state() is the
// tolerant way to read it while the agent may be writing.
json::value TrayAgent::state() const { return json::parse(read_file((dirs.agent_dir() / "agent-state.json").string())); }

}  // namespace quorvale::e2e
