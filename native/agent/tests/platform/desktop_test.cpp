// Locating the desktop UI next to the agent, and its spawn-and-reap routine.
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "base/log_capture.hpp"
#include "platform/posix_process_runner.hpp"
#include "platform/recording_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls a condition that another thread fulfils, for up to 60 seconds. The condition is evaluated
// once more after the loop, so one that comes true right at the deadline still counts; it must
// therefore bear being called repeatedly.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
}

// A desktop UI stand-in: writes its pid, process group and standard streams to the file named by
// its first argument, then ends as its second argument says ("kill" ends it by SIGKILL).
fs::path write_desktop_standin(const fs::path& dir) {
    const fs::path exe = dir / "quorvale-desktop";
    // The record is written under a temporary name and then renamed, so a file under the final
    // name is always complete. Field 5 of /proc/PID/stat is the process group; cutting at spaces
    // works because the program name in field 2 contains none. The rename comes before the kill,
    // so even the killed run leaves its record.
    write_file(exe,
               "#!/bin/sh\n"
               "out=\"$1\"\n"
               // Read before anything is redirected: /proc/$$ is the script's own shell.
               "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
               "{ echo \"pid=$$\"; echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat)\";\n"
               "  echo \"fd0=$f0\"; echo \"fd1=$f1\"; echo \"fd2=$f2\"; } > \"$out.tmp\"\n"
               "mv \"$out.tmp\" \"$out\"\n"
               "if [ \"$2\" = kill ]; then kill -9 $$; fi\n"
               "exit \"$2\"\n");
    // Starting the script directly needs the execute bit; without it the spawn fails, as the test
    // of a non-executable file shows.
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

// Turns "key=value" lines into a map. Only the first equals sign splits, so a value may contain
// more; a line without one is skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_record(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

TEST(DesktopExecutable, OuterBundleOfAHelperApp) {
    struct Row {
        const char* exe;
        std::optional<const char*> macos;
    };
    // The test creates none of these folders, so the answer has to come from the shape of the
    // path. The refused rows each miss one part: the outer level lies directly above the program,
    // lacks ".app", or holds the inner app under Resources and not Helpers.
    const Row rows[] = {
        {"/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/agent", "/A/Outer.app/Contents/MacOS"},
        {"/A/Outer.app/Contents/MacOS/agent", std::nullopt},
        {"/A/Outer/Contents/Helpers/Inner.app/Contents/MacOS/agent", std::nullopt},
        {"/A/Outer.app/Contents/Resources/Inner.app/Contents/MacOS/agent", std::nullopt},
        {"/usr/bin/agent", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exe);
        auto dir = outer_bundle_macos_dir(row.exe);
        // Presence is compared first, so a row where only one side has a value fails here and the
        // guarded comparison below never dereferences an empty optional.
        EXPECT_EQ(dir.has_value(), row.macos.has_value());
        if (dir && row.macos) {
            EXPECT_EQ(*dir, fs::path(*row.macos));
        }
    }
}

TEST(DesktopExecutable, NextToTheAgentOrInTheOuterBundle) {
    TempDir dir;
    const fs::path plain = dir.path() / "bin";
    fs::create_directories(plain);
    EXPECT_FALSE(desktop_executable(plain / "quorvale-agent").has_value());
    fs::create_directories(plain / "quorvale-desktop");  // a folder does not count
    EXPECT_FALSE(desktop_executable(plain / "quorvale-agent").has_value());
    // The folder has to go before a file can take its name.
    fs::remove(plain / "quorvale-desktop");
    // An empty file is enough: the lookup asks whether a file is there, not whether it could run.
    write_file(plain / "quorvale-desktop", "");
    EXPECT_EQ(desktop_executable(plain / "quorvale-agent"), plain / "quorvale-desktop");

    const fs::path outer = dir.path() / "Q.app/Contents/MacOS";
    const fs::path inner = dir.path() / "Q.app/Contents/Helpers/Agent.app/Contents/MacOS";
    fs::create_directories(outer);
    fs::create_directories(inner);
    write_file(inner / "quorvale-desktop", "");  // beside the helper: not where it is looked for
    EXPECT_FALSE(desktop_executable(inner / "quorvale-agent").has_value());
    // The copy beside the helper is still there, so this also shows that the outer bundle is the
    // one consulted for a nested agent.
    write_file(outer / "quorvale-desktop", "");
    EXPECT_EQ(desktop_executable(inner / "quorvale-agent"), outer / "quorvale-desktop");
}

// The reaper logs an unsuccessful status first and runs the exit action afterwards. The tests
// build on that order: once the counter has moved, the log can be read without further waiting.
TEST(SpawnAndReap, ReportsTheSpawnAndRunsTheExitActionAfterReaping) {
    log::ScopedCapture capture;
    PosixProcessRunner runner;
    // Atomic because the exit action raises it while this thread polls it. The action holds it by
    // reference, so the test must wait for the exit before the variable goes out of scope.
    std::atomic<int> exits{0};
    auto started = spawn_and_reap(runner, {.program = "/bin/sh", .args = {"-c", "exit 3"}}, [&] { ++exits; });
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(eventually([&] { return exits.load() == 1; }));
    ASSERT_EQ(capture.count("quorvale-desktop exited unsuccessfully"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message == "quorvale-desktop exited unsuccessfully") {
            EXPECT_EQ(record.field("status"), "exit status 3");
        }
    }

    auto failed = spawn_and_reap(runner, {.program = "/nonexistent/quorvale-desktop"}, [&] { ++exits; });
    ASSERT_FALSE(failed.ok());
    // The expected text is built from the error code, so it follows the wording of the C++ library
    // in use.
    EXPECT_EQ(failed.error().display(), "platform action failed: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(exits.load(), 1);  // no exit action for a process that never started
}

TEST(DesktopExecutable, LooksOnlyWhereTheLayoutSays) {
    TempDir dir;
    const fs::path bundles = dir.path() / "X.app/Contents";
    // Each candidate bundle gets its own copy of the desktop file, so the path returned later
    // reveals which rule was applied: the outer bundle's or the neighbour's.
    for (const char* inner : {"Helpers/Y.app", "helpers/Y.app", "Helpers/Y.APP", "Helpers/Y.bundle"}) {
        fs::create_directories(bundles / inner / "Contents/MacOS");
        write_file(bundles / inner / "Contents/MacOS/quorvale-desktop", "");
    }
    fs::create_directories(bundles / "MacOS");
    write_file(bundles / "MacOS/quorvale-desktop", "");
    EXPECT_EQ(desktop_executable(bundles / "Helpers/Y.app/Contents/MacOS/quorvale-agent"), bundles / "MacOS/quorvale-desktop");
    for (const char* inner : {"helpers/Y.app", "Helpers/Y.APP", "Helpers/Y.bundle"}) {
        SCOPED_TRACE(inner);
        const fs::path macos = bundles / inner / "Contents/MacOS";
        EXPECT_EQ(desktop_executable(macos / "quorvale-agent"), macos / "quorvale-desktop");
    }
    // A link to a regular file counts; a dangling one does not.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The path expected below is the link itself, not its target: the lookup follows the link to
    // check the file but does not resolve the result.
    fs::create_symlink(bundles / "MacOS/quorvale-desktop", bin / "quorvale-desktop");
    EXPECT_EQ(desktop_executable(bin / "quorvale-agent"), bin / "quorvale-desktop");
    fs::create_directories(dir.path() / "dangling");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling/quorvale-desktop");
    EXPECT_FALSE(desktop_executable(dir.path() / "dangling/quorvale-agent").has_value());
}

// The second argument says whether the agent is nested in the application. If so, the ".agent"
// suffix is removed, and there is no identifier when the suffix is missing or nothing remains
// before it. If not, the identifier is used unchanged.
TEST(HandlerIdentity, NestedAgentsRegisterTheApplication) {
    EXPECT_EQ(handler_bundle_identifier("com.quorvale.app.agent", true), "com.quorvale.app");
    EXPECT_EQ(handler_bundle_identifier(".agent", true), std::nullopt);
    EXPECT_EQ(handler_bundle_identifier("com.quorvale.app", true), std::nullopt);
    EXPECT_EQ(handler_bundle_identifier("com.quorvale.app.agent", false), "com.quorvale.app.agent");
    EXPECT_EQ(handler_bundle_identifier(std::nullopt, true), std::nullopt);

    // Empty entries are skipped and the own identifier is compared without regard to case, so the
    // first two entries drop out and the third wins over the fourth.
    EXPECT_EQ(first_other_handler({"", "COM.QUORVALE.APP", "org.other.client", "org.third"}, "com.quorvale.app"),
              "org.other.client");
    EXPECT_EQ(first_other_handler({"com.quorvale.app"}, "com.quorvale.app"), std::nullopt);
    EXPECT_EQ(first_other_handler({}, "com.quorvale.app"), std::nullopt);
}

TEST(LaunchDesktop, WithoutTheExecutableNothingStarts) {
    RecordingProcessRunner runner;
    std::atomic<int> exits{0};
    auto launched = launch_desktop(runner, std::nullopt, {"--settings"}, [&] { ++exits; });
    ASSERT_FALSE(launched.ok());
    EXPECT_TRUE(launched.error() == PlatformErrc::unsupported);
    EXPECT_EQ(launched.error().display(),
              "platform integration unsupported: quorvale-desktop is not installed next to quorvale-agent");
    // The missing path is refused before the runner is touched, and the exit action does not run
    // either.
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(exits.load(), 0);
}

TEST(LaunchDesktop, TheStandInRunsDetachedAndIsReapedWithItsStatusLogged) {
    TempDir dir;
    const fs::path exe = write_desktop_standin(dir.path());
    PosixProcessRunner runner;
    struct Row {
        const char* ending;
        const char* warned_status;  // nullptr: no WARN line
    };
    // The three ways to end: success, which must log nothing, a non-zero status, and a signal,
    // which is reported by number and name.
    const Row rows[] = {{"0", nullptr}, {"3", "exit status 3"}, {"kill", "signal 9 (SIGKILL)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ending);
        // A capture per row, so the counts below start from zero and do not include the previous
        // row's warning.
        log::ScopedCapture capture;
        const fs::path record = dir.path() / (std::string("record-") + row.ending);
        std::atomic<int> exits{0};
        auto launched = launch_desktop(runner, exe, {record.string(), row.ending}, [&] { ++exits; });
        ASSERT_TRUE(launched.ok()) << launched.error().display();
        // The exit action runs after the child is reaped, so from here on both the record and a
        // possible warning are already in place.
        ASSERT_TRUE(eventually([&] { return exits.load() == 1; }));
        ASSERT_TRUE(fs::exists(record));
        const auto fields = read_record(record);
        // A process leads its group exactly when the group number equals its own pid.
        EXPECT_EQ(fields.at("pgid"), fields.at("pid")) << "the desktop leads a process group of its own";
        for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(fields.at(fd), "/dev/null") << fd;
        if (row.warned_status == nullptr) {
            // This absence means something only because a warning would have been logged before
            // the exit action that was waited for.
            EXPECT_EQ(capture.count("quorvale-desktop exited unsuccessfully"), 0u);
        } else {
            ASSERT_EQ(capture.count("quorvale-desktop exited unsuccessfully"), 1u);
            for (const auto& entry : capture.records()) {
                if (entry.message == "quorvale-desktop exited unsuccessfully") {
                    EXPECT_EQ(entry.field("status"), row.warned_status);
                    EXPECT_EQ(entry.level, log::Level::warn);
                }
            }
        }
        EXPECT_EQ(exits.load(), 1) << "the exit hook runs once";
    }
}

TEST(LaunchDesktop, ANonExecutableFileIsAnActionFailureWithoutTheHook) {
    TempDir dir;
    const fs::path exe = dir.path() / "quorvale-desktop";
    write_file(exe, "#!/bin/sh\n");
    // Read and write remain but no execute bit, so the start is refused with "permission denied",
    // for root as well.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    PosixProcessRunner runner;
    std::atomic<int> exits{0};
    auto launched = launch_desktop(runner, exe, {}, [&] { ++exits; });
    ASSERT_FALSE(launched.ok());
    // Contrast with the missing executable, which is "unsupported": here the file was found and
    // starting it failed.
    EXPECT_TRUE(launched.error() == PlatformErrc::action_failed);
    EXPECT_EQ(launched.error().display(),
              "platform action failed: " + std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(exits.load(), 0);
}

}  // namespace
}  // namespace quorvale::agent::platform
