// process_harness.cpp: starts a program of this build as a child and watches its standard error.
// The child is killed if a test leaves it running, so a failed test never leaks a process.
#include "process_harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>

// Runs a child process with its standard error on a pipe, and gives tests waits with deadlines,
// /proc lookups and loopback sockets. The constructor spawns the child and keeps the pipe's read
// end; wait_for_stderr and wait_exit pull from it through read_available, which gathers the text
// in stderr_ and sets stderr_fd_ to -1 when the stream ends. Nothing reads the pipe between those
// calls, so a child that prints a lot can block until a test waits again. Once wait_exit has
// reaped the child, exit_status_ keeps the result and tells the destructor not to kill.
extern char** environ;

namespace quorvale::e2e {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 lacks close-on-exec, so the child keeps its standard error while both
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        // An inherited entry that `env` also names is left out: with TMPDIR=/tmp inherited and
        // TMPDIR=/x in `env`, the child gets only /x.
        if (!env.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // posix_spawn returns the error number itself, and takes `program` as a path without searching
    // PATH.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the pipe would never report its end, even after the
    // child exits.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
    }
    stderr_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
    // A reaped child's pid may already belong to another process, so it must not be signalled.
    if (!exit_status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (stderr_fd_ >= 0) close(stderr_fd_);
}

void ChildProcess::signal(int signal_number) const {
    ::kill(pid_, signal_number);
}

void ChildProcess::read_available(std::chrono::milliseconds wait) {
    if (stderr_fd_ < 0) return;
    pollfd pfd{stderr_fd_, POLLIN, 0};
    // A timeout or a failed poll leaves the pipe open for the next call; a hang-up counts as
    // ready, so the read below sees the end.
    if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
        stderr_.append(buffer, static_cast<std::size_t>(n));
    } else {
        close(stderr_fd_);
        stderr_fd_ = -1;
    }
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything gathered so far, so text printed before this call counts too.
    while (stderr_.find(text) == std::string::npos) {
        if (stderr_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        read_available(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the kept status.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            while (stderr_fd_ >= 0) read_available(std::chrono::milliseconds(20));
            // A signal death is reported as a shell does: SIGTERM (15) gives 143.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Draining while waiting lets a child blocked on a full pipe go on and exit.
        read_available(std::chrono::milliseconds(10));
    }
}

bool wait_for_file_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold ')', so the last one counts: in "42 (a) b) S 1" it is at 8
    // and the state letter at 10.
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

pid_t find_process_with_data_dir(const std::filesystem::path& program, const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    const std::string wanted = "QUORVALE_DATA_DIR=" + data_dir.string();
    // The exe links in /proc name the resolved file, so symlinks in `program` are resolved first;
    // a missing program throws.
    const fs::path executable = fs::canonical(program);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) != executable || link_ec) continue;
        const std::string environ = read_file((entry.path() / "environ").string());
        for (std::size_t start = 0; start < environ.size();) {
            const std::size_t end = environ.find('\0', start);
            // Entries end with a zero byte and are compared whole, so /tmp/a does not match
            // /tmp/ab.
            if (environ.compare(start, end == std::string::npos ? std::string::npos : end - start, wanted) == 0) {
                const auto pid = static_cast<pid_t>(std::stol(name));
                if (process_alive(pid)) return pid;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return -1;
}

int connect_loopback(std::uint16_t port, std::chrono::seconds wait, std::optional<int> receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval limit{.tv_sec = static_cast<time_t>(wait.count()), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end
        // the test program.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel pick a free one, which getsockname then reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace quorvale::e2e
