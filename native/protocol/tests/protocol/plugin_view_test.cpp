/*
 * Pins down how plugin view frames, their operations and their node trees are read from JSON and
 * relayed, down to the exact error text. An operation is read in two ways, from a parsed JSON
 * value and from buffered Content, and the error tables give one expected text for both or a
 * separate one for each where the paths differ. Accepted input is also written back and compared
 * as a string, which makes member order and filled-in defaults part of the contract. The last test
 * bounds how deeply a node tree may nest.
 */
#include "protocol/plugin_view.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/daemon_event.hpp"
#include "protocol/tape.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_reads;
using record_test::expect_round_trip;
using record_test::read_errors;
using record_test::ReadRow;
using record_test::written;

// Tail shared by the unknown-variant errors below. The names stand in the same order as the
// numeric tags on buffered content, counted from 0: 2 selects `children`, and 5 is one past the
// end.
constexpr const char* kViewOpNames =
    "expected one of `replace`, `props`, `children`, `rows`, `error`";

// A frame holding every variant, in the canonical form the agent relays.
constexpr const char* kViewFrameAllOps =
    R"({"session":"s1","seq":18446744073709551615,"ops":[)"
    R"({"op":"replace","id":"root","node":{"id":"root","k":"stack","p":{"gap":4,"title":"T\n"},)"
    R"("c":[{"id":"a","k":"text","p":{},"c":[{"id":"b","k":"icon","p":{"n":null},"c":[]}]}]}},)"
    R"({"op":"props","id":"a","set":{"text":"hi","size":1.5,"list":[1,{"x":true}]},"unset":["color"]},)"
    R"({"op":"children","id":"root","order":["a","c"],"insert":[{"id":"c","k":"button","p":{},"c":[]}]},)"
    R"({"op":"rows","id":"t","upsert":[{"id":"r1"},2,"x",null],"remove":["r0"],"order":["r1"]},)"
    R"({"op":"rows","id":"t","upsert":[],"remove":[],"order":null},)"
    R"({"op":"error","message":"plugin failed"}]})";

// The text must be canonical to come back unchanged, so it spells out even empty lists and a null
// order. Its seq is the largest u64, 2^64 - 1, which would be lost by a reader going through a
// double or a signed 64-bit integer.
TEST(PluginViewFrameDto, GoldenRoundTripOnBothPathsAndAsAnEvent) {
    const PluginViewFrameDto frame = expect_round_trip<PluginViewFrameDto>(kViewFrameAllOps);
    // Six operations for five variants, because `rows` appears twice, once with an order and once
    // with null. The check is fatal since the lines below index elements 0 and 4.
    ASSERT_EQ(frame.ops.size(), 6u);
    // Steps from root to a to b, so losing the grandchildren would show here.
    EXPECT_EQ(std::get<ViewOp::Replace>(frame.ops[0].op).node.c.at(0).c.at(0).id, "b");
    // A null order has to arrive as no order at all, not as an empty list.
    EXPECT_FALSE(std::get<ViewOp::Rows>(frame.ops[4].op).order.has_value());

    // Carried by the daemon event, tag first or data first.
    const std::string event = std::string(R"({"type":"pluginViewFrame","data":)") + kViewFrameAllOps + "}";
    expect_round_trip<DaemonEvent>(event);
    // With the data first, the reader meets the payload before it knows which event it belongs to.
    // The result is compared with the tag-first text, because writing puts the type first whatever
    // the input order was.
    auto data_first = DaemonEvent::from_json(std::string(R"({"data":)") + kViewFrameAllOps +
                                             R"(,"type":"pluginViewFrame"})");
    ASSERT_TRUE(data_first.ok()) << data_first.error().display();
    EXPECT_EQ(written(*data_first), event);
}

// Input on the left; on both paths it reads and is relayed as the right.
TEST(ViewOp, RelayedWithDefaultsFilledAndUnknownMembersDropped) {
    // An absent order and a null one are both relayed as null, while `[]` stays `[]`, so the
    // receiver can still tell "no order given" from "an empty order". In the array form the tag
    // comes first and the members follow by position. Trailing members with defaults may be left
    // out: the node `["n","text"]` gains an empty p and an empty c.
    const struct {
        const char* name;
        const char* input;
        const char* relayed;
    } rows[] = {
        {"node without p and c", R"({"op":"replace","id":"n","node":{"id":"n","k":"text"}})",
         R"({"op":"replace","id":"n","node":{"id":"n","k":"text","p":{},"c":[]}})"},
        {"node as an array", R"({"op":"replace","id":"n","node":["n","text"]})",
         R"({"op":"replace","id":"n","node":{"id":"n","k":"text","p":{},"c":[]}})"},
        {"rows without order", R"({"op":"rows","id":"t"})",
         R"({"op":"rows","id":"t","upsert":[],"remove":[],"order":null})"},
        {"rows with null order", R"({"order":null,"op":"rows","id":"t"})",
         R"({"op":"rows","id":"t","upsert":[],"remove":[],"order":null})"},
        {"rows with an empty order", R"({"op":"rows","id":"t","order":[]})",
         R"({"op":"rows","id":"t","upsert":[],"remove":[],"order":[]})"},
        {"children without insert", R"({"op":"children","id":"p","order":["a"]})",
         R"({"op":"children","id":"p","order":["a"],"insert":[]})"},
        {"props with only op and id", R"({"id":"x","op":"props"})", R"({"op":"props","id":"x","set":{},"unset":[]})"},
        {"op last", R"({"message":"m","op":"error"})", R"({"op":"error","message":"m"})"},
        {"error as a two-element array", R"(["error","boom"])", R"({"op":"error","message":"boom"})"},
        {"props as an array", R"(["props","x",{"a":1},["b"]])", R"({"op":"props","id":"x","set":{"a":1},"unset":["b"]})"},
        {"rows as an array with order", R"(["rows","t",[],[],["z"]])",
         R"({"op":"rows","id":"t","upsert":[],"remove":[],"order":["z"]})"},
        {"unknown members at every level",
         R"({"op":"replace","x":1,"id":"n","node":{"id":"n","k":"t","z":[1],"c":[{"id":"m","k":"t","q":{}}]}})",
         R"({"op":"replace","id":"n","node":{"id":"n","k":"t","p":{},"c":[{"id":"m","k":"t","p":{},"c":[]}]}})"},
        {"a property named twice keeps its first place and last value",
         R"({"op":"replace","id":"n","node":{"id":"n","k":"t","p":{"a":1,"b":2,"a":3}}})",
         R"({"op":"replace","id":"n","node":{"id":"n","k":"t","p":{"a":3,"b":2},"c":[]}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both parse results are dereferenced unchecked, so each input in the table must be
        // well-formed JSON; only its shape may be unusual.
        auto by_value = ViewOp::from_value(*json_text::parse_value(row.input));
        auto by_content = ViewOp::from_content(*Content::parse(row.input));
        // Fatal because the results are dereferenced below. A row that can't be read therefore
        // ends the test, and the rows after it are not tried.
        ASSERT_TRUE(by_value.ok()) << by_value.error().display();
        ASSERT_TRUE(by_content.ok()) << by_content.error().display();
        EXPECT_EQ(written(*by_value), row.relayed);
        EXPECT_EQ(written(*by_content), row.relayed);
    }
}

// The tag by name on both paths, by number on buffered content only.
TEST(ViewOp, TagByNameAndByIndexPerPath) {
    // Rows built with both() expect the same text on the two paths. The others give the
    // parsed-value text first and the buffered-content text second. Number 5 shows the difference:
    // the value path rejects the kind of tag, whereas the content path takes the number as an
    // index and rejects its range.
    expect_reads<ViewOp>({
        both("by name", R"({"op":"children","id":"p","order":[]})", ""),
        {"index 2", R"({"op":2,"id":"p","order":[]})", "invalid type: integer `2`, expected variant identifier", ""},
        {"index 2 in the array form", R"([2,"p",[]])", "invalid type: integer `2`, expected variant identifier", ""},
        {"index 5", R"({"op":5,"id":"p"})", "invalid type: integer `5`, expected variant identifier",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        both("index as a fraction", R"({"op":1.0,"id":"p"})",
             "invalid type: floating point `1.0`, expected variant identifier"),
        both("name in another case", R"({"op":"Replace","id":"n"})",
             std::string("unknown variant `Replace`, ") + kViewOpNames),
        both("a member's name", R"({"op":"remove","id":"n"})", std::string("unknown variant `remove`, ") + kViewOpNames),
        both("tag as null", R"({"op":null})", "invalid type: null, expected variant identifier"),
    });
    // The table only checks errors, so this confirms which variant index 2 leads to and that the
    // relayed form carries the name instead of the number.
    auto by_index = ViewOp::from_content(*Content::parse(R"({"op":2,"id":"p","order":["a"]})"));
    ASSERT_TRUE(by_index.ok());
    EXPECT_EQ(written(*by_index), R"({"op":"children","id":"p","order":["a"],"insert":[]})");
}

TEST(ViewOp, ReadingErrors) {
    // In the array form the reported length leaves out the tag: `["children","p"]` counts as 1 of
    // 3 elements. A repeated `op` is reported on buffered content only. Members with defaults may
    // be absent but not null, as the rows for p and upsert show.
    expect_reads<ViewOp>({
        both("no op", R"({"id":"n"})", "missing field `op`"),
        {"op twice", R"({"op":"error","message":"m","op":"error"})", "", "duplicate field `op`"},
        both("children without order", R"({"op":"children","id":"p"})", "missing field `order`"),
        both("replace without node", R"({"op":"replace","id":"p"})", "missing field `node`"),
        both("error without message", R"({"op":"error"})", "missing field `message`"),
        both("node without k", R"({"op":"replace","id":"p","node":{"id":"n"}})", "missing field `k`"),
        both("child node without id", R"({"op":"replace","id":"p","node":{"id":"n","k":"t","c":[{"k":"t"}]}})",
             "missing field `id`"),
        both("props set as an array", R"({"op":"props","id":"p","set":[]})", "invalid type: sequence, expected a map"),
        both("node p as null", R"({"op":"replace","id":"p","node":{"id":"n","k":"t","p":null}})",
             "invalid type: null, expected a map"),
        both("order of numbers", R"({"op":"rows","id":"t","order":[1]})", "invalid type: integer `1`, expected a string"),
        both("upsert as null", R"({"op":"rows","id":"t","upsert":null})", "invalid type: null, expected a sequence"),
        both("a number", "5", "invalid type: integer `5`, expected internally tagged enum ViewOp"),
        both("an empty array", "[]", "missing field `op`"),
        both("replace array of one", R"(["replace","x"])",
             "invalid length 1, expected struct variant ViewOp::Replace with 2 elements"),
        both("error array of none", R"(["error"])",
             "invalid length 0, expected struct variant ViewOp::Error with 1 element"),
        both("children array without order", R"(["children","p"])",
             "invalid length 1, expected struct variant ViewOp::Children with 3 elements"),
        both("node as a string", R"({"op":"replace","id":"p","node":"n"})",
             R"(invalid type: string "n", expected struct ViewNode)"),
        both("node array of one", R"({"op":"replace","id":"p","node":["n"]})",
             "invalid length 1, expected struct ViewNode with 4 elements"),
        // The variant's members are read as set aside, so the longer text is the buffered one's on both paths.
        both("node array of five", R"({"op":"replace","id":"p","node":["n","k",{},[],1]})",
             "invalid length 5, expected 4 elements in sequence"),
    });
}

// One bad operation is enough to lose the frame: in the "second op bad" row the valid `error`
// operation ahead of it is not kept. The ops list has no default, so leaving it out is an error,
// and so is null.
TEST(PluginViewFrameDto, ReadingErrorsFailTheWholeFrame) {
    expect_reads<PluginViewFrameDto>({
        both("seq -1", R"({"session":"s","seq":-1,"ops":[]})", "invalid value: integer `-1`, expected u64"),
        both("without ops", R"({"session":"s","seq":1})", "missing field `ops`"),
        both("ops null", R"({"session":"s","seq":1,"ops":null})", "invalid type: null, expected a sequence"),
        both("empty ops", R"({"session":"s","seq":1,"ops":[]})", ""),
        both("second op bad", R"({"session":"s","seq":1,"ops":[{"op":"error","message":"m"},{"op":"children","id":"x"}]})",
             "missing field `order`"),
        both("array form", R"(["s",1,[]])", ""),
        both("array of two", R"(["s",1])", "invalid length 2, expected struct PluginViewFrameDto with 3 elements"),
        both("a string", R"("s")", R"(invalid type: string "s", expected struct PluginViewFrameDto)"),
        {"session twice", R"({"session":"s","session":"t","seq":1,"ops":[]})", "", "duplicate field `session`"},
    });
}

// A hostile tree is refused at the readers' nesting limit, on every path, without descending further.
TEST(ViewNode, NestingIsBounded) {
    // Builds a chain of single-child nodes ending in a leaf without a `c`. Each of the `depth`
    // nodes opens an object and an array, and the leaf opens one more object, giving 2 * depth + 1
    // levels of JSON.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"id":"n","k":"t","c":[)";
        text += R"({"id":"leaf","k":"t"})";
        for (int i = 0; i < depth; ++i) text += "]}";
        return text;
    };
    // 50 nodes make 101 levels, well inside the limit, so all three ways of reading must accept
    // the tree.
    const std::string shallow = nested(50);
    ASSERT_TRUE(ViewNode::from_json(shallow).ok());
    ASSERT_TRUE(ViewNode::from_content(*Content::parse(shallow)).ok());
    ASSERT_TRUE(ViewNode::from_value(*json_text::parse_value(shallow)).ok());

    // 200001 levels, enough that a reader recursing without a bound could exhaust the stack
    // instead of returning an error.
    const std::string deep = nested(100000);
    auto by_text = ViewNode::from_json(deep);
    ASSERT_FALSE(by_text.ok());
    // Looks for the phrase alone, so whatever else the message contains can change without
    // breaking the test.
    EXPECT_NE(by_text.error().message().find("recursion limit exceeded"), std::string::npos);
    // Here and in the next line the refusal comes from the parsing step itself, so no value or
    // Content exists for a ViewNode to be read from.
    EXPECT_FALSE(json_text::parse_value(deep).ok());
    EXPECT_FALSE(Content::parse(deep).ok());
    // A node level is two levels of JSON (the node and its "c"): 63 nodes and a leaf fit in 128.
    EXPECT_TRUE(ViewNode::from_json(nested(63)).ok());
    // The exact edge: 63 nodes give 63 * 2 + 1 = 127 levels, while 64 give 129. Another nested
    // container per node would move this boundary.
    EXPECT_FALSE(ViewNode::from_json(nested(64)).ok());
}

}  // namespace
}  // namespace quorvale::protocol
