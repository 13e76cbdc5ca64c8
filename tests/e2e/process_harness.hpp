// process_harness.hpp: starts a program of this build as a child and watches its standard error.
// Tests wait on what the child prints, with deadlines, instead of sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/temp_files.hpp"

namespace quorvale::e2e {

using test_files::read_file;
using test_files::TempDir;

// The update site base every test agent gets unless it tests updates: a loopback port nothing
// listens on (the discard port), so the agent's update check never leaves the machine.
inline constexpr std::string_view kNoUpdateSite = "http://127.0.0.1:9";

class ChildProcess {
public:
    // Starts `program` with `args` and the current environment plus `env`.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether wait_exit saw it end.
    bool exited() const { return exit_status_.has_value(); }
    void signal(int signal_number) const;
    // Waits until standard error contains `text`; false at the deadline or when the child closed it.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to exit; its exit status, or nullopt at the deadline (the child is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::string& stderr_text() const { return stderr_; }

private:
    void read_available(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string stderr_;
    std::optional<int> exit_status_;
};

// The last `bytes` of `text` (all of it when shorter): the end of a log for a failure message.
inline std::string_view text_end(std::string_view text, std::size_t bytes) {
    return text.substr(text.size() > bytes ? text.size() - bytes : 0);
}

// The lines of a record another process appends to that it has ended with a newline: the last
// one may still be on its way.
inline std::vector<std::string_view> ended_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Waits until `done` holds, checking every 20 ms; false at the deadline.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Running, as opposed to gone or a zombie waiting for whoever reaps it.
bool process_alive(pid_t pid);

// The running process of `program` whose environment holds QUORVALE_DATA_DIR=`data_dir`, found
// through /proc (tests run side by side, each engine with its own data directory); -1 when none.
pid_t find_process_with_data_dir(const std::filesystem::path& program, const std::filesystem::path& data_dir);
// A loopback port that was free a moment ago (another program may take it before the caller does).
std::uint16_t free_loopback_port();

// A blocking connection to 127.0.0.1:`port` whose reads, writes and connect give up after `wait`
// without progress; with `receive_buffer`, the socket's receive buffer is set before connecting, so
// the window it announces is that small from the handshake on. -1 when it cannot connect.
int connect_loopback(std::uint16_t port, std::chrono::seconds wait = std::chrono::seconds(5),
                     std::optional<int> receive_buffer = std::nullopt);
// Writes all of `bytes` to the socket; false when the peer closed it or a write timed out.
bool send_all(int fd, std::string_view bytes);

// Waits until the file at `path` exists and contains `text`.
bool wait_for_file_text(const std::string& path, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvale::e2e
