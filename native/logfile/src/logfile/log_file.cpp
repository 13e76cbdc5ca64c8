// log_file.cpp: the agent's log file: appended records with UTC timestamps, banners, and one backup at 2 MiB.
// No user-space buffering: each record is one write call, so it is in the file when write_record returns.
#include "logfile/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/civil_date.hpp"
#include "base/text.hpp"

namespace quorvale::logfile {

namespace {

// The escapes are the UTF-8 bytes of the ellipsis U+2026; the "[" right after them also ends the
// last hex escape, which would swallow a following hex digit. The placeholder takes the number of
// bytes cut off.
constexpr std::string_view kTruncationFormat = " \xE2\x80\xA6[truncated {} bytes]";

class LogFileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quorvale_logfile"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};

// Reads errno, so it has to run before any further system call; the error paths here call it ahead
// of close(), which may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The log holds addresses, file names and account details: readable by its owner alone, also
// when an older file was left readable by others.
int owner_only(int fd, std::error_code& ec) {
    // A failed open passes straight through with errno still set by it, so the callers can wrap
    // ::open directly.
    if (fd < 0) {
        ec = last_error();
        return fd;
    }
    // The 0600 given to open() counts only when the file is created, so the mode is set again on
    // the descriptor for a file that already existed.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ec = last_error();
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_for_append(const std::filesystem::path& path, std::error_code& ec) {
    return owner_only(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600), ec);
}

// The fallback of rotate_and_reopen: the old contents are given up so that logging can go on in an
// empty file.
int open_truncated(const std::filesystem::path& path, std::error_code& ec) {
    return owner_only(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600), ec);
}

// Comparing with max - b keeps the test itself from overflowing: for a = max - 1 and b = 5 the
// result is max. A wrapped sum would be small and put off the next rotation.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The record as it goes into the file: trimmed, capped, one line per message line.
// The text as valid UTF-8 without trailing white space; `storage` holds it when it had to be repaired.
std::string_view valid_trimmed(std::string_view text, std::string& storage) {
    // The returned view may point into `storage`, so the caller must keep that string alive and
    // unchanged while it uses the view.
    if (!text::is_valid_utf8(text)) {
        storage = text::to_valid_utf8(text);
        text = storage;
    }
    return text::trim_end_white_space(text);
}

// For a warning "a\r\nb\n" the result is "<timestamp> WARN  a\n    b\n": the final newline is
// trimmed first, the carriage return goes with its line, and the padded label plus the separator
// gives two spaces.
std::string format_record(std::string_view timestamp, LogLevel level, std::string_view raw_text, bool repeat_note) {
    std::string storage;
    std::string_view text = valid_trimmed(raw_text, storage);

    std::string capped;
    // The limit counts bytes after trimming and covers the message only, so the finished record
    // can be longer. With 10,000 ASCII bytes, 8,192 are kept and the suffix reports 1808; a cut
    // that would split a character keeps slightly fewer.
    if (text.size() > kMaxMessageBytes) {
        const std::string_view kept = text::cut_at_char_boundary(text, kMaxMessageBytes);
        capped.reserve(kept.size() + 32);
        capped.append(kept);
        capped += fmt::format(fmt::runtime(kTruncationFormat), text.size() - kept.size());
        text = capped;
    }

    std::string record;
    record.reserve(timestamp.size() + text.size() + 16 + (repeat_note ? kRepeatNote.size() + 1 : 0));
    record.append(timestamp);
    record += ' ';
    record.append(level_label(level));
    record += ' ';
    bool first = true;
    for (;;) {
        const auto newline = text.find('\n');
        // On the last line `newline` is npos and substr takes all that is left. An empty text
        // still passes through once, giving a record with an empty message.
        std::string_view line = text.substr(0, newline);
        while (line.ends_with('\r')) line.remove_suffix(1);
        // Continuation lines are indented by four spaces, so a line of the message can't pass for
        // the start of a new record.
        if (!first) record.append("\n    ");
        record.append(line);
        first = false;
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    // Added after the cap, so a long message can't push the note out.
    if (repeat_note) {
        record += ' ';
        record.append(kRepeatNote);
    }
    record += '\n';
    return record;
}

}  // namespace

struct LogFile::State {
    std::string header;
    RepeatTable repeats;
    // Bytes in the current file, seeded with its size at opening and compared with the limit after
    // every complete write.
    std::uint64_t written = 0;
    // -1 means closed; write_all then drops its bytes and still reports success.
    int fd = -1;
    // Set while the banner of a rotation is written, so that banner can never start another rotation.
    bool writing_rotation_banner = false;
};

std::string_view level_label(LogLevel level) noexcept {
    static constexpr std::string_view kLabels[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    const auto index = static_cast<std::size_t>(level);
    // A value outside the enum is labelled ERROR instead of reading past the array, whose order
    // must follow the enum's numbers.
    return index < std::size(kLabels) ? kLabels[index] : kLabels[0];
}

std::error_code write_zero_error() {
    // An error_code keeps only a pointer to its category, so the category has to be static. The
    // value 1 is nonzero so that the code tests as an error.
    static const LogFileErrorCategory category;
    return {1, category};
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    // Integer division rounds toward zero, so a negative time would give negative remainders in
    // the fields below.
    if (since_epoch.count() < 0) return "1970-01-01T00:00:00.000Z";
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    const std::int64_t total = secs.count();
    const std::int64_t days = total / 86400;
    // 1714979289 s is 19849 days and 25689 s; 25689 / 3600 = 7, 25689 / 60 % 60 = 8 and 25689 % 60
    // = 9, hence 07:08:09. Milliseconds are cut off, not rounded.
    const std::int64_t rem = total % 86400;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, rem / 3600,
                       rem / 60 % 60, rem % 60, millis);
}

// LogFile::Locked

LogFile::Locked::Locked(LogFile& file, std::unique_lock<std::mutex> lock) : file_(&file), lock_(std::move(lock)) {
    // Relaxed order is enough because try_lock only asks whether the id is the calling thread's
    // own, and a thread always sees its own stores.
    file_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// Clearing the source's pointer keeps its destructor from wiping the owner while the new handle
// still holds the lock.
LogFile::Locked::Locked(Locked&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), lock_(std::move(other.lock_)) {}

LogFile::Locked::~Locked() {
    // This body runs before lock_ is released, so the id is cleared while the mutex is still held;
    // clearing it later could erase the id of the next holder.
    if (file_ != nullptr && lock_.owns_lock()) file_->owner_.store(std::thread::id(), std::memory_order_relaxed);
}

RepeatTable& LogFile::Locked::repeats() noexcept { return file_->state_->repeats; }
std::uint64_t LogFile::Locked::written() const noexcept { return file_->state_->written; }
bool LogFile::Locked::is_open() const noexcept { return file_->state_->fd >= 0; }

void LogFile::Locked::write_record(LogLevel level, std::string_view text, bool repeat_note) {
    const std::string record = format_record(format_timestamp(file_->clock_.wall_now()), level, text, repeat_note);
    // Each error from write_all leaves the file closed, and writes to a closed file succeed
    // silently, so the message appears once and not for every later record.
    if (const std::error_code ec = write_all(record)) {
        std::fprintf(stderr, "quorvale_logfile: writing %s failed: %s\n", file_->path_.c_str(), ec.message().c_str());
    }
}

std::error_code LogFile::Locked::write_banner(std::string_view text) {
    std::string block = fmt::format("====== {} pid={} {} ======\n{}", format_timestamp(file_->clock_.wall_now()),
                                    static_cast<long>(::getpid()), text, file_->state_->header);
    // Trimming and adding one newline ends the block the same way whether the header is empty or
    // already ends in newlines.
    block.resize(text::trim_end_white_space(block).size());
    block += '\n';
    return write_all(block);
}

std::error_code LogFile::Locked::write_all(std::string_view bytes) {
    State& state = *file_->state_;
    if (state.fd < 0) return {};
    std::string_view rest = bytes;
    // write() may take only part of the bytes, so the loop goes on with the remainder; a signal
    // before anything was written just repeats the call.
    while (!rest.empty()) {
        const std::size_t chunk = std::min<std::size_t>(rest.size(), INT_MAX);
        const ssize_t n = ::write(state.fd, rest.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, as retrying could loop forever; it sets no errno, hence
        // the separate error.
        if (n <= 0) {
            const std::error_code ec = n < 0 ? last_error() : write_zero_error();
            ::close(state.fd);
            state.fd = -1;
            return ec;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    state.written = saturating_add(state.written, bytes.size());
    // The check follows the write, so a record is never split between files and the file may pass
    // the limit by that last write: with a limit of 100, 90 written and 15 more, it ends at 105
    // and is then rotated.
    if (state.written < file_->max_bytes_ || state.writing_rotation_banner) return {};
    return rotate_and_reopen();
}

std::error_code LogFile::Locked::rotate_and_reopen() {
    State& state = *file_->state_;
    ::close(state.fd);
    state.fd = -1;
    state.written = 0;
    std::error_code ec = LogFile::rotate(file_->path_, file_->backup_path_);
    int fd = -1;
    if (!ec) fd = open_for_append(file_->path_, ec);
    if (ec) {
        std::fprintf(stderr, "quorvale_logfile: rotating %s failed: %s; truncating current file\n",
                     file_->path_.c_str(), ec.message().c_str());
        // The open helpers set `ec` only on failure, so the rotation's error would otherwise make
        // a successful truncation look failed.
        ec.clear();
        fd = open_truncated(file_->path_, ec);
        if (ec) return ec;
    }
    state.fd = fd;
    state.writing_rotation_banner = true;
    // Goes back through write_all, which adds the banner to the count just reset to zero.
    ec = write_banner(kRotatedBanner);
    state.writing_rotation_banner = false;
    return ec;
}

// LogFile

LogFile::LogFile(std::filesystem::path path, std::filesystem::path backup_path, std::uint64_t max_bytes,
                 const Clock& clock, int fd, std::uint64_t written, std::string header)
    : path_(std::move(path)),
      backup_path_(std::move(backup_path)),
      max_bytes_(max_bytes),
      clock_(clock),
      state_(std::make_unique<State>()) {
    state_->fd = fd;
    state_->written = written;
    state_->header = std::move(header);
}

// Only closes the descriptor; pending repeat summaries are lost unless drain_repeats ran before.
LogFile::~LogFile() {
    if (state_->fd >= 0) ::close(state_->fd);
}

Result<std::unique_ptr<LogFile>, Error> LogFile::open(const std::filesystem::path& dir, std::string_view stem,
                                                      std::string header, const Clock& clock,
                                                      std::uint64_t max_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err(Error::system(ec));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return Err(Error::system(ec));
    std::filesystem::path path = dir / fmt::format("{}.log", stem);
    std::filesystem::path backup_path = dir / fmt::format("{}.log.1", stem);
    if (::chmod(backup_path.c_str(), S_IRUSR | S_IWUSR) != 0 && errno != ENOENT) return Err(Error::system(last_error()));

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return Err(Error::system(last_error()));
    } else if (static_cast<std::uint64_t>(info.st_size) >= max_bytes) {
        if (auto rotate_error = rotate(path, backup_path)) return Err(Error::system(rotate_error));
    }

    const int fd = open_for_append(path, ec);
    if (fd < 0) return Err(Error::system(ec));
    // Measured after the possible rotation, so the count starts from the file really in use, zero
    // for a new one.
    if (::fstat(fd, &info) != 0) {
        ec = last_error();
        ::close(fd);
        return Err(Error::system(ec));
    }

    std::unique_ptr<LogFile> file(new LogFile(std::move(path), std::move(backup_path), max_bytes, clock, fd,
                                              static_cast<std::uint64_t>(info.st_size), std::move(header)));
    {
        Locked locked = file->lock();
        // The banner counts toward the limit: a file of 2,097,100 bytes passes the default limit
        // here and is rotated at once. The inner scope frees the lock before `file` is returned or
        // destroyed.
        if (auto banner_error = locked.write_banner(kSessionStartedBanner)) {
            if (file->state_->fd >= 0) {
                ::close(file->state_->fd);
                file->state_->fd = -1;
            }
            return Err(Error::system(banner_error));
        }
    }
    return file;
}

std::error_code LogFile::rotate(const std::filesystem::path& path, const std::filesystem::path& backup_path) {
    if (::unlink(backup_path.c_str()) != 0 && errno != ENOENT) return last_error();
    // Unlike a missing backup, a missing `path` is an error.
    if (::rename(path.c_str(), backup_path.c_str()) != 0) return last_error();
    return {};
}

// Must not be called by a thread that already holds a Locked, since the mutex isn't recursive.
LogFile::Locked LogFile::lock() { return Locked(*this, std::unique_lock(mutex_)); }

std::optional<LogFile::Locked> LogFile::try_lock() {
    // std::mutex must not be tried by its owner; a thread that panics while writing must just see "busy".
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return std::nullopt;
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return Locked(*this, std::move(guard));
}

// The temporary handle lives until the end of the statement, so the lock covers the whole write.
void LogFile::write_locked(LogLevel level, std::string_view text) { lock().write_record(level, text, false); }

void LogFile::write_deduplicated(LogLevel level, std::string_view raw_text) {
    std::string storage;
    const std::string_view text = valid_trimmed(raw_text, storage);
    if (text.empty()) return;
    const auto now = clock_.monotonic_now();
    Locked locked = lock();
    // The decision and its records share one lock, so no other thread's record gets between the
    // summaries and the new message that follows them.
    RepeatDecision decision = locked.repeats().observe(level, text, now);
    for (const auto& summary : decision.summaries) locked.write_record(summary.level, summary.line(), false);
    if (decision.write) locked.write_record(level, text, decision.note);
}

void LogFile::drain_repeats() {
    Locked locked = lock();
    for (const auto& summary : locked.repeats().drain()) locked.write_record(summary.level, summary.line(), false);
}

}  // namespace quorvale::logfile
