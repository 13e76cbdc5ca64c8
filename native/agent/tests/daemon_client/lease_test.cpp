// Tests of the daemon lease probe over a real lock file.
#include "daemon_client/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::daemon_client {
namespace {

namespace fs = std::filesystem;

TEST(DaemonLease, Probe) {
    test_files::TempDir dir;
    EXPECT_TRUE(probe_daemon_lease(dir.path() / "daemon.lock"));  // no file: free
    test_files::write_file(dir.path() / "daemon.lock", "");
    EXPECT_TRUE(probe_daemon_lease(dir.path() / "daemon.lock"));
    const int fd = ::open((dir.path() / "daemon.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(probe_daemon_lease(dir.path() / "daemon.lock"));
    ::close(fd);
    EXPECT_TRUE(probe_daemon_lease(dir.path() / "daemon.lock"));
    // A lease file that cannot be opened counts as held.
    fs::create_directory(dir.path() / "held");
    EXPECT_FALSE(probe_daemon_lease(dir.path() / "held"));
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
