// upload.cpp: reading upload files and posting them to the daemon's blob store.
// The file is opened once; its descriptor is checked and read, so a file swapped or grown after
// the check is never read past the limit.
#include "gateway/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/log.hpp"
#include "gateway/methods.hpp"
#include "ports/rpc_params.hpp"
#include "ports/rpc_error.hpp"
#include "gateway/log_target.hpp"

namespace quorvale::agent::gateway {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Owns the descriptor and closes it on every return path of read_file_blocking. Copying is deleted
// because two owners would close the same number twice, the second time perhaps a file opened
// since.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// One answer for unreadable, non-regular and oversized files, so the client learns that the path
// was refused but not why.
protocol::RpcErrorData invalid_path() { return ports::rpc_params::invalid_member("path"); }

}  // namespace

namespace upload {

// Runs on a worker thread through read_file, since open and read may block. The kind and size
// checks use the open descriptor, not the path.
FileRead read_file_blocking(const std::string& path, std::uint64_t limit) {
    FileRead out;
    // Non-blocking, so that a FIFO or a device at the path cannot hold the worker in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.status = FileRead::Status::not_readable;
        out.error = errno_text(errno);
        return out;
    }
    Descriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        out.status = FileRead::Status::not_readable;
        out.error = errno_text(errno);
        return out;
    }
    // Opening a directory read-only succeeds, so directories are turned away here along with FIFOs
    // and devices. It also comes before the size check because `st_size` is meaningful as a
    // content length only for regular files.
    if (!S_ISREG(info.st_mode)) {
        out.status = FileRead::Status::not_regular;
        return out;
    }
    // A file of exactly `limit` bytes is accepted. This check spares reading a file already known
    // to be too large; read_bounded enforces the limit again on what it reads.
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        out.status = FileRead::Status::too_large;
        return out;
    }
    return read_bounded(file.get(), limit);
}

FileRead read_bounded(int fd, std::uint64_t limit) {
    FileRead out;
    // One byte beyond the limit tells a file that grew after the check from one that did not.
    std::string bytes;
    // The whole buffer is allocated up front, whatever the file's size, so `limit` sets the memory
    // cost of a read. It must be below the largest `size_t`, or the added one would wrap.
    bytes.resize(static_cast<std::size_t>(limit) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A read may return fewer bytes than asked for, so each pass continues after what is
        // already filled.
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; nothing was lost and the read
            // is repeated.
            if (errno == EINTR) continue;
            out.status = FileRead::Status::read_failed;
            out.error = errno_text(errno);
            return out;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // With a limit of 10 the buffer holds 11. A file grown to 15 bytes fills all 11 and is
    // refused; one of 10 stops at 10 when the next read returns 0.
    if (filled > limit) {
        out.status = FileRead::Status::too_large;
        return out;
    }
    // Cuts off the unused zero bytes, which would otherwise be uploaded as content.
    bytes.resize(filled);
    out.bytes = std::move(bytes);
    return out;
}

net::awaitable<Result<std::string, protocol::RpcErrorData>> read_file(std::string path) {
    // The job captures its own copy of the path, which leaves `path` available for the log line
    // below.
    auto job = [path]() { return read_file_blocking(path); };
    auto joined = co_await run_blocking_job(std::move(job));
    // This is a failure of the job itself; failures of the file arrive in `read.status`.
    if (!joined) co_return Err(rpc_error::from_join("read upload file", joined.error()));
    FileRead read = std::move(joined).value();
    switch (read.status) {
        case FileRead::Status::ok: co_return std::move(read.bytes);
        case FileRead::Status::not_readable:
            kLog.debug("upload file is not readable", {{"path", path}, {"error", read.error}});
            co_return Err(invalid_path());
        case FileRead::Status::not_regular:
        case FileRead::Status::too_large: co_return Err(invalid_path());
        case FileRead::Status::read_failed: co_return Err(rpc_error::internal("read upload file", read.error));
    }
    co_return Err(rpc_error::internal("read upload file", "unknown read outcome"));
}

}  // namespace upload

namespace rpc_error {

Result<std::string, protocol::RpcErrorData> from_blob_upload(Result<std::string, daemon_client::blob::BlobUploadError> outcome) {
    if (outcome) return std::move(outcome).value();
    const auto& error = outcome.error();
    protocol::RpcErrorData out;
    using Kind = daemon_client::blob::BlobUploadError::Kind;
    switch (error.kind) {
        case Kind::Url:
        // Not marked retryable, unlike the transport failures below.
        case Kind::Decode: out.code = protocol::RpcErrorCode::internal; break;
        case Kind::Http:
            out.code = protocol::RpcErrorCode::unavailable;
            out.retryable = true;
            break;
        case Kind::Status:
            if (error.status == 401 || error.status == 403) {
                out.code = protocol::RpcErrorCode::unauthorized;
            } else if (error.status == 413) {
                // The daemon found the body too large, so the error points at the client's `path`
                // like the local size check does.
                out.code = protocol::RpcErrorCode::invalid_argument;
                out.field = "path";
            } else {
                // Any other status, such as 404 or 500, counts as a passing condition that the
                // client may retry.
                out.code = protocol::RpcErrorCode::unavailable;
                out.retryable = true;
            }
            break;
    }
    return Err(std::move(out));
}

}  // namespace rpc_error

// Installs in two steps: the file's bytes go to the blob store, then the daemon is asked to
// install the blob by its id. Path and daemon are checked before the file is read, and a failing
// step returns its error without starting the next.
net::awaitable<RpcOutcome> plugin_install_file(const GatewayServices& services, json::value params) {
    auto path = ports::rpc_params::require_string(params, "path");
    if (!path) co_return Err(std::move(path).error());
    if (!services.daemon) co_return Err(service_unavailable());
    auto bytes = co_await upload::read_file(std::move(path).value());
    if (!bytes) co_return Err(std::move(bytes).error());
    const auto endpoint = services.daemon->http_endpoint();
    auto uploaded = co_await daemon_client::blob::upload(std::move(bytes).value(), daemon_client::blob::BlobKind::Plugin, endpoint);
    auto blob = rpc_error::from_blob_upload(std::move(uploaded));
    if (!blob) co_return Err(std::move(blob).error());
    json::value install_params = json::object{{"blobId", *blob}};
    // The daemon's answer is passed on unchanged, errors included; by then the blob has already
    // been uploaded.
    co_return co_await services.daemon->call(std::string("daemon.plugin.install"), std::move(install_params));
}

}  // namespace quorvale::agent::gateway
