// Tests of the file and folder flushes.
// Durability itself cannot be observed here; the tests pin down that every failure comes back.
#include "state/full_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::state {
namespace {

using test_files::TempDir;
using test_files::write_file;

namespace fs = std::filesystem;

TEST(FullSync, FlushesAFileWrittenThroughItsDescriptor) {
    TempDir dir;
    const fs::path file = dir.path() / "state.json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{}", 2), 2);
    // The descriptor has to be flushed while it is still open. The flush by path further down
    // needs no descriptor from the caller, so it can follow the close.
    EXPECT_TRUE(full_sync(fd).ok());
    ::close(fd);
    EXPECT_TRUE(full_sync_file(file).ok());
    EXPECT_TRUE(full_sync_directory(dir.path()).ok());
}

// An empty path cannot be opened as it stands, so the working directory has to take its place. The
// parent_path() of a bare file name such as state.json is empty, which is how a caller can arrive
// here.
TEST(FullSync, EmptyFolderPathMeansTheWorkingDirectory) {
    EXPECT_TRUE(full_sync_directory("").ok());
}

TEST(FullSync, ReturnsTheOsErrorOfEachFailure) {
    TempDir dir;
    const fs::path file = dir.path() / "plain";
    write_file(file, "x");
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);

    struct Row {
        const char* name;
        Result<void, std::error_code> result;
        std::errc error;
    };
    // The calls run while this array is built, so the pipe must stay open until then. Closed
    // earlier, its row would yield bad_file_descriptor instead of invalid_argument.
    const Row rows[] = {
        {"closed descriptor", full_sync(-1), std::errc::bad_file_descriptor},
        {"pipe cannot be synced", full_sync(pipe_ends[0]), std::errc::invalid_argument},
        {"missing file", full_sync_file(dir.path() / "missing"), std::errc::no_such_file_or_directory},
        {"missing folder", full_sync_directory(dir.path() / "missing"), std::errc::no_such_file_or_directory},
        {"file given as folder", full_sync_directory(file), std::errc::not_a_directory},
    };
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.result.ok());
        EXPECT_EQ(row.result.error(), std::make_error_code(row.error));
    }
}

}  // namespace
}  // namespace quorvale::agent::state
