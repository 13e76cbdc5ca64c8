/*
 * Checks the cleanup of what earlier updates leave behind, together with the write probe and the
 * tree removal from the same header. The name matchers are tried alone on plain strings; the
 * cleanup tests then build a small install in a temporary folder, run one sweep and look at what
 * is still on disk. Where a sweep looks follows from the paths it is given: beside an app bundle,
 * beside a plain executable, or in the folder of an AppImage. Tests that touch the disk make their
 * own TempDir, so their order does not matter.
 */
#include "update/install/app_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::update::install {
namespace {

namespace fs = std::filesystem;
using test_files::TempDir;

// Parents come first because ofstream creates no folders. The temporary stream closes at the end
// of its statement, so the file is on disk before the caller goes on.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(UpdateLeftoverMatchers, MatchAsTabled) {
    // The columns are independent: agent.quorvale-old satisfies two matchers at once. For staging,
    // bundle-backup and new-executable names the leading dot decides, and the same name without it
    // must not match. Nothing is required after the staging prefix, so ".quorvale-staging-" alone
    // counts.
    const struct {
        const char* name;
        bool bundle_folder;
        bool old_executable;
        bool new_executable;
    } rows[] = {
        {".Quorvale.app.old-12345", true, false, false},
        {"Quorvale.app.old-12345", false, false, false},
        {".quorvale-staging-678", true, false, false},
        {".quorvale-staging-", true, false, false},
        {"quorvale-staging-678", false, false, false},
        {"agent.quorvale-old", true, true, false},
        {".quorvale-old", true, true, false},
        {"quorvale-old", false, false, false},
        {".agent.quorvale-new-1", false, false, true},
        {"agent.quorvale-new-1", false, false, false},
        {"Quorvale.app", false, false, false},
        {"", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bundle_folder_leftover(row.name), row.bundle_folder);
        EXPECT_EQ(old_executable_leftover(row.name), row.old_executable);
        EXPECT_EQ(new_executable_leftover(row.name), row.new_executable);
    }
}

TEST(UpdateLeftovers, BesideABundleOnlyTheBundleFolderIsCleaned) {
    TempDir dir;
    const fs::path apps = dir.path() / "Applications";
    const fs::path exe = apps / "Quorvale.app" / "Contents" / "MacOS" / "quorvale-agent";
    touch(exe);
    touch(apps / ".Quorvale.app.old-12345" / "Contents" / "x");
    touch(apps / ".quorvale-staging-678" / "pkg");
    // Differs from the first backup by the missing dot alone, so it has to survive.
    touch(apps / "Quorvale.app.old-12345" / "x");
    touch(apps / "agent.quorvale-old");
    touch(apps / "Other.app" / "keep");
    touch(apps / "Quorvale.app" / "Contents" / "MacOS" / "inner.quorvale-old");
    log::ScopedCapture capture;
    cleanup_leftovers_for(exe, std::nullopt);
    EXPECT_FALSE(fs::exists(apps / ".Quorvale.app.old-12345"));
    EXPECT_FALSE(fs::exists(apps / ".quorvale-staging-678"));
    EXPECT_FALSE(fs::exists(apps / "agent.quorvale-old"));
    EXPECT_TRUE(fs::exists(apps / "Quorvale.app.old-12345"));
    EXPECT_TRUE(fs::exists(apps / "Other.app" / "keep"));
    EXPECT_TRUE(fs::exists(exe));
    // Depth 0: nothing inside the bundle is looked at.
    EXPECT_TRUE(fs::exists(apps / "Quorvale.app" / "Contents" / "MacOS" / "inner.quorvale-old"));
    // One line per removed entry beside the bundle: a folder that goes with its contents still
    // counts once, which makes three.
    EXPECT_EQ(capture.count("removed update leftover"), 3u);
}

// The folder of the executable is depth 0, so a is 1, a/b is 2 and a/b/c is 3: two.quorvale-old
// goes and three.quorvale-old stays. portable_data lies at depth 1, within reach, and is spared
// for its name. The dotted bundle backup stays too, since the bundle-folder matcher does not apply
// beside a plain executable.
TEST(UpdateLeftovers, BesideAnExecutableTwoLevelsDownAndNeverPortableData) {
    TempDir dir;
    const fs::path home = dir.path() / "q";
    const fs::path exe = home / "quorvale-agent";
    touch(exe);
    touch(home / "quorvale-agent.quorvale-old");
    touch(home / "a" / "one.quorvale-old");
    touch(home / "a" / "b" / "two.quorvale-old");
    touch(home / "a" / "b" / "c" / "three.quorvale-old");
    touch(home / "portable_data" / "data.quorvale-old");
    touch(home / ".Quorvale.app.old-1" / "x");
    cleanup_leftovers_for(exe, std::nullopt);
    EXPECT_FALSE(fs::exists(home / "quorvale-agent.quorvale-old"));
    EXPECT_FALSE(fs::exists(home / "a" / "one.quorvale-old"));
    EXPECT_FALSE(fs::exists(home / "a" / "b" / "two.quorvale-old"));
    EXPECT_TRUE(fs::exists(home / "a" / "b" / "c" / "three.quorvale-old"));
    EXPECT_TRUE(fs::exists(home / "portable_data" / "data.quorvale-old"));
    EXPECT_TRUE(fs::exists(home / ".Quorvale.app.old-1"));
    EXPECT_TRUE(fs::exists(exe));
}

TEST(UpdateLeftovers, TheRunningProgramsFileIsNeverALeftover) {
    TempDir dir;
    const fs::path home = dir.path() / "q";
    touch(home / "quorvale-agent");
    touch(home / "quorvale-agent.quorvale-old");
    touch(home / "vezazazoz.quorvale-old");
    // A hard link gives one file two paths, so the path passed as third argument differs in text
    // from the backup but leads to the same file.
    fs::create_hard_link(home / "quorvale-agent.quorvale-old", home / "other-name");
    // Started as the backup: its own file stays, under every name it has.
    cleanup_leftovers_for(home / "quorvale-agent.quorvale-old", std::nullopt, home / "other-name");
    EXPECT_TRUE(fs::exists(home / "quorvale-agent.quorvale-old"));
    // Another backup in the same folder still goes, which shows that the sweep ran and spared just
    // the one file.
    EXPECT_FALSE(fs::exists(home / "vezazazoz.quorvale-old"));
    EXPECT_TRUE(fs::exists(home / "quorvale-agent"));
}

// The executable sits in a separate mount folder, while the leftovers lie beside the image, so the
// sweep has to take its folder from the second argument.
TEST(UpdateLeftovers, AnAppImageFolderLosesHiddenNewExecutables) {
    TempDir dir;
    const fs::path exe = dir.path() / "mnt" / "usr" / "bin" / "quorvale-agent";
    touch(exe);
    const fs::path image = dir.path() / "apps" / "Quorvale.AppImage";
    touch(image);
    touch(dir.path() / "apps" / ".Quorvale.quorvale-new-1");
    touch(dir.path() / "apps" / "Quorvale.quorvale-new-1");
    cleanup_leftovers_for(exe, image.string());
    EXPECT_FALSE(fs::exists(dir.path() / "apps" / ".Quorvale.quorvale-new-1"));
    EXPECT_TRUE(fs::exists(dir.path() / "apps" / "Quorvale.quorvale-new-1"));
    EXPECT_TRUE(fs::exists(image));
}

TEST(UpdateLeftovers, AWalkExaminesAtMostItsLimitOfEntries) {
    TempDir dir;
    // Each file matches, so an examined entry is a removed entry and the 50 above the limit
    // remain. Directory order is unspecified, hence the test counts survivors and does not name
    // them.
    for (std::size_t i = 0; i < kLeftoverScanLimit + 50; ++i) touch(dir.path() / (std::to_string(i) + ".quorvale-old"));
    scan_and_remove(dir.path(), 0, old_executable_leftover);
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++left;
    EXPECT_EQ(left, 50u);
}

TEST(UpdateWriteProbe, WritableLeavesNothingUnwritableAnswersFalse) {
    TempDir dir;
    EXPECT_TRUE(probe_install_dir_task(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // A folder no file can be created in, whoever runs the test.
    log::ScopedCapture capture;
    EXPECT_FALSE(probe_install_dir_task(dir.path() / "missing"));
    // Counted before the second failing probe below, which runs under the same capture and could
    // add a line.
    EXPECT_EQ(capture.count("install directory is not writable"), 1u);
    touch(dir.path() / "file");
    EXPECT_FALSE(probe_install_dir_task(dir.path() / "file"));
}

TEST(UpdateRemoveTree, MissingIsSuccessAndALinkGoesAlone) {
    TempDir dir;
    EXPECT_TRUE(remove_tree_if_present(dir.path() / "missing").ok());
    touch(dir.path() / "target" / "file");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
    EXPECT_TRUE(remove_tree_if_present(dir.path() / "link").ok());
    // symlink_status looks at the link itself. A plain exists would follow it, and a link left
    // dangling would pass for a removed one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
    EXPECT_TRUE(fs::exists(dir.path() / "target" / "file"));
    EXPECT_TRUE(remove_tree_if_present(dir.path() / "target").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

}  // namespace
}  // namespace quorvale::agent::update::install
