/*
 * Runs the macOS installation against shell scripts that take the place of the system tools, so
 * signatures, archives and disk images can be made to succeed or fail at will. The fixture lays
 * out the folders and default scripts, install() drives install_package to its end, and the tests
 * then compare the bundles on disk, the error and the recorded tool calls. The last two tests need
 * no tools: they call the bundle swap with its recovery, and the search for the running bundle,
 * directly.
 */
#include "update/install/macos.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "platform/platform_tools.hpp"

namespace quorvale::agent::update::install::macos {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;

// Each script first appends its own name and arguments to calls.log beside it and only then runs
// `body`, so a call that fails is recorded too. Writing a script again replaces its behaviour but
// keeps the log.
void script(const fs::path& path, const std::string& body) {
    // $* joins the arguments with spaces, so the log shows their order but not where an argument
    // containing a space begins or ends.
    std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls.log\"\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Stand-in tools in a folder the tool table is pointed at, and the folders of one install: the
// running bundle "<apps>/Quorvale Beta.app" holding "old", the two staging folders.
class MacosInstallTest : public ::testing::Test {
protected:
    // The variable has to be set before the first tool lookup. The default codesign prints the
    // team with spaces around it, so the installer has to trim the value before comparing it with
    // TEAM1.
    void SetUp() override {
        ::setenv("QUORVALE_TEST_PLATFORM_TOOLS", tools_.c_str(), 1);
        fs::create_directories(tools_);
        script(tools_ / "probe", "");
        // The probe script exists only for this question and is looked up, not run, so it leaves
        // no line in calls.log. Skipping returns from SetUp at once; the folders below are then
        // not made.
        if (!platform::platform_tool("/usr/bin/probe")) GTEST_SKIP() << "this build has no stand-ins for platform tools";
        fs::create_directories(app_);
        // The marker file tells the bundles apart: "old" in the running one, "new" in the one the
        // tar script creates.
        std::ofstream(app_ / "old") << "old";
        fs::create_directories(app_staging_);
        fs::create_directories(package_staging_);
        // The new app's team unless a test says otherwise; verification passes.
        script(tools_ / "codesign",
               "case \"$1\" in --verify) exit 0;; esac\n"
               "echo 'Executable=x' >&2\necho '  TeamIdentifier=  TEAM1  ' >&2\n");
        // Unpacks a bundle one folder down in the folder given after -C.
        script(tools_ / "tar", "mkdir -p \"$4/top/Quorvale.app\" && echo new > \"$4/top/Quorvale.app/new\"\n");
    }
    // Clears the variable because the folder it names disappears with the fixture's TempDir.
    void TearDown() override { ::unsetenv("QUORVALE_TEST_PLATFORM_TOOLS"); }

    // The package is a placeholder whose content the scripts do not read; its name is what selects
    // the path through the installer. Team and pid match the fixture: TEAM1 is what the default
    // codesign prints, and 4711 reappears in the backup name.
    Result<void, InstallError> install(const std::string& package_name) {
        const fs::path package = dir_.path() / package_name;
        std::ofstream(package) << "package";
        return testing::run(*runtime_, install_package({.package = package,
                                                        .package_staging = package_staging_,
                                                        .app_staging = app_staging_,
                                                        .app = app_,
                                                        .app_name = "Quorvale Beta.app",
                                                        .expected_team = "TEAM1",
                                                        .pid = 4711}));
    }
    std::string calls() const { return read_file(tools_ / "calls.log"); }

    // Members are initialised in the order of declaration, so dir_ must stay ahead of the paths
    // built from it, and apps_ ahead of app_.
    TempDir dir_;
    fs::path tools_ = dir_.path() / "tools";
    fs::path apps_ = dir_.path() / "Applications";
    fs::path app_ = apps_ / "Quorvale Beta.app";
    fs::path app_staging_ = apps_ / ".quorvale-staging-4711";
    fs::path package_staging_ = dir_.path() / "updates" / "0.7.0" / "staging";
    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
};

TEST_F(MacosInstallTest, ASignedArchiveOfTheSameTeamReplacesTheRenamedBundle) {
    // A leftover with exactly the backup's name: it must be cleared away first, or the old bundle
    // could not take that name.
    fs::create_directories(apps_ / ".Quorvale Beta.app.old-4711" / "stale");
    auto installed = install("Agent.TGZ");
    ASSERT_TRUE(installed.ok()) << installed.error().display();
    // The newline comes from echo in the tar script.
    EXPECT_EQ(read_file(app_ / "new"), "new\n");
    EXPECT_EQ(read_file(apps_ / ".Quorvale Beta.app.old-4711" / "old"), "old");
    EXPECT_FALSE(fs::exists(apps_ / ".Quorvale Beta.app.old-4711" / "stale"));
    const std::string tar_call = "tar -xzf " + (dir_.path() / "Agent.TGZ").string() + " -C " + app_staging_.string() + "\n";
    // The whole log is compared, which fixes the order: unpack, verify the signature, then read
    // the team. An additional tool call would fail the test as well.
    EXPECT_EQ(calls(), tar_call + "codesign --verify --deep --strict " + (app_staging_ / "top/Quorvale.app").string() + "\n" +
                           "codesign -dv --verbose=2 " + (app_staging_ / "top/Quorvale.app").string() + "\n");
}

// Rows differ in the package name and in what codesign says. Quorvale.dmg.zip shows that the end
// of the name decides, not a .dmg in the middle, and that the message gives the name in lower
// case.
TEST_F(MacosInstallTest, RefusalsLeaveTheRunningBundleAlone) {
    const struct {
        const char* what;
        std::string package;
        std::string codesign;  // empty: the fixture's
        std::string text;
        protocol::UpdateFailureKind kind;
    } rows[] = {
        {"another team", "a.tar.gz", "case \"$1\" in --verify) exit 0;; esac\necho TeamIdentifier=OTHER >&2\n",
         "invalid update package: the new app is signed by team OTHER, expected TEAM1", protocol::UpdateFailureKind::verify},
        {"no team", "a.tar.gz", "case \"$1\" in --verify) exit 0;; esac\necho 'TeamIdentifier=not set' >&2\n",
         "invalid update package: the new app has no Developer ID team", protocol::UpdateFailureKind::verify},
        {"a broken signature", "a.tgz", "echo 'a sealed resource is missing' >&2\nexit 1\n",
         "invalid update package: the new app failed code signature verification: a sealed resource is missing",
         protocol::UpdateFailureKind::verify},
        {"a zip", "Quorvale.dmg.zip", "", "invalid update package: unsupported macOS package: quorvale.dmg.zip",
         protocol::UpdateFailureKind::verify},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.codesign.empty()) script(tools_ / "codesign", row.codesign);
        auto refused = install(row.package);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), row.text);
        EXPECT_EQ(refused.error().failure_kind(), row.kind);
        EXPECT_EQ(read_file(app_ / "old"), "old");
        // The absent backup shows that the refusal came before the running bundle was renamed.
        EXPECT_FALSE(fs::exists(apps_ / ".Quorvale Beta.app.old-4711"));
        // The rows share one fixture, so a bundle unpacked by this row must not be there for the
        // next.
        fs::remove_all(app_staging_);
        fs::create_directories(app_staging_);
    }
}

TEST_F(MacosInstallTest, ALongToolFailureKeepsItsLast600Characters) {
    // Writes 300 times a, 600 times b, then a space and a newline. The expected 600 b require
    // trimming before cutting; the other way round only 598 would be left.
    script(tools_ / "tar", "head -c 300 /dev/zero | tr '\\0' 'a' >&2\nhead -c 600 /dev/zero | tr '\\0' 'b' >&2\nprintf ' \\n' >&2\nexit 3\n");
    auto failed = install("a.tar.gz");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "/usr/bin/tar failed (exit status: 3): " + std::string(600, 'b'));
    EXPECT_EQ(failed.error().failure_kind(), protocol::UpdateFailureKind::install);
    // The limit counts characters, not bytes: the two-byte letter and 599 x make 600 characters in
    // 601 bytes and survive whole. In the next case the invalid byte is the 601st from the end and
    // is dropped.
    EXPECT_EQ(summarize_output("  \xc3\xa9" + std::string(599, 'x') + "\n"), "\xc3\xa9" + std::string(599, 'x'));
    EXPECT_EQ(summarize_output("\xff" + std::string(600, 'x')), std::string(600, 'x'));
}

TEST_F(MacosInstallTest, ADiskImageIsDetachedWithForceAfterAFailedDetach) {
    // Attach reports success without mounting anything, so the mount folder has no app in it. A
    // plain detach exits with 16 and only the forced one works.
    script(tools_ / "hdiutil", "[ \"$1\" = detach ] && [ \"$2\" != -force ] && exit 16\nexit 0\n");
    log::ScopedCapture logs;
    auto failed = install("Quorvale.dmg");
    ASSERT_FALSE(failed.ok());
    // The missing app remains the reported error; the failed detach appears only in the log.
    EXPECT_EQ(failed.error().display(), "invalid update package: the disk image does not contain Quorvale.app");
    const fs::path mount = package_staging_ / "mnt";
    EXPECT_EQ(calls(), "hdiutil attach -nobrowse -noautoopen -readonly -mountpoint " + mount.string() + " " +
                           (dir_.path() / "Quorvale.dmg").string() + "\nhdiutil detach " + mount.string() +
                           "\nhdiutil detach -force " + mount.string() + "\n");
    EXPECT_FALSE(fs::exists(mount));
    bool warned = false;
    // One matching record is enough, since the flag stays true once set.
    for (const auto& record : logs.records()) {
        warned = warned || (record.message == "hdiutil detach did not succeed" && record.field("force") == "false");
    }
    EXPECT_TRUE(warned);
}

TEST_F(MacosInstallTest, AFailedMoveIntoPlacePutsTheOldBundleBack) {
    // The team is read last before the swap: taking the new app away then makes its move fail.
    script(tools_ / "codesign", "case \"$1\" in --verify) exit 0;; esac\necho TeamIdentifier=TEAM1 >&2\nrm -rf \"$3\"\n");
    // In the reading call the arguments are -dv, --verbose=2 and the bundle, so $3 is the path
    // that gets deleted. The verifying call leaves the script earlier, at exit 0.
    auto failed = install("a.tar.gz");
    ASSERT_FALSE(failed.ok());
    // The text is taken from the system's error code, because its wording differs between
    // platforms.
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(failed.error().display(), "move the new app to " + app_.string() + ": " + missing.message() + " (os error " +
                                            std::to_string(missing.value()) + ")");
    EXPECT_EQ(failed.error().failure_kind(), protocol::UpdateFailureKind::install);
    EXPECT_EQ(read_file(app_ / "old"), "old");
    // The backup is gone because it was moved back, not copied.
    EXPECT_FALSE(fs::exists(apps_ / ".Quorvale Beta.app.old-4711"));
}

// A bundle swap is undone from wherever it stopped unless the new app itself confirms it.
TEST(MacosAppSwap, ThePreviousBundleComesBackUnlessTheNewAppConfirms) {
    // The text in the executable's place says which bundle a path holds after the renames.
    const auto bundle = [](const fs::path& path, const std::string& version) {
        fs::create_directories(path / "Contents" / "MacOS");
        std::ofstream(path / "Contents" / "MacOS" / "quorvale-agent") << version;
    };
    const struct {
        const char* what;
        bool exchanged;    // the two names changed places before the swap stopped
        bool from_inside;  // the process that finds the journal runs from the new app
    } rows[] = {
        {"complete, found by another program", true, false},
        {"stopped before the exchange", false, false},
        {"complete, found by the new app", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path app = dir.path() / "Quorvale.app";
        const fs::path staged = dir.path() / ".staging" / "Quorvale.app";
        const fs::path backup = dir.path() / ".Quorvale.app.old-1";
        bundle(app, "old");
        bundle(staged, "new");
        // A finished swap still leaves a journal behind, and journalled_app reads the affected
        // bundle from it. The swap stays open until recover_app_swap settles it.
        ASSERT_TRUE(swap_app(staged, app, backup).ok());
        EXPECT_EQ(read_file(app / "Contents" / "MacOS" / "quorvale-agent"), "new");
        EXPECT_EQ(read_file(backup / "Contents" / "MacOS" / "quorvale-agent"), "old");
        ASSERT_EQ(journalled_app(dir.path()), std::optional<fs::path>(app));
        if (!row.exchanged) {
            // As a kill between the staging and the exchange leaves it.
            fs::rename(app, dir.path() / "x");
            fs::rename(backup, app);
            fs::rename(dir.path() / "x", backup);
        }
        const fs::path running = row.from_inside ? app / "Contents" / "MacOS" / "quorvale-agent" : dir.path() / "other";
        std::ofstream(dir.path() / "other") << "another program";
        const auto outcome = recover_app_swap(dir.path(), running);
        // Confirmed or undone, the journal must be gone, or the next start would deal with the
        // same swap again.
        EXPECT_FALSE(journalled_app(dir.path()).has_value());
        if (row.from_inside) {
            EXPECT_EQ(outcome, replace::SwapOutcome::confirmed);
            EXPECT_EQ(read_file(app / "Contents" / "MacOS" / "quorvale-agent"), "new");
            continue;
        }
        EXPECT_EQ(outcome, replace::SwapOutcome::undone);
        EXPECT_EQ(read_file(app / "Contents" / "MacOS" / "quorvale-agent"), "old");
        EXPECT_FALSE(fs::exists(backup));
        // The new bundle waits under a leftover name for the next clean-up.
        bool aside = false;
        // Only the prefix is compared, as the rest of the name is left open.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            aside = aside || entry.path().filename().string().starts_with(".Quorvale.app.old-undone-");
        }
        EXPECT_TRUE(aside);
    }
}

// With a bundle nested in another, the search must not stop at the nearest .app. A folder called
// just .app does not count, nor does .App with a capital letter.
TEST(MacosLocateApp, TheOutermostBundleWins) {
    EXPECT_EQ(locate_running_app("/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/quorvale-agent").value(),
              fs::path("/Applications/Outer.app"));
    for (const char* path : {"/opt/quorvale/quorvale-agent", "/x/.app/agent", "/x/Quorvale.App/agent"}) {
        auto missing = locate_running_app(path);
        ASSERT_FALSE(missing.ok()) << path;
        EXPECT_EQ(missing.error().display(), "locate the running Quorvale.app: not running from an .app bundle");
    }
}

}  // namespace
}  // namespace quorvale::agent::update::install::macos
