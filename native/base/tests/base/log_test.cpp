/*
 * Checks the logging code from filter text to finished line. The filter tests parse directive
 * lists strictly and leniently and ask which levels pass for a target. The logger test sends
 * events through the process-wide filter into a capture, while the line tests build records by
 * hand and compare the formatted text, control characters and masked addresses included. Filter
 * and sink are shared by the whole process, so a test that changes them affects those that run
 * after it unless the state is put back.
 */
#include "base/log.hpp"
#include "base/log_capture.hpp"

#include <gtest/gtest.h>

namespace quorvale::log {
namespace {

// For `quorvale_agent::runtime` the longest match is `quorvale_agent=debug`, so debug passes and
// trace does not. `quorvale_agent::sound=off` blocks even errors, and a target no directive names
// falls back to the bare `warn`.
TEST(LogFilter, LongestMatchingDirectiveWins) {
    auto parsed = Filter::parse("warn, quorvale_agent=debug, quorvale_agent::gateway=trace, quorvale_agent::sound=off");
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    const Filter& filter = *parsed;
    struct Row {
        const char* target;
        Level level;
        bool enabled;
    };
    const Row rows[] = {
        {"other_crate", Level::warn, true},
        {"other_crate", Level::info, false},
        {"quorvale_agent", Level::debug, true},
        {"quorvale_agent::runtime", Level::debug, true},
        {"quorvale_agent::runtime", Level::trace, false},
        {"quorvale_agent::gateway::session", Level::trace, true},
        {"quorvale_agent::sound", Level::error, false},
        // A directive covers whole path segments only.
        {"quorvale_agentx", Level::info, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.target) + " " + std::string(level_name(row.level)));
        EXPECT_EQ(filter.enabled(row.level, row.target), row.enabled);
    }
}

// The strict parser refuses the whole text for one bad directive and quotes that directive in the
// error.
TEST(LogFilter, RejectsUnknownLevels) {
    auto parsed = Filter::parse("quorvale_agent=loud");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().display(), "invalid log filter directive: quorvale_agent=loud");
}

// Bad directives are reported in input order with their reason, and the good ones still apply. The
// empty entries left by the two trailing commas are dropped without a report, which is why only
// two are skipped.
TEST(LogFilter, LenientParseSkipsBadDirectivesAndKeepsTheRest) {
    auto lenient = Filter::parse_lenient("info, quorvale_agent=loud, =debug, quorvale_agent::gateway=trace,,");
    ASSERT_EQ(lenient.skipped.size(), 2u);
    EXPECT_EQ(lenient.skipped[0].directive, "quorvale_agent=loud");
    EXPECT_EQ(lenient.skipped[0].reason, "unknown level `loud`");
    EXPECT_EQ(lenient.skipped[1].directive, "=debug");
    EXPECT_EQ(lenient.skipped[1].reason, "missing target before `=`");
    EXPECT_EQ(lenient.filter.level_for("quorvale_agent::runtime"), Level::info);
    EXPECT_EQ(lenient.filter.level_for("quorvale_agent::gateway::session"), Level::trace);

    auto clean = Filter::parse_lenient("debug");
    EXPECT_TRUE(clean.skipped.empty());
    EXPECT_EQ(clean.filter.level_for("anything"), Level::debug);
    // Without a bare level only errors pass, as with the strict parser.
    EXPECT_EQ(Filter::parse_lenient("quorvale_agent=info").filter.level_for("other"), Level::error);
}

// Names match without regard to case, `warning` is a second spelling of warn, and an unknown name
// gives nullopt instead of a default level.
TEST(LogLevel, ParsesTheAcceptedNames) {
    EXPECT_EQ(parse_level("warning"), Level::warn);
    EXPECT_EQ(parse_level("WARN"), Level::warn);
    EXPECT_EQ(parse_level("Trace"), Level::trace);
    EXPECT_EQ(parse_level("verbose"), std::nullopt);
}

TEST(Logger, EventsCarryTargetMessageAndFields) {
    ScopedCapture capture;
    Filter filter(Level::info);
    // Only this target goes down to debug. The gateway logger stays at the filter's base level of
    // info, so its debug event below never reaches the capture.
    filter.set("quorvale_agent::runtime", Level::debug);
    set_filter(filter);

    constexpr Logger runtime_log("quorvale_agent::runtime");
    constexpr Logger gateway_log("quorvale_agent::gateway");
    runtime_log.debug("runtime started", {{"workers", 4}, {"tray", false}});
    gateway_log.debug("left out by the filter");
    // An Error can be passed as a field value and is recorded as its display text.
    gateway_log.warn("listener replaced", {{"error", Error::message("address in use")}});

    auto records = capture.records();
    // Stop here on a wrong count, since the checks below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "quorvale_agent::runtime");
    EXPECT_EQ(records[0].message, "runtime started");
    EXPECT_EQ(records[0].field("workers"), "4");
    EXPECT_EQ(records[0].field("tray"), "false");
    EXPECT_EQ(records[1].level, Level::warn);
    EXPECT_EQ(records[1].field("error"), "address in use");
}

TEST(LogLine, ShowsLevelTargetMessageAndFields) {
    Field fields[] = {{"error", std::string("boom")}, {"attempt", 3}};
    Record record{Level::warn, "quorvale_agent::runtime", "could not register SIGTERM handler", fields, {}};
    EXPECT_EQ(format_line(record), "WARN quorvale_agent::runtime: could not register SIGTERM handler error=boom attempt=3");
}

TEST(LogLine, EventFormLeavesTheLevelOut) {
    // The event form is the same line without its leading level, for output that shows the level
    // by other means.
    Field fields[] = {{"port", 17800}};
    Record record{Level::info, "quorvale_agent::gateway", "listening", fields, {}};
    EXPECT_EQ(format_event(record), "quorvale_agent::gateway: listening port=17800");
}

TEST(LogLine, FieldValuesCarryNoRawControlCharacters) {
    struct Row {
        const char* name;
        std::string value;
        std::string written;
    } rows[] = {
        {"carriage return and line feed", "a\r\nINFO forged", "a\\r\\nINFO forged"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\u001b[2J\\u001b]0;title\\u0007"},
        {"DEL and NUL", std::string("x\x7fy\0z", 5), "x\\u007fy\\u0000z"},
        {"unit separator", "\x1f", "\\u001f"},
        {"ordinary text", "C:\\dir \"quoted\" ~!", "C:\\dir \"quoted\" ~!"},
        {"UTF-8", "Grüße 下载 \xe2\x80\xa8", "Grüße 下载 \xe2\x80\xa8"},
        {"address with a password", "refused redirect to \"ftp://ann:pw@h/x\"", "refused redirect to \"ftp://***@h/x\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Field fields[] = {{"value", row.value}};
        Record record{Level::warn, "quorvale_agent::gateway", "sound preview failed", fields, {}};
        // Both forms must escape alike, so each row goes through the two of them.
        EXPECT_EQ(format_event(record), "quorvale_agent::gateway: sound preview failed value=" + row.written);
        EXPECT_EQ(format_line(record), "WARN quorvale_agent::gateway: sound preview failed value=" + row.written);
    }
}

// A sink that counts what reaches it.
class CountingSink final : public Sink {
public:
    void write(const Record&) override { ++count; }
    int count = 0;
};

TEST(LogInstallDefault, SucceedsOncePerProcess) {
    auto first = std::make_shared<CountingSink>();
    auto second = std::make_shared<CountingSink>();
    // This needs a process in which no default sink has been installed yet; an earlier successful
    // install would make it fail.
    ASSERT_TRUE(install_default(first, Filter(Level::warn)).ok());
    auto again = install_default(second, Filter(Level::trace));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "a process-wide log sink has already been installed");

    constexpr Logger logger("quorvale_agent::runtime");
    logger.info("below the first filter");
    logger.warn("kept");
    // One event shows that the refused install changed neither part: with the second filter at
    // trace the info event would have counted as well, and with the second sink nothing would have
    // arrived here.
    EXPECT_EQ(first->count, 1);
    EXPECT_EQ(second->count, 0);
    // The sink and the filter outlive this test, so later tests would otherwise log into the
    // counting sink at level warn.
    set_sink(nullptr);
    set_filter(Filter(Level::info));
}

}  // namespace
}  // namespace quorvale::log
