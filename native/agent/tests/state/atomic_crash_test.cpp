// A crash between the steps of an atomic write: a child process writes the state file, stops
// between two steps, and is killed there. The target holds the old bytes or the new ones, whole,
// never a mixture; a temporary file left behind is the stale kind the next start removes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/testing/temp_files.hpp"
#include "runtime/start_prepare.hpp"
#include "state/atomic_file.hpp"

namespace quorvale::agent::state {
namespace {

namespace fs = std::filesystem;
using test_files::names_in;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

int g_crash_pipe = -1;
atomic_file::WriteStep g_crash_step = atomic_file::WriteStep::temp_written;

// In the child: tells the parent where it stands, then waits to be killed.
void stop_at_step(atomic_file::WriteStep step) {
    if (step != g_crash_step) return;
    const char mark = 'x';
    (void)!::write(g_crash_pipe, &mark, 1);
    for (;;) ::pause();
}

// Runs atomic_file::write of `bytes` over `target` in a child process, kills the child with
// SIGKILL when it reaches `step`, and reports whether it got there.
bool write_and_crash_at(atomic_file::WriteStep step, const fs::path& target, const std::string& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        g_crash_pipe = fds[1];
        g_crash_step = step;
        atomic_file::set_step_hook(&stop_at_step);
        (void)atomic_file::write(target.parent_path(), target, atomic_file::kStatePrefix, bytes);
        ::_exit(3);  // the write ended without reaching the step
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    const bool reached = ::poll(&ready, 1, 20'000) == 1 && (ready.revents & POLLIN) != 0;
    char mark = 0;
    const bool marked = reached && ::read(fds[0], &mark, 1) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    return marked && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> crash_temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir)) {
        if (runtime::is_stale_temp_name(name)) found.push_back(name);
    }
    return found;
}

const std::string kCrashOld = R"({"deviceId":"old","deviceName":")" + std::string(4096, 'o') + R"("})";
const std::string kCrashNew = R"({"deviceId":"new","deviceName":")" + std::string(8192, 'n') + R"("})";

TEST(AtomicFileCrash, KilledBetweenTheWriteAndTheRenameLeavesTheOldFile) {
    TempDir dir;
    const fs::path target = dir.path() / "agent-state.json";
    write_file(target, kCrashOld);
    ASSERT_TRUE(write_and_crash_at(atomic_file::WriteStep::temp_written, target, kCrashNew));

    EXPECT_EQ(read_file(target), kCrashOld);
    // The new bytes are whole in the temporary file, which the next start removes.
    const auto left = crash_temporaries(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_file(dir.path() / left[0]), kCrashNew);
    runtime::remove_stale_temp_files(dir.path());
    EXPECT_TRUE(crash_temporaries(dir.path()).empty());
    EXPECT_EQ(read_file(target), kCrashOld);
}

TEST(AtomicFileCrash, KilledAfterTheRenameLeavesTheNewFile) {
    TempDir dir;
    const fs::path target = dir.path() / "agent-state.json";
    write_file(target, kCrashOld);
    ASSERT_TRUE(write_and_crash_at(atomic_file::WriteStep::renamed, target, kCrashNew));

    EXPECT_EQ(read_file(target), kCrashNew);
    EXPECT_TRUE(crash_temporaries(dir.path()).empty());
}

TEST(AtomicFileCrash, KilledBeforeTheFirstWriteCompletesLeavesNoTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "agent-state.json";
    ASSERT_TRUE(write_and_crash_at(atomic_file::WriteStep::temp_written, target, kCrashNew));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace quorvale::agent::state
