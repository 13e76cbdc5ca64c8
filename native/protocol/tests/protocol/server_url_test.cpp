#include "protocol/server_url.hpp"

#include <gtest/gtest.h>

#include "protocol/text_space.hpp"

namespace quorvale::protocol {
namespace {

TEST(ServerUrl, Validate) {
    const struct {
        const char* text;
        const char* result;  // the address, or the refusal text
        bool ok;
    } cases[] = {
        {"", "", true},
        {"  //  ", "", true},
        {"https://h.example", "https://h.example", true},
        {" HtTpS://h.example:8443/base/// ", "https://h.example:8443/base", true},
        {"http://h.example", "must start with https://", false},
        {"h.example", "must start with https://", false},
        {"https://h .example", "must not contain whitespace or control characters", false},
        {"https://h\x01.example", "must not contain whitespace or control characters", false},
        {"https://h\xC2\x85x", "must not contain whitespace or control characters", false},
        {"https://h.example/?a=1", "must not contain a query string or fragment", false},
        {"https://h.example#top", "must not contain a query string or fragment", false},
        {"https://:443", "must include a host", false},
        {"https:///path", "must include a host", false},
        {"https://", "must start with https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = sync::validate_server_url(c.text);
        ASSERT_EQ(url.ok(), c.ok);
        EXPECT_EQ(url.ok() ? *url : url.error(), c.result);
    }
}

TEST(TextSpace, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space(" \t\n a b \r\f\v"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0\xE2\x80\xA8"), "x");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width space is not white space
    EXPECT_EQ(trim_white_space("\xC2\x85\xC2\x85"), "");
    EXPECT_EQ(trim_white_space("\xE9"), "\xE9");
    EXPECT_TRUE(contains_white_space("a\xE2\x80\x89z"));
    EXPECT_FALSE(contains_white_space("az"));
}

}  // namespace
}  // namespace quorvale::protocol
