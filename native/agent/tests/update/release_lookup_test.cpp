/*
 * Checks the free functions that turn a site's reply into a usable release: which hosts and
 * addresses are accepted, how download addresses are built, which asset is picked and how checksum
 * text is decoded. Most tests loop over rows of input and expected output, with SCOPED_TRACE
 * naming the row that fails. A refusal takes a different form in each function: false, an empty
 * string, an empty optional or an error result. The tests share no state and can run in any order.
 */
#include "update/release_lookup.hpp"
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quorvale::agent::update {
namespace {

// A subdomain needs a dot before the domain and a label before that dot. "badexample.org" ends in
// the domain's text but lacks the dot, and ".example.org" has the dot with an empty label, so both
// are refused.
TEST(UpdateHostAllowed, MatchesTheDomainAndItsSubdomainsOnly) {
    const struct {
        const char* host;
        const char* domain;
        bool allowed;
    } rows[] = {
        {"example.org", "example.org", true},  {"a.example.org", "example.org", true},
        {"a.b.example.org", "example.org", true}, {"badexample.org", "example.org", false},
        {"example.org.evil", "example.org", false}, {".example.org", "example.org", false},
        {"org", "example.org", false},           {"", "example.org", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(host_allowed(row.host, row.domain), row.allowed);
    }
}

TEST(UpdateDownloadAddress, OnlySecureAddressesOnTheAllowedDomains) {
    const std::vector<std::string> domains{"quorvale.app", "vorn.dev"};
    const std::string base = "https://updates.vorn.dev";
    const struct {
        const char* url;
        const char* result;
    } rows[] = {
        {"https://quorvale.app/pkg.dmg", "https://quorvale.app/pkg.dmg"},
        {"https://cdn.quorvale.app/pkg.dmg?x=1", "https://cdn.quorvale.app/pkg.dmg?x=1"},
        {"HTTPS://CDN.Quorvale.APP/pkg.dmg", "HTTPS://CDN.Quorvale.APP/pkg.dmg"},
        {"https://quorvale.app:8443/pkg", "https://quorvale.app:8443/pkg"},
        {"/files/pkg.dmg", "https://updates.vorn.dev/files/pkg.dmg"},
        {"http://quorvale.app/pkg.dmg", ""},
        {"https://user@quorvale.app/pkg.dmg", ""},
        {"https://user:pw@quorvale.app/pkg.dmg", ""},
        {"https://badquorvale.app/pkg.dmg", ""},
        {"https://quorvale.app.evil.org/pkg.dmg", ""},
        {"https://evil.org\\@quorvale.app/pkg", ""},
        {"file:///etc/passwd", ""},
        {"pkg.dmg", ""},
        {"https:///pkg.dmg", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(checked_download_url(row.url, base, domains, false), row.result);
    }
    // Plain http is only for loopback test sites.
    EXPECT_EQ(checked_download_url("http://127.0.0.1:9/p", "", {"127.0.0.1"}, true), "http://127.0.0.1:9/p");
    // Address and domain list equal those of the call above; the last argument alone decides
    // whether http passes.
    EXPECT_EQ(checked_download_url("http://127.0.0.1:9/p", "", {"127.0.0.1"}, false), "");
}

// The segment and the tag are encoded by different rules: a space becomes "%20" in the path but
// "+" in the query. Slashes in the segment become "%2F", so "../etc/passwd" stays one path segment
// and cannot climb out of the download path. A query already on the base is kept and the tag is
// appended to it, as in "?k=1&tag=t%26u".
TEST(UpdateDownloadEndpoint, BuildsEncodedAddresses) {
    const struct {
        const char* base;
        const char* segment;
        const char* tag;
        const char* result;
    } rows[] = {
        {"https://quorvale.app", "SHA256SUMS.txt", "v1.2.0", "https://quorvale.app/api/download/SHA256SUMS.txt?tag=v1.2.0"},
        {"https://quorvale.app/", "a b.dmg", "v1 2", "https://quorvale.app/api/download/a%20b.dmg?tag=v1+2"},
        {"https://quorvale.app/mirror/", "x", "t", "https://quorvale.app/mirror/api/download/x?tag=t"},
        {"https://quorvale.app/m?k=1", "x", "t&u", "https://quorvale.app/m/api/download/x?k=1&tag=t%26u"},
        {"http://127.0.0.1:4000", "../etc/passwd", "v1", "http://127.0.0.1:4000/api/download/..%2Fetc%2Fpasswd?tag=v1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base);
        auto url = download_endpoint_url(row.base, row.segment, row.tag);
        ASSERT_TRUE(url.ok()) << url.error().display();
        EXPECT_EQ(url.value(), row.result);
    }
    // Two different failures: an empty base is not an address at all, while "mailto:x@y" parses
    // but has no path to extend, so each has its own message.
    EXPECT_EQ(download_endpoint_url("", "x", "t").error().kind, UpdateError::Kind::invalid_response);
    EXPECT_TRUE(download_endpoint_url("", "x", "t").error().detail.starts_with("invalid API base: "));
    EXPECT_EQ(download_endpoint_url("mailto:x@y", "x", "t").error(),
              UpdateError::invalid_response("API base cannot be a base URL"));
}

TEST(UpdateSiteData, PlainFileNamesOnly) {
    const struct {
        // A std::string rather than a C string, so that the row with an embedded zero byte arrives
        // with all three bytes. As a C string it would end after "a" and count as plain.
        std::string name;
        bool plain;
    } rows[] = {
        {"1.0.0", true},          {"quorvale-0.7.0.tar.gz", true}, {"", false},        {".", false},
        {"..", false},            {"1.0.0-a/../../x", false},      {"a\\b", false},    {"C:x", false},
        {std::string("a\0b", 3), false}, {"/etc/passwd", false},   {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},  {"...", true},
    };
    // The limit is 255 bytes: that length passes and 256 fails. Of the names made of dots alone,
    // "." and ".." are refused while "..." is an ordinary name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plain_file_name(row.name), row.plain);
    }
}

TEST(UpdateSiteOrder, PreferredFirstThenTheRest) {
    EXPECT_EQ(site_order(1, 3), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_EQ(site_order(0, 2), (std::vector<std::size_t>{0, 1}));
    // A preferred index past the end still yields each site once. With two sites, 7 leads to site
    // 1, which fits both the last index and 7 modulo 2, so this row does not tell the two apart.
    EXPECT_EQ(site_order(7, 2), (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(site_order(0, 0).empty());
}

TEST(UpdateAssetChoice, FirstUsableKeyWins) {
    auto component_of = [](const char* assets) {
        protocol::RawComponent component;
        component.assets = boost::json::parse(assets).as_object();
        return component;
    };
    // The order of this list decides the choice, not the order of members in the reply.
    const std::vector<std::string> keys{"k1", "k2"};
    auto asset = choose_asset(component_of(R"({"k2":{"name":"pkg.dmg","size":12,"download_url":"/p"}})"), keys);
    ASSERT_TRUE(asset);
    EXPECT_EQ(*asset, (ReleaseAsset{.name = "pkg.dmg", .download_url = "/p", .size = 12}));
    // An empty name makes k1 unusable, so k2 is taken. Its negative size is read as 0 and does not
    // disqualify it.
    asset = choose_asset(component_of(R"({"k1":{"name":""},"k2":{"name":"b","size":-5}})"), keys);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->name, "b");
    EXPECT_EQ(asset->size, 0u);
    // Here k1 is not an object and is passed over. In k2 the fractional size and the numeric
    // address fall back to their defaults, since a name is enough to make an asset usable.
    asset = choose_asset(component_of(R"({"k1":"x","k2":{"name":"c","size":3.5,"download_url":7}})"), keys);
    ASSERT_TRUE(asset);
    EXPECT_EQ(*asset, (ReleaseAsset{.name = "c"}));
    // k3 has a good name but is not among the keys, and k1's name is not a string, so nothing is
    // left.
    EXPECT_FALSE(choose_asset(component_of(R"({"k3":{"name":"d"},"k1":{"name":5}})"), keys));
}

// A byte order mark outranks the declared charset: read as ISO-8859-1, its three bytes would have
// become characters of the text. With no charset the body is taken as UTF-8, where a lone E9 byte
// is invalid and becomes U+FFFD (EF BF BD).
TEST(UpdateChecksumText, DecodedByCharsetOrByteOrderMark) {
    EXPECT_EQ(decode_body_text("\xEF\xBB\xBF" "abc", "text/plain; charset=iso-8859-1"), "abc");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_body_text("plain", ""), "plain");
}

TEST(UpdateReleaseText, Utf16ChecksumListsAreRead) {
    // Writes each UTF-16 unit low byte first, so U+00E9 becomes E9 00; the helper below writes 00
    // E9.
    const auto le = [](std::u16string_view text) {
        std::string bytes;
        for (char16_t c : text) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
        return bytes;
    };
    const auto be = [](std::u16string_view text) {
        std::string bytes;
        for (char16_t c : text) {
            bytes += static_cast<char>(c >> 8);
            bytes += static_cast<char>(c & 0xFF);
        }
        return bytes;
    };
    const std::string digest(64, 'a');
    const std::u16string line = u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  pkg-\u00e9.zip\r\n";
    // In the last row the bytes are 61 00, 00 D8, 62 00 and 63. The surrogate D800 has no partner
    // and the final byte is half a unit, so each becomes one U+FFFD while "a" and "b" survive. The
    // pieces with zero bytes are built with an explicit length, as a plain literal would stop at
    // the zero.
    const struct {
        const char* what;
        std::string body;
        std::string type;
        std::string text;
    } rows[] = {
        {"little-endian mark", "\xFF\xFE" + le(line), "text/plain", digest + "  pkg-\xC3\xA9.zip\r\n"},
        {"big-endian mark over a charset", "\xFE\xFF" + be(line), "text/plain; charset=iso-8859-1",
         digest + "  pkg-\xC3\xA9.zip\r\n"},
        {"utf-16le charset", le(u"a\U0001F600"), "text/plain; charset=UTF-16LE", "a\xF0\x9F\x98\x80"},
        {"utf-16 charset is big-endian", be(u"ab"), "text/plain; charset=\"utf-16\"", "ab"},
        {"a lone surrogate and an odd byte", le(u"a") + std::string("\x00\xD8", 2) + std::string("b\x00", 2) + "c", "text/plain; charset=utf-16le",
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decode_body_text(row.body, row.type), row.text);
    }
    // The empty content type shows that the mark alone is enough, and the digest is found although
    // the line ends in a carriage return and line feed.
    EXPECT_EQ(checksum::find_asset_digest(decode_body_text("\xFF\xFE" + le(line), ""), "pkg-\xC3\xA9.zip"), digest);
}

}  // namespace
}  // namespace quorvale::agent::update

namespace quorvale::agent::update {
namespace {

// Covers a repeat at the top level, inside a nested object, and after a null: the null still
// counts as the first occurrence. Without this refusal one of the two values would win silently.
TEST(UpdateReleaseReply, AMemberGivenTwiceIsRefused) {
    for (const char* reply : {R"({"version":"1.0.0","version":"2.0.0"})",
                              R"({"server":{"version":"1.0.0","assets":{},"assets":{}}})",
                              R"({"server":null,"server":{"version":"1.0.0"}})"}) {
        SCOPED_TRACE(reply);
        auto read = protocol::RawRelease::from_json(reply);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().display().find("duplicate field"), std::string::npos) << read.error().display();
    }
    // The top-level version lands in the app component, a null server reads as absent, and an
    // unknown member is ignored.
    auto read = protocol::RawRelease::from_json(R"({"version":"1.0.0","server":null,"other":[1,2]})");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->app.version, "1.0.0");
    EXPECT_FALSE(read->server);
}

}  // namespace
}  // namespace quorvale::agent::update
