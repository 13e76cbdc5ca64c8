// files_test.cpp: the lease on daemon.lock, the shared token and the published endpoint.
// Each test works in a scratch folder of its own.
#include "vezazazoz/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"
#include "test_daemon.hpp"

namespace quorvale::vezazazoz {
namespace {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// A lease is held through its object: while `first` lives and has not been released, a second
// acquire on the same lock file has to fail.
TEST(DaemonLease, IsExclusiveUntilReleased) {
    TempDir dir;
    const auto data_dir = dir.path() / "engine";
    const auto lock = data_dir / "daemon.lock";

    auto first = DaemonLease::acquire(data_dir, lock);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_FALSE(testing::lease_is_free(lock));

    // This second attempt comes from the same process, so the lock has to exclude two holders
    // within one process as well as two daemons. A lock owned per process, such as a POSIX record
    // lock, would let it through.
    auto second = DaemonLease::acquire(data_dir, lock);
    ASSERT_FALSE(second.ok());
    // The kind is what callers branch on. The text names the lock file so that a user can tell
    // which folder is taken.
    EXPECT_EQ(second.error().kind(), FilesErrc::lock_held);
    EXPECT_EQ(second.error().display(), "another vezazazoz holds " + lock.string());

    first->release();
    EXPECT_TRUE(testing::lease_is_free(lock));
    EXPECT_TRUE(std::filesystem::exists(lock));  // the file stays for the next holder
    // The lock file still exists here, so its presence alone must not count as being held.
    EXPECT_TRUE(DaemonLease::acquire(data_dir, lock).ok());
}

TEST(DaemonLease, MakesANewDataDirectoryPrivate) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so acquire has to create the whole chain before it can open
    // the lock file.
    const auto data_dir = dir.path() / "a" / "b";
    auto lease = DaemonLease::acquire(data_dir, data_dir / "daemon.lock");
    ASSERT_TRUE(lease.ok());
    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions alone: 0700 is
    // access for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder the user made is left as it is.
    const auto existing = dir.path() / "mine";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0750);
    // The mode was set to 0750 with chmod because the umask affects what create_directory gives.
    // It differs from 0700, so a tightening by acquire would show up below.
    ASSERT_TRUE(DaemonLease::acquire(existing, existing / "daemon.lock").ok());
    ASSERT_EQ(::stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST(Token, IsCreatedOnceAndThenReadTrimmed) {
    TempDir dir;
    const auto file = dir.path() / "daemon.token";

    auto created = load_or_create_token(file);
    ASSERT_TRUE(created.ok());
    // 64 characters of lowercase hex carry 32 bytes.
    EXPECT_EQ(created->size(), 64u);
    EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto again = load_or_create_token(file);
    ASSERT_TRUE(again.ok());
    // The second call must return the stored token, since both sides of a connection read the same
    // file.
    EXPECT_EQ(*again, *created);

    // A token put there by hand need not be 64 hex digits: whatever text remains after trimming
    // both ends is used.
    write_file(file, "  shared-secret\n");
    EXPECT_EQ(load_or_create_token(file).value(), "shared-secret");
}

TEST(Token, ABlankFileIsReplaced) {
    TempDir dir;
    const auto file = dir.path() / "daemon.token";
    // Only whitespace is left to trim here, which counts as having no token, so a fresh one is
    // written over it.
    write_file(file, " \n\t");
    auto token = load_or_create_token(file);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 64u);
    // The file ends in a newline that the returned token does not carry.
    EXPECT_EQ(read_file(file), *token + "\n");
}

TEST(Token, AnUnreadableFileIsAnErrorNotReplaced) {
    TempDir dir;
    const auto file = dir.path() / "daemon.token";
    std::filesystem::create_directory(file);  // reading a folder fails
    auto token = load_or_create_token(file);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().kind(), FilesErrc::token_read);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(Endpoint, IsPublishedWholeAndWithdrawnOnlyWhileItIsOurs) {
    TempDir dir;
    const auto file = dir.path() / "daemon-endpoint.json";
    ASSERT_TRUE(publish_endpoint(file, "ws://127.0.0.1:4000/rpc").ok());
    EXPECT_EQ(read_file(file), "{\"rpcUrl\":\"ws://127.0.0.1:4000/rpc\"}\n");

    // A newer daemon published its own endpoint meanwhile: it stays.
    ASSERT_TRUE(publish_endpoint(file, "ws://127.0.0.1:5000/rpc").ok());
    // Withdrawing compares the URL in the file with the caller's own. Port 5000 is published now,
    // so the daemon on port 4000 removes nothing.
    withdraw_endpoint(file, "ws://127.0.0.1:4000/rpc");
    EXPECT_TRUE(std::filesystem::exists(file));

    withdraw_endpoint(file, "ws://127.0.0.1:5000/rpc");
    EXPECT_FALSE(std::filesystem::exists(file));
    // No temporary files are left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace quorvale::vezazazoz
