/*
 * Covers the header written when the log starts, the filter chosen from the environment, the
 * one-line form of an error chain, and a full run from set-up to exit report. The smaller tests
 * pass their own MapEnvironment, and all but one of the header tests use made-up process facts, so
 * results do not hang on the machine's variables. The last test changes process-wide state, namely
 * the log file, sink and filter. Its steps build on each other, and no other test in the same
 * process may open the log file first.
 */
#include "logging/setup.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "logging_test_support.hpp"

namespace quorvale::agent::logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;

TEST(LogHeader, ListsTheFactsAndOnlyTheNamesOfOtherVariables) {
    // The names are deliberately untidy. The header drops HOME, the lower-case name and the one
    // that is not UTF-8, lists QUORVALE_TOKEN once although it is given twice, and sorts the rest,
    // so QUORVALE_AGENT_DATA_DIR comes before it.
    ProcessFacts facts{{"--autostart", "x y"},
                       "/Applications/Quorvale.app/Contents/MacOS/quorvale-agent",
                       {"QUORVALE_TOKEN", "HOME", "QUORVALE_AGENT_DATA_DIR", "QUORVALE_LOG_LEVEL", "quorvale_lower",
                        "QUORVALE_LOG", "QUORVALE_\xff", "QUORVALE_TOKEN"}};
    MapEnvironment env({{"QUORVALE_TOKEN", "s3cret-token"},
                        {"QUORVALE_AGENT_DATA_DIR", "/data/agent"},
                        {"QUORVALE_LOG_LEVEL", "debug"},
                        {"QUORVALE_LOG", "warn,quorvale_agent=trace"}});
    // Only the two logging variables show their values; other QUORVALE_ variables are reduced to
    // <set>, so a token cannot reach the log through the header. Version and os/arch come from
    // neither the facts nor the environment, so these literals have to follow the build under
    // test.
    EXPECT_EQ(build_header(facts, "/data/agent", "/home/u/Library/Application Support/quorvale", env),
              "  version: 0.6.3\n"
              "  exe: /Applications/Quorvale.app/Contents/MacOS/quorvale-agent\n"
              "  args: --autostart x y\n"
              "  os/arch: macos/x86_64\n"
              "  agent data dir: /data/agent\n"
              "  engine data dir: /home/u/Library/Application Support/quorvale\n"
              "  env QUORVALE_LOG: warn,quorvale_agent=trace\n"
              "  env QUORVALE_LOG_LEVEL: debug\n"
              "  env QUORVALE_AGENT_DATA_DIR: <set>\n"
              "  env QUORVALE_TOKEN: <set>\n");
}

TEST(LogHeader, UnsetAndUnreadableValues) {
    ProcessFacts facts{{}, "<unknown: No such file or directory>", {}};
    // A value that is not valid UTF-8 is reported like a missing one, which keeps raw bytes out of
    // the header.
    MapEnvironment env({{"QUORVALE_LOG", "\xff"}});
    const std::string header = build_header(facts, "/a", "/e", env);
    EXPECT_THAT(header, HasSubstr("\n  args: \n"));
    EXPECT_THAT(header, HasSubstr("\n  exe: <unknown: No such file or directory>\n"));
    EXPECT_THAT(header, HasSubstr("\n  env QUORVALE_LOG: <unset>\n  env QUORVALE_LOG_LEVEL: <unset>\n"));
}

TEST(LogHeader, SecretsOfTheProcessEnvironmentNeverAppear) {
    ::setenv("QUORVALE_HEADER_TEST_SECRET", "hunter2-from-the-environment", 1);
    const char* argv[] = {"quorvale-agent"};
    // The variable has to be set before this call, which collects the names, and is removed right
    // after it so that other tests do not see it. The program name in argv[0] is not counted as an
    // argument, which is why args is empty.
    const ProcessFacts facts = process_facts(1, argv);
    ::unsetenv("QUORVALE_HEADER_TEST_SECRET");

    EXPECT_TRUE(facts.args.empty());
    EXPECT_TRUE(std::filesystem::exists(facts.exe)) << facts.exe;
    // The environment passed here is empty, so the <set> line below can only come from the names
    // held in the facts.
    const std::string header = build_header(facts, "/a", "/e", MapEnvironment());
    EXPECT_THAT(header, HasSubstr("  env QUORVALE_HEADER_TEST_SECRET: <set>\n"));
    EXPECT_THAT(header, Not(HasSubstr("hunter2")));
}

TEST(LogLevelChoice, ReadsQuorvaleLogLevel) {
    struct Row {
        const char* name;
        std::optional<std::string> value;
        log::Level expected;
    };
    // Blanks and tabs around the word and its letter case are ignored, and "warning" is accepted
    // beside "warn". Whatever cannot be understood falls back to info rather than failing.
    const Row rows[] = {
        {"warning with blanks", " Warning ", log::Level::warn},
        {"capitals", "ERROR", log::Level::error},
        {"warn", "warn", log::Level::warn},
        {"debug", "debug", log::Level::debug},
        {"trace with a tab", "trace\t", log::Level::trace},
        {"unknown word", "verbose", log::Level::info},
        {"empty", "", log::Level::info},
        {"unset", std::nullopt, log::Level::info},
        {"not UTF-8", "debug\xff", log::Level::info},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MapEnvironment env;
        // The unset row leaves the variable out altogether, which is a different case from setting
        // it to an empty text.
        if (row.value) env.set(std::string(kLevelVariable), *row.value);
        EXPECT_EQ(level_from_env(env), row.expected);
    }
}

TEST(LogFilterChoice, FilterVariableElseTheLevel) {
    struct Row {
        const char* name;
        MapEnvironment env;
        const char* expected;
    };
    // The level variable is spread over five quorvale targets, with warn for everything else. At
    // error the result is the single word, since a leading warn would let other code log more than
    // the agent itself. A filter variable that is not blank replaces all of this and is passed on
    // unchanged, leading space included.
    const Row rows[] = {
        {"default", MapEnvironment(),
         "warn,quorvale_agent=info,quorvale_daemon=info,quorvale_link=info,quorvale_api=info,quorvale_protocol=info"},
        {"debug", MapEnvironment({{"QUORVALE_LOG_LEVEL", "debug"}}),
         "warn,quorvale_agent=debug,quorvale_daemon=debug,quorvale_link=debug,quorvale_api=debug,quorvale_protocol=debug"},
        {"error is alone", MapEnvironment({{"QUORVALE_LOG_LEVEL", "ERROR"}}), "error"},
        {"blank filter variable is ignored", MapEnvironment({{"QUORVALE_LOG", " \t"}, {"QUORVALE_LOG_LEVEL", "error"}}),
         "error"},
        {"filter variable wins, untrimmed", MapEnvironment({{"QUORVALE_LOG", " debug"}, {"QUORVALE_LOG_LEVEL", "error"}}),
         " debug"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(filter_directives(row.env), row.expected);
    }
}

// Server mode reads only the filter variable; one that says nothing usable leaves info on.
TEST(LogFilterChoice, ServerModeTakesTheFilterVariableOrInfo) {
    struct Row {
        const char* name;
        MapEnvironment env;
        const char* expected;
        bool warnings_shown;
    };
    // The invalid text is written as two literals because a hex escape takes as many hex digits as
    // follow it: in one literal the b of "bug" would become part of the escape.
    const Row rows[] = {
        {"unset", MapEnvironment(), "info", true},
        {"empty", MapEnvironment({{"QUORVALE_LOG", ""}}), "info", true},
        {"not UTF-8", MapEnvironment({{"QUORVALE_LOG", "de\xff" "bug"}}), "info", true},
        {"the level variable is not read", MapEnvironment({{"QUORVALE_LOG", ""}, {"QUORVALE_LOG_LEVEL", "error"}}),
         "info", true},
        {"a filter is taken as it is", MapEnvironment({{"QUORVALE_LOG", "error"}}), "error", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(server_filter_directives(row.env), row.expected);
        const auto parsed = log::Filter::parse_lenient(server_filter_directives(row.env));
        // Parses the chosen text as well, to show its effect: info lets the server's own warnings
        // through, while a plain error filter hides them.
        EXPECT_EQ(parsed.filter.enabled(log::Level::warn, "quorvale_agent::server_mode"), row.warnings_shown);
    }
}

TEST(LogFilterChoice, OtherCodeStaysAtWarnUnlessTheFilterVariableSaysOtherwise) {
    struct Row {
        const char* name;
        MapEnvironment env;
        log::Level level;
        const char* target;
        bool enabled;
    };
    // Each row runs the chosen directives through the real filter parser. A bare debug in
    // QUORVALE_LOG names no target and so opens up every target, which the level variable does not
    // do.
    const Row rows[] = {
        {"own info", MapEnvironment(), log::Level::info, "quorvale_agent::runtime", true},
        {"own debug", MapEnvironment(), log::Level::debug, "quorvale_agent::runtime", false},
        {"other info", MapEnvironment(), log::Level::info, "hyper::client", false},
        {"other warn", MapEnvironment(), log::Level::warn, "hyper::client", true},
        {"bare debug reaches other code", MapEnvironment({{"QUORVALE_LOG", "debug"}}), log::Level::debug,
         "hyper::client", true},
        {"error level keeps own warnings out", MapEnvironment({{"QUORVALE_LOG_LEVEL", "error"}}), log::Level::warn,
         "quorvale_agent::runtime", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = log::Filter::parse_lenient(filter_directives(row.env));
        EXPECT_EQ(parsed.filter.enabled(row.level, row.target), row.enabled);
    }
}

// An error whose text cannot be produced.
class BrokenDisplay final : public ErrorBase {
public:
    // The optional source lets this error sit in the middle of a chain, so the test can check what
    // happens to the causes behind it.
    explicit BrokenDisplay(std::optional<Error> source = std::nullopt) : source_(std::move(source)) {}
    std::string display() const override { throw std::runtime_error("formatter failed"); }
    const ErrorBase* source() const noexcept override { return source_ ? &source_->base() : nullptr; }

private:
    std::optional<Error> source_;
};

TEST(ErrorChain, JoinsCausesAndSurvivesBrokenTexts) {
    struct Row {
        const char* name;
        Error error;
        const char* expected;
    };
    // An empty text is skipped together with its separator, so an empty error around B reads "B"
    // and not ": B". A text that throws is replaced by a fixed marker and ends the chain there:
    // the "never shown" cause must not appear after it.
    const Row rows[] = {
        {"one error", Error::message("A"), "A"},
        {"a cause", Error::message("B").context("A"), "A: B"},
        {"three levels", Error::message("C").context("B").context("A"), "A: B: C"},
        {"empty text adds no separator", Error(MessageError("", Error::message("B"))), "B"},
        {"own text fails", Error(BrokenDisplay()), "<error display failed>"},
        {"cause text fails", Error(MessageError("A", Error(BrokenDisplay(Error::message("never shown"))))),
         "A: <error display failed>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(logging::format_error_chain(row.error), row.expected);
    }
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    // Counts matches that do not overlap by continuing after each one found. The searched part
    // must not be empty, because the position would then never advance and the loop would not end.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++count;
    return count;
}

// The whole life of the process's log, in order: the slot is filled once per process.
TEST(LoggingLifecycle, FromSetUpToTheExitReport) {
    ASSERT_FALSE(has_log_file()) << "another test opened the process log file";
    TempDir tmp;

    {  // No data directory: a line on standard error and no log file.
        // Records are captured beside standard error because the failure is reported both ways: as
        // a plain line for the console and as a log record with its cause in a field.
        log::ScopedCapture capture;
        ::testing::internal::CaptureStderr();
        setup(ProcessFacts{}, MapEnvironment());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "could not resolve agent log directory: could not resolve application data directory\n");
        // Has to be fatal, since the next line reads the first record and there would be none to
        // read.
        ASSERT_EQ(capture.count("could not resolve agent log directory"), 1u);
        EXPECT_EQ(capture.records()[0].field("error"), "could not resolve application data directory");
        EXPECT_FALSE(has_log_file());
    }
    {  // A log directory that cannot be created: the same, with the path.
        log::ScopedCapture capture;
        // A regular file where the data folder should be makes creating "logs" below it fail with
        // "Not a directory". The temporary stream closes at the end of the statement, so the file
        // exists before init runs.
        std::ofstream(tmp.path() / "blocked") << "a file, not a folder";
        ::testing::internal::CaptureStderr();
        init(tmp.path() / "blocked", tmp.path() / "engine", ProcessFacts{}, MapEnvironment());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  fmt::format("could not initialize agent log file at {}: Not a directory\n",
                              (tmp.path() / "blocked" / "logs").string()));
        ASSERT_EQ(capture.count("could not initialize agent log file"), 1u);
        EXPECT_EQ(capture.records()[0].field("path"), (tmp.path() / "blocked" / "logs").string());
        EXPECT_FALSE(has_log_file());
    }

    // The third directive has an unknown level. Only that part is dropped, with a line on standard
    // error, and the other two take effect, as the debug record further down proves.
    MapEnvironment env({{"QUORVALE_LOG", "warn,quorvale_agent=debug,quorvale_agent::sound=loud"},
                        {"QUORVALE_TOKEN", "s3cret-token-value"}});
    const ProcessFacts facts{{"--autostart"}, "/opt/quorvale-agent", {"QUORVALE_TOKEN", "QUORVALE_LOG"}};
    const auto agent_dir = tmp.path() / "agent";
    const auto log_path = agent_dir / "logs" / "agent.log";

    ::testing::internal::CaptureStderr();
    init(agent_dir, tmp.path() / "engine", facts, env);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ignoring `quorvale_agent::sound=loud`: unknown level `loud`\n");
    ASSERT_TRUE(has_log_file());
    // The leading ^ requires the session line to be the very first text in the file. Time and
    // process id vary from run to run, so the time is matched by pattern and the id is filled in
    // from getpid.
    EXPECT_THAT(read_file(log_path),
                ContainsRegex(fmt::format("^====== [-0-9]+T[:0-9]+\\.[0-9]+Z pid={} session started ======\n"
                                          "  version: 0\\.6\\.3\n  exe: /opt/quorvale-agent\n  args: --autostart\n",
                                          ::getpid())));

    constexpr log::Logger runtime_log("quorvale_agent::runtime");
    constexpr log::Logger other_log("hyper::client");
    // Passes because of quorvale_agent=debug. The two hyper::client records fall under the bare
    // warn, so the info one is dropped and the warning is kept.
    runtime_log.debug("runtime thread started", {{"workers", 4}});
    other_log.info("connection established");
    other_log.warn("connection reset");
    // Two more than the ten that are written out, so that repeats are still pending when the exit
    // report is made.
    for (int i = 1; i <= 12; ++i) runtime_log.warn("daemon connection attempt failed", {{"attempt", i}});

    // A second set-up keeps the file and the sink, and says so in the file.
    init(agent_dir, tmp.path() / "engine", ProcessFacts{{"--second"}, "/elsewhere", {}}, MapEnvironment());

    // Writes the error with its causes on one line and then the summary of pending repeats, which
    // would otherwise be missing from the log.
    write_exit_report(Error::message("address in use").context("could not start gateway"));

    const std::string log = read_file(log_path);
    EXPECT_THAT(log, ContainsRegex("Z DEBUG quorvale_agent::runtime: runtime thread started workers=4\n"));
    EXPECT_THAT(log, Not(HasSubstr("connection established")));
    EXPECT_THAT(log, ContainsRegex("Z WARN  hyper::client: connection reset\n"));
    EXPECT_EQ(count_of(log, "daemon connection attempt failed"), 11u);  // ten records and the summary
    EXPECT_EQ(count_of(log, "session started"), 1u);
    EXPECT_THAT(log, Not(HasSubstr("--second")));
    // The refused second sink is noted twice: as a direct line without a target, and as a normal
    // log record with a target and an error field.
    EXPECT_THAT(log, HasSubstr(" WARN  agent tracing subscriber was not installed; keeping existing subscriber: "
                               "a process-wide log sink has already been installed\n"));
    EXPECT_THAT(log, HasSubstr(" WARN  quorvale_agent::logging: keeping existing tracing subscriber "
                               "error=a process-wide log sink has already been installed\n"));
    // The closing $ makes the repeat summary the last text in the file, right after the exit
    // error. Twelve attempts less ten written leave 2, and the fields are those of the first
    // attempt. The span is a pattern because a real clock runs here.
    EXPECT_THAT(log, ContainsRegex("Z ERROR agent exited with error: could not start gateway: address in use\n"
                                   "[-0-9]+T[:0-9.]+Z WARN  \\[suppressed 2 repeats over [0-9]+s\\] "
                                   "quorvale_agent::runtime: daemon connection attempt failed attempt=1\n$"));
    // Searches the whole log, not just the header, for the token's value; only its name may
    // appear.
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));
    EXPECT_THAT(log, HasSubstr("  env QUORVALE_TOKEN: <set>\n"));

    // Sink and filter belong to the whole process, so they are put back here. Otherwise later
    // tests would go on logging into this test's scratch folder with its filter.
    log::set_sink(nullptr);
    log::set_filter(log::Filter(log::Level::info));
}

}  // namespace
}  // namespace quorvale::agent::logging
