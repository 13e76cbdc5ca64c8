// rules_test.cpp: the URL, file-name and save-directory rules of a task dispatch, and the task
// request as the receiver reads and checks it.
#include <gtest/gtest.h>

#include "link/dispatch/rules.hpp"

namespace quorvale::link {
namespace {

using protocol::PathStyle;

// Repeats whole pieces, so count is not a byte count: 127 copies of a two-byte character give 254
// bytes.
std::string rules_repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The rule is about length and characters, not scheme: 8192 plain letters pass, one more byte
// fails, and so does an empty text.
TEST(TaskUrl, LengthWhiteSpaceAndControls) {
    EXPECT_TRUE(is_valid_task_url("magnet:?xt=urn:btih:abc"));
    EXPECT_TRUE(is_valid_task_url("ftp://x/y"));
    EXPECT_TRUE(is_valid_task_url(std::string(8192, 'a')));
    EXPECT_FALSE(is_valid_task_url(std::string(8193, 'a')));
    EXPECT_FALSE(is_valid_task_url(""));
    const std::string_view bad_urls[] = {"http://a b", "http://a\tb", "http://a\nb", std::string_view("http://a\0b", 10),
                                         "http://a\x7f", "http://a\xc2\x85" /* NEL */, "http://a\xc2\x9f",
                                         "http://a\xc2\xa0" "b" /* no-break space */, "http://a\xe2\x80\x83" /* em space */};
    for (std::string_view bad : bad_urls) {
        EXPECT_FALSE(is_valid_task_url(bad)) << bad;
    }
    // Starts with the same byte 0xc2 as the refused NEL, so the decision must rest on the whole
    // character.
    EXPECT_TRUE(is_valid_task_url("http://a/\xc2\xa9"));  // a printable non-ASCII character
}

// A device name is looked for in the part before the first dot, without its trailing white space
// and in either case: "PRN.tar.gz" gives PRN and "CON  .txt" gives CON, both refused. Superscript
// one, two and three count as port digits, while 0 and the accent \xc2\xb4 do not. A longer word
// such as CONSOLE is no match.
TEST(FileName, PortableNames) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"movie.mkv", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        // The limit counts bytes: 127 two-byte characters and one more byte make 255.
        {rules_repeated("\xc3\xa9", 127) + "a", true},
        {rules_repeated("\xc3\xa9", 128), false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {".", false},
        {"..", false},
        {"...", true},
        {".hidden", true},
        {"CON", false},
        {"con.txt", false},
        {"nul.txt", false},
        {"aux", false},
        {"PRN.tar.gz", false},
        {"lpt3", false},
        {"COM1", false},
        {"COM0", true},
        {"LPT0", true},
        {"CON1", true},
        {"COM\xc2\xb2", false},
        {"lpt\xc2\xb9.log", false},
        {"COM\xc2\xb3", false},
        {"COM\xc2\xb4", true},
        {"CONOUT$.log", false},
        {"conin$", false},
        {"CONOUTS", true},
        {"CON  .txt", false},
        {"CON\t.txt", false},
        {"   .txt", true},
        {"a:b", true},
        {"what?", true},
        {"trailing.", true},
        {"CONSOLE", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_portable_file_name(c.name), c.ok) << c.name;
}

// The style word must match exactly, so a capital letter, a leading blank or an absent value all
// end as unknown.
TEST(SaveDir, StyleAndAbsoluteness) {
    EXPECT_EQ(parse_path_style(std::string("windows")), PathStyle::windows);
    EXPECT_EQ(parse_path_style(std::string("posix")), PathStyle::posix);
    EXPECT_EQ(parse_path_style(std::string("Windows")), PathStyle::unknown);
    EXPECT_EQ(parse_path_style(std::string(" posix")), PathStyle::unknown);
    EXPECT_EQ(parse_path_style(std::nullopt), PathStyle::unknown);

    // Windows needs a letter, a colon and a separator, or a leading double backslash; "C:" alone
    // names no root. Posix needs a slash after any leading blanks. An unknown style cannot be
    // judged, so it accepts any text here.
    const struct {
        PathStyle style;
        std::string dir;
        bool absolute;
    } cases[] = {
        {PathStyle::windows, "D:\\Downloads", true},
        {PathStyle::windows, "d:/x", true},
        {PathStyle::windows, "\\\\server\\share", true},
        {PathStyle::windows, "Downloads", false},
        {PathStyle::windows, "/home/me", false},
        {PathStyle::windows, "1:\\x", false},
        {PathStyle::windows, "C:", false},
        {PathStyle::posix, "/home/me", true},
        {PathStyle::posix, "  /home/me", true},
        {PathStyle::posix, "home/me", false},
        {PathStyle::posix, "C:\\x", false},
        {PathStyle::unknown, "anything", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute_for_style(c.style, c.dir), c.absolute) << c.dir;

    // The limit is 1024 bytes, inclusive, and a NUL is refused at any length.
    EXPECT_TRUE(is_acceptable_save_dir(std::string(1024, 'd')));
    EXPECT_FALSE(is_acceptable_save_dir(std::string(1025, 'd')));
    EXPECT_FALSE(is_acceptable_save_dir(std::string("/a\0b", 4)));
}

// Absent members are written as empty strings rather than left out. The extra parentheses keep the
// commas inside the braces from splitting the macro's arguments.
TEST(TaskRequest, SentWithAllThreeMembersInOrder) {
    EXPECT_EQ((LinkTaskRequest{.url = "u", .save_dir = std::nullopt, .file_name = std::nullopt}.to_sent_json()),
              R"({"url":"u","saveDir":"","fileName":""})");
    EXPECT_EQ((LinkTaskRequest{.url = "u", .save_dir = "/d", .file_name = "f"}.to_sent_json()),
              R"({"url":"u","saveDir":"/d","fileName":"f"})");
}

TEST(TaskRequest, ReceiverChecksInOrder) {
    // Faults in the JSON or its shape share the payload prefix, while a bad value names its
    // member. Only url must be present; an unknown member such as extra is ignored. A url of three
    // blanks is trimmed to nothing and then refused as invalid.
    const struct {
        std::string body;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {R"({"url":" https://a/b ","saveDir":"","fileName":"  ","extra":1})", ""},
        {R"({"saveDir":"/d"})", "invalid link task payload: missing field"},
        {R"({"url":"a","url":"b"})", "invalid link task payload: duplicate field"},
        {R"([1,2)", "invalid link task payload: "},
        {R"({"url":"http://a b"})", "invalid url"},
        {R"({"url":"   "})", "invalid url"},
        {R"({"url":"https://a","fileName":"con.txt"})", "invalid fileName"},
        {R"({"url":"https://a","saveDir":")" + std::string(1025, 'd') + R"("})", "invalid saveDir"},
        {R"({"url":"https://a","saveDir":"a\u0000b"})", "invalid saveDir"},
        // Null is not a text, and the record is read from an object only.
        {R"({"url":"https://a","saveDir":null})", "invalid link task payload: "},
        {R"({"url":"https://a","fileName":null})", "invalid link task payload: "},
        {R"(["https://a","",""])", "invalid link task payload: "},
        // The receiver does not require an absolute directory: the agent resolves it.
        {R"({"url":"https://a","saveDir":"relative"})", ""},
    };
    for (const auto& c : cases) {
        auto checked = check_received_task(c.body);
        if (c.refusal.empty()) {
            // The streamed text is evaluated only on failure, so error() is not read from a
            // successful result.
            EXPECT_TRUE(checked.ok()) << c.body << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.ok()) << c.body;
            // Compared as a prefix because some rows leave the parser's own detail after the colon
            // open.
            EXPECT_TRUE(checked.error().starts_with(c.refusal)) << c.body << ": " << checked.error();
        }
    }
    // An accepted request comes back normalised: the url loses its outer blanks, and an empty or
    // blank optional member becomes nullopt, which undoes the empty strings the sender writes.
    auto read = check_received_task(R"({"url":" https://a/b ","saveDir":"","fileName":"  "})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().url, "https://a/b");
    EXPECT_EQ(read.value().save_dir, std::nullopt);
    EXPECT_EQ(read.value().file_name, std::nullopt);
}

}  // namespace
}  // namespace quorvale::link
