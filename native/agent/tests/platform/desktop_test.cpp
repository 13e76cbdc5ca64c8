// Locating the desktop UI next to the agent, and its spawn-and-reap routine.
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log_capture.hpp"
#include "platform/posix_process_runner.hpp"
#include "platform_test_support.hpp"

namespace quorvale::agent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

TEST(DesktopExecutable, OuterBundleOfAHelperApp) {
    struct Row {
        const char* exe;
        std::optional<const char*> macos;
    };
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
    fs::remove(plain / "quorvale-desktop");
    write_file(plain / "quorvale-desktop", "");
    EXPECT_EQ(desktop_executable(plain / "quorvale-agent"), plain / "quorvale-desktop");

    const fs::path outer = dir.path() / "Q.app/Contents/MacOS";
    const fs::path inner = dir.path() / "Q.app/Contents/Helpers/Agent.app/Contents/MacOS";
    fs::create_directories(outer);
    fs::create_directories(inner);
    write_file(inner / "quorvale-desktop", "");  // beside the helper: not where it is looked for
    EXPECT_FALSE(desktop_executable(inner / "quorvale-agent").has_value());
    write_file(outer / "quorvale-desktop", "");
    EXPECT_EQ(desktop_executable(inner / "quorvale-agent"), outer / "quorvale-desktop");
}

TEST(SpawnAndReap, ReportsTheSpawnAndRunsTheExitActionAfterReaping) {
    log::ScopedCapture capture;
    PosixProcessRunner runner;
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
    EXPECT_EQ(failed.error().display(), "platform action failed: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(exits.load(), 1);  // no exit action for a process that never started
}

}  // namespace
}  // namespace quorvale::agent::platform
