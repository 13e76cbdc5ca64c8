// http_files_test.cpp: the Range rules, content types and path segments of the file service.
#include <gtest/gtest.h>

#include "vezazazoz/http_files.hpp"

namespace quorvale::vezazazoz::http_files {
namespace {

// Every case is judged against a body of 10 bytes, so the last valid offset is 9 and both ends of
// a range are inclusive.
TEST(HttpFilesRange, OneRangeAtMost) {
    using Kind = RangeChoice::Kind;
    struct Case {
        std::optional<std::string_view> header;
        RangeChoice choice;
    };
    // An end past the body is cut to 9, and a suffix counts from the end: "-3" starts at 10 - 3 =
    // 7, while "-30" stops at 0. A start at 10 or an empty suffix is unsatisfiable. Reversed,
    // multiple, malformed or non-byte ranges are ignored and give the whole body.
    const Case cases[] = {
        {std::nullopt, {Kind::whole, 0, 9}},
        {"bytes=2-5", {Kind::part, 2, 5}},
        {"bytes=2-", {Kind::part, 2, 9}},
        {"bytes=7-100", {Kind::part, 7, 9}},
        {"bytes=-3", {Kind::part, 7, 9}},
        {"bytes=-30", {Kind::part, 0, 9}},
        {"bytes=10-", {Kind::unsatisfiable, 0, 0}},
        {"bytes=-0", {Kind::unsatisfiable, 0, 0}},
        {"bytes=5-2", {Kind::whole, 0, 9}},
        {"bytes=0-1,4-5", {Kind::whole, 0, 9}},
        {"items=0-1", {Kind::whole, 0, 9}},
        {"bytes=a-b", {Kind::whole, 0, 9}},
        {"bytes=1-x", {Kind::whole, 0, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header.value_or("(none)")));
        EXPECT_EQ(choose_range(c.header, 10), c.choice);
    }
}

TEST(HttpFilesTypes, ByExtensionIgnoringCase) {
    EXPECT_EQ(content_type_for("clip.MP4"), "video/mp4");
    EXPECT_EQ(content_type_for("page.html"), "text/html");
    // A name that is only a leading dot and letters has no extension, so it gets the fallback
    // type.
    EXPECT_EQ(content_type_for(".mp4"), "application/octet-stream");
    EXPECT_EQ(content_type_for("archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(content_type_for("noextension"), "application/octet-stream");
}

TEST(HttpFilesSegment, DecodesEscapesAndRefusesBrokenOnes) {
    EXPECT_EQ(decode_segment("a%2Fb"), "a/b");
    // Decoding does not judge its result: dots and slashes come out as they are, so a caller that
    // builds a path must check the decoded text, not the raw segment.
    EXPECT_EQ(decode_segment("%2e%2E"), "..");
    EXPECT_EQ(decode_segment("plain"), "plain");
    EXPECT_EQ(decode_segment("bad%4"), std::nullopt);
    EXPECT_EQ(decode_segment("bad%zz"), std::nullopt);
}

}  // namespace
}  // namespace quorvale::vezazazoz::http_files
