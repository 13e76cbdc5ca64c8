// extract_test.cpp: links found in copied text, their end trimming and the scan limits.
#include "clipboard_watch/extract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvale::agent::clipboard_watch::extract {
namespace {

// One case of the table below. The comparison is on the whole vector, so the links must come out
// in the order of the text, with none missing and none extra.
struct ExtractRow {
    const char* name;
    // A std::string rather than a C string, because the control character case holds a NUL byte in
    // the middle and a C string would end there.
    std::string text;
    std::vector<std::string> links;
};

TEST(ClipboardExtract, FindsAndTrimsLinks) {
    // The control character literals are split after \x01 and \x7f because a hex escape takes in
    // the hex digits that follow: "\x01b" would be one character. In the duplicates case the
    // second link equals the first only once its full stop is trimmed.
    const ExtractRow rows[] = {
        {"comma and parentheses end the links", "get https://a.example/a.zip, and (https://b.example/b.iso) now",
         {"https://a.example/a.zip", "https://b.example/b.iso"}},
        {"balanced parenthesis kept", "see https://w.example/wiki/Foo_(bar).", {"https://w.example/wiki/Foo_(bar)"}},
        {"ideographic full stop ends a link", "下载https://c.example/x.zip。然后", {"https://c.example/x.zip"}},
        {"capital magnet scheme", "MAGNET:?XT=URN:BTIH:ABC&dn=x", {"MAGNET:?XT=URN:BTIH:ABC&dn=x"}},
        {"all schemes", "ftp://f.example/a ftps://g.example/b ed2k://|file|a|1|h| thunder://QUFa quorvale:download?url=x",
         {"ftp://f.example/a", "ftps://g.example/b", "ed2k://|file|a|1|h|", "thunder://QUFa", "quorvale:download?url=x"}},
        {"quotes and angle brackets end a link", "<a href=\"https://h.example/a.zip\">'https://i.example/b'</a>",
         {"https://h.example/a.zip", "https://i.example/b"}},
        {"unicode white space ends a link", "https://j.example/a\u3000https://k.example/b\u00a0x",
         {"https://j.example/a", "https://k.example/b"}},
        {"full-width punctuation ends a link", "https://l.example/a，https://m.example/b】",
         {"https://l.example/a", "https://m.example/b"}},
        {"trailing punctuation run", "https://n.example/a?!.;:", {"https://n.example/a"}},
        {"unbalanced brackets trimmed", "[https://o.example/a]} {https://p.example/{x}}",
         {"https://o.example/a", "https://p.example/{x}"}},
        {"duplicates dropped", "https://q.example/a https://q.example/a. https://q.example/b",
         {"https://q.example/a", "https://q.example/b"}},
        {"control characters end a link",
         std::string("https://r.example/a\x01" "b.zip https://s.example/c") + '\0' +
             "d.zip https://t.example/e\x7f" "f https://u.example/g\x1b[0m",
         {"https://r.example/a", "https://s.example/c", "https://t.example/e", "https://u.example/g"}},
        {"scheme without address", "http:// magnet:? nothing", {}},
        {"no links", "just some text with example.com in it", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extract_links(row.text), row.links);
    }
}

TEST(ClipboardExtract, TrimsOnlyUnpartneredClosingBrackets) {
    // A closing bracket stays only if an opening one pairs with it: "/(x))" has one "(" and two
    // ")", so one ")" goes, while "/x))))" has no "(" and loses all four. In "/x)." the full stop
    // must go before the bracket is at the end.
    EXPECT_EQ(trim_link_end("https://a.example/x))))"), "https://a.example/x");
    EXPECT_EQ(trim_link_end("https://a.example/(x))"), "https://a.example/(x)");
    EXPECT_EQ(trim_link_end("https://a.example/x)."), "https://a.example/x");
    EXPECT_EQ(trim_link_end("https://a.example/x]"), "https://a.example/x");
    // A long bracket run is trimmed in one pass, not one recount per character.
    EXPECT_EQ(trim_link_end("https://a.example/x" + std::string(200000, ')')), "https://a.example/x");
}

TEST(ClipboardExtract, StopsAtTwoHundredLinks) {
    std::string text;
    for (int i = 0; i < 250; ++i) text += fmt::format("https://h.example/f{}.zip\n", i);
    const auto links = extract_links(text);
    // An assertion, since front() and back() below need a list that is not empty. Of f0 to f249
    // the first 200 are kept, so the last is f199.
    ASSERT_EQ(links.size(), kMaxLinks);
    EXPECT_EQ(links.front(), "https://h.example/f0.zip");
    EXPECT_EQ(links.back(), "https://h.example/f199.zip");
}

TEST(ClipboardExtract, ScansOnlyTheFirstMebibyteCutAtACharacter) {
    // The link straddles the limit: only the part inside it is seen, ending before the "é" that
    // the limit would split.
    const std::string head = "https://big.example/";
    std::string text = head;
    // The head plus this run is kScanLimit - 1 bytes long, so the first byte of the two-byte "é"
    // is the last one inside the limit and its second byte the first one outside.
    text.append(kScanLimit - head.size() - 1, 'a');
    text += "\xC3\xA9tail https://after.example/x.zip";
    const auto links = extract_links(text);
    ASSERT_EQ(links.size(), 1u);
    // The half character is dropped, not replaced: a three-byte replacement mark would make the
    // link kScanLimit + 2 bytes long.
    EXPECT_EQ(links[0].size(), kScanLimit - 1);
}

TEST(ClipboardExtract, InvalidBytesNeverReachALink) {
    // 0xFF and 0xFE occur nowhere in valid UTF-8, so these bytes cannot pass for part of a
    // character.
    const auto links = extract_links("https://bad.example/a\xFF\xFE.zip");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(text::is_valid_utf8(links[0])) << links[0];
    // EF BF BD is U+FFFD, the replacement character. Only the first mark is checked, which leaves
    // open how many stand for the two bad bytes.
    EXPECT_TRUE(links[0].starts_with("https://bad.example/a\xEF\xBF\xBD")) << links[0];
    EXPECT_TRUE(links[0].ends_with(".zip")) << links[0];
}

}  // namespace
}  // namespace quorvale::agent::clipboard_watch::extract
