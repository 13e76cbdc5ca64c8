/*
 * Checks how the parameters of the cloud notification methods are read, and what is logged when
 * they are refused. A shared helper parses the JSON, calls read_params while capturing the log,
 * and returns the logged reason, or an empty string on success. The caller of a method gets the
 * same general error for each refusal, so the log is the only place these tests can find the
 * precise cause. One table covers the accepted and refused shapes, and a second test looks at the
 * values read from arrays.
 */
#include "protocol/cloud_notify_params.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// The error text logged at DEBUG under the gateway with "rejected RPC params" ("" when the params
// read). `json` null stands for a request without params.
template <typename T>
std::string notify_params_refusal(const char* json, T* out = nullptr) {
    // Has to exist before read_params runs, or the log line would be missed.
    log::ScopedCapture capture;
    // Stays empty for a request without params. That is different from params holding JSON null:
    // the first reports a missing field, the second an invalid type for the whole struct.
    std::optional<json::value> params;
    if (json != nullptr) params = *json_text::parse_value(json);
    auto read = read_params<T>(params);
    const auto records = capture.records();
    if (read.ok()) {
        // A successful read must leave no log line behind.
        EXPECT_TRUE(records.empty());
        // Copies the record out before the local result goes away. Callers interested only in the
        // error text leave out as null.
        if (out != nullptr) *out = *read;
        return "";
    }
    // The answer sent back does not tell one refusal from another; the reason is checked through
    // the log below.
    EXPECT_EQ(read.error(), invalid_params_error());
    // Guards the access to records[0]. The returned text equals none of the expected reasons, so a
    // missing or doubled log line shows up as a readable mismatch.
    if (records.size() != 1) return "(logged " + std::to_string(records.size()) + " lines)";
    EXPECT_EQ(records[0].level, log::Level::debug);
    EXPECT_EQ(records[0].target, "quorvale_agent::gateway");
    EXPECT_EQ(records[0].message, "rejected RPC params");
    return records[0].field("error");
}

// The helper calls run while the table is being built, before the loop starts. A failed check
// inside the helper is therefore reported without a row name; only the comparison of the reason
// carries one.
TEST(CloudNotifyParams, EveryMethodsParamsWithTheLoggedReason) {
    // Params may be objects or arrays, and trailing optional entries may be dropped from an array.
    // Create takes three or four entries, since addresses may be missing, and update takes one to
    // five. Too few gives a message with the full count, so create with two says "with 4 elements"
    // although three would do. Unlike the text reader of the cloud answers, a repeated member is
    // not an error here: the last value counts, so "enabled" given as true and then "no" fails on
    // the string. Empty ids, codes and addresses are accepted at this stage.
    const struct {
        const char* name;
        // Held as a string because the helper returns its text by value; expected can be a plain
        // pointer to a literal.
        std::string error;
        const char* expected;
    } rows[] = {
        {"reporting without params", notify_params_refusal<CloudNotifyReportingParams>(nullptr), "missing field `enabled`"},
        {"reporting false", notify_params_refusal<CloudNotifyReportingParams>(R"({"enabled":false})"), ""},
        {"reporting as [false]", notify_params_refusal<CloudNotifyReportingParams>("[false]"), ""},
        {"reporting null params", notify_params_refusal<CloudNotifyReportingParams>("null"),
         "invalid type: null, expected struct CloudNotifyReportingParams"},
        {"reporting with a further member", notify_params_refusal<CloudNotifyReportingParams>(R"({"enabled":true,"x":{}})"), ""},
        {"reporting as text", notify_params_refusal<CloudNotifyReportingParams>(R"({"enabled":"true"})"),
         R"(invalid type: string "true", expected a boolean)"},
        {"reporting as 1", notify_params_refusal<CloudNotifyReportingParams>(R"({"enabled":1})"),
         "invalid type: integer `1`, expected a boolean"},
        {"reporting empty array", notify_params_refusal<CloudNotifyReportingParams>("[]"),
         "invalid length 0, expected struct CloudNotifyReportingParams with 1 element"},
        {"reporting twice, the last value taken",
         notify_params_refusal<CloudNotifyReportingParams>(R"({"enabled":true,"enabled":"no"})"),
         R"(invalid type: string "no", expected a boolean)"},
        {"privacy with only includeUrl", notify_params_refusal<CloudNotifyPrivacyParams>(R"({"includeUrl":true})"),
         "missing field `includeSaveDir`"},
        {"privacy null params", notify_params_refusal<CloudNotifyPrivacyParams>("null"),
         "invalid type: null, expected struct CloudNotifyPrivacyParams"},
        {"privacy as [true]", notify_params_refusal<CloudNotifyPrivacyParams>("[true]"),
         "invalid length 1, expected struct CloudNotifyPrivacyParams with 2 elements"},
        {"create with empty events", notify_params_refusal<CloudNotifyChannelCreateParams>(R"({"kind":"k","name":"n","events":[]})"), ""},
        {"create addresses null", notify_params_refusal<CloudNotifyChannelCreateParams>(
                                      R"({"kind":"k","name":"n","events":[],"addresses":null})"),
         "invalid type: null, expected a sequence"},
        {"create of three elements", notify_params_refusal<CloudNotifyChannelCreateParams>(R"(["k","n",[]])"), ""},
        {"create of four elements", notify_params_refusal<CloudNotifyChannelCreateParams>(R"(["k","n",[],["a"]])"), ""},
        {"create of two elements", notify_params_refusal<CloudNotifyChannelCreateParams>(R"(["k","n"])"),
         "invalid length 2, expected struct CloudNotifyChannelCreateParams with 4 elements"},
        {"create of five elements", notify_params_refusal<CloudNotifyChannelCreateParams>(R"(["k","n",[],[],1])"),
         "invalid length 5, expected 4 elements in sequence"},
        {"create events holding a number", notify_params_refusal<CloudNotifyChannelCreateParams>(
                                               R"({"kind":"k","name":"n","events":["a",2]})"),
         "invalid type: integer `2`, expected a string"},
        {"create events a string", notify_params_refusal<CloudNotifyChannelCreateParams>(R"({"kind":"k","name":"n","events":"a"})"),
         R"(invalid type: string "a", expected a sequence)"},
        {"update with only an id", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"({"id":"c"})"), ""},
        {"update name null", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"({"id":"c","name":null})"), ""},
        {"update as [id]", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"(["c"])"), ""},
        {"update as [id, name]", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"(["c","n"])"), ""},
        {"update id and four nulls", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"(["c",null,null,null,null])"), ""},
        {"update of six elements", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"(["c",null,null,null,null,null])"),
         "invalid length 6, expected 5 elements in sequence"},
        {"update empty array", notify_params_refusal<CloudNotifyChannelUpdateParams>("[]"),
         "invalid length 0, expected struct CloudNotifyChannelUpdateParams with 5 elements"},
        {"update enabled as text", notify_params_refusal<CloudNotifyChannelUpdateParams>(R"({"id":"c","enabled":"no"})"),
         R"(invalid type: string "no", expected a boolean)"},
        {"delete empty array", notify_params_refusal<CloudNotifyChannelIdParams>("[]"),
         "invalid length 0, expected struct CloudNotifyChannelIdParams with 1 element"},
        {"delete empty id", notify_params_refusal<CloudNotifyChannelIdParams>(R"({"id":""})"), ""},
        {"delete as a number", notify_params_refusal<CloudNotifyChannelIdParams>("7"),
         "invalid type: integer `7`, expected struct CloudNotifyChannelIdParams"},
        {"email code empty address", notify_params_refusal<CloudNotifyEmailCodeParams>(R"({"address":""})"), ""},
        {"email code null params", notify_params_refusal<CloudNotifyEmailCodeParams>("null"),
         "invalid type: null, expected struct CloudNotifyEmailCodeParams"},
        {"verify as [address, code]", notify_params_refusal<CloudNotifyEmailVerifyParams>(R"(["a@b","123"])"), ""},
        {"verify as [address]", notify_params_refusal<CloudNotifyEmailVerifyParams>(R"(["a@b"])"),
         "invalid length 1, expected struct CloudNotifyEmailVerifyParams with 2 elements"},
        {"bind status empty code", notify_params_refusal<CloudNotifyTelegramBindStatusParams>(R"({"code":""})"), ""},
        {"bind status as a string", notify_params_refusal<CloudNotifyTelegramBindStatusParams>(R"("c")"),
         R"(invalid type: string "c", expected struct CloudNotifyTelegramBindStatusParams)"},
    };
    // Expected is "" for params that must read, so one comparison covers both accepted and refused
    // rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error, row.expected);
    }
}

// The table above only shows whether an array reads. Here the records are compared as well, so an
// entry landing in the wrong member is noticed.
TEST(CloudNotifyParams, ArrayFormsReadLikeObjects) {
    CloudNotifyChannelCreateParams create;
    // Three entries are given for four members, so the addresses must come out as an empty list.
    EXPECT_EQ(notify_params_refusal<CloudNotifyChannelCreateParams>(R"(["k","n",["done"]])", &create), "");
    EXPECT_EQ(create, (CloudNotifyChannelCreateParams{"k", "n", {"done"}, {}}));
    CloudNotifyChannelUpdateParams update;
    // Mixes null with real values: null leaves a member unset, while false must arrive as a set
    // value. Confusing the two would turn a request to disable a channel into one that leaves it
    // unchanged.
    EXPECT_EQ(notify_params_refusal<CloudNotifyChannelUpdateParams>(R"(["c",null,false,null,["x"]])", &update), "");
    EXPECT_EQ(update, (CloudNotifyChannelUpdateParams{"c", std::nullopt, false, std::nullopt, std::vector<std::string>{"x"}}));
    CloudNotifyPrivacyParams privacy;
    // The two flags differ on purpose; with equal values a swapped order would go unnoticed.
    EXPECT_EQ(notify_params_refusal<CloudNotifyPrivacyParams>("[false,true]", &privacy), "");
    EXPECT_EQ(privacy, (CloudNotifyPrivacyParams{false, true}));
}

}  // namespace
}  // namespace quorvale::protocol
