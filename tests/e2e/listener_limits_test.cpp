// The agent's one listener under clients that hold what they can: uploads slower than any fixed
// deadline, bodies that stop, a /rpc client that stops reading, floods of unanswered engine calls,
// a thousand idle sockets at a low descriptor limit, a burst of connects, and /jsonrpc sockets
// that never send the token. Times are shortened through the agent's test hooks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e::listener_limits {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLimitsKey = "limits-key-42";

// Gives the test process room for the sockets it opens: its soft descriptor limit up to the hard one.
bool limits_room_for(std::size_t sockets) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > sockets + 64;
}

std::string limits_ping_request(std::uint16_t port) {
    return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// The peak resident size of a process so far, in kB (0 when unreadable).
std::uint64_t limits_peak_rss_kb(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch match;
    if (!std::regex_search(status, match, std::regex(R"(VmHWM:\s+([0-9]+) kB)"))) return 0;
    return std::stoull(match[1]);
}

// Connections that reached the listening socket on this port and wait for the agent to take them,
// as the kernel counts them; nullopt when no listening socket has the port.
std::optional<std::size_t> limits_accept_queue(std::uint16_t port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            // 0A: listening; for a listening socket the receive queue is its accept queue.
            if (state != "0A" || !local.ends_with(local_port)) continue;
            const auto colon = queues.find(':');
            if (colon == std::string::npos) continue;
            return static_cast<std::size_t>(std::stoul(queues.substr(colon + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

// ---- Request bodies ----

TEST(ListenerLimits, ASlowSteadyUploadGoesThroughAndAStalledOrOversizedBodyIsAnswered) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the idle time of this build cannot be shortened";
#endif
    AgentDirs dirs;
    ServerProcess agent(dirs, {{"QUORVALE_TOKEN", std::string(kLimitsKey)}, {"QUORVALE_TEST_LISTENER_IDLE_MS", "1000"}});
    ASSERT_NE(agent.port, 0) << agent.process->stderr_text();
    const std::string host = "127.0.0.1:" + std::to_string(agent.port);
    const std::string authorization = "Authorization: Bearer " + std::string(kLimitsKey) + "\r\n";
    ASSERT_TRUE(eventually([&] { return agent.call("GET", "/api/v1/setup/status").status == 200u; }));

    // 3 MB in pieces a tenth of a second apart: the whole body takes several times the idle time,
    // while no pause comes near it.
    {
        const std::size_t size = 3 * 1000 * 1000;
        const std::size_t piece = 64 * 1024;
        const int fd = connect_loopback(agent.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /api/web/blobs/torrents HTTP/1.1\r\nHost: " + host + "\r\n" + authorization +
                                            "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
        const auto began = Clock::now();
        const std::string bytes(piece, 'd');
        for (std::size_t sent = 0; sent < size; sent += piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace of a slow link
            ASSERT_TRUE(send_all(fd, std::string_view(bytes).substr(0, std::min(piece, size - sent))));
        }
        const RawReply stored = read_raw_reply(fd);
        ::close(fd);
        EXPECT_GE(Clock::now() - began, std::chrono::seconds(4)) << "the body was not slow";
        EXPECT_EQ(stored.status, 200u) << dirs.log();
        EXPECT_NE(stored.body.find("\"blobId\""), std::string::npos) << stored.body;
    }

    const struct {
        const char* name;
        std::string head;
        std::string body;
        unsigned status;
    } refused[] = {
        {"a body that stops after 100 of 1000 bytes", "Content-Length: 1000\r\n", std::string(100, 'x'), 408},
        {"a body announced over 4 MiB", "Content-Length: 4194305\r\n", std::string(1000, 'x'), 413},
        {"chunks past 4 MiB", "Transfer-Encoding: chunked\r\n",
         [] {
             std::string chunks;
             const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
             for (int i = 0; i < 5; ++i) chunks += chunk;
             return chunks;
         }(),
         413},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const int fd = connect_loopback(agent.port);
        ASSERT_GE(fd, 0);
        // The rest of an oversized body may meet a closed connection; the answer is read anyway.
        (void)send_all(fd, "POST /api/web/blobs/plugins HTTP/1.1\r\nHost: " + host + "\r\n" + authorization +
                                      row.head + "\r\n" + row.body);
        const RawReply answer = read_raw_reply(fd);
        ::close(fd);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_TRUE(answer.closed) << "the connection ends after the refusal";
    }
}

// ---- A /rpc client that stops reading ----

// A masked client text frame (the mask is zero, which leaves the payload as it is).
std::string limits_client_frame(std::string_view text) {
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

int limits_tcp_state(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return info.tcpi_state;
}

TEST(ListenerLimits, ARpcClientThatStopsReadingIsClosedWhileAnotherIsServed) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the write-stall time of this build cannot be shortened";
#endif
    AgentDirs dirs;
    auto env = dirs.env();
    env["QUORVALE_TEST_WS_WRITE_STALL_MS"] = "1000";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    auto other = dirs.holding_client();
    ASSERT_NE(other, nullptr) << dirs.log();
    const std::uint16_t port = dirs.wait_for_port();

    // A small receive window, so the agent's replies back up soon.
    const int stalled = connect_loopback(port, std::chrono::seconds(5), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(stalled, "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nAuthorization: Bearer " + dirs.token() +
                                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(stalled, &byte, 1, 0) == 1) head += byte;
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    ASSERT_TRUE(send_all(stalled, limits_client_frame(
                                             R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{"clientName":"stalled",)"
                                             R"("clientVersion":"1.0","minProtocolVersion":17,"maxProtocolVersion":17,)"
                                             R"("requestedRole":"agent","capabilities":[]}})")));

    // Requests until the agent takes no more: each reply echoes the request's long id, the replies
    // fill the socket, and the agent stops reading. None of the replies is ever read. The agent
    // may already end the connection while the requests still go out.
    ::fcntl(stalled, F_SETFL, ::fcntl(stalled, F_GETFL) | O_NONBLOCK);
    const std::string ping =
        limits_client_frame(R"({"jsonrpc":"2.0","id":")" + std::string(8000, 'i') + R"(","method":"system.ping"})");
    std::size_t offset = 0;
    auto refused_since = Clock::now();
    bool stopped = false;
    for (int round = 0; round < 1000000 && !stopped; ++round) {
        const ssize_t sent = ::send(stalled, ping.data() + offset, ping.size() - offset, MSG_NOSIGNAL);
        if (sent > 0) {
            offset = (offset + static_cast<std::size_t>(sent)) % ping.size();
            refused_since = Clock::now();
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // ended by the agent
        stopped = Clock::now() - refused_since > std::chrono::seconds(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pace of the retries
    }

    // The agent gives up on the stalled client within its write-stall time and serves the other.
    EXPECT_EQ(other->call(3, "system.ping").at("result"), json::parse(R"({"ok":true})"));
    EXPECT_TRUE(eventually([&] { return limits_tcp_state(stalled) != TCP_ESTABLISHED; }, std::chrono::seconds(10)))
        << "the stalled connection is still open";
    EXPECT_EQ(other->call(4, "system.ping").at("result"), json::parse(R"({"ok":true})"));
    ::close(stalled);
    other.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- Engine calls that are never answered ----

TEST(ListenerLimits, ThirteenThousandUnansweredEngineCallsAreEachAnsweredInBoundedMemory) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the forwarded-call time of this build cannot be shortened";
#endif
    AgentDirs dirs;
    const fs::path scenario = dirs.agent_data.path() / "scenario.json";
    std::ofstream(scenario) << R"({"neverAnswer":["daemon.link.probe"]})";
    auto env = dirs.env();
    env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
    env["QUORVALE_TEST_FORWARD_TIMEOUT_MS"] = "1500";
#if defined(QUORVALE_SANITIZED)
    // Freed memory held back in the sanitizer's quarantine would read as memory the agent holds.
    env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
#endif
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    // A desktop client stays connected throughout: a tray agent without one quits once idle, and a
    // slow build can take longer than that over the calls below.
    ASSERT_NE(dirs.wait_for_port(), 0) << dirs.log();
    auto control = std::make_unique<WsTestClient>(dirs.wait_for_port(), bearer(dirs.token()));
    ASSERT_TRUE(control->upgraded()) << dirs.log();
    control->hello(1, json::array{"client.selections"});
    ASSERT_TRUE(eventually([&] { return engine_linked(*control); })) << dirs.log();

    constexpr int kSessions = 10;
    constexpr int kCallsEach = 1300;
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(dirs.client_after_hello());
        ASSERT_NE(clients.back(), nullptr) << dirs.log();
    }
    std::map<std::string, int> outcomes;
    std::vector<std::set<std::int64_t>> answered(clients.size());
    // The next reply of client `i`, counted by its outcome; false when none came.
    const auto take_reply = [&](std::size_t i) {
        for (;;) {
            const json::value reply = clients[i]->read_json();
            if (!reply.is_object()) return false;
            if (!reply.as_object().contains("id")) continue;  // an event
            answered[i].insert(reply.at("id").as_int64());
            const auto& data = reply.at("error").at("data");
            EXPECT_TRUE(data.at("retryable").as_bool()) << json::serialize(reply);
            ++outcomes[std::string(data.at("code").as_string())];
            return true;
        }
    };
    // Past what a lane can hold, each call is answered at once: one reply is read per call sent,
    // so the replies never pile up unread. The calls in flight are answered at their limit.
    constexpr int kHeld = 192;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (int n = 0; n < kCallsEach; ++n) {
            clients[i]->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + n) +
                             R"(,"method":"daemon.link.probe","params":{}})");
            if (n >= kHeld) {
                ASSERT_TRUE(take_reply(i)) << "call " << n << " of session " << i << "\n" << dirs.log();
            }
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        while (answered[i].size() < static_cast<std::size_t>(kCallsEach)) {
            ASSERT_TRUE(take_reply(i)) << answered[i].size() << " answered of " << kCallsEach << " in session " << i;
        }
    }
    EXPECT_GT(outcomes["unavailable"], 0) << "a full lane refuses";
    EXPECT_GT(outcomes["timeout"], 0) << "calls in flight end at the limit";
    EXPECT_EQ(outcomes["unavailable"] + outcomes["timeout"], kSessions * kCallsEach);
    EXPECT_LT(limits_peak_rss_kb(agent.pid()), 150u * 1024u);
    EXPECT_EQ(control->call(5, "system.ping").at("result"), json::parse(R"({"ok":true})"));

    clients.clear();
    control.reset();
    agent.signal(SIGTERM);
    const auto status = agent.wait_exit(kStartLimit);
    const auto errors = agent.stderr_text();
#if defined(QUORVALE_SANITIZED)
    // LeakSanitizer's own tracer at times crashes while it stops the agent's threads at exit: then
    // no leak check ran at all, and the exit status says nothing of the agent. Any report of the
    // sanitizers themselves still fails the test.
    if (status == 1 && errors.find("Tracer caught signal") != std::string::npos &&
        errors.find("detected memory leaks") == std::string::npos &&
        errors.find("ERROR: AddressSanitizer") == std::string::npos &&
        errors.find("runtime error:") == std::string::npos) {
        std::cerr << "LeakSanitizer's tracer failed at the agent's exit; its leak check did not run\n";
        return;
    }
#endif
    // A sanitizer's report goes to standard error, not to the log.
    EXPECT_EQ(status, 0) << dirs.log() << "\n--- standard error (end)\n" << text_end(errors, 6000);
}

// A call that waits in the queue behind a full set of unanswered ones is answered at the limit
// counted from its own arrival, not a whole limit after it could start.
TEST(ListenerLimits, AnEngineCallQueuedBehindUnansweredOnesIsAnsweredAtItsLimitFromArrival) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the forwarded-call time of this build cannot be shortened";
#endif
    constexpr auto kLimit = std::chrono::seconds(6);
    AgentDirs dirs;
    const fs::path scenario = dirs.agent_data.path() / "scenario.json";
    std::ofstream(scenario) << R"({"neverAnswer":["daemon.link.probe"]})";
    auto env = dirs.env();
    env["QUORVALE_DAEMON_SCENARIO"] = scenario.string();
    env["QUORVALE_TEST_FORWARD_TIMEOUT_MS"] = std::to_string(std::chrono::milliseconds(kLimit).count());
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    ASSERT_NE(dirs.wait_for_port(), 0) << dirs.log();
    auto client = dirs.client_after_hello();
    ASSERT_NE(client, nullptr) << dirs.log();
    ASSERT_TRUE(eventually([&] { return engine_linked(*client); })) << dirs.log();
    client->read_step = std::chrono::seconds(120);

    // Every place of the concurrent lane is taken by a call the engine never answers; one more waits.
    constexpr int kPlaces = 64;
    for (int n = 0; n < kPlaces; ++n) {
        client->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + n) +
                     R"(,"method":"daemon.link.probe","params":{}})");
    }
    const auto queued_at = Clock::now();
    client->send(R"({"jsonrpc":"2.0","id":999,"method":"daemon.link.probe","params":{}})");
    std::optional<Clock::duration> queued_answered;
    std::map<std::string, int> outcomes;
    for (int replies = 0; replies < kPlaces + 1;) {
        const json::value reply = client->read_json();
        ASSERT_TRUE(reply.is_object()) << replies << " replies\n" << dirs.log();
        if (!reply.as_object().contains("id")) continue;  // an event
        ++replies;
        ++outcomes[std::string(reply.at("error").at("data").at("code").as_string())];
        if (reply.at("id").as_int64() == 999) queued_answered = Clock::now() - queued_at;
    }
    EXPECT_EQ(outcomes["timeout"], kPlaces + 1);
    ASSERT_TRUE(queued_answered.has_value());
    // Counted from the time it left the queue it would come a whole limit after the others.
    EXPECT_LT(*queued_answered, kLimit + kLimit / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*queued_answered).count() << " ms";

    client.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- Descriptors and the backlog ----

TEST(ListenerLimits, ANewClientIsServedPastElevenHundredIdleConnectionsAtALowDescriptorLimit) {
    ASSERT_TRUE(limits_room_for(1200)) << "the test itself needs the sockets";
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    const struct {
        const char* name;
        std::string limit;
        // The soft limit the agent runs with once it raised it.
        std::string raised;
    } rows[] = {
        {"soft 1024, the hard limit higher", "--nofile=1024:", std::to_string(own.rlim_max)},
        {"soft and hard 1024", "--nofile=1024:1024", "1024"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentDirs dirs;
        ChildProcess agent("/usr/bin/prlimit", {row.limit, QUORVALE_AGENT_BINARY}, dirs.env());
        const std::uint16_t port = dirs.wait_for_port();
        ASSERT_NE(port, 0) << dirs.log();
        ASSERT_TRUE(wait_for_file_text(dirs.log_path().string(),
                                       "descriptor limit soft_before=1024 soft=" + row.raised + " hard=" + row.raised))
            << dirs.log();

        std::vector<int> idle;
        for (int i = 0; i < 1100; ++i) {
            const int fd = connect_loopback(port);
            ASSERT_GE(fd, 0) << "connection " << i;
            idle.push_back(fd);
        }
        // The connects are done once the kernel queued them; the clock starts once the agent took
        // them all, so it measures a new client beside eleven hundred held ones rather than how
        // long a loaded machine takes the agent through the queue.
        ASSERT_TRUE(limits_accept_queue(port).has_value());
        EXPECT_TRUE(eventually([&] { return limits_accept_queue(port).value_or(0) == 0; }, std::chrono::seconds(30)))
            << limits_accept_queue(port).value_or(0) << " connections still queued";
        const auto began = Clock::now();
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, limits_ping_request(port)));
        const RawReply pong = read_raw_reply(fd);
        const auto took = Clock::now() - began;
        ::close(fd);
        EXPECT_EQ(pong.status, 200u) << dirs.log();
        EXPECT_LT(took, std::chrono::seconds(2));
        for (const int socket : idle) ::close(socket);

        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
    }
}

TEST(ListenerLimits, ThreeHundredSimultaneousConnectsCompleteWithoutAStall) {
    ASSERT_TRUE(limits_room_for(400)) << "the test itself needs the sockets";
    AgentDirs dirs;
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, dirs.env());
    const std::uint16_t port = dirs.wait_for_port();
    ASSERT_NE(port, 0) << dirs.log();

    // All at once: a connect that finds the accept queue full is dropped and retried a second later.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::vector<pollfd> sockets;
    const auto began = Clock::now();
    for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int started = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(started == 0 || errno == EINPROGRESS) << errno;
        sockets.push_back(pollfd{.fd = fd, .events = POLLOUT, .revents = 0});
    }
    std::size_t connected = 0;
    std::vector<bool> done(sockets.size(), false);
    while (connected < sockets.size() && Clock::now() - began < std::chrono::seconds(5)) {
        ::poll(sockets.data(), sockets.size(), 50);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (done[i] || (sockets[i].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(sockets[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
            EXPECT_EQ(error, 0) << "connect " << i;
            done[i] = true;
            sockets[i].events = 0;
            ++connected;
        }
    }
    const auto took = Clock::now() - began;
    EXPECT_EQ(connected, sockets.size());
    EXPECT_LT(took, std::chrono::seconds(1)) << "a connect waited for a retry";

    // Each of them is served.
    for (auto& socket : sockets) {
        ::fcntl(socket.fd, F_SETFL, ::fcntl(socket.fd, F_GETFL) & ~O_NONBLOCK);
        const timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_TRUE(send_all(socket.fd, limits_ping_request(port)));
    }
    int served = 0;
    for (auto& socket : sockets) {
        if (read_raw_reply(socket.fd).status == 200u) ++served;
        ::close(socket.fd);
    }
    EXPECT_EQ(served, 300);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

// ---- /jsonrpc sockets that prove nothing ----

TEST(ListenerLimits, AJsonRpcSocketThatNeverSentTheTokenEndsAfterTheIdleTime) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "the idle time of this build cannot be shortened";
#endif
    AgentDirs dirs;
    auto env = dirs.env();
    env["QUORVALE_TEST_LISTENER_IDLE_MS"] = "1000";
    ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
    auto control = dirs.client_after_hello();
    ASSERT_NE(control, nullptr) << dirs.log();
    ASSERT_TRUE(eventually([&] { return engine_linked(*control); })) << dirs.log();
    const json::value patched =
        control->call(10, "agent.gateway.patch", json::object{{"userToken", kLimitsKey}, {"jsonrpcEnabled", true}});
    ASSERT_TRUE(patched.as_object().contains("result")) << json::serialize(patched);
    const std::uint16_t port = dirs.wait_for_port();
    const std::string version_call =
        R"({"jsonrpc":"2.0","id":1,"method":"aria2.getVersion","params":["token:)" + std::string(kLimitsKey) + R"("]})";

    // The owner proves itself at once and then stays silent; the stranger never sends anything.
    WsTestClient owner(port, {}, "/jsonrpc");
    ASSERT_TRUE(owner.upgraded()) << owner.status();
    owner.send(version_call);
    ASSERT_TRUE(owner.read_json().as_object().contains("result"));
    WsTestClient stranger(port, {}, "/jsonrpc");
    ASSERT_TRUE(stranger.upgraded()) << stranger.status();
    Received ended;
    ASSERT_TRUE(eventually([&] {
        ended = stranger.read();
        return ended.kind == Received::Kind::closed || ended.kind == Received::Kind::failed;
    }, std::chrono::seconds(10)));
    EXPECT_NE(ended.error, boost::beast::error::timeout) << "ended by the agent, not by the client's wait";

    // The owner, silent for longer than the stranger lived, is still served.
    owner.send(version_call);
    EXPECT_TRUE(owner.read_json().as_object().contains("result"));

    control.reset();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kStartLimit), 0) << dirs.log();
}

}  // namespace
}  // namespace quorvale::e2e::listener_limits
