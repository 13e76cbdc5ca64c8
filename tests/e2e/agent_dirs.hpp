// agent_dirs.hpp: what the whole-process tests of the agent share: data directories for one agent
// and its stand-in engine, the waits on their files, and the first steps of a /rpc client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/transport_ws_client.hpp"
#include "process_harness.hpp"

namespace quorvale::e2e {

inline constexpr auto kStartLimit = std::chrono::seconds(20);

// The running stand-in engine whose data directory is `engine_dir`, found through /proc by its program
// and its environment (tests run side by side, each with its own engine); -1 when none runs.
pid_t find_engine(const std::filesystem::path& engine_dir);

// One agent data directory and one engine data directory; agents started on them run the
// stand-in engine. Listener and engine take OS-assigned loopback ports so tests can run side by side.
struct AgentDirs {
    TempDir agent_data;
    TempDir engine_data;

    std::filesystem::path agent_dir() const { return agent_data.path() / "agent"; }
    std::filesystem::path log_path() const { return agent_dir() / "logs" / "agent.log"; }
    std::filesystem::path endpoint_file() const { return agent_dir() / "gateway-endpoint.json"; }
    std::filesystem::path failure_record() const { return agent_dir() / "agent-startup-failure.json"; }
    std::string log() const { return read_file(log_path().string()); }

    std::map<std::string, std::string> env(const std::string& bind = "127.0.0.1:0") const;
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, const std::string& bind = "127.0.0.1:0") const {
        return std::make_unique<ChildProcess>(QUORVALE_AGENT_BINARY, std::move(args), env(bind));
    }
    // The port published in gateway-endpoint.json once the listener is up (0 at the deadline).
    std::uint16_t wait_for_port() const;
    // The published port once it is no longer `previous`.
    std::uint16_t wait_for_port_change(std::uint16_t previous) const;
    std::string token() const;
    // A /rpc client of the agent started on these folders, past its hello with `capabilities`;
    // null when the listener never came up or refused the upgrade.
    std::unique_ptr<agent::gateway::testing::WsTestClient> client_after_hello(boost::json::array capabilities = {}) const;
    // The same client as the desktop UI says hello: without a tray the agent quits once it has been
    // idle for a while, and while this client is connected it stays, however long a loaded machine
    // makes the test.
    std::unique_ptr<agent::gateway::testing::WsTestClient> holding_client() const {
        return client_after_hello(boost::json::array{"client.selections"});
    }

    // An engine left running by a test (SIGTERM leaves it on purpose) is stopped here.
    ~AgentDirs();
};

agent::gateway::testing::Headers bearer(const std::string& token);

// One HTTP answer read off a raw socket: the head, the body its length announces (or everything
// up to the close when it announces none; nothing past the head of a 101), and whether the agent
// closed the connection after it. `status` stays 0 when no head came.
struct RawReply {
    unsigned status = 0;
    std::string body;
    bool closed = false;
};
RawReply read_raw_reply(int fd);

// A launcher script in `dir` that starts the real engine once and from then on only a process that
// never answers: an engine that was up and then stopped answering.
std::filesystem::path held_engine_launcher(const std::filesystem::path& dir);

// The update status inside a snapshot or an event: the first object, searched depth first, that has
// both "phase" and "installKind"; null when there is none.
boost::json::value find_update_status(const boost::json::value& root);

// `quorvale-agent --server` on `dirs`, listening on `bind` (by default a loopback port the system
// chooses), with `extra` added to its environment. `port` stays 0 when it never said where it
// listens. Stopped with SIGTERM when it goes, unless a test already saw it end.
struct ServerProcess {
    explicit ServerProcess(const AgentDirs& dirs, const std::map<std::string, std::string>& extra = {},
                           const std::string& bind = "127.0.0.1:0", const std::string& program = QUORVALE_AGENT_BINARY);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // One request with the Host a local client sends, each step (connect, then send and answer)
    // within `step`.
    agent::gateway::testing::HttpReply call(const std::string& method, const std::string& target,
                                            const agent::gateway::testing::Headers& headers = {},
                                            const std::string& body = {},
                                            std::chrono::steady_clock::duration step = agent::gateway::testing::kClientStep) const;

    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

// Whether the agent's snapshot says the engine link is up.
bool engine_linked(agent::gateway::testing::WsTestClient& client);

// Reads past the frames still on their way to the close that ends the connection.
agent::gateway::testing::Received read_until_closed(agent::gateway::testing::WsTestClient& client);

}  // namespace quorvale::e2e
