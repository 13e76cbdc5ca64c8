// quorvale_nmh: the relay a browser starts for the extension (its origin is the one argument).
// It connects to the agent's per-user socket and passes bytes both ways: the browser's
// native-messaging frames and the agent's bridge frames have the same layout, so nothing is
// re-framed here, and the agent alone decides what a frame may hold.
// It notes each start and end in its log, quorvale_nmh.log beside the agent's folders, which the
// support bundle takes.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/places.hpp"

namespace {

std::string home_folder() {
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return value;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return {};
}

std::string socket_path() {
    const std::string home = home_folder();
    if (home.empty()) return {};
    // The agent's socket, in the same folder as the agent finds it.
    return (quorvale::places::application_folder(home, quorvale::process_environment(), "quorvale") / "ipc" /
            "quorvale.sock")
        .string();
}

// The log never outgrows what the bundle takes of it: a longer one is started afresh.
constexpr off_t kLogLimit = 4 * 1024 * 1024;

// The relay's log, opened for appending (the user's alone; a link in its place is refused), or -1
// when its folder does not exist: the relay never creates the agent's folders.
int open_log() {
    const std::string home = home_folder();
    const std::string path =
        home.empty() ? std::string("/tmp/quorvale_nmh.log")
                     : (quorvale::places::application_folder(home, quorvale::process_environment(), "quorvale") /
                        "quorvale_nmh.log")
                           .string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (info.st_size > kLogLimit && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One line: the UTC time, then the text with its control characters written as "?".
void log_line(int fd, std::string text) {
    if (fd < 0) return;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(stamp) + " quorvale_nmh[" + std::to_string(::getpid()) + "] " + text + "\n";
    (void)!::write(fd, line.data(), line.size());
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = fd == STDOUT_FILENO ? ::write(fd, data, size) : ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Passes bytes both ways until one side ends: 0 when the agent closed the connection.
int relay(int agent) {

    std::array<char, 65536> buffer{};
    bool input_open = true;
    while (true) {
        pollfd fds[2] = {{agent, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::recv(agent, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            // The agent ended the connection: the browser sees the port close.
            if (got <= 0) return 0;
            if (!write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(got))) return 1;
        }
        if (input_open && fds[1].revents != 0) {
            const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // The browser closed its side: let the agent answer what it already has, then end.
                input_open = false;
                ::shutdown(agent, SHUT_WR);
                continue;
            }
            if (!write_all(agent, buffer.data(), static_cast<std::size_t>(got))) return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorvale_nmh <extension origin>\n");
        return 2;
    }
    const int log = open_log();
    log_line(log, std::string("started for ") + argv[1]);
    const std::string path = socket_path();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "quorvale_nmh: no usable agent socket path\n");
        log_line(log, "no usable agent socket path");
        return 1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (agent < 0 || ::connect(agent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const std::string reason = std::strerror(errno);
        std::fprintf(stderr, "quorvale_nmh: the agent is not reachable at %s: %s\n", path.c_str(), reason.c_str());
        log_line(log, "the agent is not reachable at " + path + ": " + reason);
        return 1;
    }
    const int status = relay(agent);
    log_line(log, status == 0 ? std::string("ended: the agent closed the connection")
                              : "ended: a read or write failed: " + std::string(std::strerror(errno)));
    return status;
}

