/*
 * Checks the requests and responses for creating a group of downloads and for previewing one.
 * Error tables pin which members may be left out and how nested lists are refused, both as objects
 * and as positional arrays. Other tests read a record and write it again, comparing the text
 * exactly. Together they fix the rule that reading is lenient about absent optional members while
 * writing gives every member.
 */
#include "protocol/group_create.hpp"

#include <gtest/gtest.h>

#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::error_of;
using record_test::written_via_value;

// Parses the text, reads it as a T and returns only the error text, empty when the read succeeded.
// The text has to be valid JSON, since the parse result is dereferenced unchecked.
template <typename T>
std::string read_error(std::string_view json) {
    return error_of(T::from_value(*json_text::parse_value(json)));
}

// Every member of the request itself may be absent, but the nulls tried here are refused. An item
// needs its first two members, and its error comes up unchanged as the error of the whole request.
// Segments is an i32: 2147483648 is one too many, while -1 is accepted. The long array has 14
// elements for 13 members, so it is refused for its length even though its last element is null.
TEST(CreateGroupRequest, ReadingRules) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"{}", ""},
        {"[]", ""},
        {R"(["https://h/list"])", ""},
        {R"({"sourceUrl":null})", "invalid type: null, expected a string"},
        {R"({"startPaused":null})", "invalid type: null, expected a boolean"},
        {R"({"extraHeaders":null})", "invalid type: null, expected a map"},
        {R"({"items":null})", "invalid type: null, expected a sequence"},
        {R"({"segments":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"segments":-1})", ""},
        {R"({"extraHeaders":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"(["","","","",0,"","","","",{},false,false,[],null])", "invalid length 14, expected fewer elements in array"},
        {R"({"items":[{}]})", "missing field `resolverItem`"},
        {R"({"items":[{"fileName":"f"}]})", "missing field `resolverItem`"},
        {R"({"items":[{"resolverItem":"r"}]})", "missing field `fileName`"},
        {R"({"items":[["r","f"]]})", ""},
        {R"({"items":[["r"]]})", "invalid length 1, expected struct GroupItemRequest with 4 elements"},
        {R"({"items":[[]]})", "invalid length 0, expected struct GroupItemRequest with 4 elements"},
        {R"({"items":[["r","f","p",1,0]]})", "invalid length 5, expected fewer elements in array"},
        {R"({"items":[5]})", "invalid type: integer `5`, expected struct GroupItemRequest"},
        {R"({"items":{}})", "invalid type: map, expected a sequence"},
        {R"({"items":[{"resolverItem":"r","fileName":"f","size":-1}]})", ""},
        {"true", "invalid type: boolean `true`, expected struct CreateGroupRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<CreateGroupRequest>(c.json), c.error);
    }
}

TEST(CreateGroupRequest, WritesAllThirteenMembers) {
    // Adjacent literals join into one text; its order is the order in which members have to be
    // written.
    constexpr const char* kDefaults =
        R"({"sourceUrl":"","groupName":"","saveDir":"","queueId":"","segments":0,"cookies":"","referrer":"","userAgent":"",)"
        R"("proxyUrl":"","extraHeaders":{},"ignoreTlsErrors":false,"startPaused":false,"items":[]})";
    // An object and an array without content must lead to the same default record, and so to the
    // same text.
    for (const char* json : {"{}", "[]"}) {
        SCOPED_TRACE(json);
        auto request = CreateGroupRequest::from_value(*json_text::parse_value(json));
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(*request, CreateGroupRequest{});
        EXPECT_EQ(written_via_value(*request), kDefaults);
    }

    // Members stand in writing order and without spaces, so the output can be compared with the
    // input directly. The values differ from the defaults except in the second item, where an
    // empty path and a zero size must be written as well.
    const std::string full =
        R"({"sourceUrl":"https://h/l","groupName":"G","saveDir":"/d","queueId":"q","segments":-1,"cookies":"c","referrer":"r",)"
        R"("userAgent":"ua","proxyUrl":"p","extraHeaders":{"X-A":"1"},"ignoreTlsErrors":true,"startPaused":true,)"
        R"("items":[{"resolverItem":"r1","fileName":"a","relPath":"x/","size":-1},{"resolverItem":"r2","fileName":"b","relPath":"","size":0}]})";
    auto request = CreateGroupRequest::from_value(*json_text::parse_value(full));
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(written_via_value(*request), full);
    auto short_item = CreateGroupRequest::from_value(*json_text::parse_value(R"({"items":[["r2","b"]]})"));
    ASSERT_TRUE(short_item.ok());
    // The two-element item gets an empty path and size 0 for the elements it leaves out.
    EXPECT_EQ(short_item->items, (std::vector<GroupItemRequest>{{"r2", "b", "", 0}}));
}

// An unknown object member is ignored, but a second array element is refused, because a position
// without a member has no meaning.
TEST(CreateGroupResponse, ReadsTheGroupId) {
    EXPECT_EQ(read_error<CreateGroupResponse>("{}"), "missing field `groupId`");
    EXPECT_EQ(read_error<CreateGroupResponse>(R"({"groupId":7})"), "invalid type: integer `7`, expected a string");
    EXPECT_EQ(read_error<CreateGroupResponse>(R"(["g",1])"), "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(read_error<CreateGroupResponse>("[]"), "invalid length 0, expected struct CreateGroupResponse with 1 element");
    auto response = CreateGroupResponse::from_value(*json_text::parse_value(R"({"groupId":"g","extra":1})"));
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->group_id, "g");
}

TEST(ResolvePreviewRequest, WritesAllFiveMembers) {
    // The values are given by position, so they depend on the order in which the members are
    // declared. Two are left empty to show that they are written anyway.
    ResolvePreviewRequest request{"https://h/p", "", "r", "", {{"Authorization", "Basic x"}}};
    EXPECT_EQ(written_via_value(request),
              R"({"url":"https://h/p","cookies":"","referrer":"r","userAgent":"","extraHeaders":{"Authorization":"Basic x"}})");
    EXPECT_EQ(written_via_value(ResolvePreviewRequest{}),
              R"({"url":"","cookies":"","referrer":"","userAgent":"","extraHeaders":{}})");
}

// Error and items may be left out, while an item's variants and a variant's size may not. The rows
// reach three levels down: response, item, variant. An item with an empty variant list is
// complete, whereas a variant array of two elements lacks its size.
TEST(ResolvePreviewResponse, ReadingRules) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"sourceUrl":"s"})", "missing field `name`"},
        {"{}", "missing field `name`"},
        {R"({"name":"n"})", "missing field `sourceUrl`"},
        {R"({"name":"n","sourceUrl":"s"})", ""},
        {R"({"name":"n","sourceUrl":"s","error":null})", "invalid type: null, expected a string"},
        {R"({"name":"n","sourceUrl":"s","items":null})", "invalid type: null, expected a sequence"},
        {R"(["n","s"])", ""},
        {R"(["n"])", "invalid length 1, expected struct ResolvePreviewResponse with 4 elements"},
        {R"(["n","s","",[],1])", "invalid length 5, expected fewer elements in array"},
        {R"({"name":"n","sourceUrl":"s","items":[{"id":"i","name":"n","path":"p","size":1}]})", "missing field `variants`"},
        {R"({"name":"n","sourceUrl":"s","items":[{"id":"i","name":"n","path":"p","size":1,"variants":[{"id":"v","label":"l"}]}]})",
         "missing field `size`"},
        {R"({"name":"n","sourceUrl":"s","items":[["i","n","p"]]})", "invalid length 3, expected struct PreviewItemDto with 5 elements"},
        {R"({"name":"n","sourceUrl":"s","items":[["i","n","p",1,[["v","l"]]]]})",
         "invalid length 2, expected struct PreviewVariantDto with 3 elements"},
        {R"({"name":"n","sourceUrl":"s","items":[["i","n","p",1,[]]]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<ResolvePreviewResponse>(c.json), c.error);
    }
}

// The same record goes through two ways of writing, and both have to give the same text. Members
// that the short array left out appear with their defaults.
TEST(ResolvePreviewResponse, BothWritersGiveEveryMember) {
    auto bare = ResolvePreviewResponse::from_value(*json_text::parse_value(R"(["n","s"])"));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(record_test::written(*bare), R"({"name":"n","sourceUrl":"s","error":"","items":[]})");
    EXPECT_EQ(written_via_value(*bare), R"({"name":"n","sourceUrl":"s","error":"","items":[]})");

    // One size is the largest i64. A detour through a double would round it up by one, so an exact
    // match shows that it stays an integer.
    const std::string full =
        R"({"name":"Album","sourceUrl":"https://h/a","error":"partial","items":[{"id":"1","name":"a","path":"d/a","size":-1,)"
        R"("variants":[{"id":"hq","label":"High","size":9223372036854775807},{"id":"lq","label":"","size":0}]},)"
        R"({"id":"2","name":"b","path":"","size":0,"variants":[]}]})";
    auto response = ResolvePreviewResponse::from_value(*json_text::parse_value(full));
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(record_test::written(*response), full);
    EXPECT_EQ(written_via_value(*response), full);
}

}  // namespace
}  // namespace quorvale::protocol
