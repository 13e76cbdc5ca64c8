// Own-scheme links: decoding, the scheme prefix, query parameters and the link a link carries.
#include "platform/deep_link.hpp"

#include <gtest/gtest.h>

namespace quorvale::agent::platform::deep_link {
namespace {

// Decoding is all or nothing for bytes that are not UTF-8: "%FF%FE" comes back as it went in,
// while "%E4%B8%AD" is a valid sequence and decodes. A malformed escape such as "%zz" or "%+1"
// stays literal, and a plus is left alone.
TEST(DeepLink, PercentDecode) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"a%20b", "a b"},       {"%41%42", "AB"},           {"100%", "100%"},          {"%zz%4", "%zz%4"},
        {"%E4%B8%AD", "中"},    {"%FF%FE", "%FF%FE"},       {"plain", "plain"},        {"%2F%2f", "//"},
        {"%FF", "%FF"},         {"%+1", "%+1"},             {"a+b", "a+b"},            {"%6a%4B", "jK"},
    };
    for (const auto& [in, out] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(percent_decode(in), out);
    }
}

TEST(DeepLink, StripSchemeAndQueryParameters) {
    EXPECT_EQ(strip_scheme("QuorVale:///download?x=1"), "download?x=1");
    EXPECT_EQ(strip_scheme("quorvale:download"), "download");
    EXPECT_FALSE(strip_scheme("https://quorvale:x").has_value());
    EXPECT_EQ(query_param("download?url=a%20b&filename=c", "url"), "a b");
    EXPECT_EQ(query_param("download/?filename=c&url=d", "url"), "d");
    EXPECT_FALSE(query_param("download?url", "url").has_value());
    // The first "url" has no equals sign and the next pair is empty, so both are passed over. The
    // value runs from the first equals sign, which keeps the second one: "x=y".
    EXPECT_EQ(query_param("download?url&&url=x=y", "url"), "x=y");
    // An empty value still counts as present, unlike the bare "url" above, which yields no value.
    EXPECT_EQ(query_param("download?url=", "url"), "");
    // In a query a plus means a space, and it is replaced before the escapes are decoded;
    // otherwise the plus from "%2B" would turn into a space too.
    EXPECT_EQ(query_param("download?url=a+b%2Bc", "url"), "a b+c");
    EXPECT_FALSE(query_param("Download?url=1", "url").has_value());
    EXPECT_FALSE(query_param("download?urls=1", "url").has_value());
    EXPECT_FALSE(query_param("open?url=1", "url").has_value());
}

// A link of another scheme is returned undecoded. For an own link, the "url" parameter of
// "download" wins; failing that, the rest after the scheme is decoded as a whole, so
// "download?URL=a%20b" gives "download?URL=a b". Scheme matching ignores case, but the action and
// the parameter name do not.
TEST(DeepLink, Resolve) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"quorvale://download?url=https%3A%2F%2Fexample.com%2Fa.zip", "https://example.com/a.zip"},
        {"quorvale:download/?filename=x&url=magnet%3A%3Fxt%3D1", "magnet:?xt=1"},
        {"quorvale://magnet%3A%3Fxt%3D1", "magnet:?xt=1"},
        {"quorvale://download?filename=x", "download?filename=x"},
        {"https://example.com/a%20b", "https://example.com/a%20b"},
        {"QUORVALE://download?url=https%3A%2F%2Fx.org%2F1", "https://x.org/1"},
        {"quorvale:/download?url=a", "a"},
        {"quorvale:///download/?url=a", "a"},
        {"quorvale://download?URL=a%20b", "download?URL=a b"},
        {"quorvale://Download?url=a%20b", "Download?url=a b"},
        {"quorvale:", ""},
        {"quorvale", "quorvale"},
        {"quorvale://download?url=", ""},
    };
    for (const auto& [in, out] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(resolve(in), out);
    }
}

}  // namespace
}  // namespace quorvale::agent::platform::deep_link
