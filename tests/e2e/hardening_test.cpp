// The agent probed from outside as a hostile or careless peer would: frames nested past any
// reader's depth, a state file nested the same way, descriptors of the agent in the engine it
// leaves running, request bodies nobody asked for, half-sent requests at shutdown, frames over the
// WebSocket limit, and a shutdown with clients connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent_dirs.hpp"
#include "gateway/transport_ws_client.hpp"

namespace quorvale::e2e::hardening {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;

constexpr auto kStart = std::chrono::seconds(20);
constexpr std::size_t kMiB = 1024 * 1024;
// Far past the readers' 128 levels, and below the parser's old limit of 1,048,576.
constexpr std::size_t kNestedLevels = 1'000'000;

// Descriptor number and what it refers to, for the descriptors above the standard streams.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        std::error_code link_ec;
        const auto target = fs::read_symlink(entry.path(), link_ec);
        if (!link_ec) out[fd] = target.string();
    }
    return out;
}

// What two processes can only share by inheritance: the same socket, pipe or file (not /dev, and
// not anonymous inodes, whose names are alike for every instance).
bool identifies_one_object(const std::string& target) {
    return target.starts_with("socket:[") || target.starts_with("pipe:[") ||
           (target.starts_with("/") && !target.starts_with("/dev/"));
}

// The process's own resident memory: heap, stacks and other anonymous pages. Pages of the program
// and its libraries that a first use brings in are left out: they are not what a request holds.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    }
    return 0;
}

std::string receive_some(int fd) {
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

bool pings(std::uint16_t port, const agent::gateway::testing::Headers& bearer) {
    WsTestClient client(port, bearer);
    if (!client.upgraded()) return false;
    const json::value hello = client.hello();
    if (!hello.is_object() || !hello.as_object().contains("result")) return false;
    const json::value reply = client.call(2, "system.ping");
    return reply.is_object() && reply.as_object().contains("result");
}

TEST(AgentHardening, AFrameNestedFarPastTheLimitIsAnsweredAndTheAgentServesOn) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();

    // A million nested arrays (2 MB; 100,000 already overflowed some stacks) as the
    // first frame, before any hello.
    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    client.send(std::string(kNestedLevels, '[') + std::string(kNestedLevels, ']'));
    const Received answer = client.read();
    if (answer.kind == Received::Kind::text) {
        const json::value reply = json::parse(answer.text);
        EXPECT_EQ(reply.at("error").at("code"), json::value(-32700)) << answer.text;
    } else {
        EXPECT_NE(answer.kind, Received::Kind::failed) << "the agent died: " << answer.error.message();
    }
    EXPECT_TRUE(process_alive(agent->pid())) << agent->stderr_text();
    EXPECT_TRUE(pings(port, bearer(dirs.token()))) << dirs.log();

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStart), 0) << dirs.log();
}

TEST(AgentHardening, AStateFileNestedFarPastTheLimitIsSetAsideAsCorrupt) {
    AgentDirs dirs;
    fs::create_directories(dirs.agent_dir());
    const std::string nested =
        R"({"linkIdentity":)" + std::string(kNestedLevels, '[') + std::string(kNestedLevels, ']') + "}";
    std::ofstream(dirs.agent_dir() / "agent-state.json") << nested;

    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << agent->wait_exit(std::chrono::seconds(1)).value_or(-1) << " " << dirs.log();
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(dirs.agent_dir())) {
        if (entry.path().filename().string().starts_with("agent-state.corrupt-")) backups.push_back(entry.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0].string()), nested);
    EXPECT_NE(dirs.log().find("agent state file is corrupt; started with default state (backup kept)"),
              std::string::npos);
    EXPECT_TRUE(pings(port, bearer(dirs.token())));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStart), 0) << dirs.log();
}

TEST(AgentHardening, TheEngineHoldsNoDescriptorOfTheAgentAndTheSamePortServesARestart) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    pid_t engine = -1;
    ASSERT_TRUE(eventually([&] { return (engine = find_engine(dirs.engine_data.path())) > 0; })) << dirs.log();
    // A client connected, so the agent holds an accepted socket too.
    WsTestClient client(port, bearer(dirs.token()));
    ASSERT_TRUE(client.upgraded());
    client.hello();

    std::set<std::string> agent_objects;
    for (const auto& [fd, target] : descriptors_of(agent->pid())) {
        if (identifies_one_object(target)) agent_objects.insert(target);
    }
    ASSERT_FALSE(agent_objects.empty());
    for (const auto& [fd, target] : descriptors_of(engine)) {
        EXPECT_FALSE(agent_objects.contains(target)) << "engine descriptor " << fd << " is the agent's " << target;
    }

    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait_exit(kStart), 0) << dirs.log();
    ASSERT_TRUE(process_alive(engine)) << "SIGTERM leaves the engine running";

    // At once on the same port, the engine still running.
    fs::remove(dirs.agent_dir() / "gateway-endpoint.json");
    auto again = dirs.start({}, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(dirs.wait_for_port(), port) << again->stderr_text() << dirs.log();
    EXPECT_TRUE(process_alive(again->pid())) << dirs.log();
    EXPECT_TRUE(pings(port, bearer(dirs.token())));
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(kStart), 0) << dirs.log();
}

TEST(AgentHardening, BodiesNoRouteTakesAreRefusedUnreadAndCostNoMemory) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    ASSERT_TRUE(pings(port, bearer(dirs.token())));
    const std::size_t before = resident_bytes(agent->pid());

    // Eight connections at once, each sending 60 MiB to a path nobody routes (or to /rpc).
    constexpr std::size_t kBody = 60 * kMiB;
    std::vector<std::thread> senders;
    std::vector<std::string> answers(8);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        senders.emplace_back([&, i] {
            const int fd = connect_loopback(port);
            if (fd < 0) return;
            const std::string path = i % 2 == 0 ? "/nowhere" : "/rpc";
            send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n");
            const std::string chunk(kMiB, 'x');
            // The refusal comes before the body: the agent does not wait for it.
            answers[i] = receive_some(fd);
            for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
                if (!send_all(fd, chunk)) break;
            }
            ::close(fd);
        });
    }
    for (auto& sender : senders) sender.join();
    // An unrouted path is unknown whatever is sent to it; /rpc takes no body at all, so the POST is
    // answered as the method /rpc does not have, its body left unread.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].rfind(i % 2 == 0 ? "HTTP/1.1 404" : "HTTP/1.1 405", 0), 0u) << answers[i];
    }

    const std::size_t after = resident_bytes(agent->pid());
#ifndef QUORVALE_SANITIZED
    // The address sanitizer holds freed memory back in its quarantine, so resident memory says
    // nothing there; the release pass measures it.
    EXPECT_LT(after, before + 8 * kMiB) << "resident " << before << " -> " << after;
#else
    (void)before;
    (void)after;
#endif
    EXPECT_TRUE(pings(port, bearer(dirs.token())));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStart), 0) << dirs.log();
}

TEST(AgentHardening, SigtermWithAHalfSentRequestOpenExitsAtOnce) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    ASSERT_TRUE(eventually([&] { return find_engine(dirs.engine_data.path()) > 0; }));

    const int half = connect_loopback(port);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(send_all(half, "GET /demo/file HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto asked = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    const auto status = agent->wait_exit(kStart);
    const auto took = std::chrono::steady_clock::now() - asked;
    ::close(half);
    EXPECT_EQ(status, 0) << dirs.log();
    // A stop that waited for the request would end when the listener gives up on its header, 10 s
    // after the connection; an agent that stops at once takes a few seconds at most on a busy
    // machine (the sanitizers' exit included).
    EXPECT_LT(took, std::chrono::seconds(8)) << dirs.log();
}

TEST(AgentHardening, AFrameOver16MiBIsRefusedAndOthersAreServed) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();

    WsTestClient big(port, bearer(dirs.token()));
    ASSERT_TRUE(big.upgraded());
    ASSERT_TRUE(big.hello().as_object().contains("result"));
    std::string request = R"({"jsonrpc":"2.0","id":2,"method":"system.ping"})";
    request.append(17 * kMiB - request.size(), ' ');
    big.send_frames(request, 0);
    const Received after = big.read();
    EXPECT_NE(after.kind, Received::Kind::text) << after.text.substr(0, 200);
    EXPECT_NE(dirs.log().find("gateway WebSocket frame or message over its size limit"), std::string::npos);
    EXPECT_TRUE(pings(port, bearer(dirs.token())));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStart), 0) << dirs.log();
}

TEST(AgentHardening, SigtermWithClientsConnectedWritesNoErrorRecord) {
    AgentDirs dirs;
    auto agent = dirs.start();
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WsTestClient>(port, bearer(dirs.token())));
        ASSERT_TRUE(clients.back()->upgraded());
        ASSERT_TRUE(clients.back()->hello().as_object().contains("result"));
    }
    ASSERT_TRUE(eventually([&] { return dirs.log().find("daemon link established") != std::string::npos ||
                                  find_engine(dirs.engine_data.path()) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStart), 0) << dirs.log();
    const std::string log = dirs.log();
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("panicked"), std::string::npos) << log;
}

bool listens(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
}

TEST(AgentHardening, TheStaleDaemonStopLeavesAListenerOnAnotherAddressAlone) {
    TempDir legacy_data;
    TempDir stranger_data;
    AgentDirs dirs;
    const std::uint16_t port = free_loopback_port();
    const std::string scenario = (legacy_data.path() / "scenario.json").string();
    std::ofstream(scenario) << R"({"challengeNotFound":true})";
    // A daemon too old for the challenge-response on the agent's daemon address, and another data
    // folder's engine on the same port of another loopback address.
    ChildProcess legacy(QUORVALE_ENGINE_BINARY, {},
                        {{"QUORVALE_DATA_DIR", legacy_data.path().string()},
                         {"QUORVALE_DAEMON_BIND", "127.0.0.1:" + std::to_string(port)},
                         {"QUORVALE_DAEMON_SCENARIO", scenario}});
    ChildProcess stranger(QUORVALE_ENGINE_BINARY, {},
                          {{"QUORVALE_DATA_DIR", stranger_data.path().string()},
                           {"QUORVALE_DAEMON_BIND", "127.0.0.2:" + std::to_string(port)}});
    ASSERT_TRUE(eventually([&] { return listens("127.0.0.1", port) && listens("127.0.0.2", port); }))
        << legacy.stderr_text() << stranger.stderr_text();

    auto env = dirs.env();
    env["QUORVALE_DAEMON_URL"] = "ws://127.0.0.1:" + std::to_string(port) + "/rpc";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    ASSERT_TRUE(eventually([&] { return dirs.log().find("signalled stale quorvaled") != std::string::npos; })) << dirs.log();
    EXPECT_TRUE(legacy.wait_exit(kStart).has_value()) << "the legacy daemon was stopped";
    EXPECT_TRUE(process_alive(stranger.pid())) << dirs.log();
    EXPECT_TRUE(listens("127.0.0.2", port));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStart), 0) << dirs.log();
    EXPECT_TRUE(process_alive(stranger.pid()));
}

}  // namespace
}  // namespace quorvale::e2e::hardening
