// depth_test.cpp: the nesting limit of 128 levels on every reading path, skipped members included,
// and text nested far deeper than that refused without exhausting the stack.
#include "protocol/codec.hpp"
#include "protocol/create_task.hpp"
#include "protocol/rpc.hpp"

#include <gtest/gtest.h>

namespace quorvale::protocol {
namespace {

struct DepthProbe {
    std::string name;
    std::int32_t count = 0;
    bool operator==(const DepthProbe&) const = default;
    static constexpr auto json_record() {
        return record("DepthProbe", field("name", &DepthProbe::name), field("count", &DepthProbe::count, or_default));
    }
};

// A record that holds itself: a reader of it descends as deep as the value it is handed.
struct DepthTree {
    std::vector<DepthTree> kids;
    bool operator==(const DepthTree&) const = default;
    static constexpr auto json_record() { return record("DepthTree", field("kids", &DepthTree::kids, or_default)); }
};

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A text of `depth` nested objects, each the value of the member "a".
std::string objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "null";
    text.append(depth, '}');
    return text;
}

template <typename T>
std::string error_text(const Result<T, ReadError>& read) {
    return read.ok() ? std::string() : read.error().display();
}

constexpr std::size_t kFarTooDeep = 100'000;

TEST(ReadDepth, TextFarDeeperThanTheLimitIsRefusedOnEveryPath) {
    for (const std::string& text : {arrays(kFarTooDeep), objects(kFarTooDeep)}) {
        SCOPED_TRACE(text.substr(0, 10));
        EXPECT_NE(error_text(json_text::parse_value(text)).find("recursion limit exceeded at line 1 column "),
                  std::string::npos);
        EXPECT_NE(error_text(Content::parse(text)).find("recursion limit exceeded"), std::string::npos);
        EXPECT_NE(error_text(from_json<DepthProbe>(text)), "");
        EXPECT_NE(error_text(from_json<json::value>(text)).find("recursion limit exceeded"), std::string::npos);
        const Tape tape = json_text::text_tape(text);
        ASSERT_TRUE(tape.syntax_error.has_value());
        EXPECT_EQ(tape.syntax_error->message(), "recursion limit exceeded");
    }
}

TEST(ReadDepth, AFrameFarDeeperThanTheLimitIsNoRequest) {
    // The gateway reads each WebSocket frame as a request straight from its text.
    const std::string whole = arrays(kFarTooDeep);
    EXPECT_NE(error_text(RpcRequest::from_json(whole)), "");
    const std::string in_params =
        R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{"skipped":)" + arrays(kFarTooDeep) + "}}";
    EXPECT_NE(error_text(RpcRequest::from_json(in_params)).find("recursion limit exceeded"), std::string::npos);
}

TEST(ReadDepth, ASkippedMemberCountsItsLevelsOnEveryPath) {
    const std::string prefix = R"({"name":"n","count":1,"zzz":)";
    // The record's own object is the first level: 127 more in the skipped member make 128.
    const std::string at_limit = prefix + arrays(127) + "}";
    EXPECT_EQ(error_text(from_value<DepthProbe>(json_text::parse_value(at_limit).value())), "");
    EXPECT_EQ(error_text(from_content<DepthProbe>(Content::parse(at_limit).value())), "");
    EXPECT_EQ(error_text(from_json<DepthProbe>(at_limit)), "");

    const std::string over = prefix + arrays(128) + "}";
    const std::string expected =
        "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 128);
    EXPECT_EQ(error_text(json_text::parse_value(over)), expected);
    EXPECT_EQ(error_text(Content::parse(over)), expected);
    // The text path used to skip the member without counting it and read the record.
    EXPECT_EQ(error_text(from_json<DepthProbe>(over)), expected);
}

TEST(ReadDepth, AnErrorBeforeTheDeepPartIsReportedFirst) {
    const std::string text = R"({"name":5,"zzz":)" + arrays(kFarTooDeep) + "}";
    EXPECT_EQ(error_text(from_json<DepthProbe>(text)), "invalid type: integer `5`, expected a string at line 1 column 9");
}

TEST(ReadDepth, ReadersDescendNoDeeperThanTheLimitWhateverTheyAreHanded) {
    // A parsed value built in code is not bounded by any parser; the reader bounds itself.
    auto nested_value = [](std::size_t depth) {
        json::value value = json::object{{"kids", json::array()}};
        for (std::size_t i = 1; i < depth; ++i) {
            value = json::object{{"kids", json::array{std::move(value)}}};
        }
        return value;
    };
    // Each tree level is an object and its list: 64 levels of the tree are 128 of JSON.
    EXPECT_EQ(error_text(from_value<DepthTree>(nested_value(64))), "");
    EXPECT_EQ(error_text(from_value<DepthTree>(nested_value(65))), "recursion limit exceeded");
    EXPECT_EQ(error_text(from_value<DepthTree>(nested_value(2000))), "recursion limit exceeded");
    const Content content = Content::from_value(nested_value(65));
    EXPECT_EQ(error_text(from_content<DepthTree>(content)), "recursion limit exceeded");
}

TEST(ReadDepth, ValuesAtTheLimitStillRoundTrip) {
    for (const std::string& text : {arrays(128), objects(128)}) {
        auto value = json_text::parse_value(text);
        ASSERT_TRUE(value.ok()) << value.error().display();
        auto content = Content::parse(text);
        ASSERT_TRUE(content.ok()) << content.error().display();
        std::string written;
        content->write_json(written);
        EXPECT_EQ(written, text);
        auto read = from_json<json::value>(text);
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(*read, *value);
    }
}

// Readers of request bodies skip what they do not read at any depth; what they read keeps the limit.
struct DeepProbe {
    std::string name;
    json::value extra;
    std::vector<DepthTree> trees;
    bool operator==(const DeepProbe&) const = default;
    static constexpr auto json_record() {
        return record("DeepProbe", field("name", &DeepProbe::name), field("extra", &DeepProbe::extra, or_default),
                      field("trees", &DeepProbe::trees, or_default));
    }
};

constexpr auto kSkip = json_text::DeepValues::skip;

TEST(ReadDepthSkippingDeepValues, AnUndeclaredMemberOfAnyDepthIsDropped) {
    for (const std::string& deep : {arrays(10'000), objects(10'000), arrays(129), "[" + objects(300) + ",1,[2]]"}) {
        SCOPED_TRACE(deep.substr(0, 12));
        const std::string text = R"({"zzz":)" + deep + R"(,"name":"n","yyy":)" + deep + R"(,"count":7})";
        auto read = from_json<DepthProbe>(text, kSkip);
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(*read, (DepthProbe{"n", 7}));
        // Without skipping, the same text is refused at its first level too deep.
        EXPECT_NE(error_text(from_json<DepthProbe>(text)).find("recursion limit exceeded"), std::string::npos);
    }
}

TEST(ReadDepthSkippingDeepValues, ErrorsAfterADeepValueKeepTheirPlace) {
    const std::string head = R"({"zzz":)" + arrays(5'000) + ",";
    const std::size_t column = head.size() + std::string_view(R"("name":5)").size();
    EXPECT_EQ(error_text(from_json<DepthProbe>(head + R"("name":5})", kSkip)),
              "invalid type: integer `5`, expected a string at line 1 column " + std::to_string(column));
    EXPECT_EQ(error_text(from_json<DepthProbe>(head + R"("name":"a","name":"b"})", kSkip)),
              "duplicate field `name` at line 1 column " + std::to_string(head.size() + 17));
    const std::string only_deep = R"({"zzz":)" + arrays(5'000) + "}";
    EXPECT_EQ(error_text(from_json<DepthProbe>(only_deep, kSkip)),
              "missing field `name` at line 1 column " + std::to_string(only_deep.size()));
}

TEST(ReadDepthSkippingDeepValues, WhatTheRecordReadsStillStopsAtTheLimit) {
    // 64 tree levels are 128 of JSON, the record's own object and the list around them make 130.
    DepthTree tree;
    for (int i = 0; i < 70; ++i) tree = DepthTree{{std::move(tree)}};
    std::string trees;
    write_json(trees, std::vector<DepthTree>{tree});
    const std::string text = R"({"name":"n","trees":)" + trees + "}";
    const std::string refused = error_text(from_json<DeepProbe>(text));
    EXPECT_NE(refused.find("recursion limit exceeded at line 1 column "), std::string::npos);
    EXPECT_EQ(error_text(from_json<DeepProbe>(text, kSkip)), refused);
    // A value taken whole holds everything inside it, so it keeps the limit too.
    const std::string whole = R"({"name":"n","extra":)" + arrays(200) + "}";
    EXPECT_EQ(error_text(from_json<DeepProbe>(whole, kSkip)), error_text(from_json<DeepProbe>(whole)));
    EXPECT_NE(error_text(from_json<DeepProbe>(whole, kSkip)).find("recursion limit exceeded"), std::string::npos);
    // So is a union read from its whole object, members it does not read included.
    const std::string body = R"({"url":"u","body":{"kind":"raw","bytesB64":"","x":)" + arrays(200) + "}}";
    EXPECT_EQ(error_text(CreateTaskRequest::from_json(body, kSkip)), error_text(CreateTaskRequest::from_json(body)));
    EXPECT_NE(error_text(CreateTaskRequest::from_json(body, kSkip)).find("recursion limit exceeded"), std::string::npos);
}

TEST(ReadDepthSkippingDeepValues, ABrokenDeepValueIsASyntaxError) {
    const std::string head = R"({"name":"n","zzz":)";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"wrong closer", head + std::string(200, '[') + "1}", "expected `,` or `]` at line 1 column " + std::to_string(head.size() + 202)},
        {"cut off", head + std::string(4 * 1024 * 1024, '['), "EOF while parsing a list at line 1 column " + std::to_string(head.size() + 4 * 1024 * 1024)},
        {"bad literal inside", head + std::string(200, '[') + "nul" + std::string(200, ']') + "}", "expected ident at line 1 column " + std::to_string(head.size() + 204)},
        {"trailing text", head + arrays(300) + "} x", "trailing characters at line 1 column " + std::to_string(head.size() + 603)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(from_json<DepthProbe>(c.text, kSkip)), c.expected);
    }
}

}  // namespace
}  // namespace quorvale::protocol
