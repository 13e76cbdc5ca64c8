// log_file.hpp: the agent's log file: appended records with UTC timestamps, banners, and one backup at 2 MiB.
// All state sits behind one lock; take it with lock() and write through the Locked handle, one record per write call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/result.hpp"
#include "logfile/clock.hpp"
#include "logfile/log_level.hpp"
#include "logfile/repeat_table.hpp"

namespace quorvale::logfile {

inline constexpr std::uint64_t kMaxBytes = 2'097'152;
// Longest message text kept in one record, before formatting.
inline constexpr std::size_t kMaxMessageBytes = 8'192;
inline constexpr std::string_view kRepeatNote = "(repeated; identical messages are summarized for the next 60s)";
inline constexpr std::string_view kSessionStartedBanner = "session started";
inline constexpr std::string_view kRotatedBanner = "continued after rotation";

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; a time before 1970 prints as 1970-01-01T00:00:00.000Z.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The error of a write call that wrote nothing.
std::error_code write_zero_error();

class LogFile {
    struct State;

public:
    // Locked: the file's state while its lock is held. Every write goes through here.
    class Locked {
    public:
        // Formats and writes one record; a failure is reported on standard error and the record is lost.
        void write_record(LogLevel level, std::string_view text, bool repeat_note);
        // Writes "====== {timestamp} pid={pid} {text} ======" and the header lines.
        [[nodiscard]] std::error_code write_banner(std::string_view text);
        // Writes the bytes, counts them, and rotates once the limit is reached.
        [[nodiscard]] std::error_code write_all(std::string_view bytes);

        RepeatTable& repeats() noexcept;
        std::uint64_t written() const noexcept;
        bool is_open() const noexcept;

        Locked(Locked&& other) noexcept;
        Locked& operator=(Locked&&) = delete;
        ~Locked();

    private:
        friend class LogFile;
        Locked(LogFile& file, std::unique_lock<std::mutex> lock);

        std::error_code rotate_and_reopen();

        LogFile* file_;
        std::unique_lock<std::mutex> lock_;
    };

    // Creates `dir` (and its parents), opens "<stem>.log" there for appending (rotating it first when it has
    // reached the limit) and writes the "session started" banner with `header`.
    static Result<std::unique_ptr<LogFile>, Error> open(const std::filesystem::path& dir, std::string_view stem,
                                                        std::string header, const Clock& clock = system_clock(),
                                                        std::uint64_t max_bytes = kMaxBytes);
    // Removes `backup_path` (a missing one counts as removed), then renames `path` to it.
    [[nodiscard]] static std::error_code rotate(const std::filesystem::path& path,
                                                const std::filesystem::path& backup_path);

    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& backup_path() const noexcept { return backup_path_; }
    std::uint64_t max_bytes() const noexcept { return max_bytes_; }
    const Clock& clock() const noexcept { return clock_; }

    // Blocks until the lock is free.
    Locked lock();
    // Takes the lock only when it is free; never when this thread already holds it.
    std::optional<Locked> try_lock();

    // One record without the repeat note, under the lock.
    void write_locked(LogLevel level, std::string_view text);
    // One record through repeat suppression. Invalid UTF-8 becomes U+FFFD; a blank text is dropped.
    void write_deduplicated(LogLevel level, std::string_view text);
    // Writes the summary of every entry with suppressed repeats and empties the table (at exit).
    void drain_repeats();

private:
    LogFile(std::filesystem::path path, std::filesystem::path backup_path, std::uint64_t max_bytes, const Clock& clock,
            int fd, std::uint64_t written, std::string header);

    const std::filesystem::path path_;
    const std::filesystem::path backup_path_;
    const std::uint64_t max_bytes_;
    const Clock& clock_;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    std::unique_ptr<State> state_;
};

}  // namespace quorvale::logfile
