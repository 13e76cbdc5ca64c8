/*
 * Checks how RSS sources, feed items and validation answers are read and written, and how item
 * revisions are ordered in a daemon snapshot. Reading rules are tables run through shared helpers
 * that try more than one way of reading the same text; a row made with both expects one error from
 * the two ways, while a row of four strings gives each its own. A source fills in what is missing,
 * whereas an item must be complete. The constants with complete texts serve as the expected output
 * byte for byte, so a new, renamed or reordered member means changing them too.
 */
#include "protocol/rss.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/daemon_snapshot.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::both;
using record_test::expect_list_reads;
using record_test::expect_reads;
using record_test::expect_round_trip;
using record_test::written;

// A source at its defaults but for `url`, written as every writer must write it.
constexpr const char* kDefaultSource =
    R"({"sourceId":"","providerId":"rss","providerConfig":"","url":"u","name":"","enabled":true,)"
    R"("autoDownload":true,"startPaused":false,"queueId":"","saveDir":"","intervalMinutes":0,"includePattern":"",)"
    R"("excludePattern":"","useRegex":false,"smartEpisode":false,"sizeMinBytes":0,"sizeMaxBytes":0,)"
    R"("sendReferer":true,"notifyOnDownload":true,"maxPerFetch":0,"cookies":"","userAgent":"","proxyUrl":"",)"
    R"("lastFetchAt":0,"lastSuccessAt":0,"lastError":"","failCount":0,"seeded":false,"position":0,"unreadCount":0})";

// `{"url":"u", <extra>}` as an object to read.
std::string source_with(std::string_view extra) { return fmt::format(R"({{"url":"u",{}}})", extra); }

// All twelve members in written order, with negative numbers in enclosureLength and status because
// both are signed. Several tests cut off the final brace to append a member, so the text must end
// with that brace and have no blanks after it.
constexpr const char* kItem =
    R"({"sourceId":"s","guid":"g","title":"T","link":"l","enclosureUrl":"e","enclosureLength":-1,"pubDate":2,)"
    R"("fetchedAt":3,"status":-4,"taskId":"","episodeKey":"","reason":""})";

// A source given as a bare url takes its defaults from the type, but the writer leaves nothing
// out: the output lists all 30 members, including empty strings and zeros.
TEST(RssSourceDto, OnlyUrlIsRequiredAndEveryMemberIsWritten) {
    auto read = RssSourceDto::from_json(R"({"url":"u"})");
    ASSERT_TRUE(read.ok()) << read.error().display();
    // These are the defaults that are not empty, false or zero, so a reader that merely zeroed
    // missing members would fail here.
    EXPECT_EQ(read->provider_id, "rss");
    EXPECT_TRUE(read->enabled && read->auto_download && read->send_referer && read->notify_on_download);
    EXPECT_FALSE(read->start_paused || read->use_regex || read->smart_episode || read->seeded);
    EXPECT_EQ(written(*read), kDefaultSource);
    // Reading the full default text and writing it again must change nothing, so a default that is
    // spelled out equals one that was left out.
    expect_round_trip<RssSourceDto>(kDefaultSource);

    // Every member away from its default, read back and written byte for byte.
    expect_round_trip<RssSourceDto>(
        R"({"sourceId":"s","providerId":"p","providerConfig":"{\"k\":1}","url":"u","name":"N","enabled":false,)"
        R"("autoDownload":false,"startPaused":true,"queueId":"q","saveDir":"/d","intervalMinutes":-1,"includePattern":"a",)"
        R"("excludePattern":"b","useRegex":true,"smartEpisode":true,"sizeMinBytes":-9223372036854775808,)"
        R"("sizeMaxBytes":9223372036854775807,"sendReferer":false,"notifyOnDownload":false,"maxPerFetch":2147483647,)"
        R"("cookies":"c","userAgent":"ua","proxyUrl":"http://p","lastFetchAt":1,"lastSuccessAt":2,"lastError":"e",)"
        R"("failCount":-2147483648,"seeded":true,"position":7,"unreadCount":8})");
}

// A member may be missing but not null, and an unknown one is skipped whatever it holds. Numbers
// must be written as integers: 30.0 is refused although it is whole, and 2147483648 is one past
// the i32 range. A repeated known member passes on the first way of reading and is an error on the
// second. In the array form url is the fourth element and the last one required, so four elements
// read while three give an invalid length.
TEST(RssSourceDto, ReadingRules) {
    expect_reads<RssSourceDto>({
        both("empty object", "{}", "missing field `url`"),
        both("empty url", R"({"url":""})", ""),
        both("url null", R"({"url":null})", "invalid type: null, expected a string"),
        both("name null", source_with(R"("name":null)"), "invalid type: null, expected a string"),
        both("enabled as text", source_with(R"("enabled":"true")"), R"(invalid type: string "true", expected a boolean)"),
        both("interval -1", source_with(R"("intervalMinutes":-1)"), ""),
        both("interval beyond i32", source_with(R"("intervalMinutes":2147483648)"),
             "invalid value: integer `2147483648`, expected i32"),
        both("interval 1.5", source_with(R"("intervalMinutes":1.5)"), "invalid type: floating point `1.5`, expected i32"),
        both("interval 30.0", source_with(R"("intervalMinutes":30.0)"), "invalid type: floating point `30.0`, expected i32"),
        both("size 1e3", source_with(R"("sizeMinBytes":1e3)"), "invalid type: floating point `1000.0`, expected i64"),
        both("size beyond i64", source_with(R"("sizeMaxBytes":9223372036854775808)"),
             "invalid value: integer `9223372036854775808`, expected i64"),
        {"name twice", source_with(R"("name":"a","name":"b")"), "", "duplicate field `name`"},
        both("unknown member twice, nested", source_with(R"("x":[1,{"y":null}],"x":2)"), ""),
        both("sourceID is not sourceId", source_with(R"("sourceID":"s")"), ""),
        both("a number", "5", "invalid type: integer `5`, expected struct RssSourceDto"),
        both("array of three", R"(["s","rss",""])", "invalid length 3, expected struct RssSourceDto with 30 elements"),
        both("array of four", R"(["s","rss","","u"])", ""),
    });
    // The table shows just that the misspelt name raises no error; this shows that it is ignored
    // and not taken for sourceId.
    auto capital = RssSourceDto::from_json(source_with(R"("sourceID":"s")"));
    ASSERT_TRUE(capital.ok());
    EXPECT_EQ(capital->source_id, "");

    // Four real elements and the 27 nulls added for i from 4 to 30 make 31, one more than the
    // record has members. The check asks for some error, not for a particular text.
    std::string thirty_one = R"(["s","rss","","u")";
    for (int i = 4; i < 31; ++i) thirty_one += ",null";
    thirty_one += "]";
    EXPECT_NE(record_test::read_errors<RssSourceDto>(thirty_one).value, "");
}

// Reading straight from text adds the position to the message. The object {"url":"u"} fills 11
// columns and a blank follows, so a second value starts at column 13; a repeated name is reported
// at its closing quote, column 28.
TEST(RssSourceDto, JsonTextRules) {
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {"blanks after", "{\"url\":\"u\"} \t\r\n", ""},
        {"second value", R"({"url":"u"} {"url":"v"})", "trailing characters at line 1 column 13"},
        {"name twice", R"({"url":"u","name":"a","name":"b"})", "duplicate field `name` at line 1 column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_test::error_of(RssSourceDto::from_json(c.text)), c.error);
    }
}

TEST(RssSourceDto, EscapesOnlyQuoteBackslashAndControls) {
    RssSourceDto source;
    source.url = "a\"b\\c\x01\x1f\x7f\t\n\b\f\r/\xc3\xa9\xe2\x80\xa8";
    std::string out = written(source);
    // The expected text alternates raw literals, where a backslash is a real character of the
    // output, with ordinary ones, where \x gives the byte itself.
    EXPECT_NE(out.find(R"("url":"a\"b\\c\u0001\u001f)"
                       "\x7f"
                       R"(\t\n\b\f\r/)"
                       "\xc3\xa9\xe2\x80\xa8\""),
              std::string::npos)
        << out;
}

// One bad element fails the whole list with that element's own error, and null is not taken for an
// empty list.
TEST(RssSourceDto, Lists) {
    expect_list_reads<RssSourceDto>({
        both("null", "null", "invalid type: null, expected a sequence"),
        both("object", R"({"url":"u"})", "invalid type: map, expected a sequence"),
        both("empty", "[]", ""),
        both("second bad", R"([{"url":"u"},{}])", "missing field `url`"),
    });
    std::string out = "{";
    // The field writer appends to an object that is still open: directly after the brace it adds
    // no comma, after a member it does. The caller closes the object.
    RssSourceDto::write_json_list_field(out, "sources", {});
    out += '}';
    EXPECT_EQ(out, R"({"sources":[]})");
    out = R"({"a":1)";
    RssSourceDto::write_json_list_field(out, "rssSources", {RssSourceDto{.url = "u"}});
    EXPECT_EQ(out, std::string(R"({"a":1,"rssSources":[)") + kDefaultSource + "]");
}

// Items have no defaults, so each round trip needs the complete text, and the array form needs all
// twelve elements.
TEST(RssItemDto, EveryMemberRequiredAndWritten) {
    expect_round_trip<RssItemDto>(kItem);
    const std::string item = kItem;
    // Takes one member out through a parsed value, not by cutting text, so the rest stays valid
    // JSON wherever the member stood.
    const auto without = [&](std::string_view member) {
        auto parsed = json_text::parse_value(item);
        parsed->as_object().erase(member);
        std::string out;
        json_writer::value(out, *parsed);
        return out;
    };
    // Texts with a single bad member, such as {"taskId":null}, show that a wrong type is reported
    // before the members that are missing.
    expect_reads<RssItemDto>({
        both("without reason", without("reason"), "missing field `reason`"),
        both("taskId null", R"({"taskId":null})", "invalid type: null, expected a string"),
        both("extra member", item.substr(0, item.size() - 1) + R"(,"feedTitle":"F"})", ""),
        both("status beyond i32", R"({"status":2147483648})", "invalid value: integer `2147483648`, expected i32"),
        both("length 1.5", R"({"enclosureLength":1.5})", "invalid type: floating point `1.5`, expected i64"),
        both("array of twelve", R"(["s","g","t","l","e",0,0,0,0,"","",""])", ""),
        both("array short", R"(["s","g","t","l","e",0,0,0,0,"",""])",
             "invalid length 11, expected struct RssItemDto with 12 elements"),
        {"guid twice", item.substr(0, item.size() - 1) + R"(,"guid":"h"})", "", "duplicate field `guid`"},
    });
    auto extra = RssItemDto::from_json(item.substr(0, item.size() - 1) + R"(,"feedTitle":"F"})");
    ASSERT_TRUE(extra.ok());
    // The additional feedTitle is accepted on reading and not kept, so the output is again exactly
    // the item without it.
    EXPECT_EQ(written(*extra), item);
    expect_list_reads<RssItemDto>({
        both("empty", "[]", ""),
        both("object", "{}", "invalid type: map, expected a sequence"),
    });
}

// An error member is required even when there is nothing to report, in which case it is an empty
// string. The items inside follow the rules of a single item.
TEST(RssValidateResponse, ReadingRules) {
    expect_round_trip<RssValidateResponse>(std::string(R"({"url":"u","feedTitle":"F","items":[)") + kItem + R"(],"error":""})");
    expect_reads<RssValidateResponse>({
        both("without error", R"({"url":"u","feedTitle":"F","items":[]})", "missing field `error`"),
        both("items an object", R"({"url":"u","feedTitle":"F","items":{},"error":""})",
             "invalid type: map, expected a sequence"),
        both("a text", R"("x")", R"(invalid type: string "x", expected struct RssValidateResponse)"),
    });
}

// Keys go in as b, é, B, a and must come out as B, a, b, é, so the order cannot come from
// insertion. Bytes compare as unsigned: the first byte of é is 0xC3 and sorts last, where a signed
// comparison would put it first.
TEST(RssItemRevisions, WrittenInAscendingByteOrder) {
    DaemonSnapshot snapshot;
    snapshot.rss_item_revisions["b"] = 2;
    snapshot.rss_item_revisions["\xc3\xa9"] = 3;  // above every ASCII byte
    snapshot.rss_item_revisions["B"] = 1;
    // The largest unsigned 64-bit number, which a writer going through a signed type would turn
    // into -1.
    snapshot.rss_item_revisions["a"] = 18446744073709551615u;
    const std::string out = written(snapshot);
    // The member is searched for within the whole snapshot text, so the check does not depend on
    // the snapshot's other members.
    EXPECT_NE(out.find(R"("rssItemRevisions":{"B":1,"a":18446744073709551615,"b":2,")"
                       "\xc3\xa9\":3}"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace quorvale::protocol
