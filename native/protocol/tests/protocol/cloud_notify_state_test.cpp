/*
 * Pins how the notification state is read from JSON and written back, down to its nested overview,
 * channels, deliveries and error reason. States are filled in code, written, searched for exact
 * fragments and read again, while tables of short inputs cover number limits and the wording of
 * refusals. Small lambdas add members to the three switches that a state must have, so a row
 * differs only in the part it tests. One test ties the writers of single members to the writer of
 * the whole record.
 */
#include "protocol/cloud_notify_state.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_reads;
using record_test::expect_round_trip;
using record_test::written;

// A state with nothing set beyond the switches: the ten members in writing order, with null for
// the optional ones, false for loading and [] for the deliveries.
constexpr const char* kSwitchesOnly =
    R"({"reporting":true,"includeUrl":false,"includeSaveDir":true,"catalog":null,"overview":null,"loading":false,)"
    R"("lastErrorReason":null,"updatedAtUnixMs":null,"recentDeliveries":[],"recentNextCursor":null})";

TEST(CloudNotifyStateDto, WritesEveryMemberWithNulls) {
    const CloudNotifyStateDto state = expect_round_trip<CloudNotifyStateDto>(kSwitchesOnly);
    // The switches alone, as an object or as an array of three, give the same record as the full
    // text, because the other seven members have defaults. The array form works since the required
    // members are the first three by position.
    EXPECT_EQ(*CloudNotifyStateDto::from_json(R"({"reporting":true,"includeUrl":false,"includeSaveDir":true})"), state);
    EXPECT_EQ(*CloudNotifyStateDto::from_json("[true,false,true]"), state);

    CloudNotifyStateDto full = state;
    CloudNotifyOverviewDto overview;
    overview.enabled = true;
    // Filled by position: four counts, then the two reset times. 4294967295 is the u32 maximum,
    // which a signed 32-bit writer would print as -1.
    overview.usage = {4294967295u, 2, 3, 4, "d", "m"};
    overview.max_channels = 5;
    overview.account_email = "a@b";
    full.overview = overview;
    // Written once before a channel is added, to show that an empty channel list comes out as []
    // and is not left out.
    const std::string with_overview = written(full);
    EXPECT_NE(with_overview.find(R"("overview":{"enabled":true,"usage":{"dailyUsed":4294967295,"dailyLimit":2,)"
                                 R"("monthlyUsed":3,"monthlyLimit":4,"dailyResetAt":"d","monthlyResetAt":"m"},)"
                                 R"("maxChannels":5,"channels":[],"accountEmail":"a@b"})"),
              std::string::npos);
    CloudNotifyChannelDto channel{"c", "email", "n", true, {"done"}, "t", {}, "ok", std::nullopt, std::nullopt, "x"};
    // full.overview has held its own copy since the assignment above, so the channel must be added
    // through it; adding it to the local overview would not change full.
    full.overview->channels.push_back(channel);
    full.recent_deliveries.push_back({"d", "done", "T", "c", "email", "n", "Mac", "sent", 1, 3, std::nullopt, "x", std::nullopt});
    full.last_error_reason = ErrorReason::rate_limited;
    full.updated_at_unix_ms = -5;
    const std::string text = written(full);
    EXPECT_NE(text.find(R"("channels":[{"id":"c","kind":"email","name":"n","enabled":true,"events":["done"],)"
                        R"("target":"t","addresses":[],"status":"ok","lastError":null,"lastDeliveredAt":null,)"
                        R"("createdAt":"x"}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("recentDeliveries":[{"id":"d","event":"done","title":"T","channelId":"c",)"
                        R"("channelKind":"email","channelName":"n","deviceName":"Mac","status":"sent","attempts":1,)"
                        R"("maxAttempts":3,"error":null,"createdAt":"x","sentAt":null}])"),
              std::string::npos);
    // The fragments cover only parts of the text. Reading it back and comparing with full also
    // covers members not searched for, such as the error reason and the negative update time.
    EXPECT_EQ(expect_round_trip<CloudNotifyStateDto>(text), full);
}

// A default allows a member to be left out but does not make null acceptable: loading and
// recentDeliveries refuse null, while the optional members take it as not set.
TEST(CloudNotifyStateDto, ReadingRules) {
    const std::string switches = R"("reporting":true,"includeUrl":false,"includeSaveDir":true)";
    // Expects a complete name and value without a comma at either end, since the joining comma and
    // the closing brace are added here.
    auto with = [&](std::string_view member) { return "{" + switches + "," + std::string(member) + "}"; };
    const std::string delivery = R"({"id":"d","event":"e","title":"t","channelId":"c","channelKind":"k",)"
                                 R"("channelName":"n","deviceName":"m","status":"s","attempts":4294967295,)"
                                 R"("maxAttempts":3,"createdAt":"x"})";
    // A bad value is reported when it is read, before missing members are looked for:
    // {"attempts":-1} lacks the rest of a delivery, yet the error is about -1. A whole number
    // written as 1.0 is still refused. 9223372036854775808 is 2^63, one above the i64 maximum. The
    // channel of six values reports length 7 because the seventh, addresses, may be missing; the
    // read goes on and stops at the eighth, status.
    expect_reads<CloudNotifyStateDto>({
        both("without includeUrl", R"({"reporting":true,"includeSaveDir":true})", "missing field `includeUrl`"),
        both("without reporting and includeUrl", R"({"includeSaveDir":true})", "missing field `reporting`"),
        both("loading null", with(R"("loading":null)"), "invalid type: null, expected a boolean"),
        both("optional members null", with(R"("overview":null,"catalog":null,"lastErrorReason":null,)"
                                           R"("updatedAtUnixMs":null,"recentNextCursor":null)"),
             ""),
        both("recentDeliveries null", with(R"("recentDeliveries":null)"), "invalid type: null, expected a sequence"),
        {"a member twice", with(R"("loading":true,"loading":true)"), "", "duplicate field `loading`"},
        both("array of two", "[true,false]", "invalid length 2, expected struct CloudNotifyStateDto with 10 elements"),
        {"array of eleven", "[true,false,true,null,null,false,null,null,[],null,1]",
         "invalid length 11, expected fewer elements in array", "invalid length 11, expected 10 elements in sequence"},
        both("a delivery at the u32 limit", with(R"("recentDeliveries":[)" + delivery + "]"), ""),
        both("attempts beyond u32", with(R"("recentDeliveries":[{"attempts":4294967296}])"),
             "invalid value: integer `4294967296`, expected u32"),
        both("attempts negative", with(R"("recentDeliveries":[{"attempts":-1}])"),
             "invalid value: integer `-1`, expected u32"),
        both("attempts fractional", with(R"("recentDeliveries":[{"attempts":1.0}])"),
             "invalid type: floating point `1.0`, expected u32"),
        both("update time beyond i64", with(R"("updatedAtUnixMs":9223372036854775808)"),
             "invalid value: integer `9223372036854775808`, expected i64"),
        both("reason as an object", with(R"("lastErrorReason":{"rateLimited":null})"), ""),
        both("reason of two keys", with(R"("lastErrorReason":{"rateLimited":null,"emailTaken":null})"),
             "invalid value: map, expected map with a single key"),
        both("reason number", with(R"("lastErrorReason":3)"), "invalid type: integer `3`, expected string or map"),
        both("channel without events", with(R"("overview":{"enabled":true,"usage":{"dailyUsed":0,"dailyLimit":0,)"
                                            R"("monthlyUsed":0,"monthlyLimit":0,"dailyResetAt":"","monthlyResetAt":""},)"
                                            R"("maxChannels":1,"channels":[{"id":"c","kind":"k","name":"n",)"
                                            R"("enabled":true,"target":"t","status":"s","createdAt":"x"}],)"
                                            R"("accountEmail":""})"),
             "missing field `events`"),
        both("channel of six elements", with(R"("overview":{"enabled":true,"usage":{"dailyUsed":0,"dailyLimit":0,)"
                                             R"("monthlyUsed":0,"monthlyLimit":0,"dailyResetAt":"","monthlyResetAt":""},)"
                                             R"("maxChannels":1,"channels":[["c","k","n",true,[],"t"]],)"
                                             R"("accountEmail":""})"),
             "invalid length 7, expected struct CloudNotifyChannelDto with 11 elements"),
    });
    // A reason text that is not recognised reads as unknown and does not fail the whole state. The
    // form stays strict: the number 3 in the table above is refused.
    auto unknown = CloudNotifyStateDto::from_json(with(R"("lastErrorReason":"somethingNew")"));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->last_error_reason, ErrorReason::unknown);
}

// The event writer writes the state member by member with these pieces.
TEST(CloudNotifyStateDto, MemberWritersMatchTheWholeRecord) {
    // The caller writes the braces and the pieces see to the commas: none right after the opening
    // brace, one before each later member. The brace therefore has to be in the buffer before the
    // first piece.
    std::string out = "{";
    CloudNotifyStateDto::write_json_overview(out, std::nullopt);
    CloudNotifyStateDto::write_json_recent_deliveries(out, {});
    json_writer::struct_field_u32(out, "limit", 4294967295u);
    out.push_back('}');
    EXPECT_EQ(out, R"({"overview":null,"recentDeliveries":[],"limit":4294967295})");

    CloudNotifyStateDto state;
    CloudNotifyOverviewDto overview;
    // Sets what the channel in the first test left empty, the addresses and the last error, and
    // leaves events empty, so these members are written in both conditions.
    overview.channels.push_back({"c", "k", "n", false, {}, "t", {"a@b", "c@d"}, "s", "e", std::nullopt, "x"});
    state.overview = overview;
    state.recent_deliveries.push_back({"d", "e", "t", "c", "k", "n", "m", "s", 0, 4294967295u, "boom", "x", "y"});
    // A buffer that starts with a brace yields the member without a leading comma; substr(1) below
    // takes the brace off again to leave the bare member.
    std::string overview_piece = "{";
    CloudNotifyStateDto::write_json_overview(overview_piece, state.overview);
    std::string deliveries_piece = "{";
    CloudNotifyStateDto::write_json_recent_deliveries(deliveries_piece, state.recent_deliveries);
    const std::string whole = written(state);
    // The text after the piece is part of the search: loading has to follow the overview at once,
    // and the null cursor and closing brace the deliveries. This fixes where each piece ends and
    // its place in the record.
    EXPECT_NE(whole.find(overview_piece.substr(1) + R"(,"loading":false,)"), std::string::npos) << overview_piece;
    EXPECT_NE(whole.find(deliveries_piece.substr(1) + R"(,"recentNextCursor":null})"), std::string::npos) << deliveries_piece;
    // Comparing piece and whole shows only that they agree, so parts of both are also held against
    // fixed text.
    EXPECT_NE(overview_piece.find(R"("addresses":["a@b","c@d"],"status":"s","lastError":"e","lastDeliveredAt":null)"),
              std::string::npos);
    EXPECT_NE(deliveries_piece.find(R"("attempts":0,"maxAttempts":4294967295,"error":"boom","createdAt":"x","sentAt":"y")"),
              std::string::npos);
    EXPECT_EQ(expect_round_trip<CloudNotifyStateDto>(whole), state);
}

TEST(CloudNotifyStateDto, ReasonsAndNestedRecordEdges) {
    const std::string switches = R"("reporting":true,"includeUrl":false,"includeSaveDir":true)";
    auto with = [&](std::string_view member) { return "{" + switches + "," + std::string(member) + "}"; };
    const std::string usage = R"({"dailyUsed":0,"dailyLimit":0,"monthlyUsed":0,"monthlyLimit":0,"dailyResetAt":"","monthlyResetAt":""})";
    // Wraps the members in an overview and adds the switches, so an error can come only from the
    // overview.
    auto overview = [&](std::string_view members) {
        return with(R"("overview":{)" + std::string(members) + "}");
    };
    // In the first row the two routes part: a reason holding {} is refused by one and read by the
    // other. -9223372036854775808 is the lowest i64 and has to read. When an array is too short,
    // the error names the innermost record that lacks a value: five usage values inside a complete
    // overview give an error about the usage.
    expect_reads<CloudNotifyStateDto>({
        {"reason holding {}", with(R"("lastErrorReason":{"rateLimited":{}})"), "invalid type: map, expected unit", ""},
        both("reason holding 1", with(R"("lastErrorReason":{"rateLimited":1})"), "invalid type: integer `1`, expected unit"),
        both("reason empty map", with(R"("lastErrorReason":{})"), "invalid value: map, expected map with a single key"),
        both("update time -5", with(R"("updatedAtUnixMs":-5)"), ""),
        both("update time at -2^63", with(R"("updatedAtUnixMs":-9223372036854775808)"), ""),
        both("update time 1.0", with(R"("updatedAtUnixMs":1.0)"), "invalid type: floating point `1.0`, expected i64"),
        both("overview without accountEmail",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":1,"channels":[])"),
             "missing field `accountEmail`"),
        both("accountEmail null",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":1,"channels":[],"accountEmail":null)"),
             "invalid type: null, expected a string"),
        both("maxChannels at the u32 limit",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":4294967295,"channels":[],"accountEmail":"")"),
             ""),
        both("maxChannels beyond u32",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":4294967296,"channels":[],"accountEmail":"")"),
             "invalid value: integer `4294967296`, expected u32"),
        both("maxChannels 1.5",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":1.5,"channels":[],"accountEmail":"")"),
             "invalid type: floating point `1.5`, expected u32"),
        {"overview enabled twice",
         overview(R"("enabled":true,"enabled":true,"usage":)" + usage + R"(,"maxChannels":1,"channels":[],"accountEmail":"")"),
         "", "duplicate field `enabled`"},
        both("overview of four elements", with(R"("overview":[true,)" + usage + R"(,1,[]])"),
             "invalid length 4, expected struct CloudNotifyOverviewDto with 5 elements"),
        both("usage of five elements", with(R"("overview":[true,[0,0,0,0,""],1,[],""])"),
             "invalid length 5, expected struct CloudNotifyUsageDto with 6 elements"),
        both("catalog kind of one element", with(R"("catalog":[["email"]])"),
             "invalid length 1, expected struct CloudNotifyKindDto with 2 elements"),
        both("channel addresses null",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":1,"channels":[["c","k","n",true,[],"t",null,"s",null,null,"x"]],"accountEmail":"")"),
             "invalid type: null, expected a sequence"),
        both("channel enabled as text",
             overview(R"("enabled":true,"usage":)" + usage + R"(,"maxChannels":1,"channels":[["c","k","n","yes",[],"t",[],"s",null,null,"x"]],"accountEmail":"")"),
             R"(invalid type: string "yes", expected a boolean)"),
        both("delivery of eleven elements", with(R"("recentDeliveries":[["d","e","t","c","k","n","m","s",1,3,null]])"),
             "invalid length 11, expected struct CloudNotifyDeliveryDto with 13 elements"),
        both("a number", "5", "invalid type: integer `5`, expected struct CloudNotifyStateDto"),
    });
    // The table row shows only that this form reads. Here the reason itself is checked: it has to
    // stay rate_limited and not turn into unknown.
    auto reason = CloudNotifyStateDto::from_content(*Content::parse(with(R"("lastErrorReason":{"rateLimited":{}})")));
    ASSERT_TRUE(reason.ok()) << reason.error().display();
    EXPECT_EQ(reason->last_error_reason, ErrorReason::rate_limited);
}

}  // namespace
}  // namespace quorvale::protocol
