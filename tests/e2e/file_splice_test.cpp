// file_splice_test.cpp: a finished task's file fetched through the server's task-file route, which
// moves the engine's answer to the client socket to socket: the bytes are the engine's, a
// keep-alive connection carries the next request after a whole body, and a client that leaves
// half way leaves the agent serving with no descriptor (socket or pipe) behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

constexpr std::string_view kFspliceKey = "splice-key-1357";
// Large enough that half of it outgrows what the sockets and the agent's pipe hold between them.
constexpr std::size_t kFspliceSize = 24 * 1024 * 1024 + 4321;

// The agent's open descriptors, and how many of them are pipes.
struct FspliceDescriptors {
    std::size_t all = 0;
    std::size_t pipes = 0;
    bool operator==(const FspliceDescriptors&) const = default;
};

FspliceDescriptors fsplice_descriptors(pid_t pid) {
    FspliceDescriptors out;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++out.all;
        std::error_code link_error;
        if (fs::read_symlink(it->path(), link_error).string().rfind("pipe:", 0) == 0) ++out.pipes;
    }
    return out;
}

// The connections the agent's listener accepted that the agent has not closed yet: its side of
// each, in /proc/net/tcp and tcp6, has the listener's port as its local port and is not listening.
std::size_t fsplice_open_connections(std::uint16_t port) {
    std::size_t open = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state == "0A") continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++open;
        }
    }
    return open;
}

// A server-mode agent with a finished task whose file, on the engine's disk, holds varied bytes.
class FileSplice : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(scenario_.path() / "scenario.json") << R"({"transferMs": 50})";
        agent_ = std::make_unique<ServerProcess>(
            dirs_, std::map<std::string, std::string>{{"QUORVALE_TOKEN", std::string(kFspliceKey)},
                                                      {"QUORVALE_DAEMON_SCENARIO", (scenario_.path() / "scenario.json").string()}});
        ASSERT_NE(agent_->port, 0) << agent_->process->stderr_text();
        const fs::path save_dir = dirs_.engine_data.path() / "downloads";
        fs::create_directories(save_dir);
        std::unique_ptr<WsTestClient> client;
        ASSERT_TRUE(eventually([&] {
            client = std::make_unique<WsTestClient>(agent_->port, key_);
            return client->upgraded();
        })) << agent_->process->stderr_text();
        client->hello();
        ASSERT_TRUE(eventually([&] { return engine_linked(*client); }));
        const json::value created = client->call(
            3, "daemon.task.create",
            json::object{{"request", json::object{{"url", "https://files.example/movie.bin"}, {"fileName", "movie.bin"},
                                                  {"saveDir", save_dir.string()}}}});
        ASSERT_TRUE(created.as_object().contains("result")) << json::serialize(created);
        task_ = std::string(created.at("result").at("taskId").as_string());
        std::int64_t call_id = 10;
        ASSERT_TRUE(eventually([&] {
            const json::value task = client->call(++call_id, "daemon.task.get", json::object{{"taskId", task_}});
            return task.as_object().contains("result") && task.at("result").at("status") == 3;
        }));
        client.reset();
        // The engine's own file for the task, replaced by bytes where a piece out of place shows.
        const fs::path file = save_dir / "movie.bin";
        ASSERT_TRUE(fs::exists(file));
        bytes_.resize(kFspliceSize);
        std::mt19937_64 random(1357);
        for (char& byte : bytes_) byte = static_cast<char>(random());
        std::ofstream(file, std::ios::binary).write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    }

    std::string request(bool keep_alive) const {
        std::string text = raw_request_text("GET", "/api/web/files/tasks/" + task_, "127.0.0.1", key_, "");
        if (keep_alive) text.replace(text.find("Connection: close"), 17, "Connection: keep-alive");
        return text;
    }

    AgentDirs dirs_;
    TempDir scenario_;
    std::unique_ptr<ServerProcess> agent_;
    const Headers key_{{"Authorization", "Bearer " + std::string(kFspliceKey)}};
    std::string task_;
    std::string bytes_;
};

TEST_F(FileSplice, TheTaskFileArrivesByteExactAndAKeptConnectionCarriesTheNextRequest) {
    // Short reads: after each whole answer, the reader looks once more to see the connection stays.
    const int fd = connect_loopback(agent_->port, std::chrono::seconds(2));
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(send_all(fd, request(true)));
        const RawReply reply = read_raw_reply(fd);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body.size(), bytes_.size());
        EXPECT_TRUE(reply.body == bytes_) << "every byte in place, and no more";
        EXPECT_FALSE(reply.closed) << "the whole announced length went out, so the connection stays";
    }
    ::close(fd);
}

TEST_F(FileSplice, AClientThatLeavesHalfWayLeavesTheAgentServingWithNoDescriptorBehind) {
    const pid_t pid = agent_->process->pid();
    // Settled: the agent has closed its side of the setup's /rpc connection, which it does only
    // once it reads the end the client left; on a loaded machine that comes well after the client
    // went, so two equal counts a moment apart could still hold the socket and count one more
    // descriptor than the end of the test finds. Then the count holds still for a while.
    ASSERT_TRUE(eventually([&] { return fsplice_open_connections(agent_->port) == 0; }))
        << fsplice_open_connections(agent_->port) << " connections to the listener are still open";
    FspliceDescriptors before = fsplice_descriptors(pid);
    ASSERT_TRUE(eventually([&] {
        const FspliceDescriptors now = fsplice_descriptors(pid);
        if (now != before) {
            before = now;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return fsplice_descriptors(pid) == before && now.all > 0;
    }));

    // A small window, so the agent is still in the middle of the body when the client stops reading.
    const int fd = connect_loopback(agent_->port, std::chrono::seconds(20), 64 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request(false)));
    std::string received;
    std::vector<char> buffer(64 * 1024);
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos || received.size() - head_end < bytes_.size() / 2) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(got, 0) << "the body stopped before its half";
        received.append(buffer.data(), static_cast<std::size_t>(got));
        if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) head_end += 4;
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received.substr(0, 200);
    EXPECT_TRUE(received.compare(head_end, std::string::npos, bytes_, 0, received.size() - head_end) == 0)
        << "the half that came is the file's first half";
    // Mid-body, the engine's answer runs through a pipe of the agent's, socket to socket.
    EXPECT_TRUE(eventually([&] { return fsplice_descriptors(pid).pipes == before.pipes + 2; }))
        << "pipes before " << before.pipes << ", now " << fsplice_descriptors(pid).pipes;
    ::close(fd);

    FspliceDescriptors after;
    EXPECT_TRUE(eventually([&] { return (after = fsplice_descriptors(pid)) == before; }))
        << "descriptors before " << before.all << " (pipes " << before.pipes << "), after " << after.all << " (pipes "
        << after.pipes << ")";
    const RawReply next = [&] {
        const int again = connect_loopback(agent_->port, std::chrono::seconds(20));
        const bool sent = again >= 0 && send_all(again, request(false));
        RawReply reply = sent ? read_raw_reply(again) : RawReply{};
        if (again >= 0) ::close(again);
        return reply;
    }();
    EXPECT_EQ(next.status, 200u) << agent_->process->stderr_text();
    EXPECT_TRUE(next.body == bytes_) << "the next request is answered whole";
}

// The server stops while a client that stopped reading holds a body half way: the stop does not
// wait for it, and the client's connection ends.
TEST_F(FileSplice, TheServersStopEndsABodyWhoseClientStoppedReading) {
    const int fd = connect_loopback(agent_->port, std::chrono::seconds(20), 64 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request(false)));
    std::vector<char> buffer(64 * 1024);
    ASSERT_GT(::recv(fd, buffer.data(), buffer.size(), 0), 0) << "the answer began";
    const pid_t pid = agent_->process->pid();
    ASSERT_TRUE(eventually([&] { return fsplice_descriptors(pid).pipes >= 2; })) << "the body is under way";

    // Within less than the write-progress deadline (30 s) the body would otherwise be given.
    agent_->process->signal(SIGTERM);
    EXPECT_EQ(agent_->process->wait_exit(kStartLimit), 0) << agent_->process->stderr_text();
    std::size_t received = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "the connection ended rather than timing out";
            break;
        }
        received += static_cast<std::size_t>(got);
    }
    EXPECT_LT(received, bytes_.size()) << "the body was cut, not finished";
    ::close(fd);
}

}  // namespace
}  // namespace quorvale::e2e
