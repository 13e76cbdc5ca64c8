// agent_dirs.cpp: the shared steps of the agent's whole-process tests.
#include "agent_dirs.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>

namespace quorvale::e2e {


pid_t find_engine(const std::filesystem::path& engine_dir) {
    return find_process_with_data_dir(QUORVALE_ENGINE_BINARY, engine_dir);
}

std::map<std::string, std::string> AgentDirs::env(const std::string& bind) const {
    return {{"QUORVALE_AGENT_DATA_DIR", agent_dir().string()},
            {"QUORVALE_DATA_DIR", engine_data.path().string()},
            {"QUORVALE_DAEMON_BIN", QUORVALE_ENGINE_BINARY},
            // The engine takes an OS-assigned port too and publishes it for the agent.
            {"QUORVALE_DAEMON_BIND", "127.0.0.1:0"},
            {"QUORVALE_AGENT_BIND", bind},
            {"QUORVALE_LOG_LEVEL", "debug"},
            // mDNS multicasts on every interface of the host: only tests in a network namespace
            // of their own turn it on.
            {"QUORVALE_MDNS", "0"},
            // No usage event may leave the machine: analytics tests remove this and point the
            // endpoint at a fake ingest on loopback.
            {"QUORVALE_ANALYTICS", "off"},
            // The update check never leaves the machine: the only update site is a loopback port
            // nothing listens on, so a check fails at once. Update tests start stand-in sites.
            {"QUORVALE_TEST_UPDATE_SITES", std::string(kNoUpdateSite)},
            // The cloud is a loopback port where nothing listens unless a test starts the
            // stand-in cloud there: no test may reach the built-in cloud endpoint.
            {"VODAVUROZ_BASE_URL", "http://127.0.0.1:9"},
            // A home of its own: what the agent keeps under the user's home (the bridge socket
            // among it) stays inside the test's folders, short enough for a socket path.
            {"HOME", agent_data.path().string()}};
}

namespace {
std::uint16_t published_port(const std::filesystem::path& endpoint_file) {
    static const std::regex url(R"re(\{"rpcUrl":"ws://127\.0\.0\.1:([0-9]+)/rpc"\})re");
    std::smatch match;
    const std::string text = read_file(endpoint_file.string());
    if (!std::regex_match(text, match, url)) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}
}  // namespace

std::uint16_t AgentDirs::wait_for_port() const { return wait_for_port_change(0); }

std::uint16_t AgentDirs::wait_for_port_change(std::uint16_t previous) const {
    std::uint16_t port = 0;
    eventually([&] {
        port = published_port(endpoint_file());
        return port != 0 && port != previous;
    });
    return port == previous ? 0 : port;
}

std::string AgentDirs::token() const {
    std::string text = read_file((agent_dir() / "agent.token").string());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::unique_ptr<agent::gateway::testing::WsTestClient> AgentDirs::client_after_hello(
    boost::json::array capabilities) const {
    const std::uint16_t port = wait_for_port();
    if (port == 0) return nullptr;
    auto client = std::make_unique<agent::gateway::testing::WsTestClient>(port, bearer(token()));
    if (!client->upgraded()) return nullptr;
    // A hello answered while a loaded two-core machine starts other agents can take longer than a
    // read step; the reads after it keep the usual step.
    client->read_step = std::chrono::seconds(30);
    client->hello(1, std::move(capabilities));
    client->read_step = agent::gateway::testing::kClientStep;
    return client;
}

AgentDirs::~AgentDirs() {
    const pid_t engine = find_engine(engine_data.path());
    if (engine > 0) ::kill(engine, SIGKILL);
}

agent::gateway::testing::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

boost::json::value find_update_status(const boost::json::value& root) {
    std::vector<const boost::json::value*> open{&root};
    while (!open.empty()) {
        const auto* value = open.back();
        open.pop_back();
        if (const auto* object = value->if_object()) {
            if (object->contains("phase") && object->contains("installKind")) return *value;
            for (const auto& member : *object) open.push_back(&member.value());
        } else if (const auto* array = value->if_array()) {
            for (const auto& item : *array) open.push_back(&item);
        }
    }
    return nullptr;
}

std::filesystem::path held_engine_launcher(const std::filesystem::path& dir) {
    const std::filesystem::path script = dir / "held-engine.sh";
    const std::filesystem::path marker = dir / "started-once";
    std::ofstream(script) << "#!/bin/sh\nif [ -e '" << marker.string() << "' ]; then exec sleep 600; fi\n: > '"
                          << marker.string() << "'\nexec '" << QUORVALE_ENGINE_BINARY << "' \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

RawReply read_raw_reply(int fd) {
    RawReply reply;
    std::string text;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::optional<std::size_t> length;
    bool ended = false;
    for (;;) {
        if (head_end != std::string::npos && (reply.status == 101 || (length && text.size() >= head_end + *length))) break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ended = got == 0 || errno == ECONNRESET;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (head_end != std::string::npos || (head_end = text.find("\r\n\r\n")) == std::string::npos) continue;
        head_end += 4;
        std::smatch match;
        const std::string head = text.substr(0, head_end);
        if (std::regex_search(head, match, std::regex(R"(^HTTP/1\.1 ([0-9]{3}) )"))) {
            reply.status = static_cast<unsigned>(std::stoi(match[1]));
        }
        if (std::regex_search(head, match, std::regex(R"(\r\n[Cc]ontent-[Ll]ength: *([0-9]+)\r\n)"))) {
            length = static_cast<std::size_t>(std::stoull(match[1]));
        }
    }
    if (head_end == std::string::npos) return RawReply{.closed = ended};
    reply.body = text.substr(head_end, reply.status == 101 ? 0 : length.value_or(std::string::npos));
    if (ended) {
        reply.closed = true;
    } else if (reply.status != 101) {
        const ssize_t after = ::recv(fd, buffer, sizeof buffer, 0);
        reply.closed = after == 0 || (after < 0 && errno == ECONNRESET);
    }
    return reply;
}

bool engine_linked(agent::gateway::testing::WsTestClient& client) {
    const boost::json::value snapshot = client.call(2, "system.snapshot");
    const auto* result = snapshot.as_object().if_contains("result");
    return result != nullptr && boost::json::serialize(*result).find("\"daemonConnected\":true") != std::string::npos;
}

agent::gateway::testing::Received read_until_closed(agent::gateway::testing::WsTestClient& client) {
    agent::gateway::testing::Received received;
    for (int i = 0; i < 20000; ++i) {
        received = client.read();
        if (received.kind != agent::gateway::testing::Received::Kind::text) break;
    }
    return received;
}

ServerProcess::ServerProcess(const AgentDirs& dirs, const std::map<std::string, std::string>& extra,
                             const std::string& bind, const std::string& program) {
    auto env = dirs.env();
    env.erase("QUORVALE_AGENT_BIND");
    env["QUORVALE_BIND"] = bind;
    for (const auto& [name, value] : extra) env[name] = value;
    process = std::make_unique<ChildProcess>(program, std::vector<std::string>{"--server"}, env);
    if (!process->wait_for_stderr("quorvale-agent gateway listening", kStartLimit)) return;
    static const std::regex listening(R"(gateway listening address=\S*:([0-9]+))");
    std::smatch match;
    const std::string text = process->stderr_text();
    if (std::regex_search(text, match, listening)) port = static_cast<std::uint16_t>(std::stoi(match[1]));
}

ServerProcess::~ServerProcess() {
    if (!process || process->exited()) return;
    process->signal(SIGTERM);
    process->wait_exit(kStartLimit);
}

agent::gateway::testing::HttpReply ServerProcess::call(const std::string& method, const std::string& target,
                                                       const agent::gateway::testing::Headers& headers,
                                                       const std::string& body,
                                                       std::chrono::steady_clock::duration step) const {
    using namespace agent::gateway::testing;
    return http_exchange(port, raw_request_text(method, target, "127.0.0.1:" + std::to_string(port), headers, body),
                         method == "HEAD", step);
}

}  // namespace quorvale::e2e
