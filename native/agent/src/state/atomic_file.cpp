// atomic_file.cpp: replacing small files so that no reader or crash ever sees them half-written.
// On any failure before the rename the temporary file is removed, so a failed write leaves the
// old target and nothing else; a failure flushing the folder after the rename is still reported.
#include "state/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/log.hpp"
#include "base/random.hpp"
#include "state/full_sync.hpp"
#include "state/log_target.hpp"

namespace quorvale::agent::state {

// Gives the code twice: its message as the text argument and the system error as the cause. It
// sits outside the anonymous namespace because the gateway endpoint code builds its errors with it
// too.
AgentStateError io_error(std::error_code code) {
    return AgentStateError(AgentStateErrc::Io, {code.message()}, Error::system(code));
}

namespace atomic_file {

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}


// Relaxed order is enough because the pointer publishes no other data.
std::atomic<void (*)(WriteStep)> g_step_hook{nullptr};

void step_done(WriteStep step) {
    // Loads the pointer once, so a hook cleared by another thread between the test and the call
    // cannot lead to a call through null.
    if (auto* hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

// Steps from creating the temporary file to flushing the folder; the first failure is returned.
Result<void, std::error_code> write_steps(const std::filesystem::path& dir, const std::filesystem::path& temp,
                                          const std::filesystem::path& target, std::string_view bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_error());
    // Every exit between the open and the rename goes through here exactly once. An earlier
    // failure wins over one from close.
    auto close_with = [fd](Result<void, std::error_code> result) -> Result<void, std::error_code> {
        if (::close(fd) != 0 && result.ok()) return Err(last_error());
        return result;
    };
    // Sets the mode before the first byte is written, whatever the umask left of 0666.
    if (::fchmod(fd, 0600) != 0) return close_with(Err(last_error()));
    if (auto written = write_all(fd, bytes); !written.ok()) return close_with(written);
    // The data must be on disk before the rename. Otherwise a crash could leave the target's name
    // on a file that is empty or cut short.
    if (auto synced = full_sync(fd); !synced.ok()) return close_with(synced);
    // Closed before the rename, so an error that shows up only at close still leaves the old
    // target in place.
    if (auto closed = close_with({}); !closed.ok()) return closed;
    step_done(WriteStep::temp_written);
    if (::rename(temp.c_str(), target.c_str()) != 0) return Err(last_error());
    step_done(WriteStep::renamed);
    // If this flush fails, the new content is already under the target's name, so an error from
    // here does not mean that the old file is still there.
    return full_sync_directory(dir);
}

Result<void, AgentStateError> write_in(const std::filesystem::path& dir, const std::filesystem::path& temp,
                                       const std::filesystem::path& target, std::string_view bytes) {
    auto written = write_steps(dir, temp, target, bytes);
    if (written.ok()) return {};
    // After a failed folder flush the temporary name is already gone through the rename, hence
    // ENOENT is no reason to warn. Other unlink failures are only logged, and the caller gets the
    // error of the write itself.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        kLog.warn("could not remove failed agent atomic file", {{"path", temp.string()}, {"error", last_error()}});
    }
    return Err(io_error(written.error()));
}

}  // namespace

Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_error());
        }
        // Drops what the kernel accepted: of 10,000 bytes with 4,096 taken, 5,904 remain for the
        // next round. Empty input never enters the loop and succeeds.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string, std::error_code> read_all(int fd) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(last_error());
        }
        // Only a count of 0 means the end; a short read does not. A file of 10,000 bytes may come
        // as 8,192, then 1,808, then 0.
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Replaces the hook set before; null turns the calls off.
void set_step_hook(void (*hook)(WriteStep)) { g_step_hook.store(hook, std::memory_order_relaxed); }

std::filesystem::path temp_path(const std::filesystem::path& dir, std::string_view prefix) {
    return dir / (std::string(prefix) + "." + Uuid::new_v4().hyphenated() + ".tmp");
}

Result<void, AgentStateError> write(const std::filesystem::path& fallback_dir, const std::filesystem::path& target,
                                    std::string_view prefix, std::string_view bytes) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : fallback_dir;
    return write_in(dir, temp_path(dir, prefix), target, bytes);
}

// Two calls with the same `temp` must not overlap: the second would unlink the file the first is
// still writing, and the first could then rename the second's unfinished one. write() avoids this
// by drawing a new name each time.
Result<void, AgentStateError> write_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                        std::string_view bytes) {
    // A temporary file of this fixed name may be left by a write that was cut short.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Err(io_error(last_error()));
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    return write_in(dir, temp, target, bytes);
}

Result<void, AgentStateError> remove_durably(const std::filesystem::path& path) {
    // A file already gone still goes on to the folder flush, since an earlier removal may not have
    // reached the disk yet.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(io_error(last_error()));
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto synced = full_sync_directory(dir); !synced.ok()) return Err(io_error(synced.error()));
    return {};
}

Result<std::optional<std::string>, AgentStateError> read_optional(const std::filesystem::path& path) {
    // Not blocking: a pipe put where a file is expected would otherwise wait for a writer forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing parent folder gives ENOENT as well and so reads as no file. An empty file is
        // different: it returns an empty string, not nullopt.
        if (errno == ENOENT) return std::optional<std::string>();
        return Err(io_error(last_error()));
    }
    struct stat info {};
    std::error_code refused;
    // Checks the open descriptor rather than the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) refused = last_error();
    else if (S_ISDIR(info.st_mode)) refused = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(info.st_mode)) refused = std::make_error_code(std::errc::invalid_argument);
    if (refused) {
        ::close(fd);
        return Err(io_error(refused));
    }
    auto bytes = read_all(fd);
    ::close(fd);
    // Bytes read before a failure are discarded, so a caller never takes part of a file for the
    // whole.
    if (!bytes.ok()) return Err(io_error(bytes.error()));
    return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace atomic_file
}  // namespace quorvale::agent::state
