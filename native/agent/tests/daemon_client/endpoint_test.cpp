// endpoint_test.cpp: finding the daemon's endpoint from the published file, the lock or the
// configured URL.
#include "daemon_client/endpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::daemon_client {
namespace {

using test_files::TempDir;
using test_files::write_file;

class EndpointTest : public ::testing::Test {
protected:
    EndpointTest() : runtime(async::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value()) {}

    Result<std::optional<ResolvedEndpoint>, std::string> resolve(const DaemonPaths& paths, bool running = false) {
        return runtime->block_on(read_published(paths, running)).value();
    }
    DaemonPaths paths() { return DaemonPaths::create(std::nullopt, dir.path() / "daemon.token", dir.path()); }

    // Holds daemon.lock as another daemon would, until destroyed.
    struct HeldLock {
        explicit HeldLock(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        ~HeldLock() { ::close(fd); }
        int fd;
    };

    TempDir dir;
    std::unique_ptr<async::Runtime> runtime;
};

TEST_F(EndpointTest, APublishedUrlIsTakenAsWrittenAndStoredAsCurrent) {
    auto p = paths();
    write_file(p.endpoint_file, R"({"rpcUrl":"ws://127.0.0.1:40123/rpc","pid":77})");
    auto resolved = resolve(p);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    ASSERT_TRUE(resolved.value());
    EXPECT_EQ(*resolved.value(), (ResolvedEndpoint{"ws://127.0.0.1:40123/rpc", EndpointSource::published}));
    EXPECT_EQ(p.current_endpoint->read(), "ws://127.0.0.1:40123/rpc");

    // The array form of one element reads the same.
    write_file(p.endpoint_file, R"(["ws://[::1]:1/rpc"])");
    EXPECT_EQ(resolve(p).value()->url, "ws://[::1]:1/rpc");
}

TEST_F(EndpointTest, WithoutAFileTheDefaultUrlIsUsedOnlyWhileAnotherProcessHoldsTheLock) {
    auto p = paths();
    EXPECT_FALSE(resolve(p).value().has_value());
    EXPECT_EQ(p.current_endpoint->read(), "ws://127.0.0.1:17801/rpc");

    write_file(p.lock_file, "");
    EXPECT_FALSE(resolve(p).value().has_value());  // a free lock

    HeldLock held(p.lock_file);
    auto resolved = resolve(p);
    ASSERT_TRUE(resolved.value());
    EXPECT_EQ(*resolved.value(), (ResolvedEndpoint{"ws://127.0.0.1:17801/rpc", EndpointSource::default_url}));
    // A supervised daemon of our own is about to publish: nothing, and the default is not dialled.
    EXPECT_FALSE(resolve(p, true).value().has_value());
}

// A lock file that cannot be opened counts as held, as the lease probe of the quit reads it: the
// default URL is dialled rather than the engine taken for absent.
TEST_F(EndpointTest, ALockThatCannotBeOpenedCountsAsHeld) {
    auto p = paths();
    std::filesystem::create_directory(p.lock_file);
    auto resolved = resolve(p);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    ASSERT_TRUE(resolved.value());
    EXPECT_EQ(*resolved.value(), (ResolvedEndpoint{"ws://127.0.0.1:17801/rpc", EndpointSource::default_url}));
}

TEST_F(EndpointTest, UnusableFilesAreFailuresNamingTheFile) {
    auto p = paths();
    const std::string path = p.endpoint_file.string();
    struct Row {
        std::string content;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"{}", path + " is not valid: missing field `rpcUrl`"},
        {R"({"rpcUrl":"ws://10.0.0.1:1/rpc"})", path + " is not valid: daemon URL must be loopback"},
        {R"({"rpcUrl":" ws://127.0.0.1:1/rpc"})", path + " is not valid: invalid URL character"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        write_file(p.endpoint_file, row.content);
        auto resolved = resolve(p);
        ASSERT_FALSE(resolved.ok());
        EXPECT_EQ(resolved.error().substr(0, row.error.size()), row.error) << resolved.error();
    }
    // A failure leaves the current URL as it was.
    EXPECT_EQ(p.current_endpoint->read(), "ws://127.0.0.1:17801/rpc");
}

TEST_F(EndpointTest, AConfiguredUrlWinsOverAnythingPublished) {
    auto p = DaemonPaths::create("ws://127.0.0.1:5/rpc", dir.path() / "daemon.token", dir.path());
    write_file(dir.path() / "daemon-endpoint.json", "not json");
    auto resolved = resolve(p);
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(*resolved.value(), (ResolvedEndpoint{"ws://127.0.0.1:5/rpc", EndpointSource::configured}));
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
