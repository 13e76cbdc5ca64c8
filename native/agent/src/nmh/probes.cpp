// probes.cpp: the ping exchange over a socket or a relay's pipes.
#include "nmh/probes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "async/blocking.hpp"
#include "nmh/pipe.hpp"
#include "platform/unique_fd.hpp"

// Sends one framed ping and accepts nothing but a pong, either over the agent's Unix socket or
// through the standard input and output of a relay process it starts. Both routes meet in
// ping_exchange, which writes and reads through wait_ready against one absolute deadline, so a
// slow step leaves less time for the next. A timeout travels as TimedOut until the outer function
// words it. The blocking functions do the work; the coroutines hand them to async::run_blocking,
// and probe_relay pings the socket before it tries the relay.
extern char** environ;

namespace quorvale::agent::nmh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kPingRequest = R"({"action":"ping","msg_id":1})";

Error io_failure(int code) { return Error::system(std::error_code(code, std::system_category())); }

// Turns the deadline into a poll timeout. A passed deadline gives 0, because poll takes a negative
// timeout as a wait without end.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        // The time left is worked out again on each pass, so signals that interrupt poll cannot
        // stretch the wait. At 0 ms poll still looks once, and a descriptor that is ready by then
        // counts as ready.
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read or write that follows reports the error
    }
}

struct TimedOut {};
using Exchange = Result<void, std::variant<Error, TimedOut>>;

// Loops because a non-blocking write may take only part of the bytes: the sent part is cut from
// the front of the view and the rest waits for room. EINTR and EAGAIN lead back to the wait, where
// the deadline still holds.
Exchange write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return Err(TimedOut{});
        const ssize_t sent = ::write(fd, bytes.data(), bytes.size());
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent < 0) return Err(io_failure(errno));
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Exchange read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_ready(fd, POLLIN, deadline)) return Err(TimedOut{});
        const ssize_t got = ::read(fd, out, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return Err(io_failure(errno));
        // A read of 0 is the end of the stream. Here it comes before `size` bytes have arrived, so
        // a reply cut short is an error and not a short result.
        if (got == 0) return Err(Error::system(std::make_error_code(std::errc::connection_aborted)));
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

// Sends the ping frame on `out` and checks the reply frame read from `in`.
Result<std::string, std::variant<Error, TimedOut>> ping_exchange(int out, int in, Clock::time_point deadline) {
    std::string frame(4, '\0');
    // The frame is a 4-byte length in the machine's own byte order, then the JSON. The ping is 28
    // bytes long, so 32 bytes go out.
    const auto length = static_cast<std::uint32_t>(kPingRequest.size());
    std::memcpy(frame.data(), &length, 4);
    frame += kPingRequest;
    if (auto sent = write_all(out, frame, deadline); !sent.ok()) return Err(std::move(sent).error());
    std::uint32_t reply_length = 0;
    if (auto got = read_exact(in, reinterpret_cast<char*>(&reply_length), 4, deadline); !got.ok()) {
        return Err(std::move(got).error());
    }
    // Checked before the body is allocated, so the peer's number cannot claim more than
    // kMaxFrameBody: 1048576 passes, 0 and 1048577 are refused.
    if (reply_length == 0 || reply_length > kMaxFrameBody) return Err(Error::message("IPC ping response frame is invalid"));
    std::string body(reply_length, '\0');
    if (auto got = read_exact(in, body.data(), body.size(), deadline); !got.ok()) return Err(std::move(got).error());
    boost::system::error_code parse_error;
    const auto reply = boost::json::parse(body, parse_error);
    if (parse_error) return Err(Error::message(parse_error.message()));
    const auto* object = reply.if_object();
    const auto* success = object ? object->if_contains("success") : nullptr;
    const auto* message = object ? object->if_contains("message") : nullptr;
    // The type checks stand before get_bool and get_string, so a reply of another shape ends in
    // the error below. The reply's msg_id is not compared.
    if (success != nullptr && success->is_bool() && success->get_bool() && message != nullptr && message->is_string() &&
        message->get_string() == "pong") {
        return std::string("pong");
    }
    return Err(Error::message("unexpected IPC ping response: " + boost::json::serialize(reply)));
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    // A status that is no exit is a signal here, since wait_for calls waitpid without WUNTRACED
    // and stopped children are not reported. Signal 9 reads "signal: 9 (SIGKILL)".
    const int number = WTERMSIG(status);
    const char* name = ::sigabbrev_np(number);
    return "signal: " + std::to_string(number) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

// The child, killed and reaped whatever happens.
class ProbeChild {
public:
    explicit ProbeChild(pid_t pid) : pid_(pid) {}
    ProbeChild(const ProbeChild&) = delete;
    ProbeChild& operator=(const ProbeChild&) = delete;
    ~ProbeChild() {
        // Once reaped, the pid may belong to another process, so it must not be signalled.
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // This wait has no limit of its own, which is why the kill comes first; collecting the
        // status keeps a zombie from staying behind.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The status when the child ends within `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            int status = 0;
            // WNOHANG gives 0 while the child runs, so the loop looks again every 10 ms, and at
            // least once even when `limit` is 0.
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                return status;
            }
            if (done < 0 && errno != EINTR) return std::nullopt;
            if (Clock::now() >= deadline) return std::nullopt;
            ::usleep(10'000);
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

using Fd = platform::UniqueFd;

}  // namespace

std::string RelayProbeResult::display() const {
    switch (kind) {
        case Kind::success: return "ok";
        case Kind::launch_failed: return "cannot start: " + detail;
        case Kind::exited: return "exited without replying (" + detail + ")";
        case Kind::failed: return "no reply: " + detail;
    }
    return detail;
}

Result<std::string, Error> ipc_ping_blocking(const std::optional<std::filesystem::path>& socket_path,
                                             std::chrono::milliseconds timeout) {
    if (!socket_path) {
        return Err(Error::message("native messaging IPC endpoint is unavailable (no home directory / account name)"));
    }
    const auto deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path->string();
    // The comparison is >= because the path needs a NUL after it, which the zeroed address
    // provides. With the 108 bytes of Linux, 107 is the longest path that passes.
    if (path.size() >= sizeof(address.sun_path)) return Err(io_failure(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.data(), path.size());
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return Err(io_failure(errno));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return Err(io_failure(errno));
        if (!wait_ready(socket.get(), POLLOUT, deadline)) return Err(Error::message("IPC ping timed out"));
        // Being writable only says that a pending connect has finished; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return Err(io_failure(error));
    }
    auto pong = ping_exchange(socket.get(), socket.get(), deadline);
    if (pong.ok()) return std::move(pong).value();
    if (std::holds_alternative<TimedOut>(pong.error())) return Err(Error::message("IPC ping timed out"));
    return Err(std::get<Error>(std::move(pong).error()));
}

RelayProbeResult probe_relay_stdio_blocking(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds exchange_limit) {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    // O_CLOEXEC keeps the original pipe ends out of the relay, while the dup2 copies do not carry
    // the flag. A relay that inherited `input` would hold its own standard input open and never
    // see it end.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return {RelayProbeResult::Kind::launch_failed, io_failure(errno).display()};
    Fd child_in(to_child[0]);
    Fd input(to_child[1]);
    if (::pipe2(from_child, O_CLOEXEC) != 0) return {RelayProbeResult::Kind::launch_failed, io_failure(errno).display()};
    Fd output(from_child[0]);
    Fd child_out(from_child[1]);
    // The relay sees the end of its input instead of a broken pipe killing us.
    ::fcntl(input.get(), F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only when argv_text is complete, since adding a string could move the
    // others.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The agent ignores SIGPIPE; the relay gets the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) return {RelayProbeResult::Kind::launch_failed, io_failure(spawned).display()};
    ProbeChild child(pid);
    // The agent's copies of the relay's ends must go before the exchange. With child_out still
    // open here, the death of the relay would not show as the end of the stream, and the read
    // would wait for the deadline.
    child_in.reset();
    child_out.reset();

    const auto deadline = Clock::now() + exchange_limit;
    auto pong = ping_exchange(input.get(), output.get(), deadline);
    input.reset();
    output.reset();
    if (pong.ok()) return {RelayProbeResult::Kind::success, {}};
    std::string message;
    if (std::holds_alternative<TimedOut>(pong.error())) {
        message = "timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(exchange_limit).count()) + "s";
    } else {
        message = std::get<Error>(pong.error()).display();
    }
    // A nonzero status says more than the failed exchange and replaces its message: exit code 3
    // gives "exit status: 3". A relay that exits with 0, or still runs after 500 ms, is reported
    // with the exchange's message, and the ProbeChild destructor ends it if need be.
    if (auto status = child.wait_for(std::chrono::milliseconds(500)); status && *status != 0) {
        return {RelayProbeResult::Kind::exited, status_text(*status)};
    }
    return {RelayProbeResult::Kind::failed, std::move(message)};
}

boost::asio::awaitable<Result<std::string, Error>> ipc_ping(std::optional<std::filesystem::path> socket_path,
                                                            std::chrono::milliseconds timeout) {
    auto job = [path = std::move(socket_path), timeout] { return ipc_ping_blocking(path, timeout); };
    co_return co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<RelayProbeResult> probe_relay_stdio(std::filesystem::path program, std::vector<std::string> args) {
    auto job = [program = std::move(program), args = std::move(args)] { return probe_relay_stdio_blocking(program, args); };
    co_return co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<std::optional<RelayProbeResult>> probe_relay(NmhInspection inspection,
                                                                    std::optional<std::filesystem::path> socket_path) {
    if (inspection.launcher_state != LauncherState::Current && inspection.launcher_state != LauncherState::OtherInstall) {
        co_return std::nullopt;
    }
    // When the agent's own socket does not answer, a failed relay ping would say nothing about the
    // relay, so there is no result.
    auto pong = co_await ipc_ping(std::move(socket_path), std::chrono::seconds(3));
    if (!pong.ok()) co_return std::nullopt;
    std::vector<std::string> args{std::string(kPrimaryOrigin)};
    std::filesystem::path program = inspection.launcher_script;
    co_return co_await probe_relay_stdio(std::move(program), std::move(args));
}

}  // namespace quorvale::agent::nmh
