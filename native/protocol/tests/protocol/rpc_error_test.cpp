/*
 * Checks the error half of the RPC protocol: the error object, its optional structured data, and
 * the two sets of names used there. Tables read a JSON text from a parsed value, compare the error
 * text, and on success compare what is written back. The central rule is that an unfamiliar error
 * code makes the read fail, while an unfamiliar reason turns into `unknown`. The remaining tests
 * follow that rule up into a whole response and pin the debug text and the wire names.
 */
#include "protocol/rpc_error.hpp"

#include <gtest/gtest.h>

#include "protocol/rpc.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Dereferences the parse result without checking it, so `json` has to be well-formed; the errors
// under test come from reading the record.
Result<RpcErrorData, ReadError> data_from(const char* json) { return RpcErrorData::from_value(*json_text::parse_value(json)); }

TEST(RpcErrorData, ReadingRules) {
    // The written text follows the fixed order code, retryable, field, revision, reason, whatever
    // the input order. A null revision counts as absent and is dropped, while 0 is a value and is
    // kept. In array form the reason may be missing but revision may not: `["timeout",true,null]`
    // has nothing at index 3, hence "invalid length 3".
    const struct {
        const char* name;
        const char* json;
        const char* error;    // "" = reads
        const char* written;  // written back
    } cases[] = {
        {"code and retryable only", R"({"code":"notFound","retryable":false})", "",
         R"({"code":"notFound","retryable":false})"},
        {"all members", R"({"reason":"sessionExpired","revision":42,"field":"x","retryable":true,"code":"conflict"})", "",
         R"({"code":"conflict","retryable":true,"field":"x","revision":42,"reason":"sessionExpired"})"},
        {"no retryable", R"({"code":"notFound"})", "missing field `retryable`", ""},
        {"unknown code", R"({"code":"gone","retryable":false})",
         "unknown variant `gone`, expected one of `protocolIncompatible`, `unauthorized`, `invalidArgument`, "
         "`notFound`, `conflict`, `unavailable`, `timeout`, `cancelled`, `unsupported`, `internal`",
         ""},
        {"unknown reason reads as unknown", R"({"code":"internal","retryable":false,"reason":"solarFlare"})", "",
         R"({"code":"internal","retryable":false,"reason":"unknown"})"},
        {"reason unknown", R"({"code":"internal","retryable":false,"reason":"unknown"})", "",
         R"({"code":"internal","retryable":false,"reason":"unknown"})"},
        {"reason as a single-key map", R"({"code":"internal","retryable":false,"reason":{"sessionExpired":null}})", "",
         R"({"code":"internal","retryable":false,"reason":"sessionExpired"})"},
        {"reason map with a value", R"({"code":"internal","retryable":false,"reason":{"sessionExpired":1}})",
         "invalid type: integer `1`, expected unit", ""},
        {"reason number", R"({"code":"internal","retryable":false,"reason":5})",
         "invalid type: integer `5`, expected string or map", ""},
        {"code as a single-key map", R"({"code":{"timeout":null},"retryable":true})", "",
         R"({"code":"timeout","retryable":true})"},
        {"negative revision", R"({"code":"conflict","retryable":false,"revision":-1})",
         "invalid value: integer `-1`, expected u64", ""},
        {"fractional revision", R"({"code":"conflict","retryable":false,"revision":1.5})",
         "invalid type: floating point `1.5`, expected u64", ""},
        {"zero revision", R"({"code":"conflict","retryable":false,"revision":0})", "",
         R"({"code":"conflict","retryable":false,"revision":0})"},
        {"null revision", R"({"code":"conflict","retryable":false,"revision":null})", "",
         R"({"code":"conflict","retryable":false})"},
        {"retryable as text", R"({"code":"conflict","retryable":"no"})",
         R"(invalid type: string "no", expected a boolean)", ""},
        {"unknown members skipped", R"({"code":"timeout","retryable":true,"hint":{"a":[]}})", "",
         R"({"code":"timeout","retryable":true})"},
        {"array without the reason", R"(["timeout",true,null,null])", "", R"({"code":"timeout","retryable":true})"},
        {"array without revision", R"(["timeout",true,null])", "invalid length 3, expected struct RpcErrorData with 5 elements",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = data_from(c.json);
        // An empty expected text stands for success, so an unexpected error shows up here with its
        // message.
        EXPECT_EQ(data.ok() ? "" : data.error().display(), c.error);
        // There is no record to write after an error, so `written` is not looked at in those rows.
        if (!data.ok()) continue;
        std::string out;
        data->write_json(out);
        EXPECT_EQ(out, c.written);
    }
}

// Both inputs are failure responses that differ in their `data`. One unfamiliar code deep inside
// makes the whole response unreadable, so a peer that adds a code breaks readers without it;
// adding a reason does not.
TEST(RpcErrorData, UnknownCodeFailsAWholeResponseButUnknownReasonDoesNot) {
    auto code = RpcResponse::deserialize(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m","data":{"code":"gone","retryable":false}}})");
    ASSERT_FALSE(code.ok());
    // The response is tried against its possible forms in turn, so the detail about the code is
    // lost and this general text is all the caller gets.
    EXPECT_EQ(code.error().display(), "data did not match any variant of untagged enum RpcResponse");
    auto reason = RpcResponse::deserialize(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m","data":{"code":"timeout","retryable":true,"reason":"x"}}})");
    // The lines below reach into the response, which exists only after a successful read.
    ASSERT_TRUE(reason.ok());
    // std::get throws if the response was read as another form, which also fails the test.
    const auto& failure = std::get<RpcFailureResponse>(reason->value);
    ASSERT_TRUE(failure.error.data.has_value());
    EXPECT_EQ(failure.error.data->reason, ErrorReason::unknown);
}

TEST(RpcErrorObject, ReadingAndWriting) {
    // The code is a signed 32-bit number: -2147483648 is read, and 2147483648, one past the upper
    // end, is refused. Null `data` counts as absent and is left out when written. An error inside
    // `data` comes up with its own text and no mention of where it was found.
    const struct {
        const char* json;
        const char* error;
        const char* written;
    } cases[] = {
        {R"({"code":-32000,"message":"daemon unavailable","data":{"code":"unavailable","retryable":true}})", "",
         R"({"code":-32000,"message":"daemon unavailable","data":{"code":"unavailable","retryable":true}})"},
        {R"({"code":-2147483648,"message":"m"})", "", R"({"code":-2147483648,"message":"m"})"},
        {R"({"code":2147483648,"message":"m"})", "invalid value: integer `2147483648`, expected i32", ""},
        {R"({"code":1.5,"message":"m"})", "invalid type: floating point `1.5`, expected i32", ""},
        {R"({"code":1,"message":"m","data":null,"other":[1]})", "", R"({"code":1,"message":"m"})"},
        {R"({"message":"m"})", "missing field `code`", ""},
        {R"({"code":1,"message":"m","data":{"code":"timeout"}})", "missing field `retryable`", ""},
        {R"("m")", R"(invalid type: string "m", expected struct RpcErrorObject)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto object = RpcErrorObject::from_value(*json_text::parse_value(c.json));
        EXPECT_EQ(object.ok() ? "" : object.error().display(), c.error);
        if (!object.ok()) continue;
        std::string out;
        object->write_json(out);
        EXPECT_EQ(out, c.written);
    }
}

TEST(RpcErrorData, DebugText) {
    // retryable is not set before the first check, so that text also pins its default of false.
    RpcErrorData data;
    data.code = RpcErrorCode::conflict;
    data.revision = 42;
    EXPECT_EQ(data.debug_text(), "RpcErrorData { code: Conflict, retryable: false, field: None, revision: Some(42), reason: None }");
    data.code = RpcErrorCode::unavailable;
    data.retryable = true;
    // Takes the revision back to absent, so that one record shows None for it and Some for the
    // field and the reason.
    data.revision.reset();
    // The value is a"b\c; the debug text has to escape both the quote and the backslash.
    data.field = "a\"b\\c";
    data.reason = ErrorReason::session_expired;
    EXPECT_EQ(data.debug_text(),
              R"(RpcErrorData { code: Unavailable, retryable: true, field: Some("a\"b\\c"), revision: None, reason: Some(SessionExpired) })");
}

TEST(ErrorReason, EveryNameReadsBackAndOthersFallBack) {
    // Casting from 0 upward works while the enumerators are contiguous and `unknown` is the last
    // one. A reason placed after it would not be covered by this loop.
    for (int i = 0; i <= static_cast<int>(ErrorReason::unknown); ++i) {
        const auto reason = static_cast<ErrorReason>(i);
        SCOPED_TRACE(std::string(wire_name(reason)));
        EXPECT_EQ(error_reason_from_str(wire_name(reason)), reason);
    }
    // The loop would still pass if a name were misspelled in the same way for writing and reading,
    // so a few wire names are spelled out.
    EXPECT_EQ(wire_name(ErrorReason::gateway_port_in_use), "gatewayPortInUse");
    EXPECT_EQ(wire_name(ErrorReason::sound_unplayable), "soundUnplayable");
    // Names are matched by exact case: the capitalised debug form is not a wire name and falls
    // back to `unknown`.
    EXPECT_EQ(error_reason_from_str("SessionExpired"), ErrorReason::unknown);
    EXPECT_EQ(debug_name(ErrorReason::unknown), "Unknown");
    // The same walk over the error codes, which relies on `internal` being the last one.
    for (int i = 0; i <= static_cast<int>(RpcErrorCode::internal); ++i) {
        const auto code = static_cast<RpcErrorCode>(i);
        EXPECT_EQ(rpc_error_code_from_str(wire_name(code)), code);
    }
    // Codes have no fallback: an unmatched name gives an empty result, and the caller has to turn
    // that into an error.
    EXPECT_FALSE(rpc_error_code_from_str("NotFound").has_value());
    EXPECT_EQ(debug_name(RpcErrorCode::protocol_incompatible), "ProtocolIncompatible");
}

}  // namespace
}  // namespace quorvale::protocol
