// download.hpp: fetching the chosen update package into the updates folder and proving it. A
// package already there is reused only when it still verifies; an interrupted transfer resumes
// with a byte range; the routes of the egress plan are tried in order; nothing is trusted before
// its size and SHA-256 match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/result.hpp"
#include "update/service.hpp"

namespace quorvale::agent::update::download {

// Hashing reads this much at a time.
inline constexpr std::size_t kHashBlock = 262144;
// The largest package the agent downloads: a release announcing more, or no size at all, is
// refused before any byte is fetched (the periodic check starts downloads by itself).
inline constexpr std::uint64_t kPackageSizeCeiling = 512ull * 1024 * 1024;

struct DownloadError {
    enum class Kind {
        client_unavailable,  // detail: the client build's failure text
        invalid_url,         // detail: the address or why none could be made
        request,             // detail: the HTTP client's error text
        status,              // status
        storage,             // path, error
        size_mismatch,       // expected, actual
        checksum_mismatch,   // expected_digest, actual_digest
        size_refused,        // expected (0: none announced)
        cancelled,
    };
    Kind kind = Kind::cancelled;
    std::string detail;
    long status = 0;
    std::filesystem::path path;
    std::error_code error;
    std::string error_text;  // an I/O error made from a message, shown alone
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    std::string expected_digest;
    std::string actual_digest;

    static DownloadError client_unavailable(std::string why) { return {.kind = Kind::client_unavailable, .detail = std::move(why)}; }
    static DownloadError invalid_url(std::string what) { return {.kind = Kind::invalid_url, .detail = std::move(what)}; }
    static DownloadError request(std::string why) { return {.kind = Kind::request, .detail = std::move(why)}; }
    static DownloadError bad_status(long code) { return {.kind = Kind::status, .status = code}; }
    static DownloadError storage(std::filesystem::path path, std::error_code error) {
        return {.kind = Kind::storage, .path = std::move(path), .error = error};
    }
    static DownloadError storage(std::filesystem::path path, std::string text) {
        return {.kind = Kind::storage, .path = std::move(path), .error_text = std::move(text)};
    }
    static DownloadError size_mismatch(std::uint64_t expected, std::uint64_t actual) {
        return {.kind = Kind::size_mismatch, .expected = expected, .actual = actual};
    }
    static DownloadError checksum_mismatch(std::string expected, std::string actual) {
        return {.kind = Kind::checksum_mismatch, .expected_digest = std::move(expected), .actual_digest = std::move(actual)};
    }
    static DownloadError size_refused(std::uint64_t announced) { return {.kind = Kind::size_refused, .expected = announced}; }
    static DownloadError cancelled() { return {.kind = Kind::cancelled}; }

    std::string display() const;
    // The failure a download reports for it; none for a cancel, which makes no failure.
    std::optional<protocol::UpdateFailureKind> failure_kind() const;
};

// Whether a 206 answer's Content-Range starts at `offset`: "bytes " and a decimal first byte
// (an optional "+", blanks around it) equal to the offset, in visible ASCII and tabs only.
bool content_range_starts_at(const std::string* header, std::uint64_t offset);

// The lower-case hex SHA-256 of the file's content, read in kHashBlock pieces. Blocking.
[[nodiscard]] Result<std::string, std::error_code> sha256_file_task(const std::filesystem::path& path);

// The file's size and digest against the candidate's (a size of 0 is not checked); the digest
// compared without regard to ASCII case.
boost::asio::awaitable<Result<void, DownloadError>> verify_file(std::filesystem::path path, UpdateCandidate candidate);

// Stores the byte count of the run `generation` and publishes it at most every 500 ms, and once
// more when it reaches the package's size; a cancelled or replaced run writes nothing.
void set_progress(UpdateService& service, std::uint64_t generation, std::uint64_t bytes);

// The verified package in <updates>/<version>/<asset>, fetched or reused.
boost::asio::awaitable<Result<std::filesystem::path, DownloadError>> download_package(
    std::shared_ptr<UpdateService> service, UpdateCandidate candidate, std::uint64_t generation,
    async::ShutdownToken cancel);

}  // namespace quorvale::agent::update::download
