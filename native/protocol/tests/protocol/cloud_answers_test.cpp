/*
 * Checks how JSON answers from the cloud service are read into records, and the exact error text
 * when reading fails. The larger tables run every row through the shared helpers, which expect
 * either one error for both ways of reading or a separate one for each. Smaller tables then read
 * from text alone, where the message also ends with a line and column. Single examples afterwards
 * look at the values that were read, including the session made from a sign-in answer.
 */
#include "protocol/cloud_answers.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::error_of;
using record_test::expect_reads;

// The smallest user that reads: id and email are required, and the other members may be left out.
// It is raw JSON text, pasted into larger answers below.
const std::string kUser = R"({"id":"u","email":"e"})";
const std::string kDevice = R"({"id":"d","deviceId":"x"})";

// Pastes expires_in in unquoted, so the caller controls the exact JSON token. auth_with("-5")
// gives "expiresIn":-5, a number beyond 64-bit signed range can be written as is, and a caller who
// wants a string passes the quotes too.
std::string auth_with(const std::string& expires_in) {
    return R"({"accessToken":"a","refreshToken":"r","expiresIn":)" + expires_in + R"(,"user":)" + kUser +
           R"(,"device":)" + kDevice + "}";
}

// One row of a text-reader table: the whole display text, position included ("" = it reads).
struct CloudAnswerTextRow {
    const char* name;
    std::string json;
    std::string error;
};

template <typename T>
void expect_text_reads(const std::vector<CloudAnswerTextRow>& rows) {
    // Compares the complete message, position included, so a reader that stops one character
    // earlier or later fails the row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(T::from_json(row.json)), row.error);
    }
}

TEST(AuthResponse, ReadingTable) {
    // The array form lists the values in the order accessToken, refreshToken, expiresIn, user,
    // device. Unlike the object form, it allows no extra entries.
    const std::string five = R"(["a","r",3600,)" + kUser + "," + kDevice + "]";
    // Rows made with both() expect the same error from each way of reading. Rows in braces differ:
    // a repeated member passes in the first and is refused in the second, which is the text
    // reader. With several members missing, the first in record order is named, so lacking
    // accessToken and user reports accessToken. The seconds must be an integer token within the
    // signed 64-bit range: 9223372036854775807 reads, one more does not, and 3600.0 is refused
    // although it is whole.
    expect_reads<AuthResponse>({
        both("complete", auth_with("3600"), ""),
        both("members the record does not have", R"({"plan":{"tier":[1,{"x":null}]},"accessToken":"a","refreshToken":"r",)"
                                                 R"("expiresIn":1,"user":)" + kUser + R"(,"device":)" + kDevice + R"(,"z":null})",
             ""),
        both("without device", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"user":)" + kUser + "}",
             "missing field `device`"),
        both("device null", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"user":)" + kUser + R"(,"device":null})",
             "invalid type: null, expected struct CloudDevice"),
        both("without accessToken and user", R"({"refreshToken":"r","expiresIn":1,"device":)" + kDevice + "}",
             "missing field `accessToken`"),
        both("without refreshToken", R"({"accessToken":"a","expiresIn":1,"user":)" + kUser + R"(,"device":)" + kDevice + "}",
             "missing field `refreshToken`"),
        both("without expiresIn", R"({"accessToken":"a","refreshToken":"r","user":)" + kUser + R"(,"device":)" + kDevice + "}",
             "missing field `expiresIn`"),
        both("accessToken null", R"({"accessToken":null})", "invalid type: null, expected a string"),
        both("refreshToken a number", R"({"refreshToken":7})", "invalid type: integer `7`, expected a string"),
        {"accessToken twice", R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresIn":1,"user":)" + kUser +
                                  R"(,"device":)" + kDevice + "}",
         "", "duplicate field `accessToken`"},
        both("expiresIn minus five", auth_with("-5"), ""),
        both("expiresIn at -2^63", auth_with("-9223372036854775808"), ""),
        both("expiresIn at 2^63-1", auth_with("9223372036854775807"), ""),
        both("expiresIn at 2^63", auth_with("9223372036854775808"),
             "invalid value: integer `9223372036854775808`, expected i64"),
        both("expiresIn at 2^64-1", auth_with("18446744073709551615"),
             "invalid value: integer `18446744073709551615`, expected i64"),
        both("expiresIn 3600.0", auth_with("3600.0"), "invalid type: floating point `3600.0`, expected i64"),
        both("expiresIn 1.0", auth_with("1.0"), "invalid type: floating point `1.0`, expected i64"),
        both("expiresIn as text", auth_with(R"("60")"), R"(invalid type: string "60", expected i64)"),
        both("a bad user fails the answer", auth_with("1").replace(auth_with("1").find(kUser), kUser.size(), R"({"id":"u"})"),
             "missing field `email`"),
        both("user status of a new name", auth_with("1").replace(auth_with("1").find(kUser), kUser.size(),
                                                                 R"({"id":"u","email":"e","status":"suspended"})"),
             ""),
        both("positional", five, ""),
        both("positional of four", R"(["a","r",3600,)" + kUser + "]",
             "invalid length 4, expected struct AuthResponse with 5 elements"),
        {"positional of six", R"(["a","r",3600,)" + kUser + "," + kDevice + ",1]",
         "invalid length 6, expected fewer elements in array", "invalid length 6, expected 5 elements in sequence"},
        both("empty body given as null", "null", "invalid type: null, expected struct AuthResponse"),
        both("a string", R"("token")", R"(invalid type: string "token", expected struct AuthResponse)"),
    });
    // Columns count from 1 and restart on each line. A missing member is reported at the closing
    // brace, column 82 in the row without device. A repeated one is reported at the end of its
    // second name, column 32, before its value is read. On the second line of the two-line row, 12
    // characters of name and colon plus 19 digits give column 31.
    expect_text_reads<AuthResponse>({
        {"complete", auth_with("3600"), ""},
        {"null", "null", "invalid type: null, expected struct AuthResponse at line 1 column 4"},
        {"without device", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"user":)" + kUser + "}",
         "missing field `device` at line 1 column 82"},
        {"accessToken twice", R"({"accessToken":"a","accessToken":"b"})",
         "duplicate field `accessToken` at line 1 column 32"},
        {"expiresIn at 2^63 on the second line", "{\"accessToken\":\"a\",\n\"expiresIn\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 2 column 31"},
        {"malformed", R"({"accessToken":)", "EOF while parsing a value at line 1 column 15"},
    });
}

// The status is given as {"pending":null}, a one-member object, and must read the same as the
// plain name would. The negative lifetime is kept as sent.
TEST(AuthResponse, SessionCopiesUserAndDeviceAndLeavesTheTokens) {
    auto answer = AuthResponse::from_json(
        R"({"accessToken":"a","refreshToken":"r","expiresIn":-5,"user":{"id":"u","email":"e","status":{"pending":null}},)"
        R"("device":{"id":"d","deviceId":"x","pathStyle":"posix"}})");
    // The error text is streamed only when the check fails, so error() is not called on a good
    // answer.
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(answer->expires_in, -5);
    const AgentSessionDto session = answer->to_session();
    // Compared against the answer after the session was made, so this also shows that user and
    // device were copied out and not moved.
    EXPECT_EQ(session.user, answer->user);
    EXPECT_EQ(session.device, answer->device);
    EXPECT_EQ(session.user.status, CloudUserStatus::pending);
    EXPECT_EQ(session.device.path_style, PathStyle::posix);
    EXPECT_EQ(answer->access_token, "a");
    EXPECT_EQ(answer->refresh_token, "r");
}

// Both members are optional in the object form, so {} reads and null counts as no value. The array
// form is stricter: it needs exactly two entries, so [] and ["c"] fail while [null,null] reads.
TEST(CloudErrorBody, ReadingTable) {
    expect_reads<CloudErrorBody>({
        both("empty object", "{}", ""),
        both("code null and a message", R"({"code":null,"message":"m"})", ""),
        both("other members", R"({"code":"c","detail":{"a":[1]}})", ""),
        {"code twice", R"({"code":"a","code":"b"})", "", "duplicate field `code`"},
        {"code twice, first null", R"({"code":null,"code":"b"})", "", "duplicate field `code`"},
        both("code a number", R"({"code":1})", "invalid type: integer `1`, expected a string"),
        both("message a map", R"({"message":{}})", "invalid type: map, expected a string"),
        both("empty array", "[]", "invalid length 0, expected struct CloudErrorBody with 2 elements"),
        both("array of one", R"(["c"])", "invalid length 1, expected struct CloudErrorBody with 2 elements"),
        both("array of two", R"(["c","m"])", ""),
        both("array of two nulls", "[null,null]", ""),
        {"array of three", R"(["c","m",1])", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        both("a string", R"("oops")", R"(invalid type: string "oops", expected struct CloudErrorBody)"),
        both("null", "null", "invalid type: null, expected struct CloudErrorBody"),
    });
    // The spaces around the object are accepted, and the null code arrives as an empty optional,
    // not as an empty string.
    auto body = CloudErrorBody::from_json(R"( {"code":null,"message":"m"} )");
    ASSERT_TRUE(body.ok()) << body.error().display();
    EXPECT_EQ(*body, (CloudErrorBody{std::nullopt, "m"}));
    // White space may follow the value but nothing else. In {"code":"a"} x the object takes 12
    // characters and the blank is the 13th, so the complaint points at column 14.
    expect_text_reads<CloudErrorBody>({
        {"white space around", " \n{}\n ", ""},
        {"code twice", R"({"code":"a","code":"b"})", "duplicate field `code` at line 1 column 18"},
        {"text after the object", R"({"code":"a"} x)", "trailing characters at line 1 column 14"},
        {"a second object", R"({}{})", "trailing characters at line 1 column 3"},
        {"empty array", "[]", "invalid length 0, expected struct CloudErrorBody with 2 elements at line 1 column 2"},
    });
}

// Unlike the other answers here, this one has no array form: even nine values in order are refused
// as a sequence. Unknown members are ignored, while a nickname may be missing but not null.
TEST(CloudProfile, ReadingTable) {
    expect_reads<CloudProfile>({
        both("account members at the top", R"({"id":"u","email":"e","nickname":"n","status":"disabled"})", ""),
        both("members the account does not have", R"({"id":"u","email":"e","plan":{"x":1},"quota":[1]})", ""),
        both("without email", R"({"id":"u"})", "missing field `email`"),
        both("nickname null", R"({"id":"u","email":"e","nickname":null})", "invalid type: null, expected a string"),
        {"id twice", R"({"id":"u","id":"v","email":"e"})", "", "duplicate field `id`"},
        both("an array", R"(["u","e","","active","",null,null,false,null])",
             "invalid type: sequence, expected struct CloudProfile"),
        both("null", "null", "invalid type: null, expected struct CloudProfile"),
    });
    // The origin id may be negative, and a missing status reads as active.
    auto profile = CloudProfile::from_json(R"({"id":"u","email":"e","originId":-7,"x":{}})");
    ASSERT_TRUE(profile.ok()) << profile.error().display();
    EXPECT_EQ(profile->origin_id, -7);
    EXPECT_EQ(profile->status, CloudUserStatus::active);
}

}  // namespace
}  // namespace quorvale::protocol
