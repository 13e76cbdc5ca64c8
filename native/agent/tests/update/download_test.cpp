/*
 * Checks the download of an update package from the request to the verified file on disk. The
 * first tests cover the parts alone: reading Content-Range, error texts and hashing. The fixture
 * then runs the real download against a scripted local server, with a partial file placed
 * beforehand where a case needs one. A test judges the outcome by the returned path or error, by
 * the files left under updates, and by the requests the server recorded. That record grows over a
 * whole test, so counts and range lists include earlier downloads of the same test.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/scripted_http_server.hpp"
#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::update::download {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using quorvale::testing::ScriptedHttpServer;
using test_files::TempDir;

// Just the first byte position is compared; the end and the total may be missing. Blanks and one
// plus sign may precede the digits, and the unit is case-sensitive. The value 18446744073709551616
// is 2^64: wrapped to 64 bits it would be 0 and match the offset 0 of its row, so overflow has to
// be refused, while the largest 64-bit value still passes.
TEST(UpdateContentRange, OnlyAWellFormedFirstByteAtTheOffsetIsAccepted) {
    const struct {
        std::optional<std::string> header;
        std::uint64_t offset;
        bool accepted;
    } rows[] = {
        {"bytes 1000-1999/2000", 1000, true},
        {"bytes 1000-", 1000, true},
        {"bytes 1000", 1000, true},
        {"bytes  +1000 -1999/2000", 1000, true},
        {"bytes \t1000\t-1999/2000", 1000, true},
        {"bytes 0-1999/2000", 1000, false},
        {"bytes 999-1999/2000", 1000, false},
        {std::nullopt, 1000, false},
        {"", 0, false},
        {"bytes", 0, false},
        {"bytes ", 0, false},
        {"Bytes 1000-", 1000, false},
        {"bytes=1000-", 1000, false},
        {"bytes +-1999/2000", 1000, false},
        {"bytes -1000-", 1000, false},
        {"bytes 10x0-", 1000, false},
        {"bytes 18446744073709551616-", 0, false},
        {"bytes 18446744073709551615-", 18446744073709551615ull, true},
        {"bytes 1000-\x7f", 1000, false},
        {"bytes 1000-\xc3\xa9", 1000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.header.value_or("(none)"));
        // A missing header is passed as a null pointer and an empty one as a pointer to an empty
        // string; both are refused, even at offset 0.
        EXPECT_EQ(content_range_starts_at(row.header ? &*row.header : nullptr, row.offset), row.accepted);
    }
}

TEST(UpdateDownloadError, TextsAndFailureKinds) {
    using protocol::UpdateFailureKind;
    // size_mismatch takes the expected size first, but its text names the actual size first: (10,
    // 12) reads "downloaded size 12 does not match expected 10". The failure kind is optional
    // because a cancelled download is not reported as a failure.
    const struct {
        DownloadError error;
        std::string text;
        std::optional<UpdateFailureKind> failure;
    } rows[] = {
        {DownloadError::client_unavailable("no curl"), "download HTTP client unavailable: no curl", UpdateFailureKind::network},
        {DownloadError::invalid_url("x"), "invalid download URL: x", UpdateFailureKind::unknown},
        {DownloadError::request("timed out"), "download request failed: timed out", UpdateFailureKind::network},
        {DownloadError::bad_status(503), "download server returned status 503", UpdateFailureKind::network},
        {DownloadError::storage("/u/p.part", std::make_error_code(std::errc::permission_denied)),
         "download storage error at /u/p.part: " + std::make_error_code(std::errc::permission_denied).message() + " (os error 13)",
         UpdateFailureKind::storage},
        {DownloadError::size_mismatch(10, 12), "downloaded size 12 does not match expected 10", UpdateFailureKind::verify},
        {DownloadError::checksum_mismatch("ab", "cd"), "SHA-256 mismatch: expected ab, got cd", UpdateFailureKind::verify},
        {DownloadError::size_refused(0), "the release announces no package size", UpdateFailureKind::verify},
        {DownloadError::cancelled(), "download cancelled", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.display(), row.text);
        EXPECT_EQ(row.error.failure_kind(), row.failure) << row.text;
    }
}

TEST(UpdateSha256, HashesTheWholeFileAcrossBlocks) {
    TempDir dir;
    std::ofstream(dir.path() / "abc") << "abc";
    EXPECT_EQ(sha256_file_task(dir.path() / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million 'a's spans several reads.
    std::ofstream(dir.path() / "million") << std::string(1000000, 'a');
    EXPECT_EQ(sha256_file_task(dir.path() / "million").value(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256_file_task(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

// Answers every plan request with one route list.
class UpdatePlanner final : public egress::EgressPlanner {
public:
    explicit UpdatePlanner(protocol::EgressPlanDto answer) : answer_(std::move(answer)) {}
    // Answers with a copy of the member, so the planner can be asked again for a later download.
    net::awaitable<Result<protocol::EgressPlanDto, std::string>> plan(egress::EgressRequest) override { co_return answer_; }

private:
    protocol::EgressPlanDto answer_;
};

// Byte i is i * 7 mod 256, a pattern that repeats after 256 bytes. The tests resume at 1000, which
// is no multiple of 256: the byte there is 88, while the package starts with 0. Data joined at the
// wrong offset therefore changes the hash.
const std::string kPackage = [] {
    std::string bytes(70000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}();

// Holds one service, its server and its data folder for a test. Members are built in the order
// they are declared: dir_ must come before package_file_, whose initializer writes into it.
// service_ is last and so is destroyed first, while the hub, the runtime and the server still
// exist.
class UpdateDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { make_service(nullptr); }
    // Called again by a test that needs a planner, replacing the service from SetUp. Without a
    // planner the plan source is empty and requests go to the site itself; with one, the lambda
    // holds a shared pointer that keeps it alive.
    void make_service(std::shared_ptr<egress::EgressPlanner> planner) {
        service_ = UpdateService::create(UpdateServiceConfig{
            .executor = runtime_->executor(),
            .agent_data_dir = dir_.path(),
            .install_context = {.kind = protocol::InstallKind::server_binary},
            .deployment = {.sites = {server_.url("")}},
            .hub = hub_,
            .planner = planner ? egress::make_plan_source([planner] { return planner; }) : egress::EgressPlanSource{},
            .quit_requester = [] {},
            .running_version = "0.6.3",
        });
    }
    // Blocks until the download ends. The runtime's default limit applies, so a download that
    // hangs aborts the test program after ten seconds.
    Result<fs::path, DownloadError> download(UpdateCandidate candidate) {
        return testing::run(*runtime_, download_package(service_, std::move(candidate), 1, async::ShutdownToken()));
    }
    // The hash is that of the real package whatever size is passed, so a test can announce a wrong
    // size alone.
    UpdateCandidate candidate(std::uint64_t size = kPackage.size()) const {
        return {.version = "0.7.0", .tag = "v0.7.0", .asset_name = "pkg.bin",
                .sha256 = sha256_file_task(package_file_).value(), .size = size};
    }
    // Must match the service's own layout of version folder and asset name plus .part; otherwise a
    // prepared partial file would go unnoticed and the resume tests would see no Range.
    fs::path part() const { return dir_.path() / "updates" / "0.7.0" / "pkg.bin.part"; }
    void put_part(std::string_view bytes) const {
        fs::create_directories(part().parent_path());
        std::ofstream(part(), std::ios::binary) << bytes;
    }
    // One entry per request since the server started, with "" for a request that sent no Range.
    std::vector<std::string> ranges() const {
        std::vector<std::string> seen;
        for (const auto& request : server_.requests()) {
            const auto found = request.headers.find("range");
            seen.push_back(found == request.headers.end() ? "" : found->second);
        }
        return seen;
    }

    TempDir dir_;
    // Lies beside the updates folder, not in it, so tests can wipe updates and still hash the
    // source.
    fs::path package_file_ = [this] {
        std::ofstream(dir_.path() / "source", std::ios::binary) << kPackage;
        return dir_.path() / "source";
    }();
    ScriptedHttpServer server_;
    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
    event_hub::EventHub hub_{event_hub::AgentStateTables(protocol::AgentSnapshot{})};
    std::shared_ptr<UpdateService> service_;
    static constexpr const char* kTarget = "/api/download/pkg.bin?tag=v0.7.0";
};

// Both rows begin with 1000 bytes on disk and ask for bytes=1000-. A 206 brings the other 69000
// and they are appended. A 200 brings the whole package, and appending that would give 71000
// bytes, so the partial file must be dropped first.
TEST_F(UpdateDownloadTest, ResumeAnswersDecideBetweenAppendAndStartingOver) {
    const struct {
        const char* what;
        int status;
        std::string body;
        std::string headers;
        std::vector<std::string> ranges;
    } rows[] = {
        {"206 from the offset appends", 206, kPackage.substr(1000), "Content-Range: bytes 1000-69999/70000\r\n", {"bytes=1000-"}},
        {"200 starts over", 200, kPackage, "", {"bytes=1000-"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this the package finished by the previous row would be reused and no request
        // sent.
        fs::remove_all(dir_.path() / "updates");
        put_part(kPackage.substr(0, 1000));
        const std::size_t before = server_.request_count();
        server_.serve(kTarget, row.status, row.body, row.headers);
        auto done = download(candidate());
        ASSERT_TRUE(done.ok()) << done.error().display();
        EXPECT_EQ(sha256_file_task(*done).value(), candidate().sha256);
        EXPECT_FALSE(fs::exists(part()));
        const auto seen = ranges();
        EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()), row.ranges);
    }
}

// A 206 that starts at byte 0 does not fit the 1000 bytes on disk, so the download asks once more
// without a Range and takes the 200. When the server answers 416 to both requests there is no
// third attempt, and the status becomes the error.
TEST_F(UpdateDownloadTest, AWrongRangeRestartsOnceAndASecondRefusalEndsWith416) {
    put_part(kPackage.substr(0, 1000));
    server_.on(kTarget, [](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& connection) {
        if (request.headers.contains("range")) {
            connection.answer(206, kPackage, "Content-Range: bytes 0-69999/70000\r\n");
        } else {
            connection.answer(200, kPackage);
        }
    });
    auto restarted = download(candidate());
    ASSERT_TRUE(restarted.ok()) << restarted.error().display();
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", ""}));

    fs::remove_all(dir_.path() / "updates");
    put_part(kPackage.substr(0, 1000));
    server_.serve(kTarget, 416, "", "Content-Range: bytes */70000\r\n");
    auto refused = download(candidate());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "download server returned status 416");
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", "", "bytes=1000-", ""}));
}

// A partial file of exactly 70000 bytes is complete and needs verifying alone; the server has no
// route set at this point. One of 70005 bytes cannot be a prefix of the package, so it is dropped
// and the request carries no Range.
TEST_F(UpdateDownloadTest, PartialFilesAtOrPastTheSizeNeedNoRequestOrStartOver) {
    put_part(kPackage);
    auto complete = download(candidate());
    ASSERT_TRUE(complete.ok()) << complete.error().display();
    EXPECT_EQ(server_.request_count(), 0u);

    // The verified package is reused without a request as well.
    auto cached = download(candidate());
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(server_.request_count(), 0u);

    fs::remove_all(dir_.path() / "updates");
    put_part(kPackage + "extra");
    server_.serve(kTarget, 200, kPackage);
    ASSERT_TRUE(download(candidate()).ok());
    EXPECT_EQ(ranges(), (std::vector<std::string>{""}));

}

TEST_F(UpdateDownloadTest, AReleaseWithoutASizeOrAboveTheCeilingIsNeverFetched) {
    const struct {
        std::uint64_t size;
        std::string text;
    } rows[] = {
        {0, "the release announces no package size"},
        {kPackageSizeCeiling + 1, "package size " + std::to_string(kPackageSizeCeiling + 1) + " is above the limit of " +
                                      std::to_string(kPackageSizeCeiling) + " bytes"},
    };
    // The route would deliver a good package, so it is the announced size that causes the refusal,
    // and the request count shows it came before any fetch.
    server_.serve(kTarget, 200, kPackage);
    for (const auto& row : rows) {
        put_part(kPackage + "extra");
        auto refused = download(candidate(row.size));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), row.text);
        EXPECT_EQ(refused.error().failure_kind(), protocol::UpdateFailureKind::verify);
        EXPECT_FALSE(fs::exists(part())) << "what an earlier attempt left goes too";
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdateDownloadTest, ACachedPackageThatNoLongerVerifiesIsFetchedAgain) {
    fs::create_directories(part().parent_path());
    // Has the right length and the wrong content, so comparing sizes would accept it and the hash
    // has to find it out.
    std::ofstream(part().parent_path() / "pkg.bin", std::ios::binary) << std::string(kPackage.size(), 'x');
    server_.serve(kTarget, 200, kPackage);
    log::ScopedCapture logs;
    auto done = download(candidate());
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(sha256_file_task(*done).value(), candidate().sha256);
    std::size_t lines = 0;
    for (const auto& record : logs.records()) lines += record.message == "cached update package invalid; downloading again";
    EXPECT_EQ(lines, 1u);
}

TEST_F(UpdateDownloadTest, ABodyPastTheSizeStopsAtTheCrossingChunk) {
    server_.serve(kTarget, 200, kPackage + std::string(100, 'z'));
    auto failed = download(candidate());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, DownloadError::Kind::size_mismatch);
    EXPECT_EQ(failed.error().expected, kPackage.size());
    // Where chunks end depends on the transport, so the reported size is only bounded: more than
    // 70000, since the crossing chunk is counted, and at most the 70100 sent.
    EXPECT_GT(failed.error().actual, kPackage.size());
    EXPECT_LE(failed.error().actual, kPackage.size() + 100);
    EXPECT_FALSE(fs::exists(part())) << "nothing of a refused body is kept";
}

// The planned mirror is tried first, with its extra header and the resume range, and answers 503.
// The download then goes to the site's own address, and the warning names the plugin and the error
// that caused the switch.
TEST_F(UpdateDownloadTest, AFailingPluginRouteFallsBackToTheAddressItself) {
    auto planner = std::make_shared<UpdatePlanner>(protocol::EgressPlanDto{
        .url = server_.url("/mirror/pkg.bin"), .headers = {{"X-Mirror", "1"}}, .plugin = "mirror-plugin"});
    make_service(planner);
    server_.serve("/mirror/pkg.bin", 503, "");
    server_.serve(kTarget, 200, kPackage);
    put_part(kPackage.substr(0, 1000));
    log::ScopedCapture logs;
    auto done = download(candidate());
    ASSERT_TRUE(done.ok()) << done.error().display();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/mirror/pkg.bin");
    // Sent as X-Mirror and looked up in lower case, the form in which the server keeps header
    // names.
    EXPECT_EQ(requests[0].headers.at("x-mirror"), "1");
    EXPECT_EQ(requests[0].headers.at("range"), "bytes=1000-");
    // The partial file went before the second route: it starts from the first byte.
    EXPECT_EQ(requests[1].target, kTarget);
    EXPECT_FALSE(requests[1].headers.contains("range"));
    bool warned = false;
    for (const auto& record : logs.records()) {
        warned = warned || (record.message == "plugin-routed update download failed; falling back to the original address" &&
                            record.field("plugin") == "mirror-plugin" &&
                            record.field("error") == "download server returned status 503");
    }
    EXPECT_TRUE(warned);
}

TEST_F(UpdateDownloadTest, NamesThatAreNoPlainFileNamesTouchNothing) {
    for (const auto& [version, asset] : std::vector<std::pair<std::string, std::string>>{
             {"../../x", "pkg.bin"}, {"0.7.0", "../pkg.bin"}, {"0.7.0", "/etc/passwd"}, {"..", "pkg.bin"}}) {
        // Starts from a valid candidate, so the version or asset name is the one thing that can
        // cause the refusal.
        UpdateCandidate unsafe = candidate();
        unsafe.version = version;
        unsafe.asset_name = asset;
        auto refused = download(unsafe);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, DownloadError::Kind::invalid_url);
    }
    // Not even the folder exists: the names are checked before a path is built from them on disk.
    EXPECT_FALSE(fs::exists(dir_.path() / "updates"));
    EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace quorvale::agent::update::download
