// pasteboard.cpp: the clipboard through a clipboard tool, and the stand-in that tests fill.
// The tool is started without a shell, with its output read through a pipe up to a limit and a
// deadline: a tool that hangs or floods is killed, so a poll never blocks for long.
#include "clipboard_watch/pasteboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/path_search.hpp"

extern char** environ;

namespace quorvale::agent::clipboard_watch {

// ---- StandInPasteboard ----

void StandInPasteboard::copy(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++count_;
}

void StandInPasteboard::set_change_count(std::int64_t count) {
    std::lock_guard lock(mutex_);
    count_ = count;
}

void StandInPasteboard::fail_next_read(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::size_t StandInPasteboard::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::int64_t StandInPasteboard::change_count() {
    std::lock_guard lock(mutex_);
    return count_;
}

Result<std::optional<std::string>, std::string> StandInPasteboard::read_text() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (failure_) {
        std::string error = std::move(*failure_);
        failure_.reset();
        return Err(std::move(error));
    }
    return text_;
}

// ---- The clipboard tool ----

std::optional<ClipboardTool> find_clipboard_tool(const Environment& env) {
    if (auto xclip = platform::find_on_path(env, "xclip")) {
        return ClipboardTool{*xclip, {"-selection", "clipboard", "-out"}};
    }
    if (auto wl_paste = platform::find_on_path(env, "wl-paste")) {
        return ClipboardTool{*wl_paste, {"--no-newline"}};
    }
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Reads the child's output until it closes its end, the limit is reached or the deadline passes.
enum class ReadEnd { closed, limit, deadline, failed };

ReadEnd read_output(int fd, std::string& out, std::size_t max_output, Clock::time_point deadline) {
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ReadEnd::deadline;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ReadEnd::failed;
        }
        if (ready == 0) return ReadEnd::deadline;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ReadEnd::failed;
        }
        if (n == 0) return ReadEnd::closed;
        const std::size_t room = max_output - out.size();
        out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        if (out.size() >= max_output) return ReadEnd::limit;
    }
}

// Waits for the child until the deadline; kills it then. Returns its wait status.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        ::usleep(5000);
    }
}

}  // namespace

Result<std::optional<std::string>, std::string> run_clipboard_tool(const ClipboardTool& tool,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::size_t max_output) {
    const std::string program = tool.program.string();
    Pipe out;
    if (!out.ok()) return Err(fmt::format("{}pipe: {}", kClipboardReadFailed, std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args_storage{program};
    args_storage.insert(args_storage.end(), tool.args.begin(), tool.args.end());
    std::vector<char*> argv;
    for (auto& arg : args_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return Err(fmt::format("{}could not start {}: {}", kClipboardReadFailed, program, std::strerror(spawned)));
    out.close_write();

    const auto deadline = Clock::now() + timeout;
    std::string text;
    const ReadEnd end = read_output(out.read_end(), text, max_output, deadline);
    out.close_read();
    // A tool cut off at the limit has said enough; it is stopped rather than waited for.
    if (end == ReadEnd::limit) ::kill(pid, SIGKILL);
    const auto status = reap(pid, end == ReadEnd::closed ? deadline : Clock::now());
    if (end == ReadEnd::deadline || (end == ReadEnd::closed && !status)) {
        return Err(fmt::format("{}{} did not finish within {} ms", kClipboardReadFailed, program, timeout.count()));
    }
    if (end == ReadEnd::failed) return Err(fmt::format("{}reading the output of {} failed", kClipboardReadFailed, program));
    if (end == ReadEnd::closed && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        // The tools end with a failure status when the clipboard holds no text.
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(text));
}

// ---- ToolPasteboard ----

std::int64_t ToolPasteboard::change_count() {
    last_ = run_clipboard_tool(tool_, kTimeout, kMaxOutput);
    if (!last_->ok()) return -1;
    const auto& text = last_->value();
    if (!text) return 0;
    // Non-negative and different from the "no text" count of 0.
    const std::size_t hash = std::hash<std::string>{}(*text);
    return static_cast<std::int64_t>(hash & 0x3FFF'FFFF'FFFF'FFFFull) + 1;
}

Result<std::optional<std::string>, std::string> ToolPasteboard::read_text() {
    if (!last_) last_ = run_clipboard_tool(tool_, kTimeout, kMaxOutput);
    auto result = std::move(*last_);
    last_.reset();
    return result;
}

Result<std::unique_ptr<Pasteboard>, std::string> open_general_pasteboard(const Environment& env) {
    auto tool = find_clipboard_tool(env);
    if (!tool) return Err(std::string(kClipboardUnsupported));
    return std::unique_ptr<Pasteboard>(std::make_unique<ToolPasteboard>(std::move(*tool)));
}

}  // namespace quorvale::agent::clipboard_watch
