/*
 * Checks the JSON rules of two cloud records, CloudUser and CloudDevice: which members may be
 * missing, which may be null, which texts their enumerations take and what is written back. Many
 * cases are rows that hold a JSON text and its expected errors, where an empty error means that
 * the text must read. A row made with both() expects one outcome, while a braced row gives the
 * parsed value's error first and buffered content's second, for inputs on which those paths
 * differ. Positions in the text are checked on their own.
 */
#include "protocol/cloud_records.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_list_reads;
using record_test::expect_reads;
using record_test::expect_round_trip;

TEST(CloudUser, IdAndEmailAloneWriteBackEveryMember) {
    // The written form keeps every member: absent optionals come out as null, and defaulted
    // strings, the flag and the status are not left out.
    const CloudUser user = expect_round_trip<CloudUser>(
        R"({"id":"u1","email":"a@b","nickname":"","status":"active","createdAt":"","lastLoginAt":null,)"
        R"("originId":null,"originIdChanged":false,"membershipOrdinal":null,"hasPassword":null})");
    // The members are given in the opposite order, so equality shows both that order is free and
    // that each missing member takes the value spelled out in the long text.
    auto minimal = CloudUser::from_json(R"({"email":"a@b","id":"u1"})");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(*minimal, user);
    EXPECT_EQ(user.status, CloudUserStatus::active);
    EXPECT_FALSE(user.has_password.has_value());
}

TEST(CloudUser, ReadingRules) {
    // In array form members are matched by position, and the length in an error is the index of
    // the first member that cannot be left off, not the count given. Six elements here report
    // length 8: indexes 6 and 7 have defaults, but index 8, membershipOrdinal, has none, although
    // an object may omit it. Nine elements read, as only hasPassword is missing.
    expect_reads<CloudUser>({
        both("without email", R"({"id":"u"})", "missing field `email`"),
        both("nickname null", R"({"id":"u","email":"e","nickname":null})", "invalid type: null, expected a string"),
        both("status text", R"({"id":"u","email":"e","status":"disabled"})", ""),
        both("status object", R"({"id":"u","email":"e","status":{"disabled":null}})", ""),
        both("status of another case", R"({"id":"u","email":"e","status":"Active"})", ""),
        both("status empty object", R"({"id":"u","email":"e","status":{}})",
             "invalid value: map, expected map with a single key"),
        both("status of two names", R"({"id":"u","email":"e","status":{"active":null,"pending":null}})",
             "invalid value: map, expected map with a single key"),
        both("status number", R"({"id":"u","email":"e","status":1})",
             "invalid type: integer `1`, expected string or map"),
        both("negative origin id", R"({"id":"u","email":"e","originId":-7})", ""),
        both("origin id beyond i64", R"({"id":"u","email":"e","originId":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"),
        both("fractional origin id", R"({"id":"u","email":"e","originId":12.0})",
             "invalid type: floating point `12.0`, expected i64"),
        {"twice", R"({"id":"u","id":"v","email":"e"})", "", "duplicate field `id`"},
        both("unknown member", R"({"id":"u","email":"e","plan":{"x":[1]}})", ""),
        both("array up to membershipOrdinal", R"(["u","e","","active","",null,null,false,null])", ""),
        both("array ending before membershipOrdinal", R"(["u","e","","active","",null])",
             "invalid length 8, expected struct CloudUser with 10 elements"),
    });
    // An unrecognised status is no error, but its text is lost: "archived" reads as unknown and is
    // written back as "unknown".
    auto other = CloudUser::from_json(R"({"id":"u","email":"e","status":"archived"})");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->status, CloudUserStatus::unknown);
    EXPECT_NE(record_test::written(*other).find(R"("status":"unknown")"), std::string::npos);
}

TEST(CloudDevice, ReadingRules) {
    const CloudDevice device = expect_round_trip<CloudDevice>(
        R"({"id":"d","deviceId":"x","name":"","platform":null,"createdAt":"","lastSeenAt":"","lastIp":null,)"
        R"("appVersion":null,"isOnline":false,"isCurrent":false,"defaultSaveDir":null,"pathStyle":null})");
    EXPECT_EQ(*CloudDevice::from_json(R"({"id":"d","deviceId":"x"})"), device);
    // A default stands in for a missing member, not for null, so isOnline refuses null while the
    // optional pathStyle takes it as absent. Eight elements suffice in array form because the four
    // members after appVersion may be left off; seven stop at index 7, appVersion itself.
    expect_reads<CloudDevice>({
        both("without deviceId", R"({"id":"d"})", "missing field `deviceId`"),
        both("pathStyle null", R"({"id":"d","deviceId":"x","pathStyle":null})", ""),
        both("isOnline null", R"({"id":"d","deviceId":"x","isOnline":null})", "invalid type: null, expected a boolean"),
        both("array up to appVersion", R"(["d","x","",null,"","",null,null])", ""),
        both("array ending before appVersion", R"(["d","x","",null,"","",null])",
             "invalid length 7, expected struct CloudDevice with 12 elements"),
    });
    // One bad element fails the entire list, with that element's own error and no index.
    expect_list_reads<CloudDevice>({
        both("empty list", "[]", ""),
        both("an object for a list", R"({"id":"d"})", "invalid type: map, expected a sequence"),
        both("one bad element", R"([{"id":"d","deviceId":"x"},{"id":"e"}])", "missing field `deviceId`"),
    });
}

TEST(CloudUser, StatusAndNumberEdges) {
    // Puts more text after the required id and email. It must be a complete name and value without
    // a trailing comma, because the closing brace follows directly.
    auto with = [](std::string_view member) { return R"({"id":"u","email":"e",)" + std::string(member) + "}"; };
    // The paths part on a status whose name holds an empty object: the parsed value demands null
    // there, while buffered content accepts {} as a unit. Both ends of the signed 64-bit range
    // read, but 1.0 is refused although it is whole.
    expect_reads<CloudUser>({
        {"status holding {}", with(R"("status":{"disabled":{}})"), "invalid type: map, expected unit", ""},
        both("status holding 1", with(R"("status":{"pending":1})"), "invalid type: integer `1`, expected unit"),
        both("status null", with(R"("status":null)"), "invalid type: null, expected string or map"),
        both("status an array", with(R"("status":["active"])"), "invalid type: sequence, expected string or map"),
        both("origin id at 2^63-1", with(R"("originId":9223372036854775807)"), ""),
        both("origin id at -2^63", with(R"("originId":-9223372036854775808)"), ""),
        both("membership ordinal 4294967296", with(R"("membershipOrdinal":4294967296)"), ""),
        both("membership ordinal 1.0", with(R"("membershipOrdinal":1.0)"), "invalid type: floating point `1.0`, expected i64"),
        both("hasPassword null", with(R"("hasPassword":null)"), ""),
        both("hasPassword a string", with(R"("hasPassword":"yes")"), R"(invalid type: string "yes", expected a boolean)"),
        both("originIdChanged null", with(R"("originIdChanged":null)"), "invalid type: null, expected a boolean"),
        {"array of eleven", R"(["u","e","","active","",null,null,false,null,null,1])",
         "invalid length 11, expected fewer elements in array", "invalid length 11, expected 10 elements in sequence"},
        both("a string", R"("u")", R"(invalid type: string "u", expected struct CloudUser)"),
    });
    // A status is a string or a map from one name to null. Case matters, so "Active" falls to
    // unknown, as the empty string does, instead of failing.
    const struct {
        const char* status;
        CloudUserStatus read;
    } statuses[] = {
        {R"("disabled")", CloudUserStatus::disabled},    {R"({"disabled":null})", CloudUserStatus::disabled},
        {R"({"pending":null})", CloudUserStatus::pending}, {R"("Active")", CloudUserStatus::unknown},
        {R"("suspended")", CloudUserStatus::unknown},     {R"("")", CloudUserStatus::unknown},
        {R"("unknown")", CloudUserStatus::unknown},
    };
    for (const auto& row : statuses) {
        SCOPED_TRACE(row.status);
        auto user = CloudUser::from_json(with(std::string(R"("status":)") + row.status));
        ASSERT_TRUE(user.ok()) << user.error().display();
        EXPECT_EQ(user->status, row.read);
        auto content = CloudUser::from_content(*Content::parse(with(std::string(R"("status":)") + row.status)));
        ASSERT_TRUE(content.ok());
        EXPECT_EQ(content->status, row.read);
    }
    // The empty object does not trigger the fallback: the name beside it still decides the status.
    auto empty_map = CloudUser::from_content(*Content::parse(with(R"("status":{"disabled":{}})")));
    ASSERT_TRUE(empty_map.ok());
    EXPECT_EQ(empty_map->status, CloudUserStatus::disabled);
    // Text reads say where they stopped.
    EXPECT_EQ(record_test::error_of(CloudUser::from_json(with(R"("status":{})"))),
              "invalid value: map, expected map with a single key at line 1 column 33");
    // Column 41 is the colon after "active"; the refused object opens one character later.
    EXPECT_EQ(record_test::error_of(CloudUser::from_json(with(R"("status":{"active":{}})"))),
              "invalid type: map, expected unit at line 1 column 41");
    // A missing member shows only when the object ends, so the error points at the closing brace,
    // the tenth character.
    EXPECT_EQ(record_test::error_of(CloudUser::from_json(R"({"id":"u"})")), "missing field `email` at line 1 column 10");
}

TEST(CloudDevice, PathStyleAndPositionalEdges) {
    auto with = [](std::string_view member) { return R"({"id":"d","deviceId":"x",)" + std::string(member) + "}"; };
    // Two elements report length 3: name at index 2 has a default, platform at index 3 does not.
    // deviceId is already in the prefix, so adding it again makes the duplicate row.
    expect_reads<CloudDevice>({
        both("pathStyle of two names", with(R"("pathStyle":{"windows":null,"posix":null})"),
             "invalid value: map, expected map with a single key"),
        both("pathStyle empty map", with(R"("pathStyle":{})"), "invalid value: map, expected map with a single key"),
        {"pathStyle holding {}", with(R"("pathStyle":{"posix":{}})"), "invalid type: map, expected unit", ""},
        both("pathStyle a number", with(R"("pathStyle":1)"), "invalid type: integer `1`, expected string or map"),
        both("name null", with(R"("name":null)"), "invalid type: null, expected a string"),
        both("isCurrent a string", with(R"("isCurrent":"true")"), R"(invalid type: string "true", expected a boolean)"),
        {"deviceId twice", with(R"("deviceId":"y")"), "", "duplicate field `deviceId`"},
        both("array of two", R"(["d","x"])", "invalid length 3, expected struct CloudDevice with 12 elements"),
        {"array of thirteen", R"(["d","x","",null,"","",null,null,false,false,null,null,1])",
         "invalid length 13, expected fewer elements in array", "invalid length 13, expected 12 elements in sequence"},
        both("null", "null", "invalid type: null, expected struct CloudDevice"),
    });
    const struct {
        const char* path_style;
        // An empty optional stands for null, and unknown for a text that was given but not
        // recognised; the two must stay apart.
        std::optional<PathStyle> read;
    } styles[] = {
        {R"("posix")", PathStyle::posix},         {R"("windows")", PathStyle::windows},
        {R"({"windows":null})", PathStyle::windows}, {R"("Posix")", PathStyle::unknown},
        {R"("macos")", PathStyle::unknown},      {"null", std::nullopt},
    };
    for (const auto& row : styles) {
        SCOPED_TRACE(row.path_style);
        auto device = CloudDevice::from_json(with(std::string(R"("pathStyle":)") + row.path_style));
        ASSERT_TRUE(device.ok()) << device.error().display();
        EXPECT_EQ(device->path_style, row.read);
    }
    CloudDevice unknown;
    unknown.id = "d";
    unknown.device_id = "x";
    unknown.path_style = PathStyle::unknown;
    // unknown is a value of its own when written, not an absent member, so it comes out as a
    // string and not as null.
    EXPECT_NE(record_test::written(unknown).find(R"("pathStyle":"unknown")"), std::string::npos);
    // The debug name starts with a capital, unlike the "posix" used in JSON.
    EXPECT_EQ(debug_name(PathStyle::posix), "Posix");
}

}  // namespace
}  // namespace quorvale::protocol
