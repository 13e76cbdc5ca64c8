/*
 * Exercises the suppression of repeated log messages, from the identity of a message to the
 * summary that replaces its hidden repeats. Two messages count as the same when their level and
 * their text with digits folded agree. A table writes ten of them per sixty-second window, hides
 * the rest, and hands back summaries from a later observe or from drain. The caller passes the
 * time to each observe, so the tests step through windows without sleeping.
 */
#include "logfile/repeat_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvale::logfile {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// The tests use only offsets from this fixed start, so the expected spans are exact.
const Time t0 = Time(std::chrono::hours(5));

TEST(RepeatIdentity, DigitRunsBecomeOneHash) {
    struct Row {
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"", ""},
        {"retry 1 of 12", "retry # of #"},
        {"123", "#"},
        {"a1b22c333", "a#b#c#"},
        {"port 8080\nline 2", "port #\nline #"},
        {"no digits", "no digits"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(normalize_digits(row.text), row.expected);
    }
}

// Both port messages fold to "listening on port #" and share a digest, whereas "retry #" and
// "retry x" differ. The last check shows that the digest covers text after the first line, even
// though a summary shows only that line.
TEST(RepeatIdentity, DigestIgnoresDigitsButNotLevelOrWords) {
    EXPECT_EQ(message_digest(LogLevel::warn, "listening on port 8080"), message_digest(LogLevel::warn, "listening on port 9"));
    EXPECT_NE(message_digest(LogLevel::warn, "listening on port 8080"), message_digest(LogLevel::error, "listening on port 8080"));
    EXPECT_NE(message_digest(LogLevel::warn, "retry 1"), message_digest(LogLevel::warn, "retry x"));
    EXPECT_NE(message_digest(LogLevel::warn, "a\nb"), message_digest(LogLevel::warn, "a\nc"));
}

TEST(RepeatSummaryText, IsTheFirstLineCutAt240Bytes) {
    const std::string a239(239, 'a');
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In the last row the text is 239 + 2 + 1 = 242 bytes and byte 240 falls inside the two-byte
    // character, so the cut moves back to 239. The ellipsis is added after the cut and does not
    // count towards the 240 bytes.
    const Row rows[] = {
        {"single line", "hello", "hello"},
        {"first line only", "first\r\nsecond", "first"},
        {"only one carriage return goes", "first\r\r\nsecond", "first\r"},
        {"exactly 240 bytes", std::string(240, 'b'), std::string(240, 'b')},
        {"longer line is cut", std::string(241, 'b'), std::string(240, 'b') + "\u2026"},
        {"cut moves back to a character start", a239 + "\u00e9" + "x", a239 + "\u2026"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(summary_text(row.text), row.expected);
    }
}

TEST(RepeatSummaryLine, KeepsThePluralAndTheSpan) {
    EXPECT_EQ((RepeatSummary{"x", 0, 1, LogLevel::info}.line()), "[suppressed 1 repeats over 0s] x");
    // The fields are given as text, seconds, count, level, so 59 and 1234 appear in the opposite
    // order in the line.
    EXPECT_EQ((RepeatSummary{"disk full", 59, 1234, LogLevel::warn}.line()), "[suppressed 1234 repeats over 59s] disk full");
}

TEST(RepeatTable, WritesTenPerWindowTheTenthWithTheNote) {
    RepeatTable table;
    for (int i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        const auto decision = table.observe(LogLevel::info, fmt::format("retry {}", i), t0 + i * 1s);
        EXPECT_TRUE(decision.write);
        EXPECT_EQ(decision.note, i == 10);
        EXPECT_TRUE(decision.summaries.empty());
    }
    // The window opened at t0 + 1s with "retry 1". Messages 11 to 59 are the 49 hidden ones, and
    // the last comes 58 s after the opening, which gives the numbers in the summary below.
    for (int i = 11; i <= 59; ++i) EXPECT_FALSE(table.observe(LogLevel::info, fmt::format("retry {}", i), t0 + i * 1s).write);

    // Sixty seconds after the window opened: the summary comes first, then a fresh window.
    const auto decision = table.observe(LogLevel::info, "retry 99", t0 + 61s);
    EXPECT_TRUE(decision.write);
    EXPECT_FALSE(decision.note);
    ASSERT_EQ(decision.summaries.size(), 1u);
    // The summary quotes the text that opened the window, neither the newest one nor the folded
    // form.
    EXPECT_EQ(decision.summaries[0].line(), "[suppressed 49 repeats over 58s] retry 1");
    EXPECT_EQ(decision.summaries[0].level, LogLevel::info);
    // The fresh window takes over the entry of the old one instead of adding a second.
    EXPECT_EQ(table.size(), 1u);
}

TEST(RepeatTable, SameTextAtAnotherLevelIsAnotherMessage) {
    RepeatTable table;
    for (int i = 0; i < 10; ++i) (void)table.observe(LogLevel::warn, "flaky", t0);
    EXPECT_FALSE(table.observe(LogLevel::warn, "flaky", t0).write);
    EXPECT_TRUE(table.observe(LogLevel::error, "flaky", t0).write);
}

TEST(RepeatTable, SweepClosesExpiredWindowsAtMostOncePerSecond) {
    RepeatTable table;
    // Twelve at one instant leave two hidden with a span of 0 s. The later calls come at 59.5 s,
    // 60.0 s and 60.6 s: the second is only 0.5 s after the sweep made by the first, the third 1.1
    // s after it.
    for (int i = 0; i < 12; ++i) (void)table.observe(LogLevel::warn, "noisy", t0);
    (void)table.observe(LogLevel::info, "other", t0 + 59500ms);
    // 60 s after "noisy" opened, but less than a second since the last sweep: no summary yet.
    EXPECT_TRUE(table.observe(LogLevel::info, "third", t0 + 60s).summaries.empty());
    // A sweep is due now; it reports "noisy" before an unrelated record.
    const auto decision = table.observe(LogLevel::info, "fourth", t0 + 60600ms);
    ASSERT_EQ(decision.summaries.size(), 1u);
    EXPECT_EQ(decision.summaries[0].line(), "[suppressed 2 repeats over 0s] noisy");
    EXPECT_EQ(decision.summaries[0].level, LogLevel::warn);
}

TEST(RepeatTable, ClockGoingBackSkipsTheSweep) {
    RepeatTable table;
    // The eleventh message is hidden, so closing this window by mistake would show up as a
    // summary. The next call comes 50 s before the window opened, and that negative age must not
    // be taken for an expired one.
    for (int i = 0; i < 11; ++i) (void)table.observe(LogLevel::warn, "noisy", t0 + 100s);
    EXPECT_TRUE(table.observe(LogLevel::info, "other", t0 + 50s).summaries.empty());
    EXPECT_EQ(table.size(), 2u);
}

// Ten messages are all written, so the window that expires has nothing to report, and neither has
// the new one opened at 70 s.
TEST(RepeatTable, EntryWithoutSuppressedRepeatsLeavesNoSummary) {
    RepeatTable table;
    for (int i = 0; i < 10; ++i) (void)table.observe(LogLevel::info, "ten times", t0);
    EXPECT_TRUE(table.observe(LogLevel::info, "ten times", t0 + 70s).summaries.empty());
    EXPECT_TRUE(table.drain().empty());
}

TEST(RepeatTable, FullTableEvictsTheOldestWindow) {
    RepeatTable table;
    // The oldest entry has suppressed repeats; the others open one millisecond apart.
    for (int i = 0; i < 11; ++i) (void)table.observe(LogLevel::info, "first message", t0);
    // The texts differ in their run of x because numbers would all fold to "message #" and fill a
    // single entry.
    for (std::size_t i = 1; i < kRepeatTableCapacity; ++i) {
        (void)table.observe(LogLevel::info, fmt::format("message {}", std::string(i, 'x')), t0 + i * 1ms);
    }
    ASSERT_EQ(table.size(), kRepeatTableCapacity);
    // No window is sixty seconds old yet, so this summary can only come from eviction.
    const auto decision = table.observe(LogLevel::info, "newcomer", t0 + 500ms);
    EXPECT_TRUE(decision.write);
    ASSERT_EQ(decision.summaries.size(), 1u);
    EXPECT_EQ(decision.summaries[0].text, "first message");
    EXPECT_EQ(table.size(), kRepeatTableCapacity);
    // The next eviction takes the next oldest, which has nothing to report.
    EXPECT_TRUE(table.observe(LogLevel::info, "another", t0 + 501ms).summaries.empty());
    // Eviction forgets the count too: this text had used up its ten, yet it is written again
    // within the same minute.
    EXPECT_TRUE(table.observe(LogLevel::info, "first message", t0 + 502ms).write);
}

TEST(RepeatTable, DrainReportsSuppressedEntriesAndEmptiesTheTable) {
    RepeatTable table;
    // Of fifteen messages at 0, 2, ... 28 s ten are written and five hidden, hence "5 repeats over
    // 28s". The three of "b" are all written, so drain drops that entry without a summary.
    for (int i = 0; i < 15; ++i) (void)table.observe(LogLevel::debug, "a", t0 + i * 2s);
    for (int i = 0; i < 3; ++i) (void)table.observe(LogLevel::debug, "b", t0);
    const auto summaries = table.drain();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].line(), "[suppressed 5 repeats over 28s] a");
    EXPECT_EQ(summaries[0].level, LogLevel::debug);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace quorvale::logfile
