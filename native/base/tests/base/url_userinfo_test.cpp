/*
 * Checks that user information in the addresses inside a text is replaced by `***`, while the rest
 * of the text stays byte for byte the same.
 */
#include "base/url_userinfo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvale::text {
namespace {

TEST(UrlUserinfo, EveryAddressLosesItsUserInformationAndNothingElse) {
    struct Row {
        const char* name;
        std::string text;
        std::string masked;
    } rows[] = {
        {"user and password", "https://ann:pw@example.com/a?b=1", "https://***@example.com/a?b=1"},
        {"user alone", "http://ann@example.com", "http://***@example.com"},
        {"an @ in the password", "https://ann:p@ss@example.com/", "https://***@example.com/"},
        {"two addresses", "a ftp://u:p@h/x and socks5h://v:q@proxy:1080 end", "a ftp://***@h/x and socks5h://***@proxy:1080 end"},
        {"quoted", "to \"https://u:p@h\": refused", "to \"https://***@h\": refused"},
        {"an @ only in the path", "https://example.com/a@b", "https://example.com/a@b"},
        {"an @ only in the query", "https://example.com?mail=a@b", "https://example.com?mail=a@b"},
        {"no scheme before", "://u:p@h", "://u:p@h"},
        {"no address", "plain text u:p@h", "plain text u:p@h"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mask_url_userinfo(row.text), row.masked);
    }
}

}  // namespace
}  // namespace quorvale::text
