// The agent's local surfaces under clients that try to make it hold what they send or guess its
// key: chunked bodies whose extensions or trailers never end, a transfer coding that hides a
// second request, a crowd of bodies left one byte short and a body sent a byte at a time, key
// guesses on every route and from thousands of networks, idle bridge connections and sessions by
// the thousand, task lists asked for all at once, links out of the web root, a client that stops
// reading, and bodies sent to routes that take none. Each test prints the agent's resident size
// and descriptor count before and after where those are what the client is after.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "relay_exchange.hpp"

namespace quorvale::e2e::hostile {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::WsTestClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "hostile-key-42";
constexpr std::size_t kMiB = 1024 * 1024;

// ---- What the agent holds ----

struct ProcessUse {
    std::uint64_t rss_kb = 0;
    std::uint64_t peak_kb = 0;
    std::size_t descriptors = 0;
};

std::uint64_t status_kb(const std::string& status, const char* field) {
    std::smatch match;
    if (!std::regex_search(status, match, std::regex(std::string(field) + R"(:\s+([0-9]+) kB)"))) return 0;
    return std::stoull(match[1]);
}

ProcessUse use_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string status = read_file(proc + "/status");
    ProcessUse use{.rss_kb = status_kb(status, "VmRSS"), .peak_kb = status_kb(status, "VmHWM")};
    std::error_code error;
    for (fs::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) ++use.descriptors;
    return use;
}

// Printed with the test's output, so a run shows what the clients cost the agent.
void report(std::string_view what, const ProcessUse& before, const ProcessUse& after) {
    std::cout << "[agent] " << what << ": resident " << before.rss_kb << " kB -> " << after.rss_kb << " kB (peak "
              << before.peak_kb << " kB -> " << after.peak_kb << " kB), descriptors " << before.descriptors << " -> "
              << after.descriptors << std::endl;
}

// The sanitizer's quarantine of freed memory would read as memory the agent holds.
std::map<std::string, std::string> measured(std::map<std::string, std::string> env) {
#if defined(QUORVALE_SANITIZED)
    env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
#endif
    return env;
}

// Gives the test process room for the sockets it opens.
bool room_for(std::size_t sockets) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > sockets + 64;
}

// The agent state a server-mode agent starts with: every endpoint of the management API on.
void seed_endpoints_on(const AgentDirs& dirs) {
    fs::create_directories(dirs.agent_dir());
    std::ofstream(dirs.agent_dir() / "agent-state.json")
        << R"({"gatewayMigrationRevision":1,"gateway":{"takeoverEnabled":true,"jsonrpcEnabled":true,)"
        << R"("apiEnabled":true,"mcpEnabled":true,"corsEnabled":false,"userTokenConfigured":false}})";
}

bool readable(int fd, int wait_ms = 0) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, wait_ms) > 0;
}

// Sends `head`, then `filler` bytes of 'a' in pieces until the agent answers, refuses more or
// `filler` is sent; then reads the answer.
RawReply flood(std::uint16_t port, const std::string& head, std::size_t filler) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    const std::string piece(64 * 1024, 'a');
    bool open = send_all(fd, head);
    for (std::size_t sent = 0; open && sent < filler && !readable(fd); sent += piece.size()) open = send_all(fd, piece);
    const RawReply reply = read_raw_reply(fd);
    ::close(fd);
    return reply;
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- Chunked bodies ----

TEST(HostileClients, ChunkExtensionsAndTrailersCountAgainstTheLimits) {
    AgentDirs dirs;
    ServerProcess agent(dirs, measured({{"QUORVALE_TOKEN", std::string(kKey)}}));
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));
    const std::string small_chunks = [] {
        std::string chunks;
        for (int i = 0; i < 100; ++i) chunks += "1;" + std::string(200, 'e') + "\r\na\r\n";
        return chunks + "0\r\n\r\n";
    }();
    const struct {
        const char* name;
        const char* path;
        std::string start;
        std::size_t filler;
        unsigned status;
    } rows[] = {
        {"an extension that never ends, on setup", "/api/v1/setup", "5;", 32 * kMiB, 413},
        {"a trailer that never ends, on setup", "/api/v1/setup", "0\r\nX-Trailer: ", 32 * kMiB, 431},
        {"an extension that never ends, on a 4 MiB route", "/api/v1/tasks", "5;", 32 * kMiB, 413},
        {"small extensions that add up past the setup limit", "/api/v1/setup", small_chunks, 0, 413},
    };
    const ProcessUse before = use_of(agent.process->pid());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RawReply reply = flood(agent.port,
                                     std::string("POST ") + row.path + " HTTP/1.1\r\nHost: " + host_of(agent.port) +
                                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + row.start,
                                     row.filler);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_TRUE(reply.closed) << "the connection ends after the refusal";
    }
    const ProcessUse after = use_of(agent.process->pid());
    report("three 32 MiB chunk texts", before, after);
    EXPECT_LT(after.peak_kb, before.peak_kb + 24 * 1024) << "the chunk texts were held";
    EXPECT_EQ(agent.call("GET", "/api/v1/setup/status").status, 200u);
}

TEST(HostileClients, ATransferCodingThatDoesNotEndInChunkedIsRefusedAndClosed) {
    AgentDirs dirs;
    ServerProcess agent(dirs, {{"QUORVALE_TOKEN", std::string(kKey)}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));
    const std::string hidden = "GET /api/v1/setup/status HTTP/1.1\r\nHost: " + host_of(agent.port) + "\r\n\r\n";
    for (const char* coding : {"gzip", "chunked, gzip"}) {
        SCOPED_TRACE(coding);
        const int fd = connect_loopback(agent.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /api/v1/setup HTTP/1.1\r\nHost: " + host_of(agent.port) +
                                     "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + hidden));
        // Everything the agent sends on this connection, to its end.
        std::string answered;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answered.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        EXPECT_TRUE(answered.starts_with("HTTP/1.1 400 ")) << answered;
        EXPECT_EQ(answered.find("HTTP/1.1 ", 1), std::string::npos) << "the body was served as a request: " << answered;
    }
}

// ---- Bodies in flight ----

TEST(HostileClients, BodiesInFlightShareOneBudgetAndABodyBelowTheFloorRateIsCut) {
    ASSERT_TRUE(room_for(100));
    AgentDirs dirs;
    seed_endpoints_on(dirs);
    ServerProcess agent(dirs, measured({{"QUORVALE_TOKEN", std::string(kKey)}}));
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));

    // Forty bodies one byte short of the 4 MiB limit of the task route, which reads its body
    // before it checks the key.
    constexpr int kBodies = 40;
    const std::size_t length = 4 * kMiB - 1;
    const std::string head = "POST /api/v1/tasks HTTP/1.1\r\nHost: " + host_of(agent.port) +
                             "\r\nContent-Length: " + std::to_string(length + 1) + "\r\n\r\n";
    const ProcessUse before = use_of(agent.process->pid());
    std::vector<int> sockets;
    for (int i = 0; i < kBodies; ++i) {
        const int fd = connect_loopback(agent.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, head));
        sockets.push_back(fd);
    }
    const std::string piece(256 * 1024, 'b');
    std::vector<std::size_t> sent(kBodies, 0);
    std::vector<bool> refused(kBodies, false);
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < kBodies; ++i) {
            if (refused[i] || sent[i] >= length) continue;
            if (readable(sockets[i])) {
                refused[i] = true;
                continue;
            }
            const std::size_t step = std::min(piece.size(), length - sent[i]);
            if (!send_all(sockets[i], std::string_view(piece).substr(0, step))) {
                refused[i] = true;
                continue;
            }
            sent[i] += step;
            more = true;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessUse held = use_of(agent.process->pid());
    report("forty bodies one byte short of 4 MiB", before, held);
    int busy = 0;
    int ended = 0;
    // The agent's answers to the bodies it refused may still be on their way on a loaded machine:
    // they are gathered as they come, for up to half a minute.
    std::vector<bool> answered(kBodies, false);
    const auto answers_due = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < answers_due && (ended < kBodies / 2 || busy < 1)) {
        for (int i = 0; i < kBodies; ++i) {
            if (answered[i] || !readable(sockets[i])) continue;
            answered[i] = true;
            // A refused body whose sender was still writing when the agent let go may see the
            // connection reset before the answer is read.
            const RawReply reply = read_raw_reply(sockets[i]);
            // A body held within the budget is cut at the floor rate once it stays silent: not a refusal.
            if (reply.status == 408u) continue;
            EXPECT_TRUE(reply.status == 503u || (reply.status == 0u && reply.closed)) << reply.status;
            busy += reply.status == 503u ? 1 : 0;
            ++ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const int fd : sockets) ::close(fd);
    EXPECT_GE(ended, kBodies / 2) << "bodies past the budget are refused";
    EXPECT_GE(busy, 1) << "with 503";
    EXPECT_LT(held.peak_kb, before.peak_kb + 100 * 1024) << "the bodies held more than the budget";

    // A byte a second: cut once the first seconds are over, long before the idle time.
    const int slow = connect_loopback(agent.port, std::chrono::seconds(30));
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_all(slow, "POST /api/v1/tasks HTTP/1.1\r\nHost: " + host_of(agent.port) +
                                   "\r\nContent-Length: 100000\r\n\r\n"));
    const auto began = Clock::now();
    while (!readable(slow, 1000) && Clock::now() - began < std::chrono::seconds(30)) {
        if (!send_all(slow, "x")) break;
    }
    const RawReply cut = read_raw_reply(slow);
    ::close(slow);
    EXPECT_EQ(cut.status, 408u);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(20)) << "the body was not cut at the floor rate";
}

// ---- Key guesses, from addresses that are not loopback ----

// These run inside a network namespace whose loopback also answers 2001:db8::/32 (netns_run.sh),
// so that every client can come from a network of its own.
bool in_test_namespace() { return std::getenv("QUORVALE_E2E_NETNS") != nullptr; }

// A connection from `source` to [2001:db8::1]:`port`; -1 when it cannot be made.
int connect_from(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    const int on = 1;
    // IPV6_FREEBIND, which the C library's headers do not name: any address of the routed prefix.
    constexpr int kFreeBind = 78;
    ::setsockopt(fd, IPPROTO_IPV6, kFreeBind, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "2001:db8::1", &to.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request from `source`; its answer's status (0 when none came).
unsigned status_from(const std::string& source, std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers, const std::string& body = {}) {
    const int fd = connect_from(source, port);
    if (fd < 0) return 0;
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: [2001:db8::1]:" + std::to_string(port) + "\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const RawReply reply = send_all(fd, text) ? read_raw_reply(fd) : RawReply{};
    ::close(fd);
    return reply.status;
}

struct NamespacedServer {
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> agent;

    NamespacedServer() {
        seed_endpoints_on(dirs);
        agent = std::make_unique<ServerProcess>(dirs, std::map<std::string, std::string>{{"QUORVALE_TOKEN", std::string(kKey)}},
                                                "[::]:0");
    }
    std::uint16_t port() const { return agent->port; }
};

TEST(HostileClientsNetns, EveryRouteThatTakesTheKeyCountsItsRefusals) {
    if (!in_test_namespace()) GTEST_SKIP() << "needs the network namespace of netns_run.sh";
    NamespacedServer server;
    ASSERT_NE(server.port(), 0) << server.agent->process->stderr_text();
    const std::uint16_t port = server.port();
    ASSERT_TRUE(eventually([&] { return status_from("2001:db8:0:ffff::1", port, "GET", "/api/v1/setup/status", {}) == 200u; }))
        << status_from("2001:db8:0:ffff::1", port, "GET", "/api/v1/setup/status", {}) << server.agent->process->stderr_text();

    const std::string right = std::string(kKey);
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"aria2.getVersion","params":["token:)";
    const std::string mcp = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const struct {
        const char* name;
        std::string method;
        std::string target;
        std::function<std::vector<std::string>(const std::string&)> headers;
        std::function<std::string(const std::string&)> body;
        // What the route answers the right key when nothing locks the address.
        unsigned served;
    } routes[] = {
        {"/api/v1/tasks", "GET", "/api/v1/tasks",
         [](const std::string& key) { return std::vector<std::string>{"Authorization: Bearer " + key}; },
         [](const std::string&) { return std::string(); }, 200},
        {"/mcp", "POST", "/mcp", [](const std::string& key) { return std::vector<std::string>{"X-Quorvale-Token: " + key}; },
         [&](const std::string&) { return mcp; }, 200},
        {"/jsonrpc", "POST", "/jsonrpc", [](const std::string&) { return std::vector<std::string>{}; },
         [&](const std::string& key) { return call + key + R"("]})"; }, 200},
        {"/download", "POST", "/download",
         [](const std::string& key) {
             return std::vector<std::string>{"X-Quorvale-Client: hostile-test", "X-Quorvale-Token: " + key};
         },
         [](const std::string&) { return std::string(R"({"url":""})"); }, 400},
    };
    int network = 1;
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        const std::string guesser = "2001:db8:" + std::to_string(network++) + "::1";
        EXPECT_EQ(status_from(guesser, port, route.method, route.target, route.headers(right), route.body(right)), route.served)
            << "the right key is served";
        for (int guess = 0; guess < 10; ++guess) {
            (void)status_from(guesser, port, route.method, route.target, route.headers("wrong-key-" + std::to_string(guess)),
                              route.body("wrong-key-" + std::to_string(guess)));
        }
        EXPECT_EQ(status_from(guesser, port, route.method, route.target, route.headers(right), route.body(right)), 429u)
            << "ten refused keys lock the address out, the right key included";
        // The same count on another route: the address is locked out of /rpc's neighbours too.
        EXPECT_EQ(status_from(guesser, port, "GET", "/api/web/exports/none", {"Authorization: Bearer " + right}), 429u);
    }
    // Another network is not locked.
    EXPECT_EQ(status_from("2001:db8:99::1", port, "GET", "/api/v1/tasks", {"Authorization: Bearer " + right}), 200u);
}

TEST(HostileClientsNetns, AFullLimiterTableNeverRefusesTheRightKeyAndKeysIPv6ClientsPerNetwork) {
    if (!in_test_namespace()) GTEST_SKIP() << "needs the network namespace of netns_run.sh";
    NamespacedServer server;
    ASSERT_NE(server.port(), 0) << server.agent->process->stderr_text();
    const std::uint16_t port = server.port();
    ASSERT_TRUE(eventually([&] { return status_from("2001:db8:0:ffff::1", port, "GET", "/api/v1/setup/status", {}) == 200u; }))
        << status_from("2001:db8:0:ffff::1", port, "GET", "/api/v1/setup/status", {}) << server.agent->process->stderr_text();
    const std::string wrong = "Authorization: Bearer wrong-key";
    const std::string right = "Authorization: Bearer " + std::string(kKey);

    // Within one /64, addresses share their count: nine refusals from one and one from another
    // lock out a third.
    for (int guess = 0; guess < 9; ++guess) (void)status_from("2001:db8:4::a", port, "GET", "/api/web/exports/none", {wrong});
    (void)status_from("2001:db8:4::b", port, "GET", "/api/web/exports/none", {wrong});
    EXPECT_EQ(status_from("2001:db8:4::c", port, "GET", "/api/web/exports/none", {right}), 429u);

    // One wrong key from each of 4,200 networks: the table's 4,096 entries and then the shared count.
    for (int network = 0; network < 4200; ++network) {
        const std::string source = "2001:db8:1:" + (std::stringstream() << std::hex << network).str() + "::1";
        const unsigned status = status_from(source, port, "GET", "/api/web/exports/none", {wrong});
        ASSERT_TRUE(status == 401u || status == 429u) << network << ": " << status;
    }
    // A new network with the right key is served; one with a wrong key meets the shared count.
    EXPECT_NE(status_from("2001:db8:2::1", port, "GET", "/api/web/exports/none", {right}), 429u);
    EXPECT_EQ(status_from("2001:db8:2:1::1", port, "GET", "/api/v1/tasks", {right}), 200u);
    EXPECT_EQ(status_from("2001:db8:3::1", port, "GET", "/api/web/exports/none", {wrong}), 429u);

}

// ---- The bridge socket and /rpc sessions ----

// A masked client text frame (the mask is zero, which leaves the payload as it is).
std::string client_frame(std::string_view text) {
    std::string frame(1, '\x81');
    if (text.size() <= 125) {
        frame += static_cast<char>(0x80 | text.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((text.size() >> 8) & 0xFF);
        frame += static_cast<char>(text.size() & 0xFF);
    }
    frame.append(4, '\0');
    frame += text;
    return frame;
}

const std::string kHello = R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{"clientName":"hostile",)"
                          R"("clientVersion":"1.0","minProtocolVersion":17,"maxProtocolVersion":17,)"
                          R"("requestedRole":"agent","capabilities":[]}})";


int connect_unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(HostileClients, BridgeConnectionsAndSessionsAreCappedWithinTheDescriptorsKeptForProvenWork) {
    ASSERT_TRUE(room_for(2000)) << "the test itself needs the sockets";
    AgentDirs dirs;
    TempDir home;
    TempDir work;
    auto env = dirs.env();
    env["HOME"] = home.path().string();
    ChildProcess agent("/usr/bin/prlimit", {"--nofile=1024:1024", QUORVALE_AGENT_BINARY}, env);
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();
    auto holder = dirs.holding_client();
    ASSERT_NE(holder, nullptr) << dirs.log();
    const fs::path socket = bridge_socket_path(home.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << dirs.log();
    // prlimit runs the agent in its own place.
    const pid_t measured_pid = agent.pid();
    const ProcessUse before = use_of(measured_pid);

    // Fifteen hundred idle bridge connections at a limit of 1,024 descriptors.
    std::vector<int> idle;
    for (int i = 0; i < 1500; ++i) {
        const int fd = connect_unix(socket);
        if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcessUse bridged = use_of(measured_pid);
    report("1,500 idle bridge connections", before, bridged);
    EXPECT_LT(bridged.descriptors, before.descriptors + 128 + 16) << "the bridge took more than its share";
    // The bridge still answers, and so does the listener.
    EXPECT_EQ(reply_bodies(relay_exchange(QUORVALE_NMH_BINARY, home.path(), work.path(), {R"({"action":"ping","msg_id":3})"})),
              std::vector<std::string>{R"({"success":true,"message":"pong","msg_id":3})"});
    EXPECT_EQ(holder->call(40, "system.ping").at("result"), json::parse(R"({"ok":true})"));
    for (const int fd : idle) ::close(fd);

    // Proven sessions: a quarter of the descriptors, then 503.
    const std::string upgrade = "GET /rpc HTTP/1.1\r\nHost: " + host_of(port) + "\r\nAuthorization: Bearer " + dirs.token() +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::vector<int> sessions;
    unsigned refused = 0;
    for (int i = 0; i < 300 && refused == 0; ++i) {
        const int fd = connect_loopback(port, std::chrono::seconds(20));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, upgrade));
        const RawReply reply = read_raw_reply(fd);
        if (reply.status == 101u) {
            // Past its hello a session stays as long as its client does.
            ASSERT_TRUE(send_all(fd, client_frame(kHello)));
            sessions.push_back(fd);
            continue;
        }
        EXPECT_EQ(reply.status, 503u) << "session " << i;
        refused = reply.status;
        ::close(fd);
    }
    const ProcessUse with_sessions = use_of(measured_pid);
    report("sessions up to the cap", before, with_sessions);
    EXPECT_EQ(refused, 503u) << sessions.size() << " sessions were all admitted";
    EXPECT_LE(sessions.size(), 256u);
    EXPECT_EQ(holder->call(41, "system.ping").at("result"), json::parse(R"({"ok":true})"));
    for (const int fd : sessions) ::close(fd);
    holder.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- Whole-list answers ----

TEST(HostileClients, TaskListsAskedForAllAtOnceAreBuiltInBoundedMemory) {
    ASSERT_TRUE(room_for(100));
    AgentDirs dirs;
    TempDir home;
    const fs::path scenario = dirs.agent_data.path() / "scenario.json";
    std::ofstream(scenario) << R"({"seedTasks":20000})";
    auto env = measured(dirs.env());
    env["HOME"] = home.path().string();
    env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    auto holder = dirs.holding_client();
    ASSERT_NE(holder, nullptr) << dirs.log();
    ASSERT_TRUE(eventually([&] { return engine_linked(*holder); }, std::chrono::seconds(60))) << dirs.log();
    const fs::path socket = bridge_socket_path(home.path());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << dirs.log();

    const ProcessUse before = use_of(agent.pid());
    constexpr int kAsking = 24;
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < kAsking; ++i) {
        replies.push_back(std::async(std::launch::async, [&socket, i] {
            const int fd = connect_unix(socket);
            if (fd < 0) return std::string("no connection");
            timeval wait{.tv_sec = 120, .tv_usec = 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const std::string frame = framed(R"({"action":"tasks","msg_id":)" + std::to_string(i + 1) + "}");
            std::string bytes;
            if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
                char buffer[65536];
                while (reply_bodies(bytes).empty()) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    bytes.append(buffer, static_cast<std::size_t>(got));
                }
            }
            ::close(fd);
            const auto bodies = reply_bodies(bytes);
            return bodies.empty() ? std::string("no reply") : bodies.front();
        }));
    }
    int listed = 0;
    int busy = 0;
    for (auto& reply : replies) {
        const std::string body = reply.get();
        const json::value parsed = json::parse(body);
        if (parsed.at("success").as_bool()) {
            ++listed;
            EXPECT_GT(parsed.at("tasks").as_array().size(), 1000u);
        } else {
            EXPECT_NE(body.find("busy"), std::string::npos) << body;
            ++busy;
        }
    }
    const ProcessUse after = use_of(agent.pid());
    report("24 bridge task lists of 20,000 tasks at once", before, after);
    EXPECT_GE(listed, 2);
    EXPECT_EQ(listed + busy, kAsking);
    EXPECT_LT(after.peak_kb, before.peak_kb + 400 * 1024) << "the lists were built side by side";
    EXPECT_EQ(holder->call(40, "system.ping").at("result"), json::parse(R"({"ok":true})"));
    holder.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- The web UI ----

TEST(HostileClients, TheWebUiServesOnlyTheWebRootAndStreamsItsFiles) {
    AgentDirs dirs;
    TempDir root;
    TempDir outside;
    std::ofstream(root.path() / "index.html") << "<html>index</html>";
    std::ofstream(outside.path() / "secret.txt") << "the secret";
    fs::create_symlink(outside.path() / "secret.txt", root.path() / "leak.txt");
    fs::create_directory_symlink(outside.path(), root.path() / "out");
    {
        std::ofstream big(root.path() / "big.bin", std::ios::binary);
        const std::string block(kMiB, 'z');
        for (int i = 0; i < 96; ++i) big << block;
    }
    ServerProcess agent(dirs, measured({{"QUORVALE_TOKEN", std::string(kKey)}, {"QUORVALE_WEBROOT", root.path().string()}}));
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/").status == 200u; }));

    for (const char* target : {"/leak.txt", "/out/secret.txt"}) {
        SCOPED_TRACE(target);
        const auto reply = agent.call("GET", target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "<html>index</html>") << "a link led out of the web root";
    }

    const ProcessUse before = use_of(agent.process->pid());
    const auto head = agent.call("HEAD", "/big.bin");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(std::string(head.headers["content-length"]), std::to_string(96 * kMiB));
    const ProcessUse after_head = use_of(agent.process->pid());
    report("HEAD of a 96 MiB file", before, after_head);
    EXPECT_LT(after_head.peak_kb, before.peak_kb + 16 * 1024) << "HEAD read the file";

    const int fd = connect_loopback(agent.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: " + host_of(agent.port) + "\r\nConnection: close\r\n\r\n"));
    std::size_t received = 0;
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(got);
    ::close(fd);
    const ProcessUse after_get = use_of(agent.process->pid());
    report("GET of a 96 MiB file", before, after_get);
    EXPECT_GT(received, 96 * kMiB);
    EXPECT_LT(after_get.peak_kb, before.peak_kb + 16 * 1024) << "the file was read whole";
}

// ---- A client that stops reading ----

// The close frame among the server frames in `bytes`: its code and reason; nothing when none came.
std::optional<std::pair<unsigned, std::string>> close_frame_in(std::string_view bytes) {
    while (bytes.size() >= 2) {
        const auto opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
        std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
        std::size_t at = 2;
        if (length == 126 || length == 127) {
            const std::size_t extended = length == 126 ? 2 : 8;
            if (bytes.size() < at + extended) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
            at += extended;
        }
        if (bytes.size() < at + length) return std::nullopt;
        if (opcode == 8 && length >= 2) {
            const unsigned code = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
            return std::pair{code, std::string(bytes.substr(at + 2, length - 2))};
        }
        bytes.remove_prefix(at + length);
    }
    return std::nullopt;
}

TEST(HostileClients, AClientThatStopsReadingIsToldOfTheEventGapAndTheLogSaysSo) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the write-stall time of this build cannot be shortened";
#endif
    AgentDirs dirs;
    auto env = dirs.env();
    env["QUORVALE_TEST_WS_WRITE_STALL_MS"] = "3000";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    auto holder = dirs.holding_client();
    ASSERT_NE(holder, nullptr) << dirs.log();
    const std::uint16_t port = dirs.wait_for_port();

    // A small receive window, so the agent's replies back up soon.
    const int stalled = connect_loopback(port, std::chrono::seconds(5), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(stalled, "GET /rpc HTTP/1.1\r\nHost: " + host_of(port) + "\r\nAuthorization: Bearer " + dirs.token() +
                                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const RawReply upgraded = read_raw_reply(stalled);
    ASSERT_EQ(upgraded.status, 101u);
    ASSERT_TRUE(send_all(stalled, client_frame(kHello)));
    // Requests whose replies fill the socket; none is read until the agent says it saw the stall.
    ::fcntl(stalled, F_SETFL, ::fcntl(stalled, F_GETFL) | O_NONBLOCK);
    const std::string ping = client_frame(R"({"jsonrpc":"2.0","id":")" + std::string(8000, 'i') + R"(","method":"system.ping"})");
    std::size_t offset = 0;
    auto refused_since = Clock::now();
    for (bool stopped = false; !stopped;) {
        const ssize_t sent = ::send(stalled, ping.data() + offset, ping.size() - offset, MSG_NOSIGNAL);
        if (sent > 0) {
            offset = (offset + static_cast<std::size_t>(sent)) % ping.size();
            refused_since = Clock::now();
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "the agent ended the connection first";
        stopped = Clock::now() - refused_since > std::chrono::seconds(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(wait_for_file_text(dirs.log_path().string(), "gateway client stopped reading; closing with 4009 event-gap",
                                   std::chrono::seconds(30)))
        << dirs.log();

    // The client reads again: what the agent had queued comes, then the close frame.
    ::fcntl(stalled, F_SETFL, ::fcntl(stalled, F_GETFL) & ~O_NONBLOCK);
    std::string bytes;
    char buffer[65536];
    while (!close_frame_in(bytes)) {
        const ssize_t got = ::recv(stalled, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(stalled);
    const auto close = close_frame_in(bytes);
    ASSERT_TRUE(close.has_value()) << "no close frame in " << bytes.size() << " bytes";
    EXPECT_EQ(close->first, 4009u);
    EXPECT_EQ(close->second, "event-gap");
    EXPECT_EQ(holder->call(3, "system.ping").at("result"), json::parse(R"({"ok":true})"));
    holder.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- Bodies of routes that take none ----

TEST(HostileClients, ARouteWithoutABodyDropsItUnreadAndAnUnreadableBodyIsNamed) {
    AgentDirs dirs;
    seed_endpoints_on(dirs);
    ServerProcess agent(dirs, measured({{"QUORVALE_TOKEN", std::string(kKey)}}));
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));
    const std::string host = host_of(agent.port);
    const ProcessUse before = use_of(agent.process->pid());

    // A 32 MiB body on routes that take none: the token check answers, the body is never buffered.
    const struct {
        const char* name;
        std::string head;
        unsigned status;
        std::string body;
    } dropped[] = {
        {"the task list without a key", "GET /api/v1/tasks HTTP/1.1\r\n", 401,
         R"({"success":false,"message":"invalid or missing token"})"},
        {"pause all with the key", "PUT /api/v1/tasks/pause HTTP/1.1\r\nAuthorization: Bearer " + std::string(kKey) + "\r\n", 200,
         ""},
    };
    for (const auto& row : dropped) {
        SCOPED_TRACE(row.name);
        const RawReply reply =
            flood(agent.port, row.head + "Host: " + host + "\r\nContent-Length: " + std::to_string(32 * kMiB) + "\r\n\r\n", 32 * kMiB);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (!row.body.empty()) {
            EXPECT_EQ(reply.body, row.body);
        }
        EXPECT_TRUE(reply.closed) << "the unread body ends the connection";
    }
    const ProcessUse after = use_of(agent.process->pid());
    report("32 MiB bodies on routes that take none", before, after);
    EXPECT_LT(after.peak_kb, before.peak_kb + 16 * 1024) << "a dropped body was buffered";

    // A chunked body that is not one: the reason, after the fixed text.
    const int fd = connect_loopback(agent.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /api/v1/tasks HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    const RawReply unreadable = read_raw_reply(fd);
    ::close(fd);
    EXPECT_EQ(unreadable.status, 400u);
    EXPECT_TRUE(unreadable.body.starts_with("Failed to buffer the request body: ")) << unreadable.body;
    EXPECT_GT(unreadable.body.size(), std::string_view("Failed to buffer the request body: ").size()) << unreadable.body;
}

}  // namespace
}  // namespace quorvale::e2e::hostile
