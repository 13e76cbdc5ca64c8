// registry_test.cpp: the browser registration on disk and read back: the launcher script and the
// manifests against golden files, the installed rule, the denied list, the relay's execute bits,
// the inspection's states and problems, the choice of the start-up check and the relay probes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "nmh/registration_state.hpp"
#include "nmh/probes.hpp"
#include "nmh/registration_check.hpp"
#include "nmh/registry.hpp"

namespace quorvale::agent::nmh {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

// Reads an expected file from the source folder, so the sources must be present when the test
// runs. Paths under the temporary folder differ from run to run, hence the placeholder. Just its
// first occurrence is replaced, and a text without it is returned as it is.
std::string golden(std::string_view name, std::string_view placeholder, const std::string& value) {
    const fs::path folder = fs::path(__FILE__).parent_path() / "golden";
    std::string text = read_file(folder / std::string(name));
    const auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

// If stat fails, the zeroed struct yields mode 0, which equals none of the modes expected in these
// tests, so a missing file shows up as a wrong mode.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Builds a small machine in a temporary folder: a program folder with the agent and its relay, and
// a home that does not exist until a test installs a browser or writes into it. RegistryPlace
// carries these locations into the code under test, so the real home and the real browsers are not
// involved.
class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() {
        // The relay is looked up beside the running program, so both files have to lie in the same
        // folder.
        fs::create_directories(bin());
        write_file(bin() / "quorvale-agent", "agent");
        write_file(relay(), "relay");
        ::chmod(relay().c_str(), 0755);
        place.home = home();
        place.executable = [this]() -> Result<fs::path, std::error_code> { return bin() / "quorvale-agent"; };
        // The lambda reads `owner` when it is called, not now, so a test can change the answer in
        // the middle by assigning the field.
        place.file_owner = [this]() -> Result<uid_t, std::error_code> { return owner; };
    }
    fs::path home() const { return temp.path() / "home"; }
    fs::path base() const { return home() / ".local/share"; }
    fs::path bin() const { return temp.path() / "bin"; }
    fs::path relay() const { return bin() / "quorvale_nmh"; }
    fs::path launcher() const { return base() / "quorvale/quorvale_nmh.sh"; }
    // The browsers' own folders, where their Linux builds read host manifests.
    fs::path config() const { return home() / ".config"; }
    fs::path chrome_manifest() const { return config() / "google-chrome/NativeMessagingHosts/com.quorvale.nmh.json"; }
    fs::path firefox_manifest() const { return home() / ".mozilla/native-messaging-hosts/com.quorvale.nmh.json"; }
    // Creates the browser's own folder and nothing below it. That is enough to count as installed;
    // NativeMessagingHosts is left for the registration to create.
    void install(std::string_view folder) { fs::create_directories(config() / std::string(folder)); }
    void install_firefox() { fs::create_directories(home() / ".mozilla"); }
    NmhInspection inspect() const { return inspect_registrations(place); }

    test_files::TempDir temp;
    RegistryPlace place;
    // The uid that place.file_owner hands out. Setting it to a different one makes the files on
    // disk look foreign without chown, which would need root.
    uid_t owner = ::geteuid();
};

TEST_F(RegistryTest, RegistrationWritesTheGoldenFilesIntoInstalledBrowsersOnly) {
    install("google-chrome");
    install_firefox();
    // Has to exist before the registration runs, since its records are counted below.
    log::ScopedCapture log;
    auto denied = register_relay(place, relay());
    ASSERT_TRUE(denied.ok()) << denied.error().display();
    EXPECT_TRUE(denied.value().empty());
    EXPECT_EQ(read_file(launcher()), golden("launcher.sh", "@RELAY@", relay().string()));
    EXPECT_EQ(read_file(chrome_manifest()), golden("chromium_manifest.json", "@LAUNCHER@", launcher().string()));
    EXPECT_EQ(read_file(firefox_manifest()), golden("firefox_manifest.json", "@LAUNCHER@", launcher().string()));
    // Exact modes: the launcher has to be executable, the manifest merely readable.
    EXPECT_EQ(mode_of(launcher()), 0755u);
    EXPECT_EQ(mode_of(chrome_manifest()), 0644u);
    // No folder of a browser that is not there; no temporary file left.
    EXPECT_FALSE(fs::exists(config() / "chromium"));
    EXPECT_FALSE(fs::exists(config() / "microsoft-edge"));
    EXPECT_FALSE(fs::exists(base() / "Google")) << "nothing goes where only the macOS builds look";
    // Walks the whole home, because temporary files are made beside their targets in several
    // folders.
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    int written = 0;
    // Each comparison adds 0 or 1. The expected 2 are Chrome and Firefox, the two browsers
    // installed above.
    for (const auto& record : log.records()) written += record.message == "NMH manifest written";
    EXPECT_EQ(written, 2);

    const NmhInspection inspection = inspect();
    EXPECT_EQ(inspection.launcher_state, LauncherState::Current);
    EXPECT_EQ(inspection.launcher_target, relay().string());
    // The order matters: the checks below pick entries by position, 0 for Chrome, 5 for Edge, 8
    // for Brave and 11 for Firefox. A browser added in the middle shifts them.
    const std::vector<std::string> labels = {"Chrome", "Chrome Beta", "Chrome Dev", "Chrome Canary", "Chromium", "Edge",
                                             "Edge Beta", "Edge Dev", "Brave", "Vivaldi", "Thorium", "Firefox"};
    // An ASSERT, because the loop and the fixed positions after it would otherwise read past the
    // end of a shorter list.
    ASSERT_EQ(inspection.browsers.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(inspection.browsers[i].browser, labels[i]) << i;
    EXPECT_TRUE(inspection.browsers[0].ok && inspection.browsers[0].installed);
    EXPECT_TRUE(inspection.browsers[11].ok && inspection.browsers[11].installed);
    EXPECT_EQ(inspection.browsers[11].manifest, firefox_manifest().string());
    EXPECT_EQ(inspection.browsers[8].manifest,
              (config() / "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.quorvale.nmh.json").string());
    EXPECT_FALSE(inspection.browsers[5].installed);
    // A browser that is not installed still gets an entry, with the path where its manifest would
    // be and a problem that says it is missing.
    EXPECT_EQ(inspection.browsers[5].problem, "manifest file missing: " + (config() / "microsoft-edge/NativeMessagingHosts/com.quorvale.nmh.json").string());
    EXPECT_EQ(inspection.chromium_manifest, chrome_manifest().string());
    EXPECT_TRUE(inspection.foreign_owned.empty());
    // Ten browsers have no manifest here, yet the registration is up to date: absent ones do not
    // count. No probe verdict is needed, as the launcher already points at our own relay.
    EXPECT_TRUE(decide_registration(inspection, std::nullopt).up_to_date);
}

TEST_F(RegistryTest, WithoutAHomeNothingIsWrittenAndTheInspectionReportsTheRelayOnly) {
    // Without a home there is no place for the launcher script, and the registration has to fail
    // before it writes anything.
    place.home.reset();
    auto denied = register_relay(place, relay());
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().display(), "cannot determine home directory for wrapper script");
    const auto inspection = inspect();
    EXPECT_EQ(inspection.relay, relay().string());
    EXPECT_TRUE(inspection.launcher_script.empty());
    EXPECT_TRUE(inspection.browsers.empty());
    EXPECT_TRUE(inspection.chromium_manifest.empty());
    // The fixture has not created the home folder, so its existence would mean that something was
    // written after all.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(RegistryTest, ARelayPathWithAQuoteIsQuotedAndReadBackAsTheSamePath) {
    const fs::path quoted_bin = temp.path() / "it's here";
    fs::create_directories(quoted_bin);
    write_file(quoted_bin / "quorvale-agent", "agent");
    write_file(quoted_bin / "quorvale_nmh", "relay");
    // Points the lookup at the new folder, so that the inspection compares the launcher with this
    // relay and not with the fixture's.
    place.executable = [quoted_bin]() -> Result<fs::path, std::error_code> { return quoted_bin / "quorvale-agent"; };
    ASSERT_TRUE(register_relay(place, quoted_bin / "quorvale_nmh").ok());
    // In the script the text reads it'\''s here: the quoted stretch is closed, an escaped quote
    // follows, and a new stretch is opened. This is how a single quote gets into a single-quoted
    // shell word.
    EXPECT_NE(read_file(launcher()).find("it'\\''s here"), std::string::npos);
    // The way back: reading the exec line must undo the quoting and arrive at the same file.
    EXPECT_EQ(inspect().launcher_state, LauncherState::Current);
}

TEST_F(RegistryTest, LauncherStatesFollowTheExecLine) {
    const fs::path other = temp.path() / "other/quorvale_nmh";
    fs::create_directories(other.parent_path());
    write_file(other, "x");
    // A second way to the same relay. The row that uses it must be Current although the path
    // differs in spelling, and the target must be reported as written in the script, not resolved.
    fs::create_directory_symlink(bin(), temp.path() / "linked");
    struct Row {
        std::string text;
        mode_t mode;
        LauncherState state;
        std::string target;
    };
    // Both the exec line and the file mode decide. The right path with mode 0644 is Broken but
    // still reports its target. An unquoted path, an unclosed quote or a script with no exec line
    // is Broken with an empty target. In the last row '/no', an escaped slash and 'such' join to
    // /no/such, and the x ends the word.
    const std::vector<Row> rows = {
        {"#!/bin/sh\nexec '" + relay().string() + "' \"$@\"\n", 0755, LauncherState::Current, relay().string()},
        {"#!/bin/sh\n  exec '" + (temp.path() / "linked/quorvale_nmh").string() + "'\n", 0700, LauncherState::Current,
         (temp.path() / "linked/quorvale_nmh").string()},
        {"#!/bin/sh\nexec '" + other.string() + "' \"$@\"\n", 0755, LauncherState::OtherInstall, other.string()},
        {"#!/bin/sh\nexec '" + relay().string() + "' \"$@\"\n", 0644, LauncherState::Broken, relay().string()},
        {"#!/bin/sh\nexec " + relay().string() + " \"$@\"\n", 0755, LauncherState::Broken, ""},
        {"#!/bin/sh\nexec '" + relay().string() + "\n", 0755, LauncherState::Broken, ""},
        {"#!/bin/sh\necho nothing\n", 0755, LauncherState::Broken, ""},
        {"#!/bin/sh\nexec '/no/such/relay'\n", 0755, LauncherState::Broken, "/no/such/relay"},
        // Quoted stretches and escapes join into one word; a plain letter ends it.
        {"#!/bin/sh\nexec '/no'\\/'such'x\n", 0755, LauncherState::Broken, "/no/such"},
    };
    fs::create_directories(launcher().parent_path());
    // The folder exists and the script does not, which is Missing and not Broken.
    EXPECT_EQ(inspect().launcher_state, LauncherState::Missing);
    for (const auto& row : rows) {
        write_file(launcher(), row.text);
        ::chmod(launcher().c_str(), row.mode);
        const auto inspection = inspect();
        EXPECT_EQ(inspection.launcher_state, row.state) << row.text;
        EXPECT_EQ(inspection.launcher_target, row.target) << row.text;
    }
}

// Calls inspect_browser directly on one folder, so that each fault of a manifest can be shown
// alone.
TEST_F(RegistryTest, EachBrowserManifestProblemIsNamed) {
    const fs::path dir = config() / "google-chrome/NativeMessagingHosts";
    fs::create_directories(dir);
    const std::string manifest = (dir / "com.quorvale.nmh.json").string();
    const std::string expected = launcher().string();
    const std::string edge(kEdgeOrigin);
    // `edge` says whether the manifest must also allow the Edge origin; `problem` is the expected
    // start of the message, empty when the manifest is in order.
    struct Row {
        std::string text;
        bool edge;
        std::string problem;
    };
    // The third and the fourth row hold the same text and differ in `edge` alone, so the origin is
    // demanded only where it is asked for. Extra keys and further origins do no harm, as the
    // second row shows. Valid JSON that is not an object counts as not pointing to the launcher.
    const std::vector<Row> rows = {
        {R"({"path":")" + expected + R"(","allowed_origins":[")" + edge + R"("]})", true, ""},
        {R"({"extra":1,"allowed_origins":["x",")" + edge + R"("],"path":")" + expected + R"("})", true, ""},
        {R"({"path":")" + expected + R"("})", false, ""},
        {R"({"path":")" + expected + R"("})", true, "missing Edge origin in manifest: " + manifest},
        {R"({"path":"/elsewhere"})", true, "manifest does not point to the launcher script: " + manifest},
        {R"(["path"])", true, "manifest does not point to the launcher script: " + manifest},
        {R"({"path":)", true, "manifest is not valid JSON: " + manifest + ": "},
    };
    for (const auto& row : rows) {
        write_file(dir / "com.quorvale.nmh.json", row.text);
        const auto entry = inspect_browser(dir, true, expected, row.edge);
        // Compares as much as the row gives, since the message for bad JSON goes on with the
        // parser's own words. An empty expectation matches any message here; for those rows the
        // check of `ok` below does the work.
        EXPECT_EQ(entry.problem.substr(0, row.problem.size()), row.problem) << row.text;
        EXPECT_EQ(entry.ok, row.problem.empty()) << row.text;
        // The label comes from the folder, so it stays Chrome also in the rows that demand the
        // Edge origin.
        EXPECT_EQ(entry.browser, "Chrome");
    }
}

TEST_F(RegistryTest, FilesOfAnotherUserAreListedAndTheirRelayIsLeftAlone) {
    install("google-chrome");
    ASSERT_TRUE(register_relay(place, relay()).ok());
    // From here on the reported owner no longer matches the files, although nothing on disk has
    // changed.
    owner = ::geteuid() + 1;
    const auto inspection = inspect();
    // Folders are listed along with the files in them, and the order is part of the expectation:
    // script, its folder, manifest folder, manifest.
    EXPECT_EQ(inspection.foreign_owned,
              (std::vector<std::string>{launcher().string(), launcher().parent_path().string(),
                                        chrome_manifest().parent_path().string(), chrome_manifest().string()}));
    ::chmod(relay().c_str(), 0644);
    auto restored = restore_relay_exec_permission(place);
    ASSERT_TRUE(restored.ok());
    // False means that nothing was changed. It is not an error, so the result is still ok, and the
    // mode check below confirms that the relay kept 0644.
    EXPECT_FALSE(restored.value());
    EXPECT_EQ(mode_of(relay()), 0644u);
    owner = ::geteuid();
    restored = restore_relay_exec_permission(place);
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored.value());
    EXPECT_EQ(mode_of(relay()), 0755u);
    // A second call finds the bits in place and has nothing to do, so it reports false again.
    EXPECT_FALSE(restore_relay_exec_permission(place).value());
}

TEST_F(RegistryTest, AMissingRelayIsNamedWithTheProgramItWasLookedUpBeside) {
    fs::remove(relay());
    auto found = relay_path(place);
    ASSERT_FALSE(found.ok());
    // rfind with position 0 tests for a prefix; what follows the program's path in the message is
    // left open.
    EXPECT_EQ(found.error().display().rfind("quorvale_nmh not found next to " + (bin() / "quorvale-agent").string() + ". ", 0), 0u);
    const auto inspection = inspect();
    EXPECT_TRUE(inspection.relay.empty());
    // The inspection does not fail without a relay. It leaves the path empty and carries the same
    // text as relay_path.
    EXPECT_EQ(inspection.relay_error, found.error().display());
}

TEST_F(RegistryTest, RefusedFoldersAreNotedOnceAtTheNearestExistingPath) {
    std::vector<fs::path> denied;
    // Google exists and the Chrome folders below it do not. Both refusals therefore lead up to
    // Google, which is noted once.
    fs::create_directories(base() / "Google");
    note_denied_dir(denied, base() / "Google/Chrome/NativeMessagingHosts");
    note_denied_dir(denied, base() / "Google/Chrome Beta/NativeMessagingHosts");
    note_denied_dir(denied, base());
    note_denied_dir(denied, "/no-such-root-folder/a");
    // base() is kept although it is the parent of an entry already there: only equal paths are
    // merged. The last call finds no existing folder until it reaches the root.
    EXPECT_EQ(denied, (std::vector<fs::path>{base() / "Google", base(), "/"}));
}

TEST_F(RegistryTest, AFolderThatRefusesTheManifestIsReportedAndTheOthersAreWritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    // Two browsers are needed: one folder is made read-only, and the other shows that the refusal
    // does not stop the round.
    install("google-chrome");
    install("vivaldi");
    ::chmod((config() / "google-chrome").c_str(), 0500);
    // Mode 0500 lets the folder be entered but nothing be created in it. It is given back right
    // after the call and before the assertions, so the temporary folder can be removed even if one
    // of them ends the test.
    auto written = register_relay(place, relay());
    ::chmod((config() / "google-chrome").c_str(), 0700);
    ASSERT_TRUE(written.ok());
    // The refusal is part of a successful result, and it names the existing folder that refused,
    // not the missing one below it.
    EXPECT_EQ(written.value(), std::vector<fs::path>{config() / "google-chrome"});
    EXPECT_TRUE(fs::exists(config() / "vivaldi/NativeMessagingHosts/com.quorvale.nmh.json"));
}

TEST(RegistryPlaces, TheChromiumFamilyFollowsAnAbsoluteConfigHomeAndFirefoxStaysInTheHome) {
    struct Row {
        const char* name;
        MapEnvironment env;
        std::string chrome;
        std::string firefox;
    };
    // XDG_CONFIG_HOME moves the Chromium family only if it is absolute; the value "cfg" leaves
    // them under /h/.config. Firefox has the same path in all three rows.
    const Row rows[] = {
        {"home only", MapEnvironment{{"HOME", "/h"}}, "/h/.config/google-chrome/NativeMessagingHosts",
         "/h/.mozilla/native-messaging-hosts"},
        {"absolute config home", MapEnvironment{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}},
         "/cfg/google-chrome/NativeMessagingHosts", "/h/.mozilla/native-messaging-hosts"},
        {"relative config home is ignored", MapEnvironment{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}},
         "/h/.config/google-chrome/NativeMessagingHosts", "/h/.mozilla/native-messaging-hosts"},
    };
    for (const auto& row : rows) {
        const RegistryPlace place = registry_place(row.env);
        const auto chromium = chromium_host_dirs(place);
        // With the one Firefox folder this makes the twelve entries that the inspection lists.
        ASSERT_EQ(chromium.size(), 11u) << row.name;
        EXPECT_EQ(chromium.front(), row.chrome) << row.name;
        EXPECT_EQ(browser_label(chromium.front()), "Chrome") << row.name;
        const auto firefox = firefox_host_dirs(place);
        ASSERT_EQ(firefox.size(), 1u) << row.name;
        EXPECT_EQ(firefox.front().first, row.firefox) << row.name;
        EXPECT_EQ(browser_label(firefox.front().first), "Firefox") << row.name;
    }
    // Labels are recognised by the folders in the path. The macOS location is unknown here, and
    // Brave needs its vendor folder in front, as the next two lines show.
    EXPECT_EQ(browser_label("/h/Library/Application Support/Google/Chrome/NativeMessagingHosts"), "Unknown browser");
    EXPECT_EQ(browser_label("/h/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"), "Brave");
    EXPECT_EQ(browser_label("/h/.config/Brave-Browser/NativeMessagingHosts"), "Unknown browser");
}

TEST(RegistryAtomicWrite, ReplacesWholeFilesWithTheirExactMode) {
    test_files::TempDir temp;
    const fs::path target = temp.path() / "file.json";
    // This mask would cut a file created with 0644 down to 0600. The check for 0644 thus shows
    // that the mode is set explicitly and does not depend on the umask.
    const mode_t saved = ::umask(0077);
    ASSERT_TRUE(write_file_atomic(target, "one", 0644).ok());
    ::umask(saved);
    EXPECT_EQ(read_file(target), "one");
    EXPECT_EQ(mode_of(target), 0644u);
    // A stale temporary file of this process is replaced, not appended to.
    write_file(temp.path() / (".file.json." + std::to_string(::getpid()) + ".tmp"), "stale stale stale");
    // The target already exists with mode 0644, so both the content and the mode have to be
    // replaced.
    ASSERT_TRUE(write_file_atomic(target, "two", 0600).ok());
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0600u);
    // One entry is left in the folder: the target itself, with the temporary file gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
    // A path ending in `..` names a folder, so the write is refused before a temporary file is
    // made from it.
    EXPECT_EQ(write_file_atomic(temp.path() / "..", "x", 0644).error().display(), "not a file path: " + (temp.path() / "..").string());
}

TEST(RegistryTransientPaths, BuildAndRelocatedFoldersAreMarkedWhateverTheirCase) {
    // Whole folder names are compared, so target/debugger is not target/debug. Case does not
    // matter, and backslashes separate folders just as slashes do.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"/home/u/src/app/target/debug/quorvale_nmh", true},
        {"/home/u/src/app/target/release/quorvale_nmh", true},
        {"/Users/u/app/build/macos/Build/Products/Debug/quorvale_nmh", true},
        {"/src/build/linux/x64/quorvale_nmh", true},
        {"/tmp/.mount_QuorvaXYZ/usr/bin/quorvale_nmh", true},
        {"/private/var/folders/x/AppTranslocation/ABC/d/Quorvale.app/quorvale_nmh", true},
        {"C:\\src\\build\\windows\\quorvale_nmh", true},
        {"/Applications/Quorvale.app/Contents/MacOS/quorvale_nmh", false},
        {"/opt/target/debugger/quorvale_nmh", false},
    };
    for (const auto& [path, transient] : rows) EXPECT_EQ(is_dev_or_transient_path(path), transient) << path;
}

TEST(RegistrationChoice, WhichRelayIsKeptOrRegistered) {
    test_files::TempDir temp;
    const fs::path own = temp.path() / "app/quorvale_nmh";
    const fs::path other = temp.path() / "other/quorvale_nmh";
    const fs::path dev = temp.path() / "src/target/debug/quorvale_nmh";
    // The relays are created as real files, so that no row is decided by a missing path.
    for (const auto& path : {own, other, dev}) {
        fs::create_directories(path.parent_path());
        write_file(path, "relay");
    }
    const BrowserRegistration fine{.browser = "Chrome", .manifest = "m", .problem = "", .installed = true, .ok = true};
    const BrowserRegistration broken{.browser = "Chrome", .manifest = "m", .problem = "manifest file missing: m", .installed = true, .ok = false};
    // Neither installed nor ok: such a browser must not count as broken, or every machine lacking
    // one of the browsers would be registered again each time.
    const BrowserRegistration absent{.browser = "Edge", .manifest = "e", .problem = "manifest file missing: e", .installed = false, .ok = false};
    // `target` is what the launcher points at now, `relay` is our own. The decision lists, in this
    // order, whether all is up to date, which relay is to stand in the launcher and whether the
    // present target was unreachable.
    struct Row {
        const char* name;
        LauncherState state;
        fs::path target;
        fs::path relay;
        std::vector<BrowserRegistration> browsers;
        bool socket_ready;
        std::optional<bool> probe;  // the probe's verdict, when it runs
        RegistrationDecision decision;
    };
    // Another install's launcher is kept while its relay reaches us, even when a browser has to be
    // repaired; the decision then names the other relay. A target in a build folder is replaced
    // even if it answers. When we run from a build folder ourselves, the other install stays as it
    // is.
    const std::vector<Row> rows = {
        {"missing", LauncherState::Missing, "", own, {fine}, true, std::nullopt, {false, own, false}},
        {"broken", LauncherState::Broken, own, own, {fine}, true, std::nullopt, {false, own, false}},
        {"current, browsers fine", LauncherState::Current, own, own, {fine, absent}, true, std::nullopt, {true, own, false}},
        {"current, a browser broken", LauncherState::Current, own, own, {broken}, true, std::nullopt, {false, own, false}},
        {"other unreachable", LauncherState::OtherInstall, other, own, {fine}, true, false, {false, own, true}},
        {"other from a build folder", LauncherState::OtherInstall, dev, own, {fine}, true, true, {false, own, false}},
        {"other from a build folder, socket not ready", LauncherState::OtherInstall, dev, own, {fine}, false, std::nullopt, {false, own, false}},
        {"other reaches us, browsers fine", LauncherState::OtherInstall, other, own, {fine}, true, true, {true, other, false}},
        {"other reaches us, a browser broken", LauncherState::OtherInstall, other, own, {broken}, true, true, {false, other, false}},
        {"we run from a build folder", LauncherState::OtherInstall, other, dev, {fine}, false, std::nullopt, {true, other, false}},
    };
    for (const auto& row : rows) {
        NmhInspection inspection;
        inspection.relay = row.relay.string();
        inspection.launcher_target = row.target.string();
        inspection.launcher_state = row.state;
        inspection.browsers = row.browsers;
        // An empty `probe` also states that no probe may be asked for. In these rows one is wanted
        // exactly when the launcher belongs to another install and our socket is ready to be
        // reached.
        EXPECT_EQ(needs_relay_probe(inspection, row.socket_ready), row.probe.has_value()) << row.name;
        const auto decision = decide_registration(inspection, row.probe);
        EXPECT_EQ(decision.up_to_date, row.decision.up_to_date) << row.name;
        EXPECT_EQ(decision.relay, row.decision.relay) << row.name;
        EXPECT_EQ(decision.target_unreachable, row.decision.target_unreachable) << row.name;
    }
}

// A shell script relay in `folder`, made executable.
fs::path relay_script(const fs::path& folder, std::string_view name, const std::string& body) {
    const fs::path path = folder / std::string(name);
    // The interpreter line is put in front here, so `body` holds commands alone.
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Signal 0 delivers nothing and just checks that the process exists. An ended child that nobody
// has waited for still exists, so false also shows that it was reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// SIGPIPE is ignored because some of the scripts exit without reading; writing the request to such
// a relay must give an error and not end the test program.
TEST(RelayProbe, AnswersExitsAndSilenceAreTold) {
    ::signal(SIGPIPE, SIG_IGN);
    test_files::TempDir temp;
    const std::string pong = R"({"success":true,"message":"pong","msg_id":1})";
    // The reply is stored as a complete frame, four length bytes and then the body, so the script
    // can send it with a plain cat.
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(pong.size());
    std::memcpy(frame.data(), &length, 4);
    write_file(temp.path() / "pong.bin", frame + pong);
    // Used only for its length. The scripts read 4 + 28 = 32 bytes, which takes in the whole
    // request without waiting for the end of input.
    const std::string request = R"({"action":"ping","msg_id":1})";
    const std::string args_file = (temp.path() / "args").string();

    const auto answering = relay_script(temp.path(), "answers",
        "echo \"$@\" > '" + args_file + "'\nhead -c " + std::to_string(4 + request.size()) + " > /dev/null\ncat '" +
            (temp.path() / "pong.bin").string() + "'\n");
    auto result = probe_relay_stdio_blocking(answering, {std::string(kPrimaryOrigin)});
    EXPECT_TRUE(result.ok()) << result.display();
    // The relay must receive the origin as its one argument; the line feed comes from echo.
    EXPECT_EQ(read_file(args_file), std::string(kPrimaryOrigin) + "\n");

    const auto failing = relay_script(temp.path(), "fails", "exit 1\n");
    result = probe_relay_stdio_blocking(failing, {});
    // The exit status is reported in place of a bare read error, so the reason can be told from a
    // timeout.
    EXPECT_EQ(result.display(), "exited without replying (exit status: 1)");

    // Reads everything and says nothing: the exchange times out and the relay is ended.
    const auto silent = relay_script(temp.path(), "silent", "echo $$ > '" + (temp.path() / "pid").string() + "'\nexec sleep 30\n");
    // The message counts whole seconds, so 300 ms shows as 0s. The script's exec lets sleep take
    // over the shell's process, and the pid written before it is therefore the one the probe has
    // to end.
    result = probe_relay_stdio_blocking(silent, {}, std::chrono::milliseconds(300));
    EXPECT_EQ(result.display(), "no reply: timed out after 0s");
    const pid_t pid = std::stoi(read_file(temp.path() / "pid"));
    // The relay would sleep for 30 seconds, so its absence now means the probe ended it and
    // collected it.
    EXPECT_FALSE(process_alive(pid));

    const auto wrong = relay_script(temp.path(), "wrong", "head -c " + std::to_string(4 + request.size()) +
                                                              " > /dev/null\nprintf '\\002\\000\\000\\000{}'\n");
    // The script answers with a well-formed frame of length 2 that holds {}. Valid JSON is not
    // enough: anything but the pong is a failure, and the text received goes into the detail.
    result = probe_relay_stdio_blocking(wrong, {});
    EXPECT_EQ(result.kind, RelayProbeResult::Kind::failed);
    EXPECT_EQ(result.detail, "unexpected IPC ping response: {}");

    result = probe_relay_stdio_blocking(temp.path() / "no-such-relay", {});
    // A relay that cannot be started has a kind of its own, apart from one that ran and failed.
    EXPECT_EQ(result.kind, RelayProbeResult::Kind::launch_failed);
    EXPECT_EQ(result.display().rfind("cannot start: ", 0), 0u);
}

TEST(RelayProbe, IpcPingNeedsASocketThatAnswersPong) {
    test_files::TempDir temp;
    EXPECT_EQ(ipc_ping_blocking(std::nullopt, std::chrono::seconds(1)).error().display(),
              "native messaging IPC endpoint is unavailable (no home directory / account name)");
    const fs::path socket = temp.path() / "s.sock";
    // Nothing exists at the path yet, so the connection itself fails.
    EXPECT_FALSE(ipc_ping_blocking(socket, std::chrono::seconds(1)).ok());
    // A listener that accepts and never answers.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Nobody calls accept, but the system completes connections into the backlog. The ping can
    // thus connect and send, and it is the wait for the reply that runs out.
    ASSERT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(ipc_ping_blocking(socket, std::chrono::milliseconds(200)).error().display(), "IPC ping timed out");
    ::close(listener);
}

}  // namespace
}  // namespace quorvale::agent::nmh
