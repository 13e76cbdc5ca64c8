/*
 * Sends log records through a FileSink into a real log file and compares the text with what a
 * reader should find there. Both tests use a scratch folder and a manual clock, so time stamps
 * stay fixed and time spans come out as 0s. They read the file while it is still open, so a
 * written line must be visible to other readers at once.
 */
#include "logging/file_sink.hpp"

#include <gtest/gtest.h>

#include "logfile/clock.hpp"
#include "logging_test_support.hpp"

namespace quorvale::agent::logging {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(FileSink, WritesEventsAtTheirLevelWithTargetAndFields) {
    TempDir tmp;
    logfile::ManualClock clock;
    auto file = std::move(logfile::LogFile::open(tmp.path(), "agent", "", clock)).value();
    FileSink sink(*file);
    struct Row {
        log::Level level;
        const char* label;
    };
    const Row rows[] = {{log::Level::error, "ERROR"}, {log::Level::warn, "WARN "}, {log::Level::info, "INFO "},
                        {log::Level::debug, "DEBUG"}, {log::Level::trace, "TRACE"}};
    // Opening the file already puts a line in it, so the expected text starts from what is there.
    std::string expected = read_file(file->path());
    for (const auto& row : rows) {
        log::Field fields[] = {{"error", std::string("boom")}, {"attempt", 3}};
        sink.write(log::Record{row.level, "quorvale_agent::runtime", "could not register SIGTERM handler", fields, {}});
        expected += std::string("2024-05-06T07:08:09.000Z ") + row.label +
                    " quorvale_agent::runtime: could not register SIGTERM handler error=boom attempt=3\n";
    }
    EXPECT_EQ(read_file(file->path()), expected);
}

TEST(FileSink, EventsGoThroughRepeatSuppression) {
    TempDir tmp;
    logfile::ManualClock clock;
    auto file = std::move(logfile::LogFile::open(tmp.path(), "agent", "", clock)).value();
    FileSink sink(*file);
    for (int i = 0; i < 25; ++i) {
        log::Field fields[] = {{"attempt", i}};
        sink.write(log::Record{log::Level::warn, "quorvale_agent::daemon_client", "reconnect failed", fields, {}});
    }
    const std::string text = read_file(file->path());
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    // One line from opening plus the first ten of 25 records. A changing attempt does not make
    // records different; the other 15 wait for drain_repeats, whose summary shows the first
    // record's attempt=0.
    EXPECT_EQ(lines, 1u + 10u);
    file->drain_repeats();
    EXPECT_NE(read_file(file->path()).find(
                  " WARN  [suppressed 15 repeats over 0s] quorvale_agent::daemon_client: reconnect failed attempt=0\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quorvale::agent::logging
