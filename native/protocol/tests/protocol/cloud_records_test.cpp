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
    const CloudUser user = expect_round_trip<CloudUser>(
        R"({"id":"u1","email":"a@b","nickname":"","status":"active","createdAt":"","lastLoginAt":null,)"
        R"("originId":null,"originIdChanged":false,"membershipOrdinal":null,"hasPassword":null})");
    auto minimal = CloudUser::from_json(R"({"email":"a@b","id":"u1"})");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(*minimal, user);
    EXPECT_EQ(user.status, CloudUserStatus::active);
    EXPECT_FALSE(user.has_password.has_value());
}

TEST(CloudUser, ReadingRules) {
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
    expect_reads<CloudDevice>({
        both("without deviceId", R"({"id":"d"})", "missing field `deviceId`"),
        both("pathStyle null", R"({"id":"d","deviceId":"x","pathStyle":null})", ""),
        both("isOnline null", R"({"id":"d","deviceId":"x","isOnline":null})", "invalid type: null, expected a boolean"),
        both("array up to appVersion", R"(["d","x","",null,"","",null,null])", ""),
        both("array ending before appVersion", R"(["d","x","",null,"","",null])",
             "invalid length 7, expected struct CloudDevice with 12 elements"),
    });
    expect_list_reads<CloudDevice>({
        both("empty list", "[]", ""),
        both("an object for a list", R"({"id":"d"})", "invalid type: map, expected a sequence"),
        both("one bad element", R"([{"id":"d","deviceId":"x"},{"id":"e"}])", "missing field `deviceId`"),
    });
}

}  // namespace
}  // namespace quorvale::protocol
