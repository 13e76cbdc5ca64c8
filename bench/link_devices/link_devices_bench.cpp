// link_devices_bench.cpp: the time of GET /api/v1/link/devices on a server agent whose state file
// holds eight linked devices, four answering and four that accept a connection and never answer,
// beside an agent with one silent device, measured in the same run.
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

#include <boost/json.hpp>

#include "agent_dirs.hpp"

namespace {

namespace json = boost::json;
using namespace quorvale::e2e;

constexpr const char* kBenchKey = "link-devices-bench-key";

// A loopback listener; answering ones reply to every request with a /ping naming `fingerprint`,
// silent ones take the connection and say nothing.
class FakePeer {
public:
    FakePeer(std::string fingerprint, bool answers) : fingerprint_(std::move(fingerprint)), answers_(answers) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    ~FakePeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int held : held_) ::close(held);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            if (!answers_) {
                held_.push_back(client);
                continue;
            }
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
    std::vector<std::unique_ptr<FakePeer>> peers;
    json::array stored;
    for (int i = 0; i < answering + silent; ++i) {
        const std::string fingerprint(64, "0123456789abcdef"[i]);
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
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto reply = agent.call("GET", "/api/v1/link/devices", {{"x-quorvale-token", kBenchKey}});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (reply.status != 200) state.SkipWithError("the device list failed");
    }
}

void BM_LinkDevicesEightWithFourSilent(benchmark::State& state) { run_devices(state, 4, 4); }
void BM_LinkDevicesOneSilent(benchmark::State& state) { run_devices(state, 0, 1); }

BENCHMARK(BM_LinkDevicesEightWithFourSilent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkDevicesOneSilent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
