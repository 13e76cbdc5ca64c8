#include "update/install/replace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::update::install::replace {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;

const std::vector<std::string> kNames{"quorvale-agent", "vezazazoz"};

void put(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Every file below `root` with its content.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink()) seen[fs::relative(entry.path(), root).string()] = "->";
        else if (entry.is_regular_file()) seen[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        else seen[fs::relative(entry.path(), root).string() + "/"] = "";
    }
    return seen;
}

std::string os_text(std::errc code) {
    const auto error = std::make_error_code(code);
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Copies as the system does except for the failures the test scripts per destination name.
struct ScriptedOps {
    std::map<std::string, std::vector<std::errc>> failures;  // by file name, consumed in order
    std::vector<std::string> copies;
    std::vector<std::chrono::milliseconds> waits;

    ReplaceOps ops() {
        auto system = ReplaceOps::system();
        return ReplaceOps{
            .copy = [this, system](const fs::path& from, const fs::path& to) -> std::error_code {
                copies.push_back(to.filename().string());
                auto& queued = failures[to.filename().string()];
                if (!queued.empty()) {
                    const auto code = queued.front();
                    queued.erase(queued.begin());
                    return std::make_error_code(code);
                }
                return system.copy(from, to);
            },
            .sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); },
        };
    }
};

struct Folders {
    Folders() {
        put(package / "quorvale-agent", "new agent", 0755);
        put(package / "vezazazoz", "new engine", 0700);
        put(package / "README", "readme");
        put(package / "lib" / "extra.so", "lib");
        put(target / "quorvale-agent", "old agent", 0755);
        put(target / "vezazazoz", "old engine", 0755);
    }
    TempDir dir;
    fs::path package = dir.path() / "package";
    fs::path target = dir.path() / "target";
};

TEST(UpdateSwapIn, InstallsOnlyTheExecutablesAndKeepsBackups) {
    Folders folders;
    put(folders.target / "vezazazoz.quorvale-old", "an older backup");
    ScriptedOps scripted;
    ASSERT_TRUE(swap_in(folders.package, folders.target, kNames, scripted.ops()).ok());
    EXPECT_EQ(contents(folders.target), (std::map<std::string, std::string>{
                                            {"quorvale-agent", "new agent"},
                                            {"quorvale-agent.quorvale-old", "old agent"},
                                            {"vezazazoz", "new engine"},
                                            {"vezazazoz.quorvale-old", "old engine"},
                                        }));
    struct stat info {};
    ASSERT_EQ(::stat((folders.target / "vezazazoz").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(folders.package / "quorvale-agent"), "new agent");  // copied, never moved
    EXPECT_TRUE(scripted.waits.empty());
}

TEST(UpdateSwapIn, PackagesThatCannotBeInstalledLeaveTheFolderAlone) {
    const struct {
        const char* what;
        void (*arrange)(const fs::path& package);
        std::string text;
    } rows[] = {
        {"executables in bin/",
         [](const fs::path& package) {
             fs::rename(package / "quorvale-agent", package / "README.bin");
             put(package / "bin" / "quorvale-agent", "x");
         },
         "invalid update package: package does not contain quorvale-agent"},
        {"a symbolic link",
         [](const fs::path& package) { fs::create_symlink("/etc/passwd", package / "lib" / "link"); },
         "invalid update package: package entry lib/link is not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folders folders;
        row.arrange(folders.package);
        const auto before = contents(folders.target);
        auto swapped = swap_in(folders.package, folders.target, kNames);
        ASSERT_FALSE(swapped.ok());
        EXPECT_EQ(swapped.error().display(), row.text);
        EXPECT_EQ(swapped.error().failure_kind(), protocol::UpdateFailureKind::verify);
        EXPECT_EQ(contents(folders.target), before);
    }
    // The same link inside a top-level portable_data folder is passed over.
    Folders folders;
    fs::create_directories(folders.package / "portable_data");
    fs::create_symlink("/etc/passwd", folders.package / "portable_data" / "link");
    EXPECT_TRUE(swap_in(folders.package, folders.target, kNames).ok());
    EXPECT_FALSE(fs::exists(folders.target / "portable_data"));
}

TEST(UpdateSwapIn, TransientCopyFailuresAreRetriedWithGrowingWaits) {
    Folders folders;
    ScriptedOps scripted;
    scripted.failures["quorvale-agent"] = {std::errc::device_or_resource_busy, std::errc::device_or_resource_busy};
    ASSERT_TRUE(swap_in(folders.package, folders.target, kNames, scripted.ops()).ok());
    EXPECT_EQ(scripted.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(200)}));
    EXPECT_EQ(read_file(folders.target / "quorvale-agent"), "new agent");

    Folders busy;
    ScriptedOps always;
    always.failures["quorvale-agent"] = std::vector<std::errc>(6, std::errc::device_or_resource_busy);
    auto failed = swap_in(busy.package, busy.target, kNames, always.ops());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(always.waits.size(), 5u);
    EXPECT_EQ(always.waits.back(), std::chrono::milliseconds(1000));
    EXPECT_EQ(failed.error().display(), "replace quorvale-agent: " + os_text(std::errc::device_or_resource_busy));
}

TEST(UpdateSwapIn, AFailedCopyRollsBackEveryEarlierStepNewestFirst) {
    const struct {
        const char* what;
        std::map<std::string, std::vector<std::errc>> failures;
        bool agent_beside;  // whether quorvale-agent existed before
        std::string text;
        std::vector<std::string> copies;
    } rows[] = {
        {"permission denied on the first file", {{"quorvale-agent", {std::errc::permission_denied}}}, true,
         "replace quorvale-agent: " + os_text(std::errc::permission_denied), {"quorvale-agent"}},
        {"the second file", {{"vezazazoz", {std::errc::permission_denied}}}, true,
         "replace vezazazoz: " + os_text(std::errc::permission_denied), {"quorvale-agent", "vezazazoz"}},
        {"the second file after an added first", {{"vezazazoz", {std::errc::no_space_on_device}}}, false,
         "replace vezazazoz: " + os_text(std::errc::no_space_on_device), {"quorvale-agent", "vezazazoz"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folders folders;
        if (!row.agent_beside) fs::remove(folders.target / "quorvale-agent");
        const auto before = contents(folders.target);
        ScriptedOps scripted;
        scripted.failures = row.failures;
        auto failed = swap_in(folders.package, folders.target, kNames, scripted.ops());
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().display(), row.text);
        EXPECT_EQ(failed.error().failure_kind(), protocol::UpdateFailureKind::install);
        EXPECT_EQ(scripted.copies, row.copies);
        EXPECT_TRUE(scripted.waits.empty());
        EXPECT_EQ(contents(folders.target), before);
    }
}

TEST(UpdateSwapIn, AnIncompleteRollbackNamesWhatItCouldNotRestore) {
    Folders folders;
    ScriptedOps scripted;
    scripted.failures["vezazazoz"] = {std::errc::permission_denied};
    auto ops = scripted.ops();
    // The copy of the second file fails after taking away the first file's backup, so restoring
    // the first file cannot succeed.
    auto copy = ops.copy;
    ops.copy = [&folders, copy](const fs::path& from, const fs::path& to) {
        if (to.filename() == "vezazazoz") fs::remove(folders.target / "quorvale-agent.quorvale-old");
        return copy(from, to);
    };
    auto failed = swap_in(folders.package, folders.target, kNames, ops);
    ASSERT_FALSE(failed.ok());
    const std::string agent = (folders.target / "quorvale-agent").string();
    EXPECT_EQ(failed.error().display(), "replace vezazazoz; rollback incomplete: restore " + agent + " from " + agent +
                                            ".quorvale-old: " + os_text(std::errc::no_such_file_or_directory) + ": " +
                                            os_text(std::errc::permission_denied));
    EXPECT_EQ(read_file(folders.target / "vezazazoz"), "old engine");
    EXPECT_FALSE(fs::exists(folders.target / "quorvale-agent"));
}

TEST(UpdateSwapIn, FoldersMadeForAFileAreRemovedAgainOnRollback) {
    Folders folders;
    fs::remove_all(folders.target);
    ScriptedOps scripted;
    scripted.failures["vezazazoz"] = {std::errc::permission_denied};
    auto failed = swap_in(folders.package, folders.target, kNames, scripted.ops());
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(fs::exists(folders.target));
}

}  // namespace
}  // namespace quorvale::agent::update::install::replace
