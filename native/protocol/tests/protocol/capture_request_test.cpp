/*
 * Checks how a captured download is laid over a task creation request, and how a preview request
 * is derived from such a request. `capture_of` and `request_of` build the inputs from JSON, and
 * `params_of` merges them and writes the call. The golden table compares whole texts, so it also
 * fixes the order of members and which of them are left out. The later tests take single rules
 * apart, ending with the blank and header-name checks.
 */
#include "protocol/capture_request.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::written_via_value;

// gtest's `ASSERT` macros cannot be used in a function that returns a value, so a failed read is
// recorded with its JSON and an empty capture is returned. The test then goes on, and later
// mismatches may just be a consequence of that.
DownloadRequest capture_of(std::string_view json) {
    auto read = DownloadRequest::from_value(*json_text::parse_value(json));
    EXPECT_TRUE(read.ok()) << json;
    return read.ok() ? *read : DownloadRequest{};
}

CreateTaskRequest request_of(std::string_view json) {
    auto read = CreateTaskRequest::from_value(*json_text::parse_value(json));
    EXPECT_TRUE(read.ok()) << json;
    return read.ok() ? *read : CreateTaskRequest{};
}

// The params of "daemon.task.create" for a capture laid over a request, as the daemon client sends them.
std::string params_of(std::string_view capture, std::string_view request) {
    return written_via_value(CreateTaskRequest::apply_capture(capture_of(capture), request_of(request)));
}

// The capture's url, method, body and audio address win even where the capture has none: a request
// method of `GET` becomes null in the first row, and its `torrentB64` is dropped too. Members the
// capture does not carry, such as `queueId` and `segments`, stay as requested. The file size
// becomes a hint when positive: 1 gives `hintFileSize`, while 0 and -5 give none. A user agent of
// one blank counts as not given, so the captured header stays, yet the blank itself is passed on
// unchanged.
TEST(ApplyCapture, GoldenTaskCreationParams) {
    const struct {
        const char* name;
        const char* capture;
        const char* request;
        const char* params;
    } cases[] = {
        {"a blank request name takes the capture's and gives no hint; the capture's address, method and size win",
         R"({"url":"https://cdn.test/f.zip","filename":"f.zip","fileSize":1,"mimeType":"application/zip"})",
         R"({"url":"https://other.test/","fileName":" \t","method":"GET","torrentB64":"ZA==","queueId":"q","segments":4})",
         R"({"request":{"url":"https://cdn.test/f.zip","fileName":"f.zip","saveDir":"","segments":4,"cookies":"","referrer":"",)"
         R"("proxyUrl":"","userAgent":"","queueId":"q","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,)"
         R"("method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false},)"
         R"("unattended":false,"hintFileSize":1})"},
        {"a request name is kept and the capture's becomes the hint; blank directory, cookies and referrer are filled",
         R"({"url":"u","filename":"A.bin","saveDir":"/cap","cookies":"c=1","referrer":"https://cap.test/","fileSize":0})",
         R"({"url":"u","fileName":"B.bin","saveDir":"","cookies":"","referrer":" "})",
         R"({"request":{"url":"u","fileName":"B.bin","saveDir":"/cap","segments":0,"cookies":"c=1","referrer":"https://cap.test/",)"
         R"("proxyUrl":"","userAgent":"","queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,)"
         R"("method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false},)"
         R"("unattended":false,"nameHint":"A.bin"})"},
        {"the request's own directory, cookies and referrer win",
         R"({"url":"u","saveDir":"/cap","cookies":"c=1","referrer":"r1","fileSize":-5})",
         R"({"url":"u","saveDir":"/own","cookies":"c=2","referrer":"r2"})",
         R"({"request":{"url":"u","fileName":"","saveDir":"/own","segments":0,"cookies":"c=2","referrer":"r2",)"
         R"("proxyUrl":"","userAgent":"","queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,)"
         R"("method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false},)"
         R"("unattended":false})"},
        {"a request user agent drops the captured one; a request header replaces the captured one of any case",
         R"({"url":"u","filename":"a","headers":{"Cookie":"cap","User-Agent":"capUA"}})",
         R"({"url":"u","userAgent":"mine","headers":{"cookie":"own"}})",
         R"({"request":{"url":"u","fileName":"a","saveDir":"","segments":0,"cookies":"","referrer":"",)"
         R"("proxyUrl":"","userAgent":"mine","queueId":"","checksum":"","ignoreTlsErrors":false,"headers":{"cookie":"own"},)"
         R"("torrentB64":null,"method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"",)"
         R"("saveSiteAuth":false},"unattended":false})"},
        {"without a request user agent the captured one stays",
         R"({"url":"u","headers":{"User-Agent":"capUA","Accept":"*/*"}})",
         R"({"url":"u","userAgent":" ","headers":{"X-Extra":"1"}})",
         R"({"request":{"url":"u","fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"",)"
         R"("proxyUrl":"","userAgent":" ","queueId":"","checksum":"","ignoreTlsErrors":false,)"
         R"("headers":{"Accept":"*/*","User-Agent":"capUA","X-Extra":"1"},)"
         R"("torrentB64":null,"method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"",)"
         R"("saveSiteAuth":false},"unattended":false})"},
        {"the capture's method, body and audio address replace the request's",
         R"({"url":"u","method":"POST","body":{"kind":"urlencoded","raw":"a=b"},"audioUrl":"https://h/audio","fileSize":9223372036854775807})",
         R"({"url":"u","method":"PUT","body":{"kind":"raw","bytesB64":"QQ=="},"audioUrl":"x","httpUser":"me","httpPassword":"pw","startPaused":true})",
         R"({"request":{"url":"u","fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"",)"
         R"("proxyUrl":"","userAgent":"","queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,)"
         R"("method":"POST","body":{"kind":"urlencoded","raw":"a=b"},"audioUrl":"https://h/audio","startPaused":true,)"
         R"("httpUser":"me","httpPassword":"pw","saveSiteAuth":false},"unattended":false,"hintFileSize":9223372036854775807})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(params_of(c.capture, c.request), c.params);
    }
}

// A hint needs two names that are not blank: the request's, which is kept, and the capture's,
// which becomes the hint. With `B` and `A` the file is `B` and the hint `A`; with `B` and a
// capture name of white space there is no hint. A blank request name is replaced outright, so
// nothing is left to hint at.
TEST(ApplyCapture, NameHintFollowsBlankness) {
    const struct {
        const char* request_name;
        const char* capture_name;
        const char* file_name;
        std::optional<std::string> hint;
    } cases[] = {
        {"", "A", "A", std::nullopt},
        {"   ", "A", "A", std::nullopt},
        {"\u3000\u00a0\u2028", "A", "A", std::nullopt},  // Unicode white space is blank too
        {"\u200b", "A", "\u200b", "A"},                  // a zero-width space is not white space
        {"B", "A", "B", "A"},
        {"B", "", "B", std::nullopt},
        {"B", " \n", "B", std::nullopt},
        {"", "", "", std::nullopt},
        {" ", "", "", std::nullopt},  // the capture's name replaces a blank one even when empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request_name) + " / " + c.capture_name);
        DownloadRequest capture{.url = "u", .filename = c.capture_name};
        CreateTaskRequest request{.url = "u", .file_name = c.request_name};
        const TaskCreationCall call = CreateTaskRequest::apply_capture(capture, request);
        EXPECT_EQ(call.request.file_name, c.file_name);
        EXPECT_EQ(call.name_hint, c.hint);
        // The merge leaves the category route unset; it is for the caller to fill in afterwards.
        EXPECT_FALSE(call.category_route);
    }
}

// The blob id, the unattended flag and the category route are set on the call after the merge and
// are written beside `request`, not inside it. The empty request url also shows that the capture's
// address is used.
TEST(ApplyCapture, CallerMembersFollowTheRequest) {
    TaskCreationCall call = CreateTaskRequest::apply_capture(capture_of(R"({"url":"magnet:?xt=1"})"), request_of(R"({"url":""})"));
    call.torrent_blob_id = "blob-1";
    call.unattended = true;
    // The first rule has extensions and no pattern, the second a pattern and no extensions, so
    // each shows that its empty parts are left out. The blanks around `/d/zip` must survive, since
    // directories are not trimmed here.
    call.category_route = CategoryRoute{{{"extension", {"zip", "7z"}, "", " /d/zip "}, {"regex", {}, "^a", ""}}, "/d/other"};
    EXPECT_EQ(written_via_value(call),
              R"({"request":{"url":"magnet:?xt=1","fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"",)"
              R"("proxyUrl":"","userAgent":"","queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,)"
              R"("method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false},)"
              R"("torrentBlobId":"blob-1","unattended":true,"categoryRoute":{"rules":[{"matchMode":"extension",)"
              R"("extensions":["zip","7z"],"saveDir":" /d/zip "},{"matchMode":"regex","regexPattern":"^a"}],"otherDir":"/d/other"}})");
}

// `rules` is written even when it is empty, while `otherDir` is left out when empty. A directory
// of one blank is still written: the test here is for emptiness, not for blankness as with file
// names.
TEST(CategoryRoute, LeavesEmptyPartsOut) {
    EXPECT_EQ(written_via_value(CategoryRoute{{{"all"}}, ""}), R"({"rules":[{"matchMode":"all"}]})");
    EXPECT_EQ(written_via_value(CategoryRoute{}), R"({"rules":[]})");
    EXPECT_EQ(written_via_value(CategoryRoute{{}, " "}), R"({"rules":[],"otherDir":" "})");
}

// With a user name, the header is `Basic` followed by the base64 form of user, colon and password,
// so `me` and `pw` give `bWU6cHc=`. It replaces headers named `Authorization` in any case, leaving
// one where there were two. A password without a user name has no effect. The file name is not
// carried over, and absent headers become an empty object, not null.
TEST(IntoPreviewRequest, BasicAuthorizationOnlyForAUserName) {
    const struct {
        const char* name;
        const char* request;
        const char* preview;
    } cases[] = {
        {"no user name: any authorization header passes unchanged",
         R"({"url":"u","httpPassword":"pw","headers":{"AUTHORIZATION":"Bearer t"},"cookies":"c","referrer":"r","userAgent":"ua","fileName":"f"})",
         R"({"url":"u","cookies":"c","referrer":"r","userAgent":"ua","extraHeaders":{"AUTHORIZATION":"Bearer t"}})"},
        {"a user name replaces every authorization header",
         R"({"url":"u","httpUser":"me","httpPassword":"pw","headers":{"Authorization":"a","authorization":"b","X":"1"}})",
         R"({"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{"Authorization":"Basic bWU6cHc=","X":"1"}})"},
        {"an empty password still gives the colon", R"({"url":"u","httpUser":"me"})",
         R"({"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{"Authorization":"Basic bWU6"}})"},
        {"a user name of a blank is not trimmed", R"({"url":"u","httpUser":" "})",
         R"({"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{"Authorization":"Basic IDo="}})"},
        {"non-ASCII credentials are encoded as UTF-8", R"({"url":"u","httpUser":"user","httpPassword":"p\u00e4ss"})",
         R"({"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{"Authorization":"Basic dXNlcjpww6Rzcw=="}})"},
        {"no headers and no user name", R"({"url":"u"})",
         R"({"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{}})"},
        {"a header that only contains the word stays", R"({"url":"u","httpUser":"me","headers":{"Proxy-Authorization":"p"}})",
         R"({"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{"Authorization":"Basic bWU6","Proxy-Authorization":"p"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written_via_value(CreateTaskRequest::into_preview_request(request_of(c.request))), c.preview);
    }
}

// `is_blank` decides when a capture may fill a member of the request, and `header_name_matches`
// decides which captured headers give way, so a change in either shifts the results of the merge
// tests above.
TEST(CaptureHelpers, BlankAndHeaderNames) {
    const struct {
        const char* text;
        // True for an empty text or one made up wholly of white space, so a single letter between
        // blanks makes it false. The byte pair `\xe3\x80` is the start of U+3000, whose last byte
        // is absent; such a fragment must count as text and must not be read past its end.
        bool blank;
    } blanks[] = {
        {"", true},           {" \t\r\n\v\f", true}, {"\u0085\u1680\u2000\u200a\u202f\u205f\u3000", true},
        {"a", false},         {" a ", false},        {"\u200b", false},
        {"\xc2", false},      // a sequence cut short is not white space
        {"\xe3\x80", false},
    };
    for (const auto& c : blanks) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::is_blank(c.text), c.blank);
    }

    const struct {
        const char* a;
        const char* b;
        // The whole name has to match without trimming, so `a` and `a ` differ. Case folding stops
        // at ASCII, which keeps the two forms of the accented letter apart.
        bool match;
    } names[] = {
        {"User-Agent", "user-agent", true}, {"AUTHORIZATION", "authorization", true}, {"a", "a ", false},
        {"\u00c4", "\u00e4", false},  // only ASCII letters fold
        {"x-1", "X-1", true},         {"", "", true},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(header_name_matches(c.a, c.b), c.match);
    }
}

}  // namespace
}  // namespace quorvale::protocol
