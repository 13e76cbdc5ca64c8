/*
 * Checks how lists of groups are read and written. Each text is read in two ways that agree on
 * most input but not on all of it, so the table carries an expected error for each way. A second
 * test reads a list, writes it as a member of a larger message and reads it once more.
 */
#include "protocol/group.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::expect_list_reads;

TEST(GroupDto, ReadingRules) {
    // After its name and text, a row gives one expected error per way of reading. They differ in
    // two rows: a repeated member is accepted by one and refused as a duplicate by the other, and
    // six elements are refused in different words.
    expect_list_reads<GroupDto>({
        {"empty list", "[]", "", ""},
        {"complete", R"([{"groupId":"g","name":"n","sourceUrl":"","saveDir":"/d","createdAt":"c"}])", "", ""},
        {"no createdAt", R"([{"groupId":"g","name":"n","sourceUrl":"s","saveDir":"/d"}])", "missing field `createdAt`",
         "missing field `createdAt`"},
        {"empty object", "[{}]", "missing field `groupId`", "missing field `groupId`"},
        {"name null", R"([{"groupId":"g","name":null}])", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"positional", R"([["g","n","s","/d","c"]])", "", ""},
        {"positional, four elements", R"([["g","n","s","/d"]])", "invalid length 4, expected struct GroupDto with 5 elements",
         "invalid length 4, expected struct GroupDto with 5 elements"},
        {"positional, six elements", R"([["g","n","s","/d","c",1]])", "invalid length 6, expected fewer elements in array",
         "invalid length 6, expected 5 elements in sequence"},
        {"repeated member", R"([{"groupId":"g","groupId":"h","name":"n","sourceUrl":"s","saveDir":"/d","createdAt":"c"}])",
         "", "duplicate field `groupId`"},
        {"element of the wrong kind", R"(["g"])", R"(invalid type: string "g", expected struct GroupDto)",
         R"(invalid type: string "g", expected struct GroupDto)"},
        {"not a list", "null", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
    });
}

TEST(GroupDto, WritesBackUnchangedUnderTheCallersName) {
    const std::string list = R"([{"groupId":"g","name":"n","sourceUrl":"","saveDir":"/d","createdAt":"c"},)"
                             R"({"groupId":"h","name":"\u0001","sourceUrl":"s","saveDir":"","createdAt":""}])";
    // The added space checks that blanks after the list are tolerated.
    auto groups = GroupDto::vec_from_content(*Content::parse(list + " "));
    ASSERT_TRUE(groups.ok());
    EXPECT_EQ(groups->front().source_url, "");
    // Left open on purpose: the call below appends the comma, the caller's member name and the
    // list, and the brace is added after it.
    std::string out = R"({"type":"groupsChanged")";
    GroupDto::write_json_list_field(out, "data", *groups);
    out += "}";
    EXPECT_EQ(out, R"({"type":"groupsChanged","data":)" + list + "}");
    auto again = GroupDto::vec_from_value(*json_text::parse_value(list));
    ASSERT_TRUE(again.ok());
    // Both ways of reading must give equal records for the same list.
    EXPECT_EQ(*again, *groups);
}

}  // namespace
}  // namespace quorvale::protocol
