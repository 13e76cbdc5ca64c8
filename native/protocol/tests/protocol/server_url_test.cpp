/*
 * Feeds a table of addresses to sync::validate_server_url and compares the outcome with the
 * address it should return or the refusal it should give. Accepted rows show the clean-up: outer
 * spaces and trailing slashes go, and the scheme is matched in any case but returned in lower
 * case. Rows that break two rules at once fix which refusal comes first. No state passes between
 * rows, so a new one can go anywhere in the table.
 */
#include "protocol/server_url.hpp"

#include <gtest/gtest.h>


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
        // Only spaces and ASCII controls are refused; other characters pass that step.
        {"https://h\xC2\x85x", "https://h\xC2\x85x", true},
        {"https://h\x7F.example", "must not contain whitespace or control characters", false},
        {"https://h.example/a\tb", "must not contain whitespace or control characters", false},
        // The white-space check comes before the scheme's.
        {"http://h .example", "must not contain whitespace or control characters", false},
        {"ht tps://h.example", "must not contain whitespace or control characters", false},
        {"https://h.example/?a=1", "must not contain a query string or fragment", false},
        {"https://h.example#top", "must not contain a query string or fragment", false},
        {"https://:443", "must include a host", false},
        {"https://user@:443", "must include a host", false},
        {"https://user:pw@:443/path", "must include a host", false},
        {"https://user@h.example:443", "https://user@h.example:443", true},
        {"https://a@b@:1", "must include a host", false},
        {"https://h.example:port/x", "https://h.example:port/x", true},
        {"https://h.example/p@:x", "https://h.example/p@:x", true},
        {"https:///path", "must include a host", false},
        {"https://", "must start with https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = sync::validate_server_url(c.text);
        // Ends the whole test on a mismatch, since the next line would otherwise compare an
        // address with a refusal; later rows then don't run.
        ASSERT_EQ(url.ok(), c.ok);
        EXPECT_EQ(url.ok() ? *url : url.error(), c.result);
    }
}

}  // namespace
}  // namespace quorvale::protocol
