/*
 * Checks how a peer address typed by a person or stored as a candidate becomes host, port, path
 * and a TLS flag, and how it is written back. One table drives the parser: a row carries either
 * the expected address with its two text forms or an error text, and the test follows the branch
 * that the row's error selects. Accepted addresses also make a round trip through their candidate
 * text, so both directions must agree. A separate test builds addresses from a host and a port
 * without parsing.
 */
#include "link/transport/address.hpp"

#include <gtest/gtest.h>

namespace quorvale::link::transport {
namespace {

// Leave the error empty for a row that should parse; that alone decides which half of the row is
// checked.
struct AddressRow {
    const char* name;
    std::string input;
    // Success: the parsed address, its base URL and candidate text. Failure: the error text.
    PeerAddress address;
    std::string base_url;
    std::string candidate;
    // Holds the text without the prefix "invalid link payload: ", which the test adds.
    std::string error;
};

// GoogleTest finds this function through the argument's namespace and uses it to show a failing
// row by name.
void PrintTo(const AddressRow& row, std::ostream* out) { *out << row.name; }

class PeerAddressTable : public ::testing::TestWithParam<AddressRow> {};

TEST_P(PeerAddressTable, ParsesOrRefuses) {
    const AddressRow& row = GetParam();
    auto parsed = parse_address(row.input);
    if (!row.error.empty()) {
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().display(), "invalid link payload: " + row.error);
        // A refused input has no address, so reading the result any further would be invalid.
        return;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(*parsed, row.address);
    EXPECT_EQ(base_url(*parsed), row.base_url);
    // A plain address without a path is written as host and port, such as "box:80". With TLS or a
    // path the full URL is needed, or parsing it again would lose the scheme or the path.
    EXPECT_EQ(candidate_from_address(*parsed), row.candidate);
    // A candidate text parses back to the same address.
    auto again = parse_address(candidate_from_address(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *parsed);
}

// The parameters are ordered by how often rows set them, while the aggregate takes host, path,
// port and then the TLS flag. The default 17800 is the port the parser fills in when the text has
// none.
PeerAddress plain(std::string host, std::uint16_t port = 17800, std::string path = {}) {
    return {std::move(host), std::move(path), port, false};
}
// With the https scheme a missing port means 443 instead of 17800.
PeerAddress secure(std::string host, std::uint16_t port = 443, std::string path = {}) {
    return {std::move(host), std::move(path), port, true};
}

AddressRow ok(const char* name, std::string input, PeerAddress address, std::string base, std::string candidate) {
    return {name, std::move(input), std::move(address), std::move(base), std::move(candidate), {}};
}
AddressRow refused(const char* name, std::string input, std::string error) {
    return {name, std::move(input), {}, {}, {}, std::move(error)};
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PeerAddressTable,
    ::testing::Values(
        ok("blanks around", "  192.0.2.10 \t", plain("192.0.2.10"), "http://192.0.2.10:17800", "192.0.2.10:17800"),
        ok("upper-case scheme keeps the host's case", "HTTPS://Box", secure("Box"), "https://Box", "https://Box"),
        ok("https on 443 with a slash", "https://box:443/", secure("box"), "https://box", "https://box"),
        ok("http keeps :80", "http://box:80", plain("box", 80), "http://box:80", "box:80"),
        ok("path, query and fragment", "http://box:9000/a/b/?x=1#y", plain("box", 9000, "/a/b"),
           "http://box:9000/a/b", "http://box:9000/a/b"),
        ok("query only", "box?x", plain("box"), "http://box:17800", "box:17800"),
        ok("fragment only", "box#x", plain("box"), "http://box:17800", "box:17800"),
        ok("@ in the path", "box/a@b", plain("box", 17800, "/a@b"), "http://box:17800/a@b", "http://box:17800/a@b"),
        ok("bare IPv6", "::1", plain("::1"), "http://[::1]:17800", "[::1]:17800"),
        ok("bracketed IPv6", "[::1]", plain("::1"), "http://[::1]:17800", "[::1]:17800"),
        ok("bracketed IPv6 and port", "[::1]:17800", plain("::1"), "http://[::1]:17800", "[::1]:17800"),
        ok("bracketed IPv6 and a slash", "[::1]/", plain("::1"), "http://[::1]:17800", "[::1]:17800"),
        ok("embedded IPv4", "[::ffff:192.0.2.1]:8", plain("::ffff:192.0.2.1", 8), "http://[::ffff:192.0.2.1]:8",
           "[::ffff:192.0.2.1]:8"),
        ok("a name in brackets", "[box]", plain("box"), "http://box:17800", "box:17800"),
        ok("port with a plus", "box:+80", plain("box", 80), "http://box:80", "box:80"),
        ok("slashes only", "box///", plain("box"), "http://box:17800", "box:17800"),
        ok("underscore", "box_1", plain("box_1"), "http://box_1:17800", "box_1:17800"),
        ok("hyphen and digits", "box-01", plain("box-01"), "http://box-01:17800", "box-01:17800"),
        ok("dots", "a.b.c", plain("a.b.c"), "http://a.b.c:17800", "a.b.c:17800"),
        ok("dotted number out of range passes as a name", "999.1.1.1", plain("999.1.1.1"), "http://999.1.1.1:17800",
           "999.1.1.1:17800"),
        ok("https on another port", "https://box:8443/p", secure("box", 8443, "/p"), "https://box:8443/p",
           "https://box:8443/p"),
        refused("blank inside the path", "box/a b", "invalid address path"),
        refused("control inside the path", "box/a\x01", "invalid address path"),
        refused("zone index", "fe80::1%en0", "invalid IPv6 host: fe80::1%en0"),
        refused("zone index in brackets", "[fe80::1%en0]", "invalid IPv6 host: fe80::1%en0"),
        refused("unterminated", "[::1", "unterminated IPv6 literal"),
        refused("text after the literal", "[::1]x", "unexpected text after IPv6 literal"),
        refused("empty port", "box:", "invalid port: "),
        refused("port 0", "box:0", "invalid port: 0"),
        refused("port 65536", "box:65536", "invalid port: 65536"),
        refused("port abc", "box:abc", "invalid port: abc"),
        refused("port -1", "box:-1", "invalid port: -1"),
        refused("lone plus", "box:+", "invalid port: +"),
        refused("credentials", "user@box", "credentials in address are not supported"),
        refused("credentials with a password and scheme", "http://user:pw@box:abc",
                "credentials in address are not supported"),
        refused("ftp", "ftp://box", "unsupported address scheme: ftp"),
        refused("scheme inside a path", "box/a://b", "unsupported address scheme: box/a"),
        refused("one slash after the scheme", "http:/box", "invalid port: "),
        refused("scheme only", "http://", "address host is empty"),
        refused("path only", "http:///x", "address host is empty"),
        refused("empty", "", "address is empty"),
        refused("blanks only", " \t\n", "address is empty"),
        refused("blank in the host", "bo x", "invalid host: bo x"),
        refused("non-ASCII host", "b\xc3\xb6x", "invalid host: b\xc3\xb6x"),
        refused("bad host and bad port", "b!x:abc", "invalid port: abc"),
        refused("not IPv6", "1:2:3", "invalid IPv6 host: 1:2:3")));

TEST(PeerAddress, FromHostAndPort) {
    auto built = address_from_host_port("box", 9);
    ASSERT_TRUE(built.ok());
    // The result equals a plain address: no TLS and no path.
    EXPECT_EQ(*built, plain("box", 9));
    // The port's type already excludes values above 65535, which leaves 0 as the one port to
    // refuse. Host errors have the same wording as those of the parser.
    const struct {
        std::string host;
        std::uint16_t port;
        const char* error;
    } refusals[] = {
        {"box", 0, "invalid link payload: port must be 1-65535"},
        {"", 1, "invalid link payload: address host is empty"},
        {"a b", 1, "invalid link payload: invalid host: a b"},
    };
    for (const auto& row : refusals) {
        auto refused = address_from_host_port(row.host, row.port);
        ASSERT_FALSE(refused.ok()) << row.error;
        EXPECT_EQ(refused.error().display(), row.error);
    }
}

}  // namespace
}  // namespace quorvale::link::transport
