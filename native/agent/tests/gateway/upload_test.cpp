// upload_test.cpp: reading upload files at and past the 4 MiB limit, the blob upload to the
// daemon with its error mapping, and agent.plugin.installFile end to end.
// A file that grows after it was checked must still not be read past the limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/upload.hpp"
#include "gateway_test_support.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

using upload::FileRead;

void write_size(const std::filesystem::path& path, std::size_t size) {
    test_files::write_file(path, std::string(size, 'x'));
}

TEST(ReadUploadFile, Limits) {
    test_files::TempDir dir;
    write_size(dir.path() / "exact", upload::kMaxUploadBytes);
    write_size(dir.path() / "over", upload::kMaxUploadBytes + 1);
    write_size(dir.path() / "empty", 0);
    std::filesystem::create_symlink(dir.path() / "exact", dir.path() / "link");
    ::mkfifo((dir.path() / "fifo").c_str(), 0600);

    struct Case {
        const char* name;
        FileRead::Status status;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"exact", FileRead::Status::ok, upload::kMaxUploadBytes},
        {"over", FileRead::Status::too_large, 0},
        {"empty", FileRead::Status::ok, 0},
        {"link", FileRead::Status::ok, upload::kMaxUploadBytes},
        {"fifo", FileRead::Status::not_regular, 0},
        {"missing", FileRead::Status::not_readable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = upload::read_file_blocking((dir.path() / c.name).string());
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.bytes.size(), c.bytes);
    }
    auto directory = upload::read_file_blocking(dir.path().string());
    EXPECT_EQ(directory.status, FileRead::Status::not_regular);
}

TEST(ReadUploadFile, AFileThatGrewIsNotReadPastTheLimit) {
    // The descriptor passed the size check at 10 bytes; by the time it is read it holds 4096.
    test_files::TempDir dir;
    const auto path = dir.path() / "growing";
    write_size(path, 4096);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = upload::read_bounded(fd, 10);
    EXPECT_EQ(read.status, FileRead::Status::too_large);
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 11) << "one byte past the limit, no more";
    ::close(fd);

    write_size(path, 10);
    const int exact = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto within = upload::read_bounded(exact, 10);
    EXPECT_EQ(within.status, FileRead::Status::ok);
    EXPECT_EQ(within.bytes, std::string(10, 'x'));
    ::close(exact);
}

class UploadTest : public ::testing::Test {
protected:
    UploadTest() {
        services_.daemon = daemon_;
        daemon_->on("daemon.plugin.install", [](const std::optional<json::value>& params) -> Result<json::value, RpcErrorData> {
            if (params->at("blobId") == "refused") return Err(error_data(RpcErrorCode::conflict, false, "blobId"));
            return json::value(json::object{{"installed", params->at("blobId")}});
        });
    }

    RpcOutcome install(const std::filesystem::path& path) {
        auto context = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, false);
        return run(*runtime_, dispatch(request("agent.plugin.installFile",
                                               json::value(json::object{{"path", path.string()}})),
                                       services_, context));
    }

    void answer(unsigned status, std::string body) {
        daemon_->post_reply = [status, body](const std::string&, const std::string&) -> Result<daemon_client::HttpAnswer, std::string> {
            return daemon_client::HttpAnswer{status, body};
        };
    }

    test_files::TempDir dir_;
    GatewayServices services_;
    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

TEST_F(UploadTest, ExactlyFourMiBIsUploadedOneByteMoreIsNot) {
    write_size(dir_.path() / "exact.zip", upload::kMaxUploadBytes);
    write_size(dir_.path() / "over.zip", upload::kMaxUploadBytes + 1);
    answer(200, R"({"blobId":"blob-9"})");

    auto installed = install(dir_.path() / "exact.zip");
    ASSERT_TRUE(installed.ok()) << text_of(installed);
    EXPECT_EQ(json::serialize(installed.value()), R"({"installed":"blob-9"})");
    ASSERT_EQ(daemon_->posts.size(), 1u);
    EXPECT_EQ(daemon_->posts[0].url, "http://127.0.0.1:17801/blobs/plugins");
    EXPECT_EQ(daemon_->posts[0].body_size, upload::kMaxUploadBytes);
    EXPECT_EQ(daemon_->posts[0].headers,
              (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer daemon-http-credential"},
                                                                {"content-type", "application/octet-stream"}}));

    auto refused = install(dir_.path() / "over.zip");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), error_data(RpcErrorCode::invalid_argument, false, "path"));
    EXPECT_EQ(daemon_->posts.size(), 1u);
}

TEST_F(UploadTest, UnreadableFilesNameThePath) {
    log::ScopedCapture logs;
    auto missing = install(dir_.path() / "missing.zip");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), error_data(RpcErrorCode::invalid_argument, false, "path"));
    EXPECT_EQ(logs.count("upload file is not readable"), 1u);

    auto directory = install(dir_.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), error_data(RpcErrorCode::invalid_argument, false, "path"));
    EXPECT_EQ(logs.count("upload file is not readable"), 1u) << "a directory is refused without a log line";
    EXPECT_TRUE(daemon_->posts.empty());
}

TEST_F(UploadTest, BlobAnswersAndTheirErrors) {
    write_size(dir_.path() / "p.zip", 100);
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::optional<RpcErrorData> error;
    };
    const Case cases[] = {
        {"401", 401, "", error_data(RpcErrorCode::unauthorized)},
        {"403", 403, "", error_data(RpcErrorCode::unauthorized)},
        {"413", 413, "", error_data(RpcErrorCode::invalid_argument, false, "path")},
        {"500", 500, "", error_data(RpcErrorCode::unavailable, true)},
        {"no blobId", 200, R"({"id":"x"})", error_data(RpcErrorCode::internal)},
        {"empty blobId", 201, R"({"blobId":""})", error_data(RpcErrorCode::internal)},
        {"not JSON", 200, "<html>", error_data(RpcErrorCode::unavailable, true)},
        {"daemon refuses the install", 200, R"({"blobId":"refused"})", error_data(RpcErrorCode::conflict, false, "blobId")},
        {"2xx with a blob", 204, R"({"blobId":"b"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        auto outcome = install(dir_.path() / "p.zip");
        if (c.error) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            EXPECT_TRUE(outcome.ok()) << text_of(outcome);
        }
    }
}

TEST_F(UploadTest, TransportFailureAndLinkDown) {
    write_size(dir_.path() / "p.zip", 100);
    auto transport = install(dir_.path() / "p.zip");  // no HTTP server answers
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.error(), error_data(RpcErrorCode::unavailable, true));

    daemon_->set_linked(false);
    const auto posts_before = daemon_->posts.size();
    auto down = install(dir_.path() / "p.zip");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error(), error_data(RpcErrorCode::unavailable, true));
    EXPECT_EQ(daemon_->posts.size(), posts_before) << "no network attempt without a link";
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
