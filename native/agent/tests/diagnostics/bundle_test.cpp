// Tests of the support bundle's target checks, its file writing, the masking by member name and
// the fetch of the engine's export.
#include "diagnostics/bundle.hpp"

#include <unistd.h>

#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "../support/fake_engine.hpp"
#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "diagnostics/daemon_export.hpp"

namespace quorvale::agent::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::testing::FakeEngine;

// The tests take the support bundle's helpers one by one: the target path is checked and
// completed, the archive is written through a temporary sibling, values are masked, and the
// engine's export is fetched. Most are tables of inputs with the exact text expected, so error
// wording and JSON layout are fixed too. Two masking passes are tested apart: redact_json replaces
// values by their member name, and mask_json rewrites secrets inside string values. For the
// export, a fake engine hands out an id by RPC and a scripted local HTTP server answers the GET
// made with it.
TEST(BundleTarget, ChecksInOrder) {
    test_files::TempDir dir;
    const std::string base = dir.path().string();
    // Both are directories. "folder" is refused as it is typed, while "made" is refused only
    // because the check looks at the completed path, made.zip.
    fs::create_directory(dir.path() / "folder");
    fs::create_directory(dir.path() / "made.zip");
    struct Case {
        std::string input;
        std::string expected;  // the path, or the error text
        bool ok;
    };
    // Blank input is reported first, with Unicode blanks counted. A tab or U+0085 at the end is
    // reported as a control character, not trimmed away, so that check sees the untrimmed text.
    // Then "  …/bundle  " loses its blanks and gains .zip. An existing .ZIP is kept in its own
    // case, .tar is extended and not replaced, and "/.zip" is a dot file without an extension, so
    // it becomes ".zip.zip".
    const Case cases[] = {
        {"   ", "invalid diagnostic repair: exportLogs requires targetPath", false},
        {"", "invalid diagnostic repair: exportLogs requires targetPath", false},
        {"\xE2\x80\x83", "invalid diagnostic repair: exportLogs requires targetPath", false},  // EM SPACE only
        {base + "/report\t", "invalid diagnostic repair: exportLogs targetPath contains control characters", false},
        {base + "/re\nport", "invalid diagnostic repair: exportLogs targetPath contains control characters", false},
        {base + "/report\xC2\x85", "invalid diagnostic repair: exportLogs targetPath contains control characters", false},
        {base + "/", "invalid diagnostic repair: exportLogs targetPath must name a file", false},
        {base + "/.", "invalid diagnostic repair: exportLogs targetPath must name a file", false},
        {base + "/..", "invalid diagnostic repair: exportLogs targetPath must name a file", false},
        {base + "/folder", "invalid diagnostic repair: exportLogs targetPath must name a file", false},
        {base + "/made", "invalid diagnostic repair: exportLogs targetPath must name a file", false},
        {"  " + base + "/bundle  ", base + "/bundle.zip", true},
        {base + "/bundle.ZIP", base + "/bundle.ZIP", true},
        {base + "/bundle.tar", base + "/bundle.tar.zip", true},
        {base + "/.zip", base + "/.zip.zip", true},
        {"relative/report", "relative/report.zip", true},
        {"report.zip", "report.zip", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto target = export_target(c.input);
        // Stops here on a mismatch, because the value and the error below may each be read only in
        // the matching state.
        ASSERT_EQ(target.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(target.value().string(), c.expected);
        } else {
            EXPECT_EQ(target.error().display(), c.expected);
            // The failures share one kind, so only the text tells which check refused the path.
            EXPECT_EQ(target.error().kind, ports::DiagnosticError::Kind::invalid_repair);
        }
    }
}

TEST(BundleTarget, TemporaryAndBridgeLogPaths) {
    // The number is put between the target name and .tmp, which keeps the file in the target's own
    // folder. The extension comes out in lower case, so report.ZIP with 7 gives report.zip.7.tmp.
    EXPECT_EQ(temporary_path("/x/report.zip", 4711), fs::path("/x/report.zip.4711.tmp"));
    EXPECT_EQ(temporary_path("/x/report.ZIP", 7), fs::path("/x/report.zip.7.tmp"));
    EXPECT_EQ(bridge_log_path(MapEnvironment({{"HOME", "/home/u"}})),
              fs::path("/home/u/.local/share/quorvale/quorvale_nmh.log"));
    // An empty HOME counts as unset and the second source of the home is used. With neither, the
    // path falls back to /tmp, without the .local/share folders.
    EXPECT_EQ(bridge_log_path(MapEnvironment({{"HOME", ""}}, "/var/u")),
              fs::path("/var/u/.local/share/quorvale/quorvale_nmh.log"));
    EXPECT_EQ(bridge_log_path(MapEnvironment({}, std::nullopt)), fs::path("/tmp/quorvale_nmh.log"));
}

TEST(BundleFile, WritesThroughATemporaryFileAndCleansUpAfterAFailure) {
    test_files::TempDir dir;
    // "deeper" does not exist yet: writing has to create the missing parent folder.
    const fs::path target = dir.path() / "deeper" / "report.zip";
    ASSERT_TRUE(write_bundle_file(target, "archive bytes", 4711).ok());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive bytes");
    // After a success only the target is left. The temporary name can be predicted here because
    // the test passes the number itself.
    EXPECT_FALSE(fs::exists(dir.path() / "deeper" / "report.zip.4711.tmp"));

    // A temporary path that is taken by a folder with something in it: opening fails, and so
    // does removing it.
    const fs::path other = dir.path() / "other.zip";
    // The inner folder matters: an empty directory could be removed, and then the cleanup would
    // succeed and log nothing.
    fs::create_directories(dir.path() / "other.zip.4711.tmp" / "inside");
    log::ScopedCapture capture;
    auto failed = write_bundle_file(other, "bytes", 4711);
    ASSERT_FALSE(failed.ok());
    // The expected text is built from the error code, so it follows the platform's own wording.
    // The caller gets the error of the failed opening; the failed cleanup is only logged.
    EXPECT_EQ(failed.error().display(), "diagnostic I/O failed: " + std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_FALSE(fs::exists(other));
    ASSERT_EQ(capture.count("failed to remove log export temporary file"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "failed to remove log export temporary file") continue;
        EXPECT_EQ(record.field("path"), (dir.path() / "other.zip.4711.tmp").string());
        EXPECT_FALSE(record.field("cleanup_error").empty());
    }

    // A parent that cannot be made: nothing is written at all.
    std::ofstream(dir.path() / "plain") << "file";
    // "plain" is a regular file, so it cannot serve as a folder. The reason after the prefix comes
    // from the system, which is why only the prefix is compared.
    auto no_parent = write_bundle_file(dir.path() / "plain" / "x.zip", "bytes", 4711);
    ASSERT_FALSE(no_parent.ok());
    EXPECT_TRUE(no_parent.error().display().starts_with("diagnostic I/O failed: ")) << no_parent.error().display();
}

TEST(RedactJson, MasksSecretNamesAtAnyDepth) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // A match replaces the whole value, whether array, object, number or null, with one string.
    // Matching is by word and not by bare substring: "api_key" is masked but "keyboard" is kept.
    // "webhook.endpoints" is masked while "webhook.endpoints2" is not, and PROXY_USERNAME is
    // masked while proxy_user is not. A secret inside the text of "note" is left alone by this
    // pass, and a bare top-level string has no member name to match.
    const Case cases[] = {
        {R"({"accessToken":"a","Set-Cookie":["x"],"client_secret":{"deep":1},"Authorization":null,"dbPassword":5})",
         R"({"accessToken":"***","Set-Cookie":"***","client_secret":"***","Authorization":"***","dbPassword":"***"})"},
        {R"([{"tokens":[1,2]},{"name":"keep","list":[{"PROXY_USERNAME":"u"}]}])",
         R"([{"tokens":"***"},{"name":"keep","list":[{"PROXY_USERNAME":"***"}]}])"},
        {R"({"webhook.endpoints":["https://h"],"webhook.endpoints2":["https://k"],"proxy_user":"u"})",
         R"({"webhook.endpoints":"***","webhook.endpoints2":["https://k"],"proxy_user":"u"})"},
        {R"({"note":"password=hunter2","url":"https://u:p@h"})", R"({"note":"password=hunter2","url":"https://u:p@h"})"},
        {R"({"api_key":"k","X-Api-Key":"k","privateKey":"k","keyboard":"k"})",
         R"({"api_key":"***","X-Api-Key":"***","privateKey":"***","keyboard":"k"})"},
        {R"("secret")", R"("secret")"},
    };
    for (const auto& c : cases) {
        // The value is changed in place, so each case parses its own copy.
        json::value value = json::parse(c.input);
        redact_json(value);
        EXPECT_EQ(json::serialize(value), c.expected) << c.input;
    }
}

TEST(RedactJson, MaskJsonCleansEveryStringValueAndStaysJson) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"note":"password=hunter2","url":"https://u:p@ss@h/x?token=t#access_token=a"})",
         R"({"note":"password=[REDACTED]","url":"https://***@h/x?token=[REDACTED]#access_token=[REDACTED]"})"},
        {R"({"lastError":"401 from https://bob:pw@cloud/x","cookieName":"***","h":["X-Api-Key: k","Bearer abcdefghij"]})",
         R"({"lastError":"401 from https://***@cloud/x","cookieName":"***","h":["X-Api-Key: [REDACTED]","Bearer [REDACTED]"]})"},
        // A quote inside a value is the value's own: the rules never reach the JSON around it.
        {R"({"a":"Cookie: x\"y","b":"Authorization: Basic zz"})", R"({"a":"Cookie: [REDACTED]","b":"Authorization: [REDACTED]"})"},
    };
    for (const auto& [input, expected] : cases) {
        json::value value = json::parse(input);
        mask_json(value);
        EXPECT_EQ(json::serialize(value), expected) << input;
    }
}

// Only the scheme, host and port of the base are used; "/base?x=1" is dropped. The id is
// percent-encoded as one path segment, so the slash in "a/b c" cannot add a level: it becomes
// a%2Fb%20c.
TEST(DaemonExport, ExportUrl) {
    EXPECT_EQ(export_url("http://127.0.0.1:17801/", "abc").value(), "http://127.0.0.1:17801/exports/abc");
    EXPECT_EQ(export_url("http://127.0.0.1:17801/base?x=1", "a/b c").value(), "http://127.0.0.1:17801/exports/a%2Fb%20c");
    EXPECT_FALSE(export_url("not a url", "abc").ok());
}

// Each context gets a hub of its own over an empty snapshot, so no state passes from one case to
// the next.
event_hub::EventHub export_hub() { return event_hub::EventHub{event_hub::AgentStateTables(protocol::AgentSnapshot{})}; }

// The fetch returns text and not an error: a failure becomes a small JSON object, so the bundle
// has an entry in each of these cases.
TEST(DaemonExport, EachOutcomeBecomesTheEntrysContent) {
    quorvale::testing::ScriptedHttpServer server;
    server.on("/exports/json", [](const auto&, auto& connection) {
        connection.answer(200, R"({"settings":{"rpcToken":"t1","dir":"/home/alice/x/"},"n":1.5})");
    });
    // The byte 0xFF is not valid UTF-8, so this body tests the repair of the text as well as its
    // masking.
    server.on("/exports/text", [](const auto&, auto& connection) { connection.answer(200, "see https://u:p@h/\xff"); });
    auto runtime = testing::make_runtime();
    const auto base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    struct Case {
        std::string name;
        json::value reply;
        bool session;
        std::string expected;
    };
    // In the first case the token is masked by its name and "alice" by its place in the path, and
    // the document is printed with two-space indents. In the text case the byte 0xFF comes out as
    // U+FFFD, the bytes EF BF BD. "gone" has no handler on the server, which gives the 404. An id
    // that is empty or not a string counts as no id.
    const Case cases[] = {
        {"masked document", json::parse(R"({"exportId":"json"})"), true,
         "{\n  \"settings\": {\n    \"rpcToken\": \"***\",\n    \"dir\": \"/home/***/x/\"\n  },\n  \"n\": 1.5\n}"},
        // The entry is a .json member of the bundle: a body that is no JSON goes inside an object.
        {"plain text", json::parse(R"({"exportId":"text"})"), true,
         "{\"error\":\"daemon export is not JSON\",\"text\":\"see https://***@h/\xEF\xBF\xBD\"}\n"},
        {"missing export", json::parse(R"({"exportId":"gone"})"), true,
         "{\"error\":\"log export failed: daemon export returned 404 Not Found\"}\n"},
        {"empty id", json::parse(R"({"exportId":""})"), true,
         "{\"error\":\"log export failed: prepareLogExport returned no exportId\"}\n"},
        {"number id", json::parse(R"({"exportId":7})"), true,
         "{\"error\":\"log export failed: prepareLogExport returned no exportId\"}\n"},
        {"no session", json::parse(R"({"exportId":"json"})"), false,
         "{\"error\":\"log export failed: daemon session is not established\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = std::make_shared<FakeEngine>();
        daemon->on("daemon.diagnostics.prepareLogExport", [reply = c.reply](const auto&) -> FakeEngine::Reply { return reply; });
        // Without an endpoint the RPC still answers, but there is no address or token for the GET.
        daemon->endpoint = c.session ? std::optional(daemon_client::DaemonHttpAccess{base, "cafe"}) : std::nullopt;
        const DoctorContext context{.daemon = daemon, .hub = export_hub()};
        log::ScopedCapture capture;
        // The server is shared by the cases, so the count before the fetch is needed to see
        // whether this case sent a request.
        const std::size_t requests = server.requests().size();
        const std::string content = testing::run(*runtime, fetch_daemon_export(context));
        EXPECT_EQ(content, c.expected);
        // Holds for "no session" too: the RPC is made first, and the missing endpoint is noticed
        // only afterwards.
        EXPECT_EQ(daemon->methods(), std::vector<std::string>{"daemon.diagnostics.prepareLogExport"});
        // The plain text entry also begins with an error member, but its download succeeded, so no
        // warning is expected for it.
        const bool failed = c.expected.starts_with("{\"error\"") && c.name != "plain text";
        EXPECT_EQ(capture.count("daemon log export unavailable"), failed ? 1u : 0u);
        boost::system::error_code error;
        (void)json::parse(content, error);
        EXPECT_FALSE(error) << "the entry is JSON in every case";
        // The suffix "id" picks the "empty id" and "number id" cases, which have nothing to fetch.
        if (!c.session || c.name.ends_with("id")) {
            EXPECT_EQ(server.requests().size(), requests) << "no GET is sent";
        }
    }
    // Looks at the requests of all cases together: the session's "cafe" must go out as the bearer
    // token, and no proxy credentials with it.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.headers.at("authorization"), "Bearer cafe");
        EXPECT_EQ(request.headers.count("proxy-authorization"), 0u);
    }

    // Here the RPC itself is refused, so no export id is ever returned. The middle of the entry is
    // the error's printed form, so only the start and the closing brace with its newline are
    // compared.
    auto daemon = std::make_shared<FakeEngine>();
    protocol::RpcErrorObject refused;
    refused.message = "daemon unavailable";
    refused.data = protocol::RpcErrorData{};
    refused.data->code = protocol::RpcErrorCode::unavailable;
    refused.data->retryable = true;
    daemon->push_object_reply(Err(refused));
    const DoctorContext context{.daemon = daemon, .hub = export_hub()};
    const std::string content = testing::run(*runtime, fetch_daemon_export(context));
    EXPECT_TRUE(content.starts_with("{\"error\":\"daemon diagnostic RPC failed: RpcErrorData")) << content;
    EXPECT_TRUE(content.ends_with("}\n"));
}

}  // namespace
}  // namespace quorvale::agent::diagnostics
