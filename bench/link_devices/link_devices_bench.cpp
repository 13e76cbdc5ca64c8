// link_devices_bench.cpp: the time of GET /api/v1/link/devices on a server agent whose state file
// holds eight linked devices, four answering and four that accept a connection and never answer,
// beside an agent with one silent device, measured in the same run; and sealed POST
// /api/v1/link/info round trips from a linked device beside plain GET /ping on the same agent.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <ctime>
#include <regex>

#include <boost/json.hpp>

#include "agent_dirs.hpp"
#include "link/crypto/sealed_crypto.hpp"

namespace {

namespace json = boost::json;
using namespace quorvale::e2e;

// Measures the agent from outside, as a child process driven over HTTP, in two arrangements. The
// device-list benchmarks open FakePeer listeners on loopback, write their ports into the agent's
// state file, and then launch the agent and time each listing call by hand. The round-trip
// benchmarks share one agent, built on first use, whose linked device is the benchmark itself: it
// holds the link secret and seals its own requests. In both, the state file has to be written
// before the process starts.
constexpr const char* kBenchKey = "link-devices-bench-1234";

// A loopback listener; answering ones reply to every request with a /ping naming `fingerprint`,
// silent ones take the connection and say nothing.
class FakePeer {
public:
    // The listener is bound and listening before the thread starts, so a connection made right
    // after construction waits in the backlog instead of being refused.
    FakePeer(std::string fingerprint, bool answers) : fingerprint_(std::move(fingerprint)), answers_(answers) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so sin_port stays 0 and the kernel picks a free port; getsockname below reads
        // back which one, for the state file.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 64);
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux the shutdown makes a blocked accept() return an error, which ends serve().
    ~FakePeer() {
        // Set before the shutdown, so a thread busy with a client leaves the loop at its next
        // test.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        // Only after the join: until then the serving thread may still add to held_.
        for (int held : held_) ::close(held);
    }
    std::uint16_t port() const { return port_; }

private:
    // One thread takes clients one at a time; others wait in the listen backlog.
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            if (!answers_) {
                // Kept open on purpose: closing it would show the agent an ended connection, which
                // it can notice at once, instead of silence.
                held_.push_back(client);
                continue;
            }
            // The request is read but not parsed, so any path gets the same answer.
            char buffer[8192];
            (void)::recv(client, buffer, sizeof buffer, 0);
            const std::string body = json::serialize(json::object{
                {"app", "Quorvale"}, {"linkFingerprint", fingerprint_}, {"linkProtocol", 2}});
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string fingerprint_;
    bool answers_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

json::object stored_peer(const std::string& fingerprint, std::uint16_t port) {
    return json::object{{"fingerprint", fingerprint},
                        {"identityPubB64", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
                        {"name", "Peer " + fingerprint.substr(0, 4)},
                        {"platform", "linux"},
                        {"linkSecretB64", "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI="},
                        {"candidatesJson", R"([{"kind":"Direct","address":"127.0.0.1:)" + std::to_string(port) + R"("}])"},
                        {"pairedAt", 100},
                        {"lastSeenAt", 100}};
}

void run_devices(benchmark::State& state, int answering, int silent) {
    // Declared before the agent, so the listeners outlive it. Held by pointer because each serving
    // thread keeps its FakePeer's address.
    std::vector<std::unique_ptr<FakePeer>> peers;
    json::array stored;
    for (int i = 0; i < answering + silent; ++i) {
        // One hex digit repeated 64 times: i = 0 gives all zeros, i = 7 all sevens. That keeps
        // fingerprints distinct for up to 16 devices.
        const std::string fingerprint(64, "0123456789abcdef"[i]);
        // The first `answering` peers reply and the rest stay silent: with 4 and 4, indexes 0 to 3
        // answer and 4 to 7 do not.
        peers.push_back(std::make_unique<FakePeer>(fingerprint, i < answering));
        stored.push_back(stored_peer(fingerprint, peers.back()->port()));
    }
    AgentDirs dirs;
    std::filesystem::create_directories(dirs.agent_dir());
    quorvale::test_files::write_file(dirs.agent_dir() / "agent-state.json", json::serialize(json::object{{"linkedDevices", stored}}));
    ServerProcess agent(dirs, {{"QUORVALE_TOKEN", kBenchKey}, {"QUORVALE_MDNS", "0"}});
    if (agent.port == 0 || !agent.process->wait_for_stderr("device link ready", std::chrono::seconds(20))) {
        state.SkipWithError("the agent did not start its device link");
        return;
    }
    // The management routes are in place a moment after the listener answers.
    const auto served_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // If the deadline passes first, the run goes on, and the status check in the timed loop
    // reports the failure.
    while (agent.call("GET", "/api/v1/link/discovered", {{"x-quorvale-token", kBenchKey}}).status != 200 &&
           std::chrono::steady_clock::now() < served_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto reply = agent.call("GET", "/api/v1/link/devices", {{"x-quorvale-token", kBenchKey}});
        // Taken before the status check, so building an error text never counts towards the
        // reported time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (reply.status != 200) state.SkipWithError(("the device list failed: " + std::to_string(reply.status) + " " + reply.body + " " + reply.error.message()).c_str());
    }
}

// One agent with one linked device whose secret the benchmark holds, shared by the two below.
struct SealedBenchAgent {
    // Declared before the agent, so the directories are destroyed after the process that uses
    // them.
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> agent;
    // Stays empty when the agent did not start or its ready line was not found; both benchmarks
    // test this before using the agent.
    std::string fingerprint;
    std::string peer = std::string(64, 'e');
    quorvale::link::crypto::Secret32 secret;

    SealedBenchAgent() {
        // sealed_info() derives its key and tag from this secret, so it has to agree with the
        // linkSecretB64 that stored_peer() writes: change the two together.
        secret.bytes().fill(0x42);
        std::filesystem::create_directories(dirs.agent_dir());
        // No FakePeer stands behind this address; here the device calls the agent.
        json::object stored = stored_peer(peer, 9);
        quorvale::test_files::write_file(dirs.agent_dir() / "agent-state.json",
                                         json::serialize(json::object{{"linkedDevices", json::array{stored}}}));
        agent = std::make_unique<ServerProcess>(dirs, std::map<std::string, std::string>{{"QUORVALE_TOKEN", kBenchKey}, {"QUORVALE_MDNS", "0"}});
        if (agent->port == 0 || !agent->process->wait_for_stderr("device link ready", std::chrono::seconds(20))) return;
        static const std::regex ready(R"(device link ready.*fingerprint=([0-9a-f]{64}))");
        std::smatch found;
        // Needs a name: the match results point into this string.
        const std::string log = agent->process->stderr_text();
        if (std::regex_search(log, found, ready)) fingerprint = found[1];
    }

    // The same parts feed both the sealed body's associated data and the tag, and the headers
    // repeat the nonce and time, so they must all agree. The body is sealed first because the tag
    // is computed over the sealed bytes.
    bool sealed_info(std::uint64_t counter) const {
        namespace lcrypto = quorvale::link::crypto;
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // The counter tells apart requests sent within one second: counter 7 at second 1000 gives
        // bench-1000-7.
        const std::string nonce = "bench-" + std::to_string(now) + "-" + std::to_string(counter);
        const std::string path = "/api/v1/link/info";
        const lcrypto::RequestParts parts{.method = "POST", .path = path, .nonce = nonce, .requester = peer, .responder = fingerprint};
        // A separate nonce for the cipher, drawn anew per call because the key is the same each
        // time and an AEAD nonce must not repeat under one key.
        std::array<std::uint8_t, 12> seal_nonce{};
        randombytes_buf(seal_nonce.data(), seal_nonce.size());
        const std::string body = lcrypto::seal_with_nonce(lcrypto::aead_key(secret), lcrypto::request_aad(parts),
                                                          R"({"v":2,"addrs":[],"name":"Bench Peer"})", seal_nonce);
        const auto reply = agent->call("POST", path,
                                       {{"X-QuorLink-Device", peer},
                                        {"X-QuorLink-Ts", std::to_string(now)},
                                        {"X-QuorLink-Nonce", nonce},
                                        {"X-QuorLink-Tag", lcrypto::request_tag(secret, parts, now, body)},
                                        {"X-QuorLink-Enc", "v2"},
                                        {"Content-Type", "application/octet-stream"}},
                                       body);
        return reply.status == 200;
    }
};

// Built by whichever benchmark asks first and kept until the program exits, so start-up falls
// outside the timed loops. A failed start is not retried.
SealedBenchAgent& sealed_bench_agent() {
    static SealedBenchAgent agent;
    return agent;
}

void BM_SealedInfoRoundTrip(benchmark::State& state) {
    // Zero means initialized now and 1 means it already was, so only a negative result is a
    // failure.
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    auto& bench = sealed_bench_agent();
    if (bench.fingerprint.empty()) {
        state.SkipWithError("the agent did not start its device link");
        return;
    }
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Sealing and tagging happen inside the timed loop, so the figure includes the client's
        // cryptography as well as the agent's work.
        if (!bench.sealed_info(++counter)) state.SkipWithError("a sealed request was refused");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PingRoundTrip(benchmark::State& state) {
    auto& bench = sealed_bench_agent();
    if (bench.fingerprint.empty()) {
        state.SkipWithError("the agent did not start its device link");
        return;
    }
    for (auto _ : state) {
        if (bench.agent->call("GET", "/ping").status != 200) state.SkipWithError("/ping failed");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SealedInfoRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond);

// If silent devices were waited for in turn, this would take about four times as long as the
// one-device run; waited for together, about the same.
void BM_LinkDevicesEightWithFourSilent(benchmark::State& state) { run_devices(state, 4, 4); }
void BM_LinkDevicesOneSilent(benchmark::State& state) { run_devices(state, 0, 1); }

BENCHMARK(BM_LinkDevicesEightWithFourSilent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkDevicesOneSilent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
