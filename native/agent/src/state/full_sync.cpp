// full_sync.cpp: fsync of files and folders, with every failure returned to the caller.
// A failed fsync is never retried on anything but EINTR: after an I/O error the page cache may
// already have dropped the dirty data, so a second "success" would be a lie.
#include "state/full_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvale::agent::state {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

Result<void, std::error_code> sync_path(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd == -1) return Err(last_error());
    auto synced = full_sync(fd);
    ::close(fd);
    return synced;
}

}  // namespace

Result<void, std::error_code> full_sync(int fd) {
    while (::fsync(fd) == -1) {
        if (errno != EINTR) return Err(last_error());
    }
    return {};
}

Result<void, std::error_code> full_sync_file(const std::filesystem::path& file) {
    return sync_path(file, 0);
}

Result<void, std::error_code> full_sync_directory(const std::filesystem::path& dir) {
    return sync_path(dir.empty() ? std::filesystem::path(".") : dir, O_DIRECTORY);
}

}  // namespace quorvale::agent::state
