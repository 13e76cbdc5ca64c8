// lease.cpp: the lease probe: a non-blocking exclusive lock taken and given up at once.
#include "daemon_client/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"

namespace quorvale::agent::daemon_client {

namespace {

// The probe belongs to the full quit's steps and logs under its target.
constexpr log::Logger kLifecycleLog("quorvale_agent::lifecycle");

}  // namespace

bool probe_daemon_lease(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool free = true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            free = false;
        } else {
            // An unreadable lock must never keep the agent from quitting.
            kLifecycleLog.warn("could not probe quorvaled lease", {{"error", std::error_code(errno, std::generic_category())}});
        }
    }
    ::close(fd);  // also gives up a lock taken above
    return free;
}

}  // namespace quorvale::agent::daemon_client
