// close_on_exec.hpp: marking a descriptor close-on-exec after the fact, for the sockets that Asio
// opens and accepts without the flag. Children are started with only their standard streams as
// well (the process runner closes every other descriptor), so the short window before the flag is
// set cannot leak the descriptor into a child of the agent.
#pragma once

#include <fcntl.h>

namespace quorvale {

// Sets FD_CLOEXEC on `fd`; false when the descriptor could not be changed.
inline bool set_close_on_exec(int fd) noexcept {
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace quorvale
