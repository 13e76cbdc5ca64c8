// files.cpp: the daemon's files: the lease on daemon.lock, the shared token, the published endpoint.
// Small files are replaced through a temporary file and a rename, so the agent never reads half of one.
#include "vezazazoz/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/random.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::vezazazoz {

namespace {

// Keeps a single daemon per lock file and hands its token and address to the agent through small
// files. An exclusive flock, owned by a move-only descriptor, comes first; the token is then read
// or generated, and the endpoint is published last and withdrawn when the daemon goes away. Token
// and endpoint share one replace step: temporary file, flush, rename. Low-level failures travel as
// errno-based errors, and the public functions that report failure wrap them in a FilesError
// carrying the path.
Error errno_error(int code) { return Error::system(std::error_code(code, std::generic_category())); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>, Error> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only absence counts as an empty result. A file that exists but cannot be opened stays an
        // error, so load_or_create_token does not overwrite a token it was unable to read.
        if (errno == ENOENT) return std::optional<std::string>();
        return Err(errno_error(errno));
    }
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may set errno itself.
            const int code = errno;
            ::close(fd);
            return Err(errno_error(code));
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

// Writes `bytes` to a temporary file beside `target` and renames it over `target`.
Result<void, Error> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    auto dir = target.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return Err(Error::system(ec));
    }
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // The random part and O_EXCL keep two writers off the same name.
    const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) /
                      ("." + target.filename().string() + "." + Uuid::new_v4().simple() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Err(errno_error(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than asked: if the first call takes 60 of 100, the next
        // starts at offset 60 and asks for 40.
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return Err(errno_error(code));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return Err(errno_error(code));
    }
    // Reached only after the flush succeeded. The rename swaps the name in one step, so a reader
    // opens either the old file or the new one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return Err(errno_error(code));
    }
    return {};
}

}  // namespace

DaemonLease& DaemonLease::operator=(DaemonLease&& other) noexcept {
    if (this != &other) {
        // Gives up the lease already held before taking over the other one. The source is left at
        // -1, so its destructor closes nothing.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// May be called repeatedly: -1 marks an empty lease, so the destructor can follow an explicit
// release or a move.
void DaemonLease::release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

Result<DaemonLease, FilesError> DaemonLease::acquire(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& lock_file) {
    if (!data_dir.empty()) {
        std::error_code ec;
        const bool created = std::filesystem::create_directories(data_dir, ec);
        if (ec) return Err(FilesError(FilesErrc::data_dir, {data_dir.string()}, Error::system(ec)));
        // A folder made here holds the token: only the user may enter it. One the user made is left as it is.
        if (created) ::chmod(data_dir.c_str(), 0700);
    }
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err(FilesError(FilesErrc::lock_open, {lock_file.string()}, errno_error(errno)));
    // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK at once, reported as lock_held; other
    // errors become lock_failed with their cause.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return Err(FilesError(FilesErrc::lock_held, {lock_file.string()}));
        return Err(FilesError(FilesErrc::lock_failed, {lock_file.string()}, errno_error(code)));
    }
    return DaemonLease(fd);
}

Result<std::string, FilesError> load_or_create_token(const std::filesystem::path& token_file) {
    auto existing = read_file(token_file);
    if (!existing) return Err(FilesError(FilesErrc::token_read, {token_file.string()}, std::move(existing).error()));
    if (existing.value()) {
        // A file holding only blanks counts as no token and falls through to generation.
        auto token = trimmed(*existing.value());
        if (!token.empty()) return token;
    }

    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    // Two digits per byte, high half first: 0xA7 gives "a7", so 32 bytes give 64 digits.
    for (auto byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0F];
    }
    // The newline goes only into the file; trimmed drops it on the next start, so both runs return
    // the same text.
    if (auto written = replace_file(token_file, token + "\n", 0600); !written) {
        return Err(FilesError(FilesErrc::token_write, {token_file.string()}, std::move(written).error()));
    }
    return token;
}

std::string endpoint_text(std::string_view rpc_url) {
    std::string text = "{\"rpcUrl\":";
    protocol::json_writer::string(text, rpc_url);
    text += "}\n";
    return text;
}

Result<void, FilesError> publish_endpoint(const std::filesystem::path& endpoint_file, std::string_view rpc_url) {
    if (auto written = replace_file(endpoint_file, endpoint_text(rpc_url), 0600); !written) {
        return Err(FilesError(FilesErrc::endpoint_write, {endpoint_file.string()}, std::move(written).error()));
    }
    return {};
}

void withdraw_endpoint(const std::filesystem::path& endpoint_file, std::string_view rpc_url) {
    auto current = read_file(endpoint_file);
    // Compares the whole text with what publish_endpoint writes for this URL, so a change to
    // endpoint_text's format also decides which existing files are still recognised.
    if (current && current.value() && *current.value() == endpoint_text(rpc_url)) {
        std::error_code ignored;
        std::filesystem::remove(endpoint_file, ignored);
    }
}

}  // namespace quorvale::vezazazoz
