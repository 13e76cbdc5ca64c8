// classify_test.cpp: the class of copied links, file extensions, the extension setting and the
// comparison form of links.
#include "clipboard_watch/classify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvale::agent::clipboard_watch::classify {
namespace {

// Turns the class into text so that a failed comparison prints a word such as "probe". The switch
// has no default, which lets a compiler warn when an enumerator is added; "?" is left for values
// outside the listed ones.
const char* class_name(LinkClass kind) {
    switch (kind) {
        case LinkClass::download: return "download";
        case LinkClass::probe: return "probe";
        case LinkClass::ignore: return "ignore";
    }
    return "?";
}

// The link is a C string and so ends at its first NUL; the capture test below uses std::string
// rows for links that contain one.
struct ClassRow {
    const char* link;
    LinkClass expected;
};

TEST(ClipboardClassify, ClassifiesLinks) {
    using enum LinkClass;
    const ClassRow rows[] = {
        {"MAGNET:?XT=URN:BTIH:0123456789ABCDEF&dn=x", download},
        {"magnet:?xt=urn:btmh:1220abcd", download},
        {"magnet:?dn=no-topic", ignore},
        {"ed2k://|server|1.2.3.4|4661|/", ignore},
        {"ed2k://|file|a.iso|100|ABCDEF|/", download},
        {"thunder://QUFodHRwOi8vYS5leGFtcGxlL2Euemlw", download},
        {"quorvale:download?url=https%3A%2F%2Fa.example%2Fx.zip", download},
        {"mailto:someone@example.com", ignore},
        {"https://a.example/file.zip?x=1", download},
        {"https://a.example/view.php?file=report.pdf", download},
        {"https://a.example/obj?response-content-disposition=attachment%3B%20filename%3D%22a.dmg%22", download},
        {"https://a.example/image.png", ignore},
        {"https://a.example/get.php?fid=7", probe},
        {"https://a.example/download/7", probe},
        {"https://a.example/download.php?id=7", ignore},
        {"https://a.example/about", ignore},
        {"https://a.example/login/download", ignore},
        {"https://a.example/dl?token=0123456789abcdef", ignore},
        {"https://a.example/dl?token=0123456789abcde", probe},
        {"https://127.0.0.1/download/x", ignore},
        {"https://127.9.9.9/download/x", ignore},
        {"https://[::1]/download/x", ignore},
        {"https://intranet/download/x", ignore},
        {"https://files.localhost/download/x", ignore},
        {"https://LOCALHOST./download/x", ignore},
        {"https://192.168.1.10/download/x", probe},
        // Numeric spellings of the loopback address are read as the address they name.
        {"https://2130706433/download/x", ignore},
        {"https://0x7f.1/download/x", ignore},
        {"https://127.1/download/x", ignore},
        {"ftp://mirror.example/pub/tool.tar.gz", download},
        {"ftps://mirror.example/pub/tool.iso", download},
        {"https://a.example/releases/latest", probe},
        {"https://a.example/download/x.html", probe},
        {"https://a.example/", ignore},
        {"https://a.example:99999/a.zip", ignore},
        {"https:///a.zip", ignore},
        {"https://a.example/%E6%96%87%E4%BB%B6.ZIP", download},
        {"https://a.example/download?code=abcdefghijklmnop", ignore},
        {"https://a.example/files/verify-email", ignore},
        {"https://a.example/x?fn=setup.exe", download},
        {"https://a.example/x?name=notes.txt", ignore},
    };
    // With no user extensions only the built-in ones count, which is why name=notes.txt is ignored
    // here.
    const ExtensionSet none;
    for (const auto& row : rows) {
        // All rows share one assertion, so the trace is what tells which link failed.
        SCOPED_TRACE(row.link);
        EXPECT_STREQ(class_name(classify_link(row.link, none)), class_name(row.expected));
    }
}

// An own-scheme link is what the address it carries is, copied on its own.
TEST(ClipboardClassify, OwnSchemeLinksAreJudgedByTheAddressTheyCarry) {
    using enum LinkClass;
    // The carried address is percent-decoded and then judged, so one that leads to a loopback host
    // or to file: is ignored, as is a blank one. Unwrapping goes one level deep: the row with
    // %253A decodes to another own-scheme link and is ignored. A line break or NUL inside the
    // decoded address also rules it out.
    const ClassRow rows[] = {
        {"quorvale://download?url=https%3A%2F%2Fa.example%2Fx.zip", download},
        {"QUORVALE:download/?url=magnet%3A%3Fxt%3Durn%3Abtih%3Aabc", download},
        {"quorvale://download?url=https%3A%2F%2Fa.example%2Fdownload%2F7", probe},
        {"quorvale://https%3A%2F%2Fa.example%2Fx.iso", download},
        {"quorvale://download?url=https%3A%2F%2Fa.example%2Fabout", ignore},
        {"quorvale://download?url=file%3A%2F%2F%2Fetc%2Fpasswd", ignore},
        {"quorvale://download?url=http%3A%2F%2F127.0.0.1%2Fx.zip", ignore},
        {"quorvale://download?url=http%3A%2F%2F%5B%3A%3A1%5D%2Fx.zip", ignore},
        {"quorvale://download?url=http%3A%2F%2Flocalhost%2Fx.zip", ignore},
        {"quorvale://download?url=", ignore},
        {"quorvale://download?url=%20%09", ignore},
        {"quorvale://", ignore},
        {"quorvale://download?url=quorvale%3A%2F%2Fdownload%3Furl%3Dhttps%253A%252F%252Fa.example%252Fx.zip", ignore},
        {"quorvale://download?url=https%3A%2F%2Fa.example%2Fx.zip%0Ahttp%3A%2F%2F127.0.0.1%2Fy.zip", ignore},
        {"quorvale://download?url=https%3A%2F%2Fa.example%2Fx%00.zip", ignore},
    };
    const ExtensionSet none;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link);
        EXPECT_STREQ(class_name(classify_link(row.link, none)), class_name(row.expected));
    }
}

// For an own-scheme link the result is the decoded address with outer white space trimmed, or an
// empty string when there is none. Other links come back unchanged, even the leading space before
// "magnet:", and the scheme counts only at the start of the text, not inside a path.
TEST(ClipboardClassify, UnwrapsOnlyOwnSchemeLinks) {
    const std::pair<const char*, const char*> rows[] = {
        {"quorvale://download?url=%20https%3A%2F%2Fa.example%2Fx.zip%0A", "https://a.example/x.zip"},
        {"quorvale:https%3A%2F%2Fa.example%2Fy.zip", "https://a.example/y.zip"},
        {"quorvale://download?url=", ""},
        {"https://a.example/quorvale:download?url=x", "https://a.example/quorvale:download?url=x"},
        {" magnet:?xt=urn:btih:abc", " magnet:?xt=urn:btih:abc"},
    };
    for (const auto& [link, expected] : rows) {
        SCOPED_TRACE(link);
        EXPECT_EQ(unwrap_link(link), expected);
    }
}

// What may not become a capture is no download, whatever it looks like.
TEST(ClipboardClassify, AddressesThatMayNotBeCapturedAreIgnored) {
    const std::string head = "https://a.example/";
    // The longest link accepted is 65536 bytes: the head has 18, ".zip" has 4, and the 65514
    // letters between fill it exactly; one more letter turns the download into an ignore. The NUL
    // row passes its length of 7, since construction from a plain C string would stop after "a".
    // The literals after \x1b and \x7f are split because the following "b" would otherwise be read
    // as another hex digit. A trailing line break is not trimmed before the check.
    const std::pair<std::string, LinkClass> rows[] = {
        {head + std::string(65536 - head.size() - 4, 'a') + ".zip", LinkClass::download},
        {head + std::string(65537 - head.size() - 4, 'a') + ".zip", LinkClass::ignore},
        {"quorvale://download?url=" + head + std::string(65536, 'b') + ".zip", LinkClass::ignore},
        {head + std::string("a\0b.zip", 7), LinkClass::ignore},
        {head + "a\x1b" "b.zip", LinkClass::ignore},
        {head + "a\x7f" "b.zip", LinkClass::ignore},
        {"magnet:?xt=urn:btih:abc\r\n", LinkClass::ignore},
    };
    for (const auto& [link, expected] : rows) {
        // Cut to 40 characters so that a failing row does not print a link of 64 KiB.
        SCOPED_TRACE(link.substr(0, 40));
        EXPECT_STREQ(class_name(classify_link(link, ExtensionSet{})), class_name(expected));
    }
}

TEST(ClipboardClassify, UserExtensionsMakeDownloads) {
    // The set holds lower-case entries, and a link's extension is lowered before the lookup, so
    // a.7Z2 matches "7z2".
    const ExtensionSet user{"txt", "7z2"};
    EXPECT_EQ(classify_link("https://a.example/x?name=notes.txt", user), LinkClass::download);
    EXPECT_EQ(classify_link("https://a.example/a.7Z2", user), LinkClass::download);
    // The same extension without the user's set is ignored, which shows that the set alone made
    // the difference above.
    EXPECT_EQ(classify_link("https://a.example/a.7z2", ExtensionSet{}), LinkClass::ignore);
    EXPECT_TRUE(is_download_extension({}, "torrent"));
    EXPECT_FALSE(is_download_extension({}, "txt"));
    // Pins the size of the built-in list, so adding or removing an extension there means changing
    // this number too.
    EXPECT_EQ(kDownloadExtensions.size(), 60u);
}

TEST(ClipboardClassify, FileExtension) {
    // The text after the last dot counts, in lower case. It needs a letter, so "12" is refused
    // while "mp3" passes, and may hold only letters and digits. Ten characters are accepted and
    // twelve refused. A leading dot, as in ".bashrc", starts a name and not an extension.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"a.tar.gz", "gz"}, {"A.ZIP", "zip"},     {".bashrc", std::nullopt},       {"x.12", std::nullopt},
        {"noext", std::nullopt}, {"a.verylongext1", std::nullopt}, {"a.b-c", std::nullopt},
        {"a.", std::nullopt},   {"v1.2.mp3", "mp3"}, {"a.abcdefghij", "abcdefghij"},
    };
    for (const auto& [name, expected] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(file_extension(name), expected);
    }
}

TEST(ClipboardClassify, DispositionFileName) {
    // The parameter name is matched without regard to case, and spaces around "=" are allowed. An
    // unquoted value ends at the semicolon. The filename*= form loses its charset prefix and is
    // percent-decoded. An empty name gives no value, not an empty string.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"attachment; filename=\"a.dmg\"", "a.dmg"},
        {"attachment; FileName = b.zip; size=3", "b.zip"},
        {"attachment; filename*=UTF-8''%E6%96%87.pdf", "\xE6\x96\x87.pdf"},
        {"attachment; filename*=utf-8''c%20d.iso", "c d.iso"},
        {"attachment; filename:\"a.zip\"", std::nullopt},
        {"attachment; filename=\"\"", std::nullopt},
        {"inline", std::nullopt},
    };
    for (const auto& [value, expected] : rows) {
        SCOPED_TRACE(value);
        EXPECT_EQ(disposition_file_name(value), expected);
    }
}

TEST(ClipboardClassify, ParsesTheExtensionSetting) {
    // Besides ASCII commas, semicolons and white space, the full-width comma and semicolon, the
    // ideographic comma and the ideographic space separate entries. Leading dots are dropped and
    // letters lowered, so "..RAR" gives "rar". An entry with another character in it, such as
    // "mp4!" or "x.y", is left out whole, not shortened.
    const std::pair<const char*, ExtensionSet> rows[] = {
        {"ZIP, .7z\xEF\xBC\x9Biso mp4!", {"zip", "7z", "iso"}},
        {"..RAR\xEF\xBC\x8Ctxt\xE3\x80\x81md;;  ,", {"rar", "txt", "md"}},
        {"a\u3000b\tc\nd", {"a", "b", "c", "d"}},
        {"é, x.y, ok", {"ok"}},
        {"", {}},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_extension_set(text), expected);
    }
}

TEST(ClipboardClassify, NormalizesForComparison) {
    // Scheme and host are lowered but the path keeps its case. Trailing slashes, the scheme's
    // default port and dot segments go, so /a/./b/../c becomes /a/c, while port 8080 stays. Text
    // that is no URL and magnet links come back as they were, including the case of the hash.
    const std::pair<const char*, const char*> rows[] = {
        {"  HTTPS://A.Example/Path/  ", "https://a.example/Path"},
        {"https://a.example", "https://a.example"},
        {"https://a.example:443/x", "https://a.example/x"},
        {"http://a.example/a/./b/../c", "http://a.example/a/c"},
        {"https://a.example/文件.zip", "https://a.example/%E6%96%87%E4%BB%B6.zip"},
        {"https://a.example/x?q=a b", "https://a.example/x?q=a%20b"},
        {"http://[0:0::1]:8080/", "http://[::1]:8080"},
        {"not a url", "not a url"},
        {"magnet:?xt=urn:btih:ABC", "magnet:?xt=urn:btih:ABC"},
    };
    for (const auto& [link, expected] : rows) {
        SCOPED_TRACE(link);
        EXPECT_EQ(normalize_link(link), expected);
    }
}

}  // namespace
}  // namespace quorvale::agent::clipboard_watch::classify
