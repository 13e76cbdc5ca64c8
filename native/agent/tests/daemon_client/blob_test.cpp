// blob_test.cpp: the blob upload's requests and how each answer of the daemon is read, over a
// recording HTTP client; the daemon-service URLs it and the file proxy build.
#include <gtest/gtest.h>

#include <mutex>

#include "../test_runtime.hpp"
#include "daemon_client/blob.hpp"

namespace quorvale::agent::daemon_client::blob {
namespace {

using daemon_client::DaemonHttpAccess;
using daemon_client::DaemonHttpEndpoint;
using daemon_client::HeaderPairs;
using daemon_client::HttpAnswer;
using daemon_client::StreamedHttpAnswer;

// Records each POST and answers it with a fixed reply.
class RecordingHttpClient final : public daemon_client::DaemonHttpClient {
public:
    // One post as it reached the client, with its arguments moved in unchanged, so a test can
    // compare URL, headers and body exactly.
    struct Sent {
        std::string url;
        HeaderPairs headers;
        std::string body;
    };

    // The same reply answers every post. An Err stands for a request that never got an HTTP
    // answer, while an HttpAnswer of any status counts as an answer received.
    explicit RecordingHttpClient(Result<HttpAnswer, std::string> reply) : reply_(std::move(reply)) {}

    net::awaitable<Result<HttpAnswer, std::string>> post(std::string url, HeaderPairs headers, std::string body) override {
        // The lock covers the append, and with no co_await in the body it is never held across a
        // suspension. The tests read sent without it, so they must wait until the upload has
        // finished.
        std::lock_guard lock(mutex_);
        sent.push_back({std::move(url), std::move(headers), std::move(body)});
        co_return reply_;
    }
    // Fails instead of answering, so an upload that went through get could not succeed by
    // accident.
    net::awaitable<Result<StreamedHttpAnswer, std::string>> get(std::string, HeaderPairs) override {
        co_return Err(std::string("not used"));
    }

    std::vector<Sent> sent;

private:
    std::mutex mutex_;
    Result<HttpAnswer, std::string> reply_;
};

struct BlobUploadRun {
    Result<std::string, BlobUploadError> outcome;
    std::vector<RecordingHttpClient::Sent> sent;
};

// Runs one upload with its own client, link cell and runtime, so the size of sent counts the
// requests of this call alone. An access of nullopt stands for a daemon without a link.
BlobUploadRun upload_with(std::optional<DaemonHttpAccess> access, Result<HttpAnswer, std::string> reply, BlobKind kind,
                          std::string bytes = "d4:infoe") {
    auto client = std::make_shared<RecordingHttpClient>(std::move(reply));
    auto cell = std::make_shared<async::RwCell<std::optional<DaemonHttpAccess>>>(std::move(access));
    const DaemonHttpEndpoint endpoint(cell, client);
    auto runtime = testing::make_runtime(1);
    // Blocks until the upload has its outcome. The endpoint and client are locals that outlive the
    // call, and the list of requests is complete when it is copied below.
    auto outcome = testing::run(*runtime, upload(std::move(bytes), kind, endpoint));
    return {std::move(outcome), client->sent};
}

// The base ends in a slash, yet the expected URLs have just one slash before blobs.
const DaemonHttpAccess kLinked{"http://127.0.0.1:17801/", "c0ffee"};

TEST(DaemonBlobUpload, PostsTheBytesUnchangedWithTheLinksCredential) {
    // The explicit length is needed because the literal holds a NUL: built from the pointer alone,
    // the string would end after "a". Five bytes up to the newline plus ten for "--boundary" make
    // 15.
    const std::string bytes("a\0b\r\n--boundary", 15);
    auto run = upload_with(kLinked, HttpAnswer{200, R"({"blobId":"blob-7","size":15})"}, BlobKind::Torrent, bytes);
    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().display();
    EXPECT_EQ(run.outcome.value(), "blob-7");
    ASSERT_EQ(run.sent.size(), 1u);
    EXPECT_EQ(run.sent[0].url, "http://127.0.0.1:17801/blobs/torrents");
    EXPECT_EQ(run.sent[0].headers, (HeaderPairs{{"authorization", "Bearer c0ffee"}, {"content-type", "application/octet-stream"}}));
    EXPECT_EQ(run.sent[0].body, bytes);

    // The kind's path replaces whatever path the base URL has.
    auto plugin = upload_with(DaemonHttpAccess{"http://[::1]:9/ignored/path?q=1", "k"}, HttpAnswer{201, R"({"blobId":"p"})"},
                              BlobKind::Plugin, "");
    // A 201 is accepted just like a 200. The base's query is dropped along with its path, while
    // the bracketed IPv6 host and the port stay.
    ASSERT_TRUE(plugin.outcome.ok());
    ASSERT_EQ(plugin.sent.size(), 1u);
    EXPECT_EQ(plugin.sent[0].url, "http://[::1]:9/blobs/plugins");
    EXPECT_EQ(plugin.sent[0].body, "") << "an empty body is forwarded as it is";
}

TEST(DaemonBlobUpload, EachAnswerOfTheDaemon) {
    struct Case {
        const char* name;
        Result<HttpAnswer, std::string> reply;
        BlobUploadError error;
    };
    // The status is judged before the body: 500 and 199 are rejected although their bodies hold a
    // usable blobId. With a 2xx status, JSON without a non-empty string blobId is a decode error.
    const Case cases[] = {
        {"413", HttpAnswer{413, "too large"}, BlobUploadError::rejected(413)},
        {"401", HttpAnswer{401, ""}, BlobUploadError::rejected(401)},
        {"500", HttpAnswer{500, R"({"blobId":"x"})"}, BlobUploadError::rejected(500)},
        {"199", HttpAnswer{199, R"({"blobId":"x"})"}, BlobUploadError::rejected(199)},
        {"empty blobId", HttpAnswer{200, R"({"blobId":""})"}, BlobUploadError::decode()},
        {"numeric blobId", HttpAnswer{200, R"({"blobId":7})"}, BlobUploadError::decode()},
        {"no blobId", HttpAnswer{200, R"({"id":"x"})"}, BlobUploadError::decode()},
        {"an array", HttpAnswer{200, R"(["blobId"])"}, BlobUploadError::decode()},
        {"transport", Err(std::string("Connection refused")), BlobUploadError::http("Connection refused")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = upload_with(kLinked, c.reply, BlobKind::Torrent);
        ASSERT_FALSE(run.outcome.ok());
        EXPECT_EQ(run.outcome.error(), c.error) << run.outcome.error().debug();
        // Exactly one request even when the upload fails: neither a refusal nor a transport error
        // is retried.
        EXPECT_EQ(run.sent.size(), 1u);
    }
    // A body that is not JSON at all is reported as an Http error, unlike JSON of the wrong shape,
    // which is Decode. The test fixes just the start of the message.
    auto not_json = upload_with(kLinked, HttpAnswer{200, "<html>"}, BlobKind::Torrent);
    ASSERT_FALSE(not_json.outcome.ok());
    EXPECT_EQ(not_json.outcome.error().kind, BlobUploadError::Kind::Http);
    EXPECT_TRUE(not_json.outcome.error().display().starts_with("daemon blob upload transport failed: "));
}

TEST(DaemonBlobUpload, NoLinkIs503WithoutARequestAndABadBaseIsAUrlError) {
    // The client would answer with success, so the 503 can come only from the upload itself, and
    // the empty list confirms that nothing was sent.
    auto down = upload_with(std::nullopt, HttpAnswer{200, R"({"blobId":"x"})"}, BlobKind::Plugin);
    ASSERT_FALSE(down.outcome.ok());
    EXPECT_EQ(down.outcome.error(), BlobUploadError::rejected(503));
    EXPECT_TRUE(down.sent.empty());

    auto bad = upload_with(DaemonHttpAccess{"not a url", "k"}, HttpAnswer{200, R"({"blobId":"x"})"}, BlobKind::Plugin);
    ASSERT_FALSE(bad.outcome.ok());
    EXPECT_EQ(bad.outcome.error().kind, BlobUploadError::Kind::Url);
    EXPECT_TRUE(bad.outcome.error().display().starts_with("daemon URL is invalid: ")) << bad.outcome.error().display();
    EXPECT_TRUE(bad.sent.empty());
}

TEST(DaemonBlobUpload, DisplayAndDebugForms) {
    EXPECT_EQ(BlobUploadError::rejected(413).display(), "daemon blob upload rejected with HTTP 413");
    EXPECT_EQ(BlobUploadError::rejected(413).debug(), "Status(413)");
    EXPECT_EQ(BlobUploadError::decode().display(), "daemon blob upload response has no blobId");
    EXPECT_EQ(BlobUploadError::decode().debug(), "Decode");
    EXPECT_EQ(BlobUploadError::url("empty host").display(), "daemon URL is invalid: empty host");
    // The debug form quotes and escapes its text, so a"b appears as "a\"b", while the display form
    // prints the text as it is.
    EXPECT_EQ(BlobUploadError::url("a\"b").debug(), R"(Url("a\"b"))");
    EXPECT_EQ(BlobUploadError::http("reset").display(), "daemon blob upload transport failed: reset");
    EXPECT_EQ(BlobUploadError::http("reset").debug(), R"(Http("reset"))");
}

TEST(DaemonServiceUrl, SegmentsStayOneSegmentEach) {
    using daemon_client::with_segments;
    struct Case {
        std::string base;
        std::vector<std::string> segments;
        std::string url;
    };
    // The base may end in a slash or not, and its own path is kept, unlike in the blob upload.
    // Each segment is escaped byte by byte: "a/b" becomes a%2Fb, and the percent sign of "..%2F"
    // becomes %25, giving ..%252F, so decoding once returns the original segment.
    const Case cases[] = {
        {"http://127.0.0.1:17801/", {"files", "tasks", "42"}, "http://127.0.0.1:17801/files/tasks/42"},
        {"http://127.0.0.1:17801", {"exports", "e1"}, "http://127.0.0.1:17801/exports/e1"},
        {"http://h/base", {"files"}, "http://h/base/files"},
        {"http://h/", {"files", "tasks", "a/b"}, "http://h/files/tasks/a%2Fb"},
        {"http://h/", {"x", "..%2F"}, "http://h/x/..%252F"},
        {"http://h/", {"x", "a\\b?c#d e"}, "http://h/x/a%5Cb%3Fc%23d%20e"},
        {"http://h/", {"x", "\xC3\xA9"}, "http://h/x/%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto url = with_segments(c.base, c.segments);
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url.value(), c.url);
    }
    // A mailto URL has no hierarchical path to append segments to, so the result is an error.
    EXPECT_FALSE(with_segments("mailto:someone", {"x"}).ok());
}

}  // namespace
}  // namespace quorvale::agent::daemon_client::blob
