// download.cpp: the package download with resume, route fallback, progress and verification.
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "update/log_target.hpp"
#include "base/os_error.hpp"
#include "egress/egress.hpp"
#include "state/atomic_file.hpp"
#include "state/full_sync.hpp"
#include "update/release_lookup.hpp"

namespace quorvale::agent::update::download {

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::UpdateFailureKind;

constexpr log::Logger kDownloadLog("quorvale_agent::update::download");

constexpr std::chrono::milliseconds kProgressInterval{500};
// Body pieces are gathered up to this size before one write on the blocking pool.
constexpr std::size_t kWriteBatch = 1 << 20;

// Must run straight after the failed call, because a later system call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The system's description followed by its number, as the platform's I/O error prints it.
std::string io_text(const std::error_code& error, const std::string& text) {
    // A stored text wins over the error code. With no text and a zero code the result is empty, so
    // no description is made for a success code.
    if (!text.empty() || !error) return text;
    return os_error_text(error);
}

// A job on the blocking pool; a job that ends by throwing counts as an I/O error of the path.
template <typename F>
net::awaitable<Result<std::invoke_result_t<F&>, DownloadError>> blocking(const fs::path& path, F job) {
    try {
        auto running = async::run_blocking(std::move(job));
        co_return co_await std::move(running);
    } catch (const std::exception& failure) {
        // Cancellation of the coroutine also arrives as an exception. It has to travel on
        // unchanged, otherwise stopping the caller would be reported as a storage error of this
        // path.
        if (async::is_cancellation(std::current_exception())) throw;
        co_return Err(DownloadError::storage(path, std::string("background task failed: ") + failure.what()));
    }
}

// The file's size; nothing when it does not exist.
Result<std::optional<std::uint64_t>, std::error_code> size_of(const fs::path& path) {
    // There are three outcomes: an error, success holding nothing, and success holding a size.
    // Callers therefore unwrap twice, after a further unwrap for the pool job itself. ENOENT is
    // the one failure treated as absence; a denied folder, for instance, stays an error.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<std::uint64_t>();
        return Err(last_error());
    }
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size));
}

// Removes the file; one that is already gone counts as removed.
Result<void, std::error_code> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(last_error());
    return {};
}

// Accepts tab and the range 0x20 to 0x7E, so control characters, DEL and every byte from 0x80 up
// make the text unusable. Empty text passes, which is why content_range_starts_at tests for it
// separately.
bool visible_or_tab(std::string_view text) {
    for (const unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// The result is a view into the caller's text and must not outlive it. Text made up of blanks
// alone becomes empty.
std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// sha256_file_task writes lower-case digits while the expected digest may use capitals, so letter
// case must not decide the match.
bool same_digest(std::string_view computed, std::string_view expected) {
    return text::equals_ignoring_ascii_case(computed, expected);
}

// The partial file opened for one transfer; closed on every way out.
struct PartialFile {
    // -1 means there is nothing to close. Whoever closes or takes over the descriptor puts -1 here
    // first, so the destructor cannot close a number that has since been given to another file.
    // The destructor does not write `pending`; bytes not flushed by then are lost.
    int fd = -1;
    std::string pending;  // written at the next flush
    ~PartialFile() {
        if (fd >= 0) ::close(fd);
    }
};

// One try over one route. run() reuses a valid finished package or continues the partial file,
// stream_body() fills that file, and finish() checks and renames it. The size of the file at
// `part_path` is the only resume record. The reference members must outlive run();
// download_package keeps their targets in its own coroutine frame while it awaits the attempt.
struct Attempt {
    std::shared_ptr<UpdateService> service;
    const UpdateCandidate& candidate;
    std::uint64_t generation;
    const async::ShutdownToken& cancel;
    const http_client::HttpClient& client;
    const egress::EgressRoute& route;
    fs::path dir;
    fs::path final_path;
    fs::path part_path;

    // Drops unwritten bytes, so a caller that wants to keep them flushes first. Calling it twice
    // is harmless because the descriptor is exchanged for -1.
    static void close_file(PartialFile& file) {
        file.pending.clear();
        if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
    }

    // Moves the gathered bytes into the job, which owns them while the coroutine is suspended; the
    // descriptor is only lent and stays open. The outer result tells whether the job itself threw,
    // the inner one whether the write failed, and both become storage errors.
    net::awaitable<Result<void, DownloadError>> flush(PartialFile& file) {
        if (file.pending.empty()) co_return Result<void, DownloadError>{};
        auto job = [fd = file.fd, bytes = std::move(file.pending)]() { return state::atomic_file::write_all(fd, bytes); };
        // A moved-from string has no guaranteed content, so it is emptied before the next pieces
        // are added.
        file.pending.clear();
        auto written_op = blocking(part_path, std::move(job));
        auto written = co_await std::move(written_op);
        if (!written) co_return Err(std::move(written).error());
        if (!written.value()) co_return Err(DownloadError::storage(part_path, written.value().error()));
        co_return Result<void, DownloadError>{};
    }

    // Gives the path of a verified package. The order matters: the folder must exist before
    // anything is opened in it, a finished package is tried before the network, and the partial
    // file is measured before the request because its size sets the range.
    net::awaitable<Result<fs::path, DownloadError>> run() {
        const std::uint64_t expected = candidate.size;
        auto made_op = blocking(dir, [dir = dir]() -> Result<void, std::error_code> {
            std::error_code error;
            fs::create_directories(dir, error);
            if (error) return Err(error);
            return {};
        });
        auto made = co_await std::move(made_op);
        if (!made) co_return Err(std::move(made).error());
        if (!made.value()) co_return Err(DownloadError::storage(dir, made.value().error()));

        auto cached_op = blocking(final_path, [path = final_path] { return size_of(path); });
        auto cached = co_await std::move(cached_op);
        if (!cached) co_return Err(std::move(cached).error());
        if (!cached.value()) co_return Err(DownloadError::storage(final_path, cached.value().error()));
        // A file under the final name is hashed again rather than accepted for its name alone,
        // since it may have changed since it was put there.
        if (cached.value().value()) {
            auto checked_op = verify_file(final_path, candidate);
            auto checked = co_await std::move(checked_op);
            if (checked) {
                // The file can vanish between the check and this second look, so absence is
                // reported as an error here instead of being dereferenced.
                auto size_op = blocking(final_path, [path = final_path] { return size_of(path); });
                auto size = co_await std::move(size_op);
                if (!size) co_return Err(std::move(size).error());
                if (!size.value() || !size.value().value()) {
                    co_return Err(DownloadError::storage(
                        final_path, size.value() ? std::make_error_code(std::errc::no_such_file_or_directory)
                                                 : size.value().error()));
                }
                // Nothing was transferred, but the status still has to show the full byte count.
                set_progress(*service, generation, *size.value().value());
                co_return final_path;
            }
            kDownloadLog.debug("cached update package invalid; downloading again", {{"error", checked.error().display()}});
            // Any failed check leads here, one that could not read the file included. Unlike
            // remove_file, this plain unlink reports a file that is already gone as an error.
            auto removed_op = blocking(final_path, [path = final_path] {
                return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
            });
            auto removed = co_await std::move(removed_op);
            if (!removed) co_return Err(std::move(removed).error());
            if (removed.value()) co_return Err(DownloadError::storage(final_path, removed.value()));
        }

        // Allows a single fresh start per attempt. Without it, a server that keeps refusing the
        // range would hold the loop forever.
        bool restarted = false;
        for (;;) {
            // The partial file decides where the transfer starts.
            auto partial_op = blocking(part_path, [path = part_path] { return size_of(path); });
            auto partial = co_await std::move(partial_op);
            if (!partial) co_return Err(std::move(partial).error());
            if (!partial.value()) co_return Err(DownloadError::storage(part_path, partial.value().error()));
            std::uint64_t offset = 0;
            if (const auto size = partial.value().value()) {
                // More bytes than the release announces cannot be a prefix of it, so the file goes
                // and the offset stays 0. With 1000 expected, a partial file of 1200 is removed,
                // one of 1000 goes straight to finish(), and one of 400 resumes at 400.
                if (expected != 0 && *size > expected) {
                    if (auto removed = co_await remove_part(); !removed) co_return Err(std::move(removed).error());
                } else if (expected != 0 && *size == expected) {
                    // A complete partial file needs no request; a range starting at its end would
                    // have no bytes left to ask for. Its content is still unproven, so finish()
                    // hashes it before the rename.
                    set_progress(*service, generation, *size);
                    co_return co_await finish();
                } else {
                    offset = *size;
                }
            }

            http_client::Request request{.url = route.url, .headers = route.headers};
            // An offset of 400 asks for "bytes=400-", the 401st byte up to the end. At offset 0
            // the header is left out and the request is an ordinary one.
            if (offset != 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
            // Both operations run together and the first to finish cancels the other. Index 0 of
            // the result is the cancellation, index 1 the response, so a stop request does not
            // wait for a slow server.
            auto opening = cancel.cancelled() || client.open(std::move(request));
            auto opened = co_await std::move(opening);
            if (opened.index() == 0) co_return Err(DownloadError::cancelled());
            auto& response = std::get<1>(opened);
            if (!response) co_return Err(DownloadError::request(response.error().display()));
            http_client::ResponseStream stream = std::move(response).value();

            bool append = false;
            const long status = stream.status();
            bool restart = false;
            if (status == 200) {
                // A 200 carries the whole body even when a range was asked for, so the old bytes
                // must be cut off rather than added to.
                append = false;
            } else if (status == 206) {
                // Appending is correct only if the part begins exactly at the current end of the
                // file; any other start would leave a gap or repeat bytes.
                if (content_range_starts_at(stream.head().header("Content-Range"), offset)) {
                    append = true;
                } else {
                    restart = true;
                }
            } else if (status == 416) {
                restart = true;
            } else {
                co_return Err(DownloadError::bad_status(status));
            }
            if (restart) {
                // A second refusal ends the attempt as status 416, also when the server really
                // sent a 206 with an unsuitable range.
                if (restarted) co_return Err(DownloadError::bad_status(416));
                restarted = true;
                if (auto removed = co_await remove_part(); !removed) co_return Err(std::move(removed).error());
                // The next round finds no partial file, so its offset is 0 and it sends no Range
                // header.
                continue;
            }

            // The start value is the number of bytes already on disk that are kept: the offset
            // when appending, 0 when the file is truncated.
            auto body_op = stream_body(stream, append ? offset : 0, append);
            auto body = co_await std::move(body_op);
            if (!body) co_return Err(std::move(body).error());
            co_return co_await finish();
        }
    }

    net::awaitable<Result<void, DownloadError>> remove_part() {
        auto removed_op = blocking(part_path, [path = part_path] { return remove_file(path); });
        auto removed = co_await std::move(removed_op);
        if (!removed) co_return Err(std::move(removed).error());
        if (!removed.value()) co_return Err(DownloadError::storage(part_path, removed.value().error()));
        co_return Result<void, DownloadError>{};
    }

    // Gathers pieces in memory, writes them in batches, then syncs and closes the file. Success
    // means that the body ended and was stored, not that it is complete or correct; finish()
    // decides that.
    net::awaitable<Result<void, DownloadError>> stream_body(http_client::ResponseStream& stream, std::uint64_t start,
                                                           bool append) {
        PartialFile file;
        auto opened_op = blocking(part_path, [path = part_path, append]() -> Result<int, std::error_code> {
            // O_APPEND writes behind the kept bytes, O_TRUNC empties the file first. O_CLOEXEC
            // keeps the descriptor out of programs started meanwhile.
            const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
            const int fd = ::open(path.c_str(), flags, 0666);
            if (fd < 0) return Err(last_error());
            return fd;
        });
        auto opened = co_await std::move(opened_op);
        if (!opened) co_return Err(std::move(opened).error());
        if (!opened.value()) co_return Err(DownloadError::storage(part_path, opened.value().error()));
        file.fd = *opened.value();

        // Counts from the start of the package, not of this response, so progress and the size
        // check include the resumed bytes.
        std::uint64_t count = start;
        set_progress(*service, generation, count);
        const std::uint64_t expected = candidate.size;
        for (;;) {
            auto reading = cancel.cancelled() || stream.next();
            auto read = co_await std::move(reading);
            if (read.index() == 0) {
                // A cancelled download keeps what it received, written out: the next one resumes
                // from there with a range. Every release is sized, so what stays is bounded.
                auto flushed = co_await flush(file);
                close_file(file);
                if (!flushed) co_return Err(std::move(flushed).error());
                co_return Err(DownloadError::cancelled());
            }
            auto& piece = std::get<1>(read);
            // The bytes received before a broken connection are still written out, so a later
            // download can resume from them if no further route is tried. The outcome of that
            // write is ignored because the request error is the one reported.
            if (!piece) {
                (void)co_await flush(file);
                co_return Err(DownloadError::request(piece.error().display()));
            }
            // An empty result marks the end of the body. A body that ends early also leaves
            // through here and is caught by the size check in finish().
            if (!piece.value()) break;
            const std::string& bytes = *piece.value();
            // The piece is counted before it is stored. Resuming at 400 with 1000 expected, a
            // piece of 500 gives 900 and is kept; another of 200 gives 1100 and ends the transfer
            // before it reaches the file.
            count += bytes.size();
            if (expected != 0 && count > expected) {
                // A body past the announced size is refused at once and its file removed.
                close_file(file);
                if (auto removed = co_await remove_part(); !removed) co_return Err(std::move(removed).error());
                co_return Err(DownloadError::size_mismatch(expected, count));
            }
            file.pending += bytes;
            // The buffer can pass the batch size by at most the last piece. What remains below the
            // limit at the end is written by the flush after the loop.
            if (file.pending.size() >= kWriteBatch) {
                if (auto flushed = co_await flush(file); !flushed) co_return Err(std::move(flushed).error());
            }
            set_progress(*service, generation, count);
        }
        if (auto flushed = co_await flush(file); !flushed) co_return Err(std::move(flushed).error());
        // The job takes over the descriptor and closes it whether or not the sync worked; a sync
        // error is reported ahead of a close error. Syncing comes before the rename in finish(),
        // so the final name is not given to data that is still only in memory.
        auto synced_op = blocking(part_path, [fd = std::exchange(file.fd, -1)]() -> Result<void, std::error_code> {
            auto synced = state::full_sync(fd);
            const bool closed = ::close(fd) == 0;
            if (!synced) return Err(synced.error());
            if (!closed) return Err(last_error());
            return {};
        });
        auto synced = co_await std::move(synced_op);
        if (!synced) co_return Err(std::move(synced).error());
        if (!synced.value()) co_return Err(DownloadError::storage(part_path, synced.value().error()));
        co_return Result<void, DownloadError>{};
    }

    // Verifies the partial file and gives it its final name.
    net::awaitable<Result<fs::path, DownloadError>> finish() {
        auto checked_op = verify_file(part_path, candidate);
        auto checked = co_await std::move(checked_op);
        if (!checked) {
            // Only a proven mismatch deletes the file, as resuming from wrong bytes would fail
            // again. After a storage error the bytes may be good, so they stay.
            const auto kind = checked.error().kind;
            if (kind == DownloadError::Kind::size_mismatch || kind == DownloadError::Kind::checksum_mismatch) {
                if (auto removed = co_await remove_part(); !removed) co_return Err(std::move(removed).error());
            }
            co_return Err(std::move(checked).error());
        }
        // Both names lie in the same folder, so the rename replaces the target in one step and a
        // reader does not see a half-filled package under the final name.
        auto renamed_op = blocking(final_path, [from = part_path, to = final_path] {
            return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
        });
        auto renamed = co_await std::move(renamed_op);
        if (!renamed) co_return Err(std::move(renamed).error());
        if (renamed.value()) co_return Err(DownloadError::storage(final_path, renamed.value()));
        co_return final_path;
    }
};

}  // namespace

std::string DownloadError::display() const {
    switch (kind) {
        case Kind::client_unavailable: return fmt::format("download HTTP client unavailable: {}", detail);
        case Kind::invalid_url: return fmt::format("invalid download URL: {}", detail);
        case Kind::request: return fmt::format("download request failed: {}", detail);
        case Kind::status: return fmt::format("download server returned status {}", status);
        case Kind::storage: return fmt::format("download storage error at {}: {}", path.string(), io_text(error, error_text));
        case Kind::size_mismatch: return fmt::format("downloaded size {} does not match expected {}", actual, expected);
        case Kind::checksum_mismatch: return fmt::format("SHA-256 mismatch: expected {}, got {}", expected_digest, actual_digest);
        case Kind::size_refused:
            if (expected == 0) return "the release announces no package size";
            return fmt::format("package size {} is above the limit of {} bytes", expected, kPackageSizeCeiling);
        case Kind::cancelled: return "download cancelled";
    }
    return "download cancelled";
}

// Groups the detailed kinds into those the update status knows. A cancelled download gives nothing
// because it is no failure to report.
std::optional<UpdateFailureKind> DownloadError::failure_kind() const {
    switch (kind) {
        case Kind::client_unavailable:
        case Kind::request:
        case Kind::status: return UpdateFailureKind::network;
        case Kind::invalid_url: return UpdateFailureKind::unknown;
        case Kind::storage: return UpdateFailureKind::storage;
        case Kind::size_mismatch:
        case Kind::size_refused:
        case Kind::checksum_mismatch: return UpdateFailureKind::verify;
        case Kind::cancelled: return std::nullopt;
    }
    return std::nullopt;
}

bool content_range_starts_at(const std::string* header, std::uint64_t offset) {
    if (header == nullptr || header->empty() || !visible_or_tab(*header)) return false;
    std::string_view text(*header);
    if (text.size() < 6 || !text.starts_with("bytes ")) return false;
    text.remove_prefix(6);
    std::string_view first = trim_blanks(text.substr(0, text.find('-')));
    // from_chars does not accept a plus sign, so one is dropped beforehand.
    if (first.starts_with('+')) first.remove_prefix(1);
    if (first.empty()) return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), value);
    // The whole field must be a number: "40x" stops before the end, and a value beyond 64 bits
    // gives a range error.
    if (error != std::errc() || end != first.data() + first.size()) return false;
    return value == offset;
}

// Reads and hashes block by block, so memory use does not grow with the package. It blocks its
// thread throughout, which is why verify_file runs it on the pool.
Result<std::string, std::error_code> sha256_file_task(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(last_error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return Err(std::make_error_code(std::errc::not_enough_memory));
    }
    std::vector<unsigned char> buffer(kHashBlock);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) return Err(last_error());
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Two hex digits per byte: the 32 bytes of SHA-256 give 64 characters. A byte 0xA7 becomes
    // "a7", high half first.
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// The arguments are taken by value so that they live in the coroutine across its suspensions. An
// expected size of 0 skips the size comparison, and the digest alone decides.
net::awaitable<Result<void, DownloadError>> verify_file(fs::path path, UpdateCandidate candidate) {
    auto sized_op = blocking(path, [path] { return size_of(path); });
    auto sized = co_await std::move(sized_op);
    if (!sized) co_return Err(std::move(sized).error());
    if (!sized.value()) co_return Err(DownloadError::storage(path, sized.value().error()));
    if (!sized.value().value()) {
        co_return Err(DownloadError::storage(path, std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    const std::uint64_t size = *sized.value().value();
    // Comparing sizes costs one stat, so a truncated file is refused without being read in full.
    if (candidate.size != 0 && candidate.size != size) co_return Err(DownloadError::size_mismatch(candidate.size, size));
    auto hashed_op = blocking(path, [path] { return sha256_file_task(path); });
    auto hashed = co_await std::move(hashed_op);
    if (!hashed) co_return Err(std::move(hashed).error());
    if (!hashed.value()) co_return Err(DownloadError::storage(path, hashed.value().error()));
    const std::string& digest = hashed.value().value();
    if (same_digest(digest, candidate.sha256)) co_return Result<void, DownloadError>{};
    // The expected digest is lowered so that both appear in the same form in the message.
    co_return Err(DownloadError::checksum_mismatch(text::to_ascii_lower(candidate.sha256), digest));
}

// Stores every count but limits how often listeners are told. After an announcement at 0 ms, a
// call at 300 ms only updates the number and one at 500 ms announces again. The first call without
// an earlier announcement and a complete download are announced at once.
void set_progress(UpdateService& service, std::uint64_t generation, std::uint64_t bytes) {
    const auto now = service.clock().now();
    service.with_state_publish_if([&](UpdateState& state) {
        // A download that has ended or been replaced by a newer generation must not overwrite the
        // progress now shown.
        if (!state.download_cancel || state.download_generation != generation) return false;
        state.status.downloaded_bytes = bytes;
        const bool complete = state.status.asset_size != 0 && bytes >= state.status.asset_size;
        bool publish = !state.last_progress_at.has_value();
        // The order is tested before subtracting, so a time earlier than the last announcement
        // does not count as an elapsed interval.
        if (!publish && now >= *state.last_progress_at) publish = now - *state.last_progress_at >= kProgressInterval;
        publish = publish || complete;
        if (publish) state.last_progress_at = now;
        return publish;
    });
}

// Refuses unsuitable names and sizes before any package request, then tries the planned routes in
// order until one yields a verified file. Candidate and token are held by value because the
// attempts refer to them across suspensions.
net::awaitable<Result<fs::path, DownloadError>> download_package(std::shared_ptr<UpdateService> service,
                                                                 UpdateCandidate candidate, std::uint64_t generation,
                                                                 async::ShutdownToken cancel) {
    // The names become paths under the updates folder: only plain file names may.
    if (!plain_file_name(candidate.version) || !plain_file_name(candidate.asset_name)) {
        co_return Err(DownloadError::invalid_url(
            fmt::format("unsafe package name {}/{}", candidate.version, candidate.asset_name)));
    }
    auto address = download_endpoint_url(service->preferred_base(), candidate.asset_name, candidate.tag);
    if (!address) co_return Err(DownloadError::invalid_url(address.error().display()));
    auto planning = egress::resolve_plan(service->config().planner, *address, true);
    const egress::EgressPlan plan = co_await std::move(planning);
    auto choosing = egress::client_for_plan(service->download_cell(), plan.network);
    auto client = co_await std::move(choosing);
    if (!client) co_return Err(DownloadError::client_unavailable(client.error().display()));

    const fs::path dir = service->updates_dir() / candidate.version;
    const fs::path final_path = dir / candidate.asset_name;
    const fs::path part_path = dir / (candidate.asset_name + ".part");
    // Size 0 is refused too, so every attempt started below has a real limit for its body. The
    // test comes after the paths are built because it removes the partial file; a failed removal
    // does not hide the refusal.
    if (candidate.size == 0 || candidate.size > kPackageSizeCeiling) {
        // Whatever an earlier attempt left of it goes too.
        auto removed_op = blocking(part_path, [path = part_path] { return remove_file(path); });
        (void)co_await std::move(removed_op);
        co_return Err(DownloadError::size_refused(candidate.size));
    }
    std::optional<DownloadError> last;
    bool first = true;
    for (const auto& route : plan.routes) {
        // The first route may resume what an earlier download left. Each later one starts from an
        // empty file, so bytes from a failed route are not joined to those of the next.
        if (!first) {
            auto removed_op = blocking(part_path, [path = part_path] { return remove_file(path); });
            auto removed = co_await std::move(removed_op);
            if (!removed) co_return Err(std::move(removed).error());
            if (!removed.value()) co_return Err(DownloadError::storage(part_path, removed.value().error()));
        }
        first = false;
        Attempt attempt{service, candidate, generation, cancel, *client, route, dir, final_path, part_path};
        auto tried = co_await attempt.run();
        if (tried) co_return std::move(tried).value();
        auto error = std::move(tried).error();
        // Another address cannot mend a local disk error, and a cancelled download must not start
        // again elsewhere. Network, status and verification errors move on to the next route.
        if (error.kind == DownloadError::Kind::storage || error.kind == DownloadError::Kind::cancelled) co_return Err(std::move(error));
        if (route.plugin) {
            kLog.warn("plugin-routed update download failed; falling back to the original address",
                            {{"plugin", *route.plugin}, {"error", error.display()}});
        }
        last = std::move(error);
    }
    // When all routes fail, the caller gets the error of the last one. A plan with no routes
    // leaves nothing here and is reported as an invalid address.
    if (last) co_return Err(std::move(*last));
    co_return Err(DownloadError::invalid_url(*address));
}

}  // namespace quorvale::agent::update::download
