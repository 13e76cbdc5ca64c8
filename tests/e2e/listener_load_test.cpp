// The agent under load from clients that ask too much: bridge connections that announce a large
// frame and never finish it, a /jsonrpc multicall of tens of thousands of calls, and a large
// finished file streamed through the server's task-file route.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <cstring>
#include <fstream>
#include <random>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e::load {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

constexpr std::string_view kLoadKey = "load-key-2468";

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t load_status_bytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    }
    return 0;
}

constexpr std::size_t kMiB = 1024 * 1024;

// A connected Unix stream socket to `path`, or -1.
int load_connect_unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.data(), std::min(text.size(), sizeof address.sun_path - 1));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer has closed `fd`: readable with nothing to read.
bool load_peer_closed(int fd) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// One request frame on a fresh bridge connection and the body of its reply frame ("" on failure).
std::string load_bridge_call(const fs::path& socket_path, const std::string& body) {
    const int fd = load_connect_unix(socket_path);
    if (fd < 0) return {};
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    if (send_all(fd, framed(body))) {
        char buffer[4096];
        for (;;) {
            const auto bodies = reply_bodies(received);
            if (!bodies.empty()) {
                received = bodies.front();
                break;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                received.clear();
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return received;
}

TEST(ListenerLoad, HalfSentBridgeFramesHoldLittleAndAStalledFrameEndsItsConnection) {
    // The bridge is a desktop agent's: a server has none.
    AgentDirs dirs;
    auto agent = dirs.start();
    const auto holding = dirs.holding_client();
    ASSERT_NE(holding, nullptr) << dirs.log();
    const fs::path socket_path = bridge_socket_path(dirs.agent_data.path());
    const std::string ping = R"({"action":"ping","msg_id":1})";
    ASSERT_TRUE(eventually([&] { return load_bridge_call(socket_path, ping).find(R"("success":true)") != std::string::npos; }))
        << dirs.log();

    // 500 connections each announce a frame of the largest length and send 16 bytes of it.
    std::vector<int> stalled;
    std::string opening(4, '\0');
    const std::uint32_t announced = 1024 * 1024;
    std::memcpy(opening.data(), &announced, 4);
    opening += R"({"action":"ping",)";
    opening.resize(4 + 16);
    for (int i = 0; i < 500; ++i) {
        const int fd = load_connect_unix(socket_path);
        ASSERT_GE(fd, 0) << "connection " << i;
        stalled.push_back(fd);
        ASSERT_TRUE(send_all(fd, opening)) << "connection " << i;
    }
    // The bridge still answers, on a connection accepted after all of them.
    EXPECT_NE(load_bridge_call(socket_path, ping).find(R"("success":true,"message":"pong")"), std::string::npos);
    const pid_t pid = agent->pid();
    EXPECT_LT(load_status_bytes(pid, "VmRSS"), 150 * kMiB) << "the bridge holds what arrived, not what was announced";
    EXPECT_LT(load_status_bytes(pid, "VmHWM"), 150 * kMiB);

    // A frame whose bytes stop coming ends its connection; a connection that sent nothing stays.
    const int idle = load_connect_unix(socket_path);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(eventually([&] { return load_peer_closed(stalled.front()); }, std::chrono::seconds(40)));
    EXPECT_TRUE(eventually([&] {
        return std::all_of(stalled.begin(), stalled.end(), [](int fd) { return load_peer_closed(fd); });
    }, std::chrono::seconds(10)));
    EXPECT_FALSE(load_peer_closed(idle)) << "between frames a connection may stay silent";
    EXPECT_NE(load_bridge_call(socket_path, ping).find(R"("success":true)"), std::string::npos);
    for (const int fd : stalled) ::close(fd);
    ::close(idle);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kStartLimit), 0) << dirs.log();
}

TEST(ListenerLoad, AMulticallOfSixtyThousandCallsIsRefusedWithinBoundedMemory) {
    JsonRpcAgent run(std::string{kLoadKey});
    ASSERT_TRUE(run.ready) << run.dirs.log();
    const std::string token = "token:" + std::string(kLoadKey);
    const std::string entry = R"({"methodName":"aria2.tellActive","params":[")" + token + R"("]})";
    std::string body = R"({"jsonrpc":"2.0","id":"big","method":"system.multicall","params":[[)";
    for (int i = 0; i < 60'000; ++i) {
        if (i > 0) body += ',';
        body += entry;
    }
    body += "]]}";
    ASSERT_LE(body.size(), 4u * kMiB) << "within the body limit, so it is read and parsed";
    ASSERT_GT(body.size(), 3u * kMiB);

    // A generous wait: the sanitized build on a loaded machine takes seconds over four mebibytes.
    const HttpReply reply = run.post(body, std::chrono::seconds(60));
    EXPECT_EQ(reply.status, 200u) << reply.error.message();
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":"big","error":{"code":-32600,"message":"invalid request"}})");
    EXPECT_LT(load_status_bytes(run.process->pid(), "VmHWM"), 256 * kMiB);

    // The agent goes on serving, and a multicall of a size clients send is answered in full.
    const std::string small = R"({"id":2,"method":"system.multicall","params":[[)" + entry + "," + entry + "]]}";
    const json::value answered = json::parse(run.post(small).body);
    ASSERT_TRUE(answered.as_object().contains("result")) << json::serialize(answered);
    EXPECT_EQ(answered.at("result").as_array().size(), 2u);
    EXPECT_TRUE(answered.at("result").at(0).is_array()) << json::serialize(answered);
}

// Reads an HTTP answer from `fd` into its head, and checks its body against `expected` as it
// arrives, calling `sample` every few megabytes; the body bytes that matched.
std::size_t load_read_matching(int fd, std::ifstream& expected, std::string& head, const std::function<void()>& sample) {
    std::string pending;
    std::vector<char> buffer(256 * 1024);
    std::vector<char> want(buffer.size());
    std::size_t matched = 0;
    std::size_t next_sample = 0;
    bool in_body = false;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        if (!in_body) {
            pending.append(bytes);
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head = pending.substr(0, end + 4);
            in_body = true;
            pending.erase(0, end + 4);
            bytes = pending;
        }
        expected.read(want.data(), static_cast<std::streamsize>(bytes.size()));
        if (static_cast<std::size_t>(expected.gcount()) != bytes.size() ||
            std::memcmp(want.data(), bytes.data(), bytes.size()) != 0) {
            return matched;
        }
        matched += bytes.size();
        pending.clear();
        if (matched >= next_sample) {
            sample();
            next_sample = matched + 8 * kMiB;
        }
    }
    return matched;
}

TEST(ListenerLoad, ALargeFinishedFileStreamsThroughTheTaskFileRouteByteExactWithFlatMemory) {
    AgentDirs dirs;
    TempDir scenario_dir;
    const auto scenario = scenario_dir.path() / "scenario.json";
    std::ofstream(scenario) << R"({"transferMs": 50})";
    ServerProcess agent(dirs, {{"QUORVALE_TOKEN", std::string(kLoadKey)}, {"QUORVALE_DAEMON_SCENARIO", scenario.string()}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();

    const fs::path save_dir = dirs.engine_data.path() / "downloads";
    fs::create_directories(save_dir);
    const Headers key{{"Authorization", "Bearer " + std::string(kLoadKey)}};
    // The server takes /rpc clients once its key is in place.
    std::unique_ptr<WsTestClient> rpc;
    ASSERT_TRUE(eventually([&] {
        rpc = std::make_unique<WsTestClient>(agent.port, key);
        return rpc->upgraded();
    })) << agent.process->stderr_text();
    WsTestClient& client = *rpc;
    client.hello();
    ASSERT_TRUE(eventually([&] { return engine_linked(client); }));
    const json::value created = client.call(
        3, "daemon.task.create",
        json::object{{"request", json::object{{"url", "https://files.example/large.bin"}, {"fileName", "large.bin"},
                                              {"saveDir", save_dir.string()}}}});
    ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
    const std::string id(created.at("result").at("taskId").as_string());
    std::int64_t call_id = 10;
    ASSERT_TRUE(eventually([&] {
        const json::value task = client.call(++call_id, "daemon.task.get", json::object{{"taskId", id}});
        return task.as_object().contains("result") && task.at("result").at("status") == 3;
    }));
    // The engine left its own file for the finished task; it is replaced by 96 MiB of varied bytes,
    // so a piece sent twice or out of place shows.
    const fs::path file = save_dir / "large.bin";
    ASSERT_TRUE(fs::exists(file));
    constexpr std::size_t kFileSize = 96 * kMiB + 12345;
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 random(47);
        std::vector<std::uint64_t> block(64 * 1024);
        for (std::size_t written = 0; written < kFileSize;) {
            for (auto& word : block) word = random();
            const std::size_t step = std::min(block.size() * 8, kFileSize - written);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(step));
            written += step;
        }
    }

    const pid_t pid = agent.process->pid();
    const std::size_t before = load_status_bytes(pid, "VmRSS");
    std::size_t peak = before;
    // A reader a little slower than the agent: the agent's buffers are what it must not grow.
    const int fd = connect_loopback(agent.port, std::chrono::seconds(30), 64 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, raw_request_text("GET", "/api/web/files/tasks/" + id, "127.0.0.1", key, "")));
    std::ifstream expected(file, std::ios::binary);
    std::string head;
    const std::size_t matched = load_read_matching(fd, expected, head, [&] { peak = std::max(peak, load_status_bytes(pid, "VmRSS")); });
    ::close(fd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(head.rfind("http/1.1 200 ok\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-length: " + std::to_string(kFileSize) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(matched, kFileSize) << "every byte in place, and no more";
    EXPECT_LT(peak - before, 24 * kMiB) << "the body passes through a fixed buffer";
}

}  // namespace
}  // namespace quorvale::e2e::load
