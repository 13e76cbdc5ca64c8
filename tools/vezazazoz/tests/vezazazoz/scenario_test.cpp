// scenario_test.cpp: reading the scenario file, and switches that count their turns.
// The process tests show what each switch does to a running daemon.
#include "vezazazoz/scenario.hpp"

#include <gtest/gtest.h>

namespace quorvale::vezazazoz {
namespace {

TEST(Switch, FiresAlwaysNeverOrItsFirstTurns) {
    // A default-constructed switch is off. fire() asks whether to act now and uses up a turn,
    // while armed() only asks whether a turn is left.
    Switch off;
    EXPECT_FALSE(off.fire());
    EXPECT_FALSE(off.armed());

    auto always = Switch::always();
    // Three turns in a row, after which the switch is still armed: always() has no count to run
    // down.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(always.fire());
    EXPECT_TRUE(always.armed());

    // Traced: the first fire() leaves one turn, so the switch stays armed; the second leaves none,
    // so it is no longer armed; the third gives false.
    auto twice = Switch::times(2);
    EXPECT_TRUE(twice.fire());
    EXPECT_TRUE(twice.armed());
    EXPECT_TRUE(twice.fire());
    EXPECT_FALSE(twice.armed());
    EXPECT_FALSE(twice.fire());
}

TEST(ScenarioFile, ReadsEverySwitchAndSetting) {
    // Switches take true, false or a count, and this text mixes the three forms. Numbers such as
    // 18 and 100 differ from the defaults, so a member that was ignored would show.
    auto scenario = parse_scenario(R"({
        "refuseUpgrade": true, "challengeNotFound": 1, "wrongServerProof": false,
        "protocolVersion": 18, "dropLink": 2, "dropLinkAfterMs": 50,
        "skipSequence": 1, "changeEpoch": true, "stallCursors": true,
        "answerDelayMs": 300, "delayMethods": ["system.hello"], "neverAnswer": ["system.snapshot"],
        "failMethods": ["system.ping"], "transferMs": 100, "gatewayExport": {"revision": 7}, "linkExport": {"revision": 2}})");
    ASSERT_TRUE(scenario.ok()) << format_error_chain(scenario.error());
    // The reference is not const because fire() changes the switch it is called on.
    auto& s = scenario.value();
    EXPECT_TRUE(s.refuse_upgrade.fire());
    // Firing twice tells true from a count of 1: "refuseUpgrade" goes on, while
    // "challengeNotFound" below is spent after its first turn.
    EXPECT_TRUE(s.refuse_upgrade.fire());
    EXPECT_TRUE(s.challenge_not_found.fire());
    EXPECT_FALSE(s.challenge_not_found.fire());
    EXPECT_FALSE(s.wrong_server_proof.armed());
    EXPECT_EQ(s.protocol_version, 18u);
    EXPECT_EQ(s.drop_link_after, std::chrono::milliseconds(50));
    EXPECT_TRUE(s.stall_cursors.armed());
    // "delayMethods" names only system.hello, so the 300 ms delay applies to that method and not
    // to system.snapshot. The lists for unanswered and failing methods are checked the same way,
    // with one method in and one out.
    EXPECT_TRUE(s.delays("system.hello"));
    EXPECT_FALSE(s.delays("system.snapshot"));
    EXPECT_TRUE(s.never_answers("system.snapshot"));
    EXPECT_FALSE(s.never_answers("system.hello"));
    EXPECT_TRUE(s.fails("system.ping"));
    EXPECT_FALSE(s.fails("system.snapshot"));
    EXPECT_EQ(s.transfer_time, std::chrono::milliseconds(100));
    ASSERT_TRUE(s.gateway_export.has_value());
    EXPECT_EQ(s.gateway_export->at("revision"), 7);
    // "exitAtOnce" was not in the text, so the optional stays empty; an exit status is never
    // assumed.
    EXPECT_FALSE(s.exit_at_once.has_value());
}

TEST(ScenarioFile, ReadsTheLinkMisbehaviourSwitchesAndTheSeed) {
    auto scenario = parse_scenario(R"({
        "retryableHelloRefusal": 1, "binaryFrameAfterCall": true, "foreignNotificationAfterCall": 2,
        "stopReadingAfterCall": false, "seedTasks": 100000, "reportLoad": true, "stallsPerTick": 250})");
    ASSERT_TRUE(scenario.ok()) << format_error_chain(scenario.error());
    auto& s = scenario.value();
    EXPECT_TRUE(s.report_load);
    EXPECT_FALSE(parse_scenario("{}").value().report_load);
    // "reportLoad" is a plain flag and not a switch, so the 1 that a switch would read as one turn
    // is refused here.
    auto not_a_flag = parse_scenario(R"({"reportLoad": 1})");
    ASSERT_FALSE(not_a_flag.ok());
    EXPECT_EQ(not_a_flag.error().display(), "scenario member \"reportLoad\" must be a boolean");
    EXPECT_TRUE(s.retryable_hello_refusal.fire());
    // The count of 1 is used up by the line before.
    EXPECT_FALSE(s.retryable_hello_refusal.fire());
    EXPECT_TRUE(s.binary_frame_after_call.armed());
    EXPECT_TRUE(s.foreign_notification_after_call.armed());
    EXPECT_FALSE(s.stop_reading_after_call.armed());
    EXPECT_EQ(s.seed_tasks, 100000u);
    EXPECT_EQ(s.stalls_per_tick, 250u);
    EXPECT_EQ(parse_scenario("{}").value().stalls_per_tick, 0u);

    // One above the greatest count allowed. The same is done for "stallsPerTick" below, and each
    // message must name its own member and limit.
    auto too_many = parse_scenario(R"({"seedTasks": 10000001})");
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().display(), "scenario member \"seedTasks\" must be a count of at most 10000000");
    auto too_many_stalls = parse_scenario(R"({"stallsPerTick": 100001})");
    ASSERT_FALSE(too_many_stalls.ok());
    EXPECT_EQ(too_many_stalls.error().display(), "scenario member \"stallsPerTick\" must be a count of at most 100000");

    // Left out, the member gives 1, the lowest value allowed; 1000 is the highest and is still
    // accepted.
    EXPECT_EQ(parse_scenario("{}").value().progress_rounds, 1u);
    EXPECT_EQ(parse_scenario(R"({"progressRounds": 1000})").value().progress_rounds, 1000u);
    // One below the range, one above it, a negative number and a number written as text. All four
    // get the same message, so a reader of it learns the range whichever mistake was made.
    for (const char* refused : {R"({"progressRounds": 0})", R"({"progressRounds": 1001})", R"({"progressRounds": -2})",
                                R"({"progressRounds": "4"})"}) {
        SCOPED_TRACE(refused);
        auto rounds = parse_scenario(refused);
        // ASSERT leaves the test here, because reading the error of a result that holds a value
        // would make no sense. SCOPED_TRACE adds the refused text to a failure, which the loop
        // would otherwise hide.
        ASSERT_FALSE(rounds.ok());
        EXPECT_EQ(rounds.error().display(), "scenario member \"progressRounds\" must be a count from 1 to 1000");
    }

    EXPECT_EQ(parse_scenario("{}").value().tick_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(parse_scenario(R"({"tickMs": 125})").value().tick_interval, std::chrono::milliseconds(125));
    // Both sides of the range from 1 to 60000, and a fraction: 12.5 is refused rather than rounded
    // to a whole number of milliseconds.
    for (const char* refused : {R"({"tickMs": 0})", R"({"tickMs": 60001})", R"({"tickMs": 12.5})"}) {
        SCOPED_TRACE(refused);
        auto tick = parse_scenario(refused);
        ASSERT_FALSE(tick.ok());
        EXPECT_EQ(tick.error().display(), "scenario member \"tickMs\" must be a count from 1 to 60000");
    }
}

TEST(ScenarioFile, ReadsTheTransferLimitAndTheEventCapacity) {
    const auto defaults = parse_scenario("{}");
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults.value().transfer_limit, 1024u);
    EXPECT_EQ(defaults.value().event_capacity, 8192u);
    // Both settings can be raised above their defaults, and independently of each other's value.
    const auto raised = parse_scenario(R"({"transferLimit": 10000, "eventCapacity": 65536})");
    ASSERT_TRUE(raised.ok()) << format_error_chain(raised.error());
    EXPECT_EQ(raised.value().transfer_limit, 10000u);
    EXPECT_EQ(raised.value().event_capacity, 65536u);
    struct Refused {
        const char* text;
        const char* message;
    };
    // Naming Refused in each entry lets the compiler deduce the type of the braced list, which the
    // loop then splits into text and message. For each member the list holds a value just below
    // its range and one just above it; text and a negative number are tried as well.
    for (const auto& [text, message] : {
             Refused{R"({"transferLimit": 0})", "scenario member \"transferLimit\" must be a count from 1 to 100000"},
             Refused{R"({"transferLimit": 100001})", "scenario member \"transferLimit\" must be a count from 1 to 100000"},
             Refused{R"({"transferLimit": "10"})", "scenario member \"transferLimit\" must be a count from 1 to 100000"},
             Refused{R"({"eventCapacity": 0})", "scenario member \"eventCapacity\" must be a count from 1 to 4194304"},
             Refused{R"({"eventCapacity": 4194305})", "scenario member \"eventCapacity\" must be a count from 1 to 4194304"},
             Refused{R"({"eventCapacity": -1})", "scenario member \"eventCapacity\" must be a count from 1 to 4194304"},
         }) {
        SCOPED_TRACE(text);
        const auto parsed = parse_scenario(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().display(), message);
    }
}

TEST(ScenarioFile, DefaultsBehaveLikeAnOrdinaryDaemon) {
    auto scenario = parse_scenario("{}");
    ASSERT_TRUE(scenario.ok());
    auto& s = scenario.value();
    EXPECT_EQ(s.protocol_version, 17u);
    // No member given means no fault: a test that wants the daemon to misbehave has to ask for it
    // by name.
    EXPECT_FALSE(s.drop_link.armed());
    // The list of delayed methods is empty here too, but without a delay nothing is delayed; the
    // case below differs only in "answerDelayMs".
    EXPECT_FALSE(s.delays("system.hello"));
    EXPECT_EQ(s.transfer_time, std::chrono::milliseconds(3000));

    // An empty "delayMethods" list delays every method once a delay is set.
    auto delayed = parse_scenario(R"({"answerDelayMs": 10})");
    ASSERT_TRUE(delayed.ok());
    EXPECT_TRUE(delayed->delays("daemon.task.create"));
}

TEST(ScenarioFile, ExitAtOnceTakesTrueOrAStatus) {
    // true is short for status 1, while a number is taken as the status itself. false leaves the
    // optional empty, the same as leaving the member out.
    EXPECT_EQ(parse_scenario(R"({"exitAtOnce": true})").value().exit_at_once, 1);
    EXPECT_EQ(parse_scenario(R"({"exitAtOnce": 7})").value().exit_at_once, 7);
    EXPECT_FALSE(parse_scenario(R"({"exitAtOnce": false})").value().exit_at_once.has_value());
}

TEST(ScenarioFile, RefusesWhatItCannotRead) {
    struct Row {
        const char* text;
        const char* message;
    };
    // Unknown names are refused, so a slip such as "dropLinks" for "dropLink" cannot pass as a
    // scenario without faults. Some numbers sit just outside their range: 4294967296 is one more
    // than 32 bits can hold, and 256 is one above the last exit status. For "egressPlan" the
    // nested members are checked as well.
    const Row rows[] = {
        {R"({"dropLinks": true})", "unknown scenario member \"dropLinks\""},
        {R"({"dropLink": "yes"})", "scenario member \"dropLink\" must be true, false or a count"},
        {R"({"dropLink": -1})", "scenario member \"dropLink\" must be true, false or a count"},
        {R"({"answerDelayMs": 1.5})", "scenario member \"answerDelayMs\" must be a non-negative integer"},
        {R"({"protocolVersion": 4294967296})", "scenario member \"protocolVersion\" must be an unsigned 32-bit integer"},
        {R"({"neverAnswer": "system.hello"})", "scenario member \"neverAnswer\" must be a list of method names"},
        {R"({"failMethods": [1]})", "scenario member \"failMethods\" must be a list of method names"},
        {R"({"exitAtOnce": 256})", "scenario member \"exitAtOnce\" must be true, false or an exit status from 0 to 255"},
        {R"({"gatewayExport": []})", "scenario member \"gatewayExport\" must be an object"},
        {R"({"egressPlan": {"proxy": {"noProxy": "x"}}})",
         "scenario member \"egressPlan\" must be an object whose \"proxy\" holds a \"url\" text and an optional \"noProxy\" text"},
        {R"({"egressPlan": {"plugin": {"id": "p"}}})",
         "scenario member \"egressPlan\" must be an object whose \"plugin\" holds \"id\" and \"base\" texts and optional text \"headers\""},
        {R"({"egressPlan": {"route": {}}})", "unknown member \"route\" of scenario member \"egressPlan\""},
        {R"([])", "scenario must be a JSON object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto scenario = parse_scenario(row.text);
        ASSERT_FALSE(scenario.ok());
        // The whole message is compared, so a change of wording in the parser has to be made here
        // too.
        EXPECT_EQ(scenario.error().display(), row.message);
    }
    auto broken = parse_scenario("{");
    ASSERT_FALSE(broken.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The detail
    // after the prefix is left open.
    EXPECT_EQ(broken.error().display().rfind("scenario is not JSON: ", 0), 0u);
}

}  // namespace
}  // namespace quorvale::vezazazoz
