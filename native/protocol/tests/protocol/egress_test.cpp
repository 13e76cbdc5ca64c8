/*
 * Reads an egress plan and its nested proxy from parsed JSON, checking exact error texts first and
 * decoded members after. Both records have an object and an array form. Null means absent for the
 * optional proxy and plugin but is refused for the headers map and for strings. The last test
 * calls the proxy's optional reader on its own, outside a plan.
 */
#include "protocol/egress.hpp"

#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Gives an empty string on success and copies the plan out only then, so a plan passed in keeps
// its former content after a failed read.
std::string read_error(const char* json, EgressPlanDto* out = nullptr) {
    auto read = EgressPlanDto::from_value(*json_text::parse_value(json));
    if (read.ok() && out != nullptr) *out = *read;
    return read.ok() ? "" : read.error().display();
}

// An empty proxy object is not the same as no proxy: `{}` fails for lack of its url, while null
// passes. Errors from the nested proxy carry no hint of where they arose, so its missing `url`
// reads exactly like the plan's own. The array lengths are counted per record: four for a plan,
// two for a proxy.
TEST(EgressPlan, ReadingTable) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"url":"https://u"})", ""},
        {R"({"url":"https://u","proxy":null,"plugin":null})", ""},
        {R"({"url":"https://u","proxy":{}})", "missing field `url`"},
        {R"({"url":"https://u","proxy":"http://p"})", R"(invalid type: string "http://p", expected struct EgressProxyDto)"},
        {R"({"url":"https://u","headers":null})", "invalid type: null, expected a map"},
        {R"({"url":"https://u","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"url":"https://u","plugin":3})", "invalid type: integer `3`, expected a string"},
        {R"({"url":null})", "invalid type: null, expected a string"},
        {R"({"headers":{}})", "missing field `url`"},
        {R"(["https://u"])", ""},
        {R"([])", "invalid length 0, expected struct EgressPlanDto with 4 elements"},
        {R"(["u",{},null,null,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"url":"u","proxy":[]})", "invalid length 0, expected struct EgressProxyDto with 2 elements"},
        {R"({"url":"u","proxy":["p","n",1]})", "invalid length 3, expected fewer elements in array"},
        {R"({"url":"u","proxy":{"url":"p","noProxy":null}})", "invalid type: null, expected a string"},
        {R"({"url":"u","other":{"x":[1,2,{}]},"more":null})", ""},
        {R"(5)", "invalid type: integer `5`, expected struct EgressPlanDto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error(c.json), c.error);
    }
}

// The object and array forms with only a url must both equal a plan whose other members are
// defaults.
TEST(EgressPlan, AbsentMembersAndHeaderOrder) {
    EgressPlanDto plan;
    ASSERT_EQ(read_error(R"({"url":"https://u"})", &plan), "");
    EXPECT_EQ(plan, EgressPlanDto{"https://u"});
    ASSERT_EQ(read_error(R"(["https://u"])", &plan), "");
    EXPECT_EQ(plan, EgressPlanDto{"https://u"});

    // `x-b` appears twice on purpose. The later value, 3, is kept.
    ASSERT_EQ(read_error(R"({"url":"u","headers":{"x-b":"2","x-a":"1","x-b":"3"},"plugin":"","proxy":{"url":"socks5://p"}})",
                         &plan),
              "");
    EXPECT_EQ(plan.headers, (std::map<std::string, std::string>{{"x-a", "1"}, {"x-b", "3"}}));
    // The map iterates in key order, so `x-a` comes first although the text names `x-b` first.
    EXPECT_EQ(plan.headers.begin()->first, "x-a");
    // An empty plugin string is a present value, unlike null or a missing member.
    EXPECT_EQ(plan.plugin, std::optional<std::string>(""));
    ASSERT_TRUE(plan.proxy.has_value());
    // The proxy text has no `noProxy`, which therefore reads as an empty string.
    EXPECT_EQ(*plan.proxy, (EgressProxyDto{"socks5://p", ""}));
}

// Three outcomes have to stay apart: null succeeds with an empty optional, a valid object succeeds
// with a value, and an incomplete object is an error and not an absent proxy.
TEST(EgressProxy, NullReadsAsNoProxy) {
    auto none = EgressProxyDto::opt_from_value(json::value(nullptr));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto some = EgressProxyDto::opt_from_value(*json_text::parse_value(R"({"url":"http://p","noProxy":"localhost"})"));
    ASSERT_TRUE(some.ok());
    // The first dereference opens the read result, the second the optional inside it.
    EXPECT_EQ(**some, (EgressProxyDto{"http://p", "localhost"}));
    auto bad = EgressProxyDto::opt_from_value(*json_text::parse_value("{}"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "missing field `url`");
}

}  // namespace
}  // namespace quorvale::protocol
