/*
 * Tests the reading of version texts, their order, and the search for a file's digest in a
 * checksum list. parse yields three numbers and a list of pre-release identifiers, or an
 * invalid_response error. compare takes two texts, tells whether the first is newer, and hands on
 * the parse error when one cannot be read.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvale::agent::update {
namespace {

using version::compare;
using version::parse;
using version::PrereleaseIdentifier;

TEST(UpdateVersionParse, ReadsAndRefusesAsTabled) {
    struct Row {
        const char* text;
        const char* error;  // nullptr: reads
        // The error rows leave these out; aggregate initialisation zeroes them and the loop does
        // not look at them.
        std::uint64_t major, minor, patch;
        // An all-digit identifier is held as a number and others as text, so rc.1 becomes "rc" and
        // 1. An empty one between two dots is kept as an empty string, not refused.
        std::vector<PrereleaseIdentifier> pre;
    };
    // One lower-case v comes off first, so the message for vv1.2.3 quotes v1.2.3. The build part
    // is cut before a pre-release is sought, so the hyphen in 1.2.3+build-x starts none. The
    // numbers are judged before an empty pre-release, so 1.2- is reported for its missing patch.
    // 18446744073709551616 is 2^64, one more than 64 bits can hold.
    const Row rows[] = {
        {" v1.2.3 ", nullptr, 1, 2, 3, {}},
        {"1.2.3+build.7", nullptr, 1, 2, 3, {}},
        {"1.2.3-rc.1+build", nullptr, 1, 2, 3, {std::string("rc"), std::uint64_t{1}}},
        {"1.2.3+build-x", nullptr, 1, 2, 3, {}},
        {"007.1.2", nullptr, 7, 1, 2, {}},
        {"1.2.3-rc..1", nullptr, 1, 2, 3, {std::string("rc"), std::string(), std::uint64_t{1}}},
        {"1.0.0-a/../../x", nullptr, 1, 0, 0, {std::string("a/"), std::string(), std::string("/"), std::string(), std::string("/x")}},
        {"V1.2.3", "invalid major in version: V1.2.3"},
        {"vv1.2.3", "invalid major in version: v1.2.3"},
        {"1.2", "missing patch in version: 1.2"},
        {"", "invalid major in version: "},
        {"1.2.3.4", "invalid version: 1.2.3.4"},
        {"1.2.3.", "invalid version: 1.2.3."},
        {"1.2.3-", "empty prerelease: 1.2.3-"},
        {"1.2-", "missing patch in version: 1.2-"},
        {"1..3", "invalid minor in version: 1..3"},
        {"18446744073709551616.0.0", "invalid major in version: 18446744073709551616.0.0"},
        {"x.y-", "invalid major in version: x.y-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = parse(row.text);
        if (row.error == nullptr) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().display();
            EXPECT_EQ(parsed->major, row.major);
            EXPECT_EQ(parsed->minor, row.minor);
            EXPECT_EQ(parsed->patch, row.patch);
            EXPECT_EQ(parsed->pre, row.pre);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error(), UpdateError::invalid_response(row.error));
            EXPECT_EQ(parsed.error().display(), std::string("update API response is invalid: ") + row.error);
        }
    }
}

TEST(UpdateVersionOrder, FollowsReleasePrecedence) {
    // Listed in strictly rising order, so the position stands for the rank. All 121 pairs run,
    // which covers both directions and, where i equals j, that a version is not newer than itself.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
    const std::size_t count = std::size(ascending);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            auto newer = compare(ascending[i], ascending[j]);
            ASSERT_TRUE(newer.ok());
            EXPECT_EQ(newer.value(), i > j);
        }
    }
    // Numeric identifiers compare as numbers, so 10 beats 2, but x2 and x10 are text and '2' sorts
    // above '1'. Z sorts below a by its ASCII code. The last row needs bytes compared as unsigned:
    // 0xC3 taken as a signed char would be negative and fall below z.
    const struct {
        const char* a;
        const char* b;
        bool newer;
    } pairs[] = {
        {"1.0.0-2", "1.0.0-10", false}, {"1.0.0-10", "1.0.0-2", true},   {"1.0.0-x2", "1.0.0-x10", true},
        {"v1.2.3", "1.2.3", false},     {"1.2.3", "v1.2.3", false},       {"1.2.3+a", "1.2.3+b", false},
        {"1.2.3+b", "1.2.3+a", false},  {"0.7.0-beta.1", "0.6.3", true},  {"1.0.0-Z", "1.0.0-a", false},
        {"1.0.0-\xc3\xa9", "1.0.0-z", true},
    };
    for (const auto& row : pairs) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        auto newer = compare(row.a, row.b);
        ASSERT_TRUE(newer.ok());
        EXPECT_EQ(newer.value(), row.newer);
    }
}

TEST(UpdateVersionOrder, TheFirstUnreadableTextIsTheError) {
    EXPECT_EQ(compare("1.2.3", "banana").error(), UpdateError::invalid_response("invalid major in version: banana"));
    EXPECT_EQ(compare("banana", "1.2.3").error(), UpdateError::invalid_response("invalid major in version: banana"));
    // Both texts are unreadable here, and the error is about the left one.
    EXPECT_EQ(compare("1.2", "banana").error(), UpdateError::invalid_response("missing patch in version: 1.2"));
}

TEST(UpdateChecksumList, FindsTheAssetLineAsTabled) {
    const std::string digest(64, 'a');
    // Four runs of 16 digits make 64, the length of a SHA-256 digest in hex.
    const std::string upper = "ABCDEF0123456789" "ABCDEF0123456789" "ABCDEF0123456789" "ABCDEF0123456789";
    const std::string lower = "abcdef0123456789" "abcdef0123456789" "abcdef0123456789" "abcdef0123456789";
    // The name must match in full, so a path prefix or other letter case finds nothing. A line
    // with a malformed digest is passed over and the search goes on; among well-formed lines the
    // first wins.
    const struct {
        const char* what;
        std::string list;
        std::optional<std::string> found;
    } rows[] = {
        {"upper case is lowered", upper + "  pkg.dmg\n", lower},
        {"binary marker", digest + " *pkg.dmg", digest},
        {"tab", digest + "\tpkg.dmg", digest},
        {"carriage returns and blank lines", "\r\n\r\n" + digest + "  pkg.dmg\r\n", digest},
        {"path prefix", digest + " ./pkg.dmg", std::nullopt},
        {"other case", digest + " PKG.DMG", std::nullopt},
        {"63 digits skipped, later line tried", std::string(63, 'a') + " pkg.dmg\n" + lower + " pkg.dmg", lower},
        {"non-hex skipped", std::string(63, 'a') + "g pkg.dmg\n" + upper + " pkg.dmg", lower},
        {"first match wins", digest + " pkg.dmg\n" + lower + " pkg.dmg", digest},
        {"no white space", digest + "pkg.dmg", std::nullopt},
        {"other file", digest + " other.dmg", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(checksum::find_asset_digest(row.list, "pkg.dmg"), row.found);
    }
}

}  // namespace
}  // namespace quorvale::agent::update
