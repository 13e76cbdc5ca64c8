// quorvale_nmh: the relay a browser starts for the extension (its origin is the one argument).
// It connects to the agent's per-user socket and passes bytes both ways: the browser's
// native-messaging frames and the agent's bridge frames have the same layout, so nothing is
// re-framed here, and the agent alone decides what a frame may hold.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/places.hpp"

namespace {

std::string socket_path() {
    std::string home;
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        home = value;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
    }
    if (home.empty()) return {};
    // The agent's socket, in the same folder as the agent finds it.
    return (quorvale::places::application_folder(home, quorvale::process_environment(), "quorvale") / "ipc" /
            "quorvale.sock")
        .string();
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

}  // namespace

int main(int argc, char**) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorvale_nmh <extension origin>\n");
        return 2;
    }
    const std::string path = socket_path();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "quorvale_nmh: no usable agent socket path\n");
        return 1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (agent < 0 || ::connect(agent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "quorvale_nmh: the agent is not reachable at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }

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
