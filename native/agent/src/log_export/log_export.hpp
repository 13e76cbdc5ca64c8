// log_export.hpp: choosing and reading log files for a support bundle, and the rules that take
// credentials, tokens, long queries and home-folder user names out of log text before it leaves
// the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quorvale::agent::log_export {

namespace net = boost::asio;

// What one log of a folder contributes: at most this much of its tail.
inline constexpr std::uint64_t kCollectedLogLimit = 32ull * 1024 * 1024;
// The bridge's log, read by the bundle on its own.
inline constexpr std::uint64_t kBridgeLogLimit = 4ull * 1024 * 1024;
// The newest this many logs of one folder are taken.
inline constexpr std::size_t kCollectedLogCount = 20;

struct CollectedLog {
    std::string name;     // the file name; bytes that are not UTF-8 show as U+FFFD
    std::string content;  // as read_log_file gives it
};

// "agent.log" and rotated "agent.log.3" qualify; "agent.log.1.gz", "x.log.old" and "x.log." do not.
bool is_log_file_name(std::string_view name) noexcept;

// The file's bytes; when it is longer than `limit`, only its last `limit` bytes behind the line
// "[truncated: first N bytes omitted]"; never more than `limit` bytes of it, however it grows.
// Only a regular file is read: a symbolic link in the last place, a FIFO or a device is refused
// (ELOOP, EINVAL) without waiting. Nothing partial on failure. Blocking.
Result<std::string, std::error_code> read_log_file_blocking(const std::filesystem::path& file, std::uint64_t limit);

// The same file read in pieces of about `piece` bytes and cleaned piece by piece, several pieces
// at once on helper threads, so that memory holds a few pieces whatever the log's size: `opened`
// is called once the file is open and found to be a regular file, then `clean` with each cleaned
// piece in order, on the calling thread (its error ends the read).
// The pieces end at line ends (a line longer than four pieces is cut at a character boundary), so
// the text is the one apply_sanitize_rules gives for the whole. Blocking.
Result<void, std::error_code> stream_clean_log_blocking(const std::filesystem::path& file, std::uint64_t limit,
                                                        const std::function<std::error_code()>& opened,
                                                        const std::function<std::error_code(std::string_view)>& clean,
                                                        std::size_t piece = std::size_t{1} << 20);

// A log file chosen from a folder, not yet read.
struct ChosenLog {
    std::string name;
    std::filesystem::path path;
};

// The newest twenty log files of the folder (regular files only, links not followed), newest
// first, equal times in listing order. A folder that cannot be read gives nothing. Blocking.
std::vector<ChosenLog> choose_log_files_blocking(const std::filesystem::path& folder);

// The chosen files read in that order; a file that cannot be read gives nothing. Blocking.
std::vector<CollectedLog> collect_log_files_blocking(const std::filesystem::path& folder);

// The same on the blocking pool.
net::awaitable<Result<std::string, std::error_code>> read_log_file(std::filesystem::path file, std::uint64_t limit);
net::awaitable<std::vector<CollectedLog>> collect_log_files(std::filesystem::path folder);

// The bytes as UTF-8 (invalid sequences as U+FFFD) with every sanitising rule applied in order.
std::string apply_sanitize_rules(std::string_view bytes);

// `text` with every occurrence of each of `values` (secrets the agent holds, known by value, such
// as its access key) replaced by "[REDACTED]"; an empty value is passed over.
std::string redact_known_values(std::string_view text, std::span<const std::string> values);

// Replaces each log's content by its sanitised text, several logs at once on threads of its own;
// the result is the same as one apply_sanitize_rules per log. Blocking.
void sanitize_logs_blocking(std::vector<CollectedLog>& logs);

// Runs job(0) .. job(count - 1), several at once on threads of its own, the biggest `weight`
// first; returns when all have ended. The sanitising rules are built before the threads start.
void run_concurrently(std::size_t count, const std::function<std::uint64_t(std::size_t)>& weight,
                      const std::function<void(std::size_t)>& job);

}  // namespace quorvale::agent::log_export
