// Tests of the executable path.
// The test program itself is the running executable, and the C library knows how it was started.
#include "platform/executable.hpp"

#include <errno.h>

#include <gtest/gtest.h>

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;

TEST(CurrentExecutable, IsTheRunningTestProgram) {
    auto exe = current_executable();
    ASSERT_TRUE(exe.ok()) << exe.error().message();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::equivalent(*exe, fs::path(program_invocation_name)));
    EXPECT_EQ(exe->filename(), fs::path(program_invocation_name).filename());
}

}  // namespace
}  // namespace quorvale::agent::platform
