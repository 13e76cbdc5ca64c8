// files.hpp: the daemon's files: the lease on daemon.lock, the shared token, the published endpoint.
// Order matters to the agent: take the lease, make sure the token exists, then publish the endpoint.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::vezazazoz {

enum class FilesErrc { data_dir, lock_open, lock_held, lock_failed, token_read, token_write, endpoint_write };

constexpr std::string_view error_text(FilesErrc kind) {
    switch (kind) {
        case FilesErrc::data_dir: return "could not create the data directory {}";
        case FilesErrc::lock_open: return "could not open {}";
        case FilesErrc::lock_held: return "another vezazazoz holds {}";
        case FilesErrc::lock_failed: return "could not lock {}";
        case FilesErrc::token_read: return "could not read {}";
        case FilesErrc::token_write: return "could not write {}";
        case FilesErrc::endpoint_write: return "could not publish {}";
    }
    return "daemon file error";
}

using FilesError = CodedError<FilesErrc>;

// DaemonLease: an exclusive flock on daemon.lock, held until release or destruction.
class DaemonLease {
public:
    // Creates the data directory (0700) and the lock file (0600) when missing; never waits for a holder.
    [[nodiscard]] static Result<DaemonLease, FilesError> acquire(const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& lock_file);

    DaemonLease(DaemonLease&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DaemonLease& operator=(DaemonLease&& other) noexcept;
    DaemonLease(const DaemonLease&) = delete;
    DaemonLease& operator=(const DaemonLease&) = delete;
    ~DaemonLease() { release(); }

    bool held() const noexcept { return fd_ >= 0; }
    // Gives the lease up; the lock file itself stays, so no other holder races on a new inode.
    void release() noexcept;

private:
    explicit DaemonLease(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The shared secret: the trimmed text of the token file. A missing or blank file is replaced by a
// new random token (64 hexadecimal digits, mode 0600) so that the agent finds one.
[[nodiscard]] Result<std::string, FilesError> load_or_create_token(const std::filesystem::path& token_file);

// Writes {"rpcUrl": url} atomically (temporary file, flush, rename).
[[nodiscard]] Result<void, FilesError> publish_endpoint(const std::filesystem::path& endpoint_file,
                                                        std::string_view rpc_url);

// Removes the endpoint file when it still names `rpc_url`; a newer daemon's file is left alone.
void withdraw_endpoint(const std::filesystem::path& endpoint_file, std::string_view rpc_url);

// The endpoint file's text for `rpc_url`.
std::string endpoint_text(std::string_view rpc_url);

}  // namespace quorvale::vezazazoz
