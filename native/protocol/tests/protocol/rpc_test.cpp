/*
 * Checks the JSON-RPC 2.0 frames of the protocol: requests, notifications, responses and the id
 * they share. Most tests feed a table of texts to a reader, compare the error's display text
 * exactly, and for texts that read, compare what the writer produces. Wording and column numbers
 * are therefore part of the contract, and a change to either in the readers shows up here. Written
 * text is compact with a fixed member order, whatever order the input had.
 */
#include "protocol/rpc.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// A response is a success with a result or a failure with an error, and a text that fits neither
// form yields one general message without a position. Syntax errors and trailing characters do
// keep theirs: in the row ending in 5, the object takes 35 columns and a blank one more, so the
// stray digit is at column 37. A failure may lack its id or hold null, and both are written back
// as null; a success needs a text or whole-number id.
TEST(RpcResponse, ReadsSuccessOrFailure) {
    const struct {
        const char* name;
        const char* text;
        const char* error;  // "" = reads
        bool success;
        const char* written;  // how the response is written back
    } cases[] = {
        {"empty text id, null result", R"({"jsonrpc":"2.0","id":"","result":null})", "", true,
         R"({"jsonrpc":"2.0","id":"","result":null})"},
        {"failure without data", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"m"}})", "", false,
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"m"}})"},
        {"failure without id", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"m"}})", "", false,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})"},
        {"failure with null id", R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"m"}})", "", false,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})"},
        {"both result and error", R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})",
         "data did not match any variant of untagged enum RpcResponse", false, ""},
        {"neither", R"({"jsonrpc":"2.0","id":1})", "data did not match any variant of untagged enum RpcResponse", false,
         ""},
        {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"result":1})",
         "data did not match any variant of untagged enum RpcResponse", false, ""},
        {"boolean id", R"({"jsonrpc":"2.0","id":true,"result":1})",
         "data did not match any variant of untagged enum RpcResponse", false, ""},
        {"null id on success", R"({"jsonrpc":"2.0","id":null,"result":1})",
         "data did not match any variant of untagged enum RpcResponse", false, ""},
        {"an unknown error code word matches no response form", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"m","data":{"code":"gone","retryable":false}}})",
         "data did not match any variant of untagged enum RpcResponse", false, ""},
        {"notification is not a response", R"({"jsonrpc":"2.0","method":"service.event","params":{}})",
         "data did not match any variant of untagged enum RpcResponse", false, ""},
        {"syntax error", "", "EOF while parsing a value at line 1 column 0", false, ""},
        {"trailing characters", R"({"jsonrpc":"2.0","id":1,"result":1} 5)", "trailing characters at line 1 column 37",
         false, ""},
        {"white space around", " \n{\"jsonrpc\":\"2.0\",\"id\":-3,\"result\":[1]}\r\n", "", true,
         R"({"jsonrpc":"2.0","id":-3,"result":[1]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = RpcResponse::deserialize(c.text);
        // Both outcomes are compared through one string, so a text that reads must give the empty
        // one and a failure must match its message exactly.
        EXPECT_EQ(response.ok() ? "" : response.error().display(), c.error);
        // A failed read holds no response to look into, which is why success and written mean
        // nothing in the rows that expect an error.
        if (!response.ok()) continue;
        EXPECT_EQ(response->is_success(), c.success);
        std::string out;
        response->write_json(out);
        EXPECT_EQ(out, c.written);
    }
}

// The numeric range is that of a signed 64-bit integer, ends included: 9223372036854775807 reads
// and 9223372036854775808, one more, does not. The spelling of a number counts too, as 1.0 and 1e3
// are refused although their values are whole. The empty string is a valid id, distinct from null,
// which is refused.
TEST(RequestId, TextOrSigned64BitNumber) {
    const struct {
        const char* json;
        bool ok;
        RequestId id;
    } cases[] = {
        {R"("")", true, RequestId("")},
        {R"("abc")", true, RequestId("abc")},
        {"-7", true, RequestId(std::int64_t{-7})},
        {"9223372036854775807", true, RequestId(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", true, RequestId(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", false, {}},
        {"1.0", false, {}},
        {"1e3", false, {}},
        {"true", false, {}},
        {"null", false, {}},
        {"[]", false, {}},
        {"{}", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The parse result is dereferenced unchecked, so each json entry must be valid JSON; what
        // is tested is whether the parsed value can be an id.
        auto id = RequestId::deserialize(*json_text::parse_value(c.json));
        // Must be an assertion that ends the test, because the lines below take either the error
        // or the id on the strength of this answer.
        ASSERT_EQ(id.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(id.error().display(), "data did not match any variant of untagged enum RequestId");
            continue;
        }
        EXPECT_EQ(*id, c.id);
        std::string out;
        id->write_json(out);
        // Writing gives back the very text that was read, so a text id keeps its quotes and the
        // extreme numbers keep all their digits.
        EXPECT_EQ(out, c.json);
    }
}

// Unlike a response, a notification names the exact problem and its place. For an unexpected or
// repeated member the column is that of the closing quote of its name: in the row with an id, 16
// columns come before the comma and "id" with its quotes fills 18 to 21. A frame holds one value,
// so a second object fails at its opening brace, column 32. The positional form lists version,
// method and params in that order.
TEST(RpcNotification, FromText) {
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {"version is not checked", R"({"jsonrpc":"1.0","method":"x"})", ""},
        {"an id makes it a request", R"({"jsonrpc":"2.0","id":3,"method":"x"})",
         "unknown field `id`, expected one of `jsonrpc`, `method`, `params` at line 1 column 21"},
        {"two values in one frame", R"({"jsonrpc":"2.0","method":"x"} {"jsonrpc":"2.0","method":"y"})",
         "trailing characters at line 1 column 32"},
        {"a string", R"("x")", R"(invalid type: string "x", expected struct RpcNotification at line 1 column 3)"},
        {"missing method", R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
        {"repeated method", R"({"jsonrpc":"2.0","method":"a","method":"b"})",
         "duplicate field `method` at line 1 column 38"},
        {"array form", R"(["2.0","x",{"a":1}])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto notification = RpcNotification::from_text(c.text);
        EXPECT_EQ(notification.ok() ? "" : notification.error().display(), c.error);
    }
}

// A null params member is the same as none: the two notifications compare equal, and writing drops
// the member instead of putting null back.
TEST(RpcNotification, NullParamsAreAbsent) {
    auto with_null = RpcNotification::from_text(R"({"jsonrpc":"2.0","method":"x","params":null})");
    auto without = RpcNotification::from_text(R"({"jsonrpc":"2.0","method":"x"})");
    ASSERT_TRUE(with_null.ok() && without.ok());
    EXPECT_FALSE(with_null->params.has_value());
    EXPECT_EQ(*with_null, *without);
    std::string out;
    with_null->write_json(out);
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"x"})");
}

// The writer sets the order jsonrpc, id, method, params, even when the text that was read had them
// reversed. Text that held null params is written without the member, as for notifications.
TEST(RpcRequest, WritesCompactWithParamsOnlyWhenPresent) {
    RpcRequest request;
    // The version is never assigned in this test, yet the text must carry "2.0", so a new request
    // has to start out with it.
    request.id = std::int64_t{7};
    request.method = "system.snapshot";
    std::string out;
    request.write_json(out);
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7,"method":"system.snapshot"})");

    auto read = RpcRequest::from_json(R"({"params":null,"method":"m","id":"a","jsonrpc":"2.0"})");
    ASSERT_TRUE(read.ok());
    // The string is emptied before each further write so that the comparison covers the new text
    // alone.
    out.clear();
    read->write_json(out);
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"a","method":"m"})");

    // The object's members must come out in the order given here, section before limit.
    request.params = json::object{{"section", "tasks"}, {"limit", 5}};
    out.clear();
    request.write_json(out);
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7,"method":"system.snapshot","params":{"section":"tasks","limit":5}})");
}

// A member that the params name twice holds its last value, in the first position, as the
// agent's own methods read it; the positional form and absent params stay as given.
TEST(RpcRequest, FromTextKeepsTheLastValueOfARepeatedParamsMember) {
    auto request = RpcRequest::from_text(R"({"jsonrpc":"2.0","id":1,"method":"agent.power.arm","params":{"a":1,"b":0,"a":2}})");
    ASSERT_TRUE(request.ok()) << request.error().display();
    ASSERT_TRUE(request->params.has_value());
    std::string kept;
    json_writer::value(kept, *request->params);
    EXPECT_EQ(kept, R"({"a":2,"b":0})");

    // The positional order is version, id, method, params, and an array is accepted as params just
    // as an object is.
    auto positional = RpcRequest::from_text(R"(["2.0",1,"agent.x",[5,"t"]])");
    ASSERT_TRUE(positional.ok()) << positional.error().display();
    ASSERT_TRUE(positional->params.has_value());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*positional->params, (json::array{5, "t"}));

    auto without = RpcRequest::from_text(R"({"jsonrpc":"2.0","id":1,"method":"agent.x"})");
    ASSERT_TRUE(without.ok());
    EXPECT_FALSE(without->params.has_value());
}

TEST(RpcRequest, TextReaderErrorsCarryTheirPosition) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",
         "data did not match any variant of untagged enum RequestId at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","extra":1})",
         "unknown field `extra`, expected one of `jsonrpc`, `id`, `method`, `params` at line 1 column 44"},
        {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
        {"{\"jsonrpc\":\"2.0\",\n\"id\":1,\n\"method\":", "EOF while parsing a value at line 3 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto request = RpcRequest::from_json(c.text);
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error().display(), c.error);
    }
}

}  // namespace
}  // namespace quorvale::protocol
