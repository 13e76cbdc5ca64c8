/*
 * Checks the log file by writing through its public calls and comparing the bytes on disk, down to
 * blanks and line feeds. Most tests open a file in a fresh temporary directory under a manual
 * clock, so timestamps are fixed and time passes just when a test advances it. The expected text
 * is built from the same timestamp, the process id and a banner helper. Rotation, failing writes,
 * locking and repeat suppression are covered in turn, with real file system obstacles standing for
 * the failures.
 */
#include "logfile/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_files.hpp"

namespace quorvale::logfile {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_files::lines_of;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// The time at which a manual clock starts, as records show it. A change of that start breaks the
// expectations built on this constant, and also the two written out as 07:09:10 below.
constexpr std::string_view kTs = "2024-05-06T07:08:09.000Z";
const std::string kHeader = "  version: 0.6.3\n  args: \n";

// Builds the expected banner on its own instead of asking the log file for it. Trailing blanks go
// together with line feeds, so the default header's last line "  args: " is expected as "  args:".
// The process id makes the length vary between runs, so tests that need the size measure it.
std::string banner(std::string_view text, const std::string& header = kHeader) {
    std::string block = fmt::format("====== {} pid={} {} ======\n{}", kTs, ::getpid(), text, header);
    while (!block.empty() && (block.back() == '\n' || block.back() == ' ')) block.pop_back();
    return block + "\n";
}

// Records a failure and returns null instead of stopping the test, since a fatal assertion cannot
// be used in a function that returns a value. Callers must check for null before using the file.
// The clock is handed over by reference, and the tests declare it before the file so that it is
// destroyed later.
std::unique_ptr<LogFile> open_or_fail(const std::filesystem::path& dir, const Clock& clock,
                                      std::uint64_t max_bytes = kMaxBytes, const std::string& header = kHeader) {
    auto opened = LogFile::open(dir, "agent", header, clock, max_bytes);
    if (!opened) {
        ADD_FAILURE() << "open failed: " << opened.error().display();
        return nullptr;
    }
    return std::move(opened).value();
}

// What `write` adds to a fresh log file with an empty header.
std::string written_after_banner(const std::function<void(LogFile&)>& write) {
    TempDir tmp;
    ManualClock clock;
    auto file = open_or_fail(tmp.path(), clock, kMaxBytes, "");
    // This text matches no expected record, so the caller's comparison fails as well instead of
    // following a null pointer.
    if (!file) return "<not opened>";
    write(*file);
    const std::string text = read_file(file->path());
    const std::string opening = banner("session started", "");
    EXPECT_TRUE(text.starts_with(opening));
    // The minimum keeps substr from throwing when the file is shorter than the banner. In that
    // case the check above has already failed.
    return text.substr(std::min(opening.size(), text.size()));
}

TEST(LogTimestamp, FormatsUtcWithMilliseconds) {
    using std::chrono::system_clock;
    struct Row {
        const char* name;
        system_clock::time_point time;
        const char* expected;
    };
    // The fraction is cut, not rounded: 999999 us gives .999 and does not carry into the next
    // second. A time before 1970 shows as the epoch. The leap day row lies less than a second
    // before 1 March.
    const Row rows[] = {
        {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {"milliseconds are truncated", system_clock::time_point(1714979289s + 999999us), "2024-05-06T07:08:09.999Z"},
        {"leap day", system_clock::time_point(951868799s + 123ms), "2000-02-29T23:59:59.123Z"},
        {"before 1970", system_clock::time_point(-1ms), "1970-01-01T00:00:00.000Z"},
        {"end of a year", system_clock::time_point(1735689599s + 7ms), "2024-12-31T23:59:59.007Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(format_timestamp(row.time), row.expected);
    }
}

// The four-letter labels carry a trailing blank, which lets message text start in the same column
// at every level.
TEST(LogLevelLabel, IsAlwaysFiveCharacters) {
    EXPECT_EQ(level_label(LogLevel::error), "ERROR");
    EXPECT_EQ(level_label(LogLevel::warn), "WARN ");
    EXPECT_EQ(level_label(LogLevel::info), "INFO ");
    EXPECT_EQ(level_label(LogLevel::debug), "DEBUG");
    EXPECT_EQ(level_label(LogLevel::trace), "TRACE");
}

TEST(LogFileOpen, CreatesDirectoriesAndWritesSessionBanner) {
    TempDir tmp;
    ManualClock clock;
    // Neither "agent" nor "logs" exists yet, so opening has to create both levels.
    auto file = open_or_fail(tmp.path() / "agent" / "logs", clock);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), tmp.path() / "agent" / "logs" / "agent.log");
    EXPECT_EQ(file->backup_path(), tmp.path() / "agent" / "logs" / "agent.log.1");
    EXPECT_EQ(read_file(file->path()), banner("session started"));
}

TEST(LogFileOpen, BannerBlockEndsInExactlyOneLineFeed) {
    struct Row {
        const char* name;
        std::string header;
        std::string expected_tail;
    };
    // The middle row mixes empty lines with one that holds a blank; stripping line feeds alone
    // would leave that blank behind.
    const Row rows[] = {
        {"empty header", "", " session started ======\n"},
        {"blank lines after the header", "  a: b\n\n \n", " session started ======\n  a: b\n"},
        {"header without final line feed", "  a: b", " session started ======\n  a: b\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        ManualClock clock;
        auto file = open_or_fail(tmp.path(), clock, kMaxBytes, row.header);
        ASSERT_NE(file, nullptr);
        EXPECT_THAT(read_file(file->path()), ::testing::EndsWith(row.expected_tail));
    }
}

TEST(LogFileOpen, AppendsToExistingFile) {
    TempDir tmp;
    ManualClock clock;
    write_file(tmp.path() / "agent.log", "earlier run\n");
    auto file = open_or_fail(tmp.path(), clock);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_file(file->path()), "earlier run\n" + banner("session started"));
    // The counter must include the bytes that were there before opening. If it started at zero, an
    // appended file could grow past its limit before rotating.
    EXPECT_EQ(file->lock().written(), read_file(file->path()).size());
}

TEST(LogFileRecord, FormatsLinesLevelsAndNote) {
    const std::string note(kRepeatNote);
    struct Row {
        const char* name;
        LogLevel level;
        std::string text;
        bool note;
        std::string expected;
    };
    // Continuation lines are indented by four blanks, which tells them from the start of a record,
    // and the note goes after the last line, not the first. A text of white space alone still
    // gives a record here, with the blank after the label kept; skipping blank messages is left to
    // the deduplicated path.
    const Row rows[] = {
        {"info has two blanks", LogLevel::info, "hello", false, " INFO  hello\n"},
        {"trailing blanks and line feeds go", LogLevel::warn, "x  \n\n", false, " WARN  x\n"},
        {"unicode white space goes", LogLevel::warn, "x\u3000\u00a0\u2029", false, " WARN  x\n"},
        {"only white space", LogLevel::error, " \n\t", false, " ERROR \n"},
        {"carriage returns and empty middle line", LogLevel::debug, "a\r\n\r\nb", false, " DEBUG a\n    \n    b\n"},
        {"two carriage returns", LogLevel::trace, "a\r\r\nb", false, " TRACE a\n    b\n"},
        {"note after the last line", LogLevel::info, "first\nsecond", true, " INFO  first\n    second " + note + "\n"},
        {"invalid UTF-8 is replaced", LogLevel::info, "bad \xff byte", false, " INFO  bad \xEF\xBF\xBD byte\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The guard returned by lock() lives until the end of the full expression, so the record
        // is written while the lock is held.
        EXPECT_EQ(written_after_banner([&](LogFile& file) { file.lock().write_record(row.level, row.text, row.note); }),
                  std::string(kTs) + row.expected);
    }
}

TEST(LogFileRecord, CutsLongMessagesAtACharacterBoundary) {
    // Two bytes short of the 8192 limit, so the width of the next character decides the cut. The
    // two-byte "é" just fits and leaves 1 byte truncated. The three-byte "€" does not fit, so its
    // 3 bytes and "zz" make 5.
    const std::string a8190(8190, 'a');
    struct Row {
        const char* name;
        std::string text;
        std::string expected_message;
    };
    const Row rows[] = {
        {"exactly the limit", std::string(8192, 'a'), std::string(8192, 'a')},
        {"one byte over", std::string(8193, 'a'), std::string(8192, 'a') + " \u2026[truncated 1 bytes]"},
        {"trailing blanks do not count", std::string(8192, 'a') + "   \n", std::string(8192, 'a')},
        // "€" is three bytes at 8190..8192: the cut moves back to its first byte.
        {"cut inside a character", a8190 + "\u20ac" + "zz", a8190 + " \u2026[truncated 5 bytes]"},
        {"character ending at the limit", a8190 + "\u00e9" + "z", a8190 + "\u00e9" + " \u2026[truncated 1 bytes]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(written_after_banner([&](LogFile& file) { file.write_locked(LogLevel::info, row.text); }),
                  std::string(kTs) + " INFO  " + row.expected_message + "\n");
    }
}

// The full file is moved before anything is written, so the backup holds no new banner and the
// fresh file opens with "session started". The older backup is replaced, as one backup is kept.
TEST(LogFileRotation, ExistingFileAtTheLimitIsMovedAtOpening) {
    TempDir tmp;
    ManualClock clock;
    const std::string full(kMaxBytes, 'x');
    write_file(tmp.path() / "agent.log", full);
    write_file(tmp.path() / "agent.log.1", "older backup\n");
    auto file = open_or_fail(tmp.path(), clock);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_file(file->backup_path()), full);
    EXPECT_EQ(read_file(file->path()), banner("session started"));
}

TEST(LogFileRotation, RecordReachingTheLimitEndsTheFile) {
    const std::string record_text = "download finished";
    const std::string record = std::string(kTs) + " INFO  " + record_text + "\n";
    const std::size_t session_banner = banner("session started").size();
    struct Row {
        const char* name;
        std::size_t missing;  // bytes short of the limit after the record
        bool rotated;
    };
    const Row rows[] = {{"one byte short", 1, false}, {"exactly at the limit", 0, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        ManualClock clock;
        // Sized so that filler, banner and record together come to the limit minus the missing
        // bytes. Both rows stay below the limit at opening, so it is the record that decides.
        const std::string earlier(kMaxBytes - session_banner - record.size() - row.missing, 'x');
        write_file(tmp.path() / "agent.log", earlier);
        auto file = open_or_fail(tmp.path(), clock);
        ASSERT_NE(file, nullptr);
        file->write_locked(LogLevel::info, record_text);
        const std::string old_file = earlier + banner("session started") + record;
        // Rotation follows the record that reaches the limit. That record stays whole in the old
        // file, and the new file already has its banner before anything else is logged.
        if (row.rotated) {
            EXPECT_EQ(read_file(file->backup_path()), old_file);
            EXPECT_EQ(read_file(file->path()), banner("continued after rotation"));
            EXPECT_EQ(file->lock().written(), banner("continued after rotation").size());
        } else {
            EXPECT_FALSE(std::filesystem::exists(file->backup_path()));
            EXPECT_EQ(read_file(file->path()), old_file);
            EXPECT_EQ(file->lock().written(), kMaxBytes - 1);
        }
    }
}

TEST(LogFileRotation, BannerAtOpeningCanTriggerRotation) {
    TempDir tmp;
    ManualClock clock;
    // One byte below the limit is not moved at opening, but the session banner then crosses it.
    // The backup therefore ends with that banner and is larger than the limit, while the new file
    // starts with the continuation banner.
    write_file(tmp.path() / "agent.log", std::string(kMaxBytes - 1, 'x'));
    auto file = open_or_fail(tmp.path(), clock);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_file(file->backup_path()), std::string(kMaxBytes - 1, 'x') + banner("session started"));
    EXPECT_EQ(read_file(file->path()), banner("continued after rotation"));
}

TEST(LogFileRotation, FailedRotationTruncatesTheCurrentFile) {
    TempDir tmp;
    ManualClock clock;
    // A non-empty directory in the backup's place cannot be removed.
    std::filesystem::create_directories(tmp.path() / "agent.log.1" / "keep");
    // The small limit leaves room for the opening banner, while the 300-byte message below reaches
    // it whatever the length of the process id.
    auto file = open_or_fail(tmp.path(), clock, 300);
    ASSERT_NE(file, nullptr);
    ::testing::internal::CaptureStderr();
    file->write_locked(LogLevel::warn, std::string(300, 'y'));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, fmt::format("quorvale_logfile: rotating {} failed: Is a directory; truncating current file\n",
                               file->path().string()));
    // Truncation also drops the record that set off the rotation; the file starts again with just
    // the banner.
    EXPECT_EQ(read_file(file->path()), banner("continued after rotation"));
    // A failed rotation must not end logging: the same file goes on taking records.
    file->write_locked(LogLevel::info, "still logging");
    EXPECT_THAT(read_file(file->path()), ::testing::EndsWith(" INFO  still logging\n"));
}

TEST(LogFileOpen, ReportsFailures) {
    TempDir tmp;
    ManualClock clock;
    write_file(tmp.path() / "not-a-dir", "x");
    // A regular file stands where a directory is needed, so creating "logs" below it fails.
    auto blocked = LogFile::open(tmp.path() / "not-a-dir" / "logs", "agent", kHeader, clock);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().display(), "Not a directory");

    // The first banner cannot be written: the opening fails.
    std::filesystem::create_symlink("/dev/full", tmp.path() / "agent.log");
    // On Linux /dev/full can be opened, but each write to it fails for lack of space. The opening
    // itself thus succeeds and the banner is the first thing to fail.
    auto full = LogFile::open(tmp.path(), "agent", kHeader, clock);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().display(), "No space left on device");
}

// The descriptor this process holds open on `path`, or -1.
int open_descriptor_of(const std::filesystem::path& path) {
    // Each entry here is named after a descriptor number and links to what that descriptor has
    // open.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code overload gives an empty path instead of throwing when an entry cannot be
        // read. The comparison is by spelling, so the path must be written as the kernel reports
        // it, without symbolic links in it.
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

TEST(LogFileWrite, FailedWriteClosesTheFileForGood) {
    TempDir tmp;
    ManualClock clock;
    auto file = open_or_fail(tmp.path(), clock, kMaxBytes, "");
    ASSERT_NE(file, nullptr);
    const std::string before = read_file(file->path());
    // From now on every write to the log's descriptor fails as on a full disk.
    const int fd = open_descriptor_of(file->path());
    ASSERT_GE(fd, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // Puts the full device behind the descriptor number the log file already uses. The log file
    // keeps writing to that number and meets the error as it would in the middle of a run.
    ASSERT_EQ(::dup2(full, fd), fd);
    ::close(full);

    ::testing::internal::CaptureStderr();
    file->write_locked(LogLevel::info, "this record is lost");
    EXPECT_FALSE(file->lock().is_open());
    file->write_locked(LogLevel::info, "and so is this one, silently");
    // Two records are lost but one message is expected: the first failure closes the file, and
    // later writes return without a report.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("quorvale_logfile: writing {} failed: No space left on device\n", file->path().string()));
    // The path still names the real file, which must not have changed since the descriptor was
    // redirected.
    EXPECT_EQ(read_file(file->path()), before);
}

TEST(LogFileLock, TryLockNeverWaitsAndNeverReentersItsOwner) {
    TempDir tmp;
    ManualClock clock;
    auto file = open_or_fail(tmp.path(), clock);
    ASSERT_NE(file, nullptr);
    {
        auto held = file->lock();
        // The owning thread gets nothing instead of a second guard or a deadlock. Panic logging
        // depends on this, as a panic can start in a thread that holds the lock.
        EXPECT_FALSE(file->try_lock().has_value());
        // Starts as true so that the check passes only if the thread really ran and was refused.
        // The join comes before the read, so there is no race on it.
        bool other_thread_got_it = true;
        std::thread([&] { other_thread_got_it = file->try_lock().has_value(); }).join();
        EXPECT_FALSE(other_thread_got_it);
    }
    // The guard went out of scope with the block above, which shows that the refusals came from
    // the held lock and not from a lasting state.
    EXPECT_TRUE(file->try_lock().has_value());
}

TEST(LogFileRepeats, TenRepeatsThenTheSummaryLine) {
    TempDir tmp;
    ManualClock clock;
    auto file = open_or_fail(tmp.path(), clock, kMaxBytes, "");
    ASSERT_NE(file, nullptr);
    // The numbers differ, but digit runs count as equal, so all eleven fall into one window. Ten
    // are written and the eleventh is suppressed.
    for (int i = 1; i <= 11; ++i) file->write_deduplicated(LogLevel::warn, fmt::format("retry {} failed\n", i));
    clock.advance(61s);
    file->write_deduplicated(LogLevel::warn, "retry 12 failed");

    const auto lines = lines_of(read_file(file->path()));
    // One banner line, as the header is empty, then ten records, then the summary and the record
    // that brought it out.
    ASSERT_EQ(lines.size(), 1u + 10u + 2u);
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(lines[i], fmt::format("{} WARN  retry {} failed", kTs, i));
    EXPECT_EQ(lines[10], fmt::format("{} WARN  retry 10 failed {}", kTs, kRepeatNote));
    // The summary shows the text of the first occurrence and the time of writing, 61 s after the
    // start. Its span is 0s because the clock stood still during the eleven calls.
    EXPECT_EQ(lines[11], "2024-05-06T07:09:10.000Z WARN  [suppressed 1 repeats over 0s] retry 1 failed");
    EXPECT_EQ(lines[12], "2024-05-06T07:09:10.000Z WARN  retry 12 failed");
}

TEST(LogFileRepeats, DrainAtExitWritesTheRemainingSummaries) {
    TempDir tmp;
    ManualClock clock;
    auto file = open_or_fail(tmp.path(), clock, kMaxBytes, "");
    ASSERT_NE(file, nullptr);
    // Occurrences come at seconds 0 to 12. The first ten are written and those at 10, 11 and 12
    // are suppressed, so the span is 12s although the clock ends at 13.
    for (int i = 0; i < 13; ++i) {
        file->write_deduplicated(LogLevel::error, "daemon unreachable\nsecond line");
        clock.advance(1s);
    }
    file->write_deduplicated(LogLevel::info, "   \n");  // blank: neither written nor counted
    // Written straight to the file without going through the repeat table, so it adds one line and
    // no summary of its own.
    file->write_locked(LogLevel::error, "agent exited with error: boom");
    file->drain_repeats();
    file->drain_repeats();  // the table is empty now: nothing more

    const auto lines = lines_of(read_file(file->path()));
    ASSERT_EQ(lines.size(), 1u + 20u + 2u);
    EXPECT_EQ(lines[1], fmt::format("{} ERROR daemon unreachable", kTs));
    EXPECT_EQ(lines[2], "    second line");
    EXPECT_THAT(lines[20], HasSubstr("    second line (repeated;"));
    EXPECT_THAT(lines[21], HasSubstr(" ERROR agent exited with error: boom"));
    // The window is still open at the drain, yet its summary is written, and it shows the first
    // line of the message without "second line".
    EXPECT_THAT(lines[22], ::testing::EndsWith(" ERROR [suppressed 3 repeats over 12s] daemon unreachable"));
}

}  // namespace
}  // namespace quorvale::logfile
