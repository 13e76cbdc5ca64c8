// The server's log download has one turn: a client that reads the archive too slowly is cut, so
// that it does not keep everyone else waiting on 503 while it trickles. Its small receive window
// keeps the agent's socket buffer small, so that each write of the transport still ends within
// the transport's own limit: only the floor on the rate cuts it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_dirs.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
using agent::gateway::testing::Headers;
using namespace std::chrono_literals;

constexpr const char* kLogDownloadKey = "log-download-key-1";

std::string log_download_request(std::uint16_t port) {
    return "GET /api/web/logs/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           kLogDownloadKey + "\r\nConnection: close\r\n\r\n";
}

// What a trickling client saw: the status, the length announced and the body bytes it got.
struct Trickled {
    int status = 0;
    std::uint64_t announced = 0;
    std::uint64_t body = 0;
};

TEST(LogDownload, AClientReadingBelowTheFloorIsCutAndTheTurnGoesToTheNext) {
    AgentDirs dirs;
    ServerProcess server(dirs, {{"QUORVALE_TOKEN", kLogDownloadKey}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    // Logs of 24 MiB: far more than the socket buffers between the two ends hold.
    {
        fs::create_directories(dirs.agent_dir() / "logs");
        std::ofstream log(dirs.agent_dir() / "logs" / "big.log.1", std::ios::binary);
        std::string line;
        for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + (i * 7) % 26);
        line += '\n';
        for (std::size_t written = 0; written < (24u << 20); written += line.size()) log << line;
    }

    // The listener answers before the routes behind it are in place: a first whole download shows
    // they are, and that a fast client is served.
    const Headers auth{{"Authorization", std::string("Bearer ") + kLogDownloadKey}};
    ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/web/logs/export", auth, {}, 120s).status == 200; }, 120s));

    std::atomic<bool> head_read{false};
    std::atomic<bool> done{false};
    Trickled slow;
    std::thread trickling([&] {
        const int fd = connect_loopback(server.port, std::chrono::seconds(120), 16 * 1024);
        if (fd < 0 || !send_all(fd, log_download_request(server.port))) return;
        std::string head;
        std::vector<char> piece(16 * 1024);
        const auto until = std::chrono::steady_clock::now() + 150s;
        // What the agent wrote before it cut the client still waits in the socket buffers: the
        // client stops once the next one is served.
        while (!done && std::chrono::steady_clock::now() < until) {
            const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
            if (got <= 0) break;
            std::size_t body = static_cast<std::size_t>(got);
            if (!head_read) {
                head.append(piece.data(), static_cast<std::size_t>(got));
                const auto end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                slow.status = std::atoi(head.c_str() + 9);
                if (const auto at = head.find("content-length: "); at != std::string::npos) {
                    slow.announced = std::strtoull(head.c_str() + at + 16, nullptr, 10);
                }
                body = head.size() - end - 4;
                head_read = true;
            }
            slow.body += body;
            std::this_thread::sleep_for(250ms);  // at most 16 KiB every quarter second
        }
        ::close(fd);
    });
    ASSERT_TRUE(eventually([&] { return head_read.load(); }, 120s)) << server.process->stderr_text();

    // Another client is refused while the slow one holds the turn, and served once it is cut.
    unsigned status = 0;
    const auto asked = std::chrono::steady_clock::now();
    const bool served = eventually([&] {
        status = server.call("GET", "/api/web/logs/export", auth, {}, 120s).status;
        if (status == 503) std::this_thread::sleep_for(1s);
        return status == 200;
    }, 120s);
    std::printf("[ figures ] the next client was served after %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count()));
    done = true;
    trickling.join();
    std::printf("[ figures ] the slow client got %llu of %llu bytes\n", static_cast<unsigned long long>(slow.body),
                static_cast<unsigned long long>(slow.announced));
    EXPECT_TRUE(served) << "last status " << status << "\n" << text_end(server.process->stderr_text(), 2000);
    EXPECT_EQ(slow.status, 200);
    EXPECT_GT(slow.announced, 20u << 20);
    EXPECT_LT(slow.body, slow.announced) << "the slow client was never cut";
    EXPECT_TRUE(server.process->wait_for_stderr("log download cut: the client reads too slowly", 5s))
        << text_end(server.process->stderr_text(), 3000);
}

// A client that hangs up while its archive is still being written gives the turn back: the export
// is ended, and the next client is served instead of refused.
TEST(LogDownload, AClientThatHangsUpWhileTheArchiveIsWrittenGivesTheTurnBack) {
#ifndef QUORVALE_TEST_HOOKS
    GTEST_SKIP() << "needs a build with test hooks to hold the export while the client hangs up";
#else
    AgentDirs dirs;
    ServerProcess server(dirs, {{"QUORVALE_TOKEN", kLogDownloadKey}, {"QUORVALE_TEST_LOG_EXPORT_HOLD_MS", "3000"}});
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    {
        fs::create_directories(dirs.agent_dir() / "logs");
        std::ofstream log(dirs.agent_dir() / "logs" / "big.log.1", std::ios::binary);
        std::string line;
        for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + (i * 11) % 26);
        line += '\n';
        for (std::size_t written = 0; written < (64u << 20); written += line.size()) log << line;
    }
    const Headers auth{{"Authorization", std::string("Bearer ") + kLogDownloadKey}};
    ASSERT_TRUE(eventually([&] { return server.call("GET", "/api/v1/setup/status").status == 200u; }, 120s));

    const int fd = connect_loopback(server.port, std::chrono::seconds(30), 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, log_download_request(server.port)));
    std::this_thread::sleep_for(300ms);
    ::close(fd);

    EXPECT_TRUE(server.process->wait_for_stderr("log export ended: the client went away", 60s))
        << text_end(server.process->stderr_text(), 3000);
    const auto answered = server.call("GET", "/api/web/logs/export", auth, {}, 120s);
    EXPECT_EQ(answered.status, 200u) << answered.body.substr(0, 200);
    // What the abandoned export wrote goes too; only the logs stay in the data folder.
    const auto archives_left = [&] {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dirs.agent_dir())) {
            if (entry.path().filename().string().find(".zip") != std::string::npos) left.push_back(entry.path().string());
        }
        return left;
    };
    EXPECT_TRUE(eventually([&] { return archives_left().empty(); }, 30s)) << archives_left().front();
#endif
}

}  // namespace
}  // namespace quorvale::e2e
