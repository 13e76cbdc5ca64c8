// permission_test.cpp: what a failed access allows, who owns new files, and the repair through a
// stand-in osascript (the real one would show the administrator dialog). The repair script itself
// runs for real under /bin/sh with a chown stand-in that only records what it was asked.
#include "permission/permission.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../test_runtime.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "ports/diagnostics_service.hpp"
#include "permission/fs_util.hpp"
#include "platform/posix_process_runner.hpp"
#include "platform/recording_process_runner.hpp"
#include "platform/settings_pane.hpp"

namespace quorvale::agent::permission {
namespace {

namespace fs = std::filesystem;
using Kind = PermissionRepairError::Kind;
using test_files::lines_of;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// Writes an executable shell script and returns its path. The owner's execute permission has to be
// set explicitly for the process runner to start it. Writing a name that already exists in the
// directory replaces that tool, which later tests use to swap in another chown or id.
fs::path script(const fs::path& dir, const char* name, const std::string& body) {
    const fs::path path = dir / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Tools in a temporary directory: an osascript that records its arguments one per line and then
// does what `osascript_body` says, and plain files standing in for the other programs.
struct FakeTools {
    // Must stay declared before record, whose initializer uses this directory's path; members are
    // initialized in declaration order.
    TempDir dir;
    fs::path record = dir.path() / "osascript-args";
    Tools tools;

    explicit FakeTools(const std::string& osascript_body = "exit 0") {
        // The arguments are recorded before the given body runs, so they are kept even when the
        // body fails or replaces the shell. The single > truncates the file, which means it holds
        // the latest call only. An argument containing a line break would be spread over several
        // lines.
        tools.osascript = script(dir.path(), "osascript", "printf '%s\\n' \"$@\" > '" + record.string() + "'\n" + osascript_body);
        tools.sh = "/bin/sh";
        tools.chown = script(dir.path(), "chown", "exit 0");
        tools.chmod = script(dir.path(), "chmod", "exit 0");
        tools.id = script(dir.path(), "id", "echo user1");
    }
};

TEST(Permission, ClassificationFollowsTheRulesInOrder) {
    struct Case {
        const char* name;
        AccessFailure failure;
        AccessRepairDecision expected;
    };
    const fs::path dir = "/Users/u/Downloads";
    // The expected plan for user 501 has the one entry dir; only the recursion flag varies between
    // the cases.
    const auto chown = [&](bool recursive) {
        return AccessRepairDecision(Elevate{PermissionPlan{PermissionPlan::Chown{501, {{dir, recursive}}}}});
    };
    using L = LocationClass;
    // The fields of a failure are the path, the principal, whether access was denied, the error
    // number, the owner, the current user and the location class. Each row also meets conditions
    // of later rules where it can, which fixes the order: the first has EPERM and a matching
    // owner, yet the protected location decides. A denial with EPERM means a privacy permission,
    // whoever the owner is; only a denial with EACCES gets as far as comparing 501 with the owner.
    const std::vector<Case> cases = {
        {"protected comes first", {dir, "u", true, EPERM, 501, 501, L::Protected}, NotRepairable{"system or home directory"}},
        {"privacy even in an owned tree", {dir, {}, true, EPERM, 0, 501, L::OwnedTree}, PrivacyPermission{}},
        {"not denied", {dir, {}, false, EACCES, 0, 501, L::OwnedTree}, NotRepairable{"not a permission-bits error"}},
        {"EPERM without denial", {dir, {}, false, EPERM, 0, 501, L::OwnedTree}, NotRepairable{"not a permission-bits error"}},
        {"another error number", {dir, {}, true, ENOENT, 0, 501, L::OwnedTree}, NotRepairable{"not a permission-bits error"}},
        {"current user unknown", {dir, {}, true, EACCES, 0, std::nullopt, L::OwnedTree}, NotRepairable{"current user unknown"}},
        {"owned by the current user, owned tree", {dir, {}, true, EACCES, 501, 501, L::OwnedTree}, OwnedByCurrentUser{dir}},
        {"owned by the current user, shared", {dir, {}, true, EACCES, 501, 501, L::Shared}, OwnedByCurrentUser{dir}},
        {"owned tree: recursive chown", {dir, {}, true, EACCES, 0, 501, L::OwnedTree}, chown(true)},
        {"owner unknown: still a chown", {dir, {}, true, EACCES, std::nullopt, 501, L::OwnedTree}, chown(true)},
        {"single entry: one chown", {dir, {}, true, EACCES, 0, 501, L::SingleEntry}, chown(false)},
        {"shared with a principal: grant",
         {dir, "user1", true, EACCES, 0, 501, L::Shared},
         Elevate{PermissionPlan{PermissionPlan::Grant{"user1", dir}}}},
        {"shared without a principal", {dir, {}, true, EACCES, 0, 501, L::Shared}, NotRepairable{"current user unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_failure(c.failure), c.expected);
    }
}

TEST(Permission, PlansFromPathsAndTheirDebugRendering) {
    // Entries made from bare paths are not recursive; a caller that wants a whole tree has to set
    // the flag itself.
    const auto entries = PermissionPlan::entries_from_paths({"/a", "/b c"});
    EXPECT_EQ(entries, (std::vector<PermissionEntry>{{"/a", false}, {"/b c", false}}));
    // The rendering quotes paths and escapes quotation marks inside them. It also ends up in the
    // "op" field of the repair log, so a change here changes the log as well.
    EXPECT_EQ(debug_text(PermissionPlan{PermissionPlan::Chown{501, {{"/a", true}, {"/b \"c\"", false}}}}),
              R"(Chown { uid: 501, entries: [PermissionEntry { path: "/a", recursive: true }, )"
              R"(PermissionEntry { path: "/b \"c\"", recursive: false }] })");
    EXPECT_EQ(debug_text(PermissionPlan{PermissionPlan::Grant{"user1", "/Shared/Downloads"}}),
              R"(Grant { principal: "user1", dir: "/Shared/Downloads" })");
    // The argument test below compares with the constant itself and would accept any edit of the
    // script. The fixed length makes an edit that adds or removes characters fail here.
    EXPECT_EQ(kRepairScript.size(), 263u);
}

// With absolute paths the programs used for an administrator command do not depend on PATH. The
// long privileged timeout leaves a person time to answer the dialog.
TEST(Permission, TheSystemToolsAreNamedByAbsolutePath) {
    const Tools tools;
    EXPECT_EQ(tools.sh, "/bin/sh");
    EXPECT_EQ(tools.chown, "/usr/sbin/chown");
    EXPECT_EQ(tools.chmod, "/bin/chmod");
    EXPECT_EQ(tools.osascript, "/usr/bin/osascript");
    EXPECT_EQ(tools.id, "/usr/bin/id");
    EXPECT_EQ(tools.privileged_timeout, std::chrono::seconds(300));
    EXPECT_EQ(tools.principal_timeout, std::chrono::seconds(10));
}

// Puts the fixed AppleScript in front of the command that it is to run. The seven -e options with
// their lines make 14 arguments, and everything after them arrives in argv. "quoted form of" keeps
// an argument such as "/b c" in one piece when the script joins them all into a single shell
// command.
std::vector<std::string> with_elevation_lines(std::vector<std::string> tail) {
    std::vector<std::string> args = {"-e", "on run argv", "-e", "set cmd to \"\"", "-e", "repeat with a in argv", "-e",
                                     "set cmd to cmd & quoted form of (a as text) & \" \"", "-e", "end repeat", "-e",
                                     "do shell script cmd with administrator privileges", "-e", "end run"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

TEST(Permission, BothPlansReachOsascriptWithTheirExactArguments) {
    auto runtime = testing::make_runtime();
    FakeTools fake;
    log::ScopedCapture capture;

    // One recursive and one single entry, so that both flags, R and N, show up in the arguments.
    // The space in the second path shows that paths are handed over whole.
    const PermissionPlan chown{PermissionPlan::Chown{501, {{"/a", true}, {"/b c", false}}}};
    ASSERT_TRUE(testing::run(*runtime, repair_with_elevation(chown, fake.tools)).ok());
    // After sh -c and the script, "quorvale-release" becomes $0, the chown path $1 and the uid $2;
    // then follow pairs of flag and path. The script is expected as one element of the recorded
    // lines, so it must not contain a line break.
    EXPECT_EQ(lines_of(read_file(fake.record)),
              with_elevation_lines({"/bin/sh", "-c", std::string(kRepairScript), "quorvale-release",
                                    fake.tools.chown.string(), "501", "R", "/a", "N", "/b c"}));

    const PermissionPlan grant{PermissionPlan::Grant{"user1", "/Shared/Downloads"}};
    ASSERT_TRUE(testing::run(*runtime, repair_with_elevation(grant, fake.tools)).ok());
    // The record was truncated by this second run and holds the grant alone. A grant needs no
    // shell script: chmod is called directly, with +a adding an access control entry and -h
    // keeping it from following a symbolic link. The two inherit rights pass the entry on to files
    // and directories created later.
    EXPECT_EQ(lines_of(read_file(fake.record)),
              with_elevation_lines({fake.tools.chmod.string(), "-h", "+a",
                                    "user:user1 allow list,add_file,search,add_subdirectory,delete_child,readattr,"
                                    "writeattr,readextattr,writeextattr,readsecurity,file_inherit,directory_inherit",
                                    "/Shared/Downloads"}));

    // One request and one completion are expected for each of the two repairs.
    EXPECT_EQ(capture.count("requesting administrator authorization for permission repair"), 2u);
    EXPECT_EQ(capture.count("permission repair authorized and applied"), 2u);
    const auto records = capture.records();
    EXPECT_EQ(records.front().target, "quorvale_agent::permission");
    // The first record belongs to the first run, so its "op" is the chown plan.
    EXPECT_EQ(records.front().field("op"), debug_text(chown));
}

TEST(Permission, MissingToolsAreNamedBeforeAnyDialog) {
    auto runtime = testing::make_runtime();
    const PermissionPlan chown{PermissionPlan::Chown{501, {{"/a", true}}}};
    const PermissionPlan grant{PermissionPlan::Grant{"user1", "/Shared"}};
    struct Case {
        const char* name;
        // A pointer to member picks which path of the tools is made unusable, so one loop covers
        // all the programs.
        fs::path Tools::*missing;
        const PermissionPlan* plan;
        const char* text;
    };
    // Each plan is paired with a program it needs: the chown plan runs sh and chown, the grant
    // runs chmod, and both go through osascript.
    const std::vector<Case> cases = {
        {"sh", &Tools::sh, &chown, "cannot request administrator authorization: sh is not installed"},
        {"chown", &Tools::chown, &chown, "cannot request administrator authorization: chown is not installed"},
        {"chmod", &Tools::chmod, &grant, "cannot request administrator authorization: chmod is not installed"},
        {"osascript", &Tools::osascript, &grant, "cannot request administrator authorization: osascript is not installed"},
        {"a directory is no tool", &Tools::osascript, &chown, "cannot request administrator authorization: osascript is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools fake;
        // Names are compared as std::string because comparing the const char pointers would
        // compare addresses. The special row points at a directory that exists, so a check for
        // mere existence would not pass the test.
        fake.tools.*c.missing = std::string(c.name) == "a directory is no tool" ? fake.dir.path() : fake.dir.path() / "none";
        auto done = testing::run(*runtime, repair_with_elevation(*c.plan, fake.tools));
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().display(), c.text);
        EXPECT_FALSE(fs::exists(fake.record)) << "the dialog was asked for";
    }
}

TEST(Permission, TheOsascriptOutcomeIsJudgedByItsExitAndStandardError) {
    auto runtime = testing::make_runtime();
    struct Case {
        const char* name;
        const char* body;
        const char* error;  // "" for success
    };
    // The cancelled row and the row with a message both exit with 1, so only standard error tells
    // them apart. The message is trimmed before it is appended, and with nothing on standard error
    // the text ends after the exit code. In the last row the shell kills itself, which leaves a
    // signal and no exit code.
    const std::vector<Case> cases = {
        {"cancelled in the dialog", "echo '0:1: execution error: User canceled. (-128)' >&2; exit 1",
         "administrator authorization was cancelled"},
        {"failed with a message", "echo ' chown: /a: Operation not permitted ' >&2; exit 1",
         "permission repair failed: exit code 1: chown: /a: Operation not permitted"},
        {"failed silently", "exit 3", "permission repair failed: exit code 3"},
        {"killed", "kill -9 $$", "permission repair failed: terminated by a signal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools fake(c.body);
        log::ScopedCapture capture;
        const PermissionPlan plan{PermissionPlan::Chown{501, {{"/a", false}}}};
        auto done = testing::run(*runtime, repair_with_elevation(plan, fake.tools));
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().display(), c.error);
        const auto records = capture.records();
        ASSERT_FALSE(records.empty());
        // The outcome must be the last record, after the one for the request, and carry the same
        // text as the returned error.
        EXPECT_EQ(records.back().level, log::Level::warn);
        EXPECT_EQ(records.back().message, "elevated permission repair did not complete");
        EXPECT_EQ(records.back().field("error"), c.error);
    }
}

TEST(Permission, ADialogLeftUnansweredTimesOutAndTheChildIsKilled) {
    auto runtime = testing::make_runtime();
    // exec replaces the shell with sleep, so the started child is the sleeping process itself and
    // killing it leaves no sleep behind. Its 60 seconds are far beyond the timeout of 1 second set
    // below.
    FakeTools fake("exec sleep 60");
    fake.tools.privileged_timeout = std::chrono::seconds(1);
    log::ScopedCapture capture;
    const PermissionPlan plan{PermissionPlan::Chown{501, {{"/a", false}}}};
    auto done = testing::run(*runtime, repair_with_elevation(plan, fake.tools));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), (PermissionRepairError{Kind::TimedOut, fake.tools.osascript.string() + ": no result within 1s"}));
    // A timeout is reported through the returned error and does not write the warning that a
    // failed exit does.
    EXPECT_EQ(capture.count("elevated permission repair did not complete"), 0u);
}

// The stand-in osascript runs the privileged command as the real one would, minus the rights,
// so the repair script's own walk over the entries is what is tested here.
TEST(Permission, TheRepairScriptStopsAtASymbolicLinkAndLeavesTheRestAlone) {
    auto runtime = testing::make_runtime();
    // Drops the seven -e pairs, 14 arguments, and runs what remains, which starts with /bin/sh -c.
    // A change in the number of AppleScript lines needs the same change here and in
    // with_elevation_lines.
    FakeTools fake("shift 14; exec \"$@\"");
    const fs::path asked = fake.dir.path() / "chown-args";
    // Appends one line for each call with a | after every argument, so that several calls and the
    // borders between arguments stay visible. It overwrites the chown that the constructor put in
    // the same place.
    fake.tools.chown = script(fake.dir.path(), "chown", "printf '%s|' \"$@\" >> '" + asked.string() + "'; echo >> '" +
                                                            asked.string() + "'");
    TempDir work;
    fs::create_directories(work.path() / "tree");
    write_file(work.path() / "file b", "x");
    fs::create_symlink(work.path() / "tree", work.path() / "link");
    // The link stands in the middle: the entry before it shows what was already done, the one
    // after it that the walk really stopped.
    const PermissionPlan plan{PermissionPlan::Chown{
        501, {{work.path() / "tree", true}, {work.path() / "link", false}, {work.path() / "file b", false}}}};

    auto done = testing::run(*runtime, repair_with_elevation(plan, fake.tools));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(),
              "permission repair failed: exit code 1: refusing symbolic link: " + (work.path() / "link").string());
    // The tree was handed over before the link was reached and is not undone. Here R became -R; -h
    // makes chown act on a link itself, and -- ends the options, so a path cannot be read as one.
    EXPECT_EQ(read_file(asked), "-R|-h|--|501|" + (work.path() / "tree").string() + "|\n");

    // Without the link every entry is handed to chown, in order; a failing chown stops the walk.
    fs::remove(asked);
    const PermissionPlan plain{PermissionPlan::Chown{501, {{work.path() / "tree", true}, {work.path() / "file b", false}}}};
    ASSERT_TRUE(testing::run(*runtime, repair_with_elevation(plain, fake.tools)).ok());
    // The flags give two different calls: R adds -R for the tree, while N leaves it out for the
    // file. The path with a space arrives as a single argument.
    EXPECT_EQ(read_file(asked), "-R|-h|--|501|" + (work.path() / "tree").string() + "|\n-h|--|501|" +
                                    (work.path() / "file b").string() + "|\n");
    fs::remove(asked);
    // For the recursive entry the arguments are -R, -h, --, 501 and the path, which makes the path
    // $5.
    fake.tools.chown = script(fake.dir.path(), "chown", "echo \"$5\" >> '" + asked.string() + "'; exit 1");
    auto failed = testing::run(*runtime, repair_with_elevation(plain, fake.tools));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "permission repair failed: exit code 1");
    // Only the first path was recorded, so the exit code 1 of the first chown kept the file from
    // being tried.
    EXPECT_EQ(read_file(asked), (work.path() / "tree").string() + "\n");
}

TEST(Permission, TheAccountNameIsTheTrimmedOutputOfId) {
    auto runtime = testing::make_runtime();
    struct Case {
        const char* name;
        const char* body;  // nullptr: no such program
        Result<std::string, PermissionRepairError> expected;
    };
    FakeTools fake;
    const fs::path missing = fake.dir.path() / "missing-id";
    // Output counts only when the program exits with 0 and something is left after trimming:
    // "user1" followed by exit 1 is still a failure. A program that cannot be started gives
    // CannotRequest with its path and the system's message, unlike the other failures, which share
    // one text.
    const std::vector<Case> cases = {
        {"name", "echo ' user1 '", std::string("user1")},
        {"only white space", "printf ' \\n'", Err(PermissionRepairError{Kind::Failed, "could not determine the user name"})},
        {"failure", "echo user1; exit 1", Err(PermissionRepairError{Kind::Failed, "could not determine the user name"})},
        {"missing", nullptr,
         Err(PermissionRepairError{Kind::CannotRequest, missing.string() + ": No such file or directory"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools = fake.tools;
        // The script file is rewritten for each row, and only this row's copy of the tools points
        // to it.
        tools.id = c.body ? script(fake.dir.path(), "id", c.body) : missing;
        auto name = testing::run(*runtime, current_user_principal(tools));
        // Must hold before the branches below, which read a value or an error from both results.
        ASSERT_EQ(name.ok(), c.expected.ok());
        if (name.ok()) {
            EXPECT_EQ(name.value(), c.expected.value());
        } else {
            EXPECT_EQ(name.error(), c.expected.error());
        }
    }
    // The script prints a comma after every argument, so "-un," proves that exactly one argument
    // arrived, unchanged.
    auto args = testing::run(*runtime, run_with_timeout(script(fake.dir.path(), "id", R"(printf '%s,' "$@")"), {"-un"},
                                                        std::chrono::seconds(10), platform::system_process_runner()));
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(args.value().standard_output, "-un,");
}

TEST(Permission, TheOwnerOfNewFilesIsMeasuredOnceAndFailuresAreMeasuredAgain) {
    TempDir temp;
    // Only named here and not created yet, which makes the first measurement fail.
    const fs::path dir = temp.path() / "tmp";
    MapEnvironment env{{"TMPDIR", dir.string()}};
    OwnerProbe probe(env);

    auto failed = probe.measure();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);

    fs::create_directories(dir);
    // The same probe is asked again after its directory appears, so the earlier failure must not
    // have been kept.
    auto measured = probe.measure();
    ASSERT_TRUE(measured.ok()) << measured.error().message();
    EXPECT_EQ(measured.value(), ::geteuid());
    EXPECT_TRUE(fs::is_empty(dir)) << "the probe file was left behind";

    // Kept: with its directory gone, no new probe file is needed.
    fs::remove(dir);
    auto again = probe.measure();
    ASSERT_TRUE(again.ok());
    // With the directory removed a fresh measurement would fail as the first one did; success
    // means that the stored value was returned.
    EXPECT_EQ(again.value(), measured.value());

    // The process-wide measurement is the same one the browser bridge asks for.
    auto process_wide = new_file_owner();
    ASSERT_TRUE(process_wide.ok());
    EXPECT_EQ(process_wide.value(), ::geteuid());
}

TEST(Permission, OnlyTheSuperuserIsRefusedAndAFailedMeasurementPasses) {
    TempDir temp;
    MapEnvironment env{{"TMPDIR", temp.path().string()}};
    OwnerProbe probe(env);
    auto refused = refuse_superuser(probe);
    // The tests may themselves run as root, so the expected answer depends on the effective user
    // instead of being fixed.
    if (::geteuid() == 0) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), "Quorvale is running as root");
    } else {
        EXPECT_TRUE(refused.ok());
    }
    MapEnvironment nowhere{{"TMPDIR", (temp.path() / "missing").string()}};
    OwnerProbe failing(nowhere);
    // An owner that could not be measured is no proof of running as root, so the check lets it
    // pass.
    EXPECT_TRUE(refuse_superuser(failing).ok());
    // The text for root is complete without a detail, while a timeout appends the detail it is
    // given.
    EXPECT_EQ(diagnostic_error({Kind::RunningAsRoot, ""}).display(), "Quorvale is running as root");
    EXPECT_EQ(diagnostic_error({Kind::TimedOut, "x"}).display(), "permission repair timed out: x");
}

TEST(Permission, ProtectedLocationsResolveTheHomeAndTheGivenPaths) {
    TempDir temp;
    fs::create_directories(temp.path() / "real-home");
    // HOME goes through a symbolic link, so the expected canonical path differs from the one in
    // the environment.
    fs::create_symlink(temp.path() / "real-home", temp.path() / "home");
    MapEnvironment env{{"HOME", (temp.path() / "home").string()}};
    const auto context = protected_locations({temp.path() / "home" / ".", "relative/missing"}, env);
    EXPECT_EQ(context.home, fs::canonical(temp.path() / "real-home"));
    // A path that exists is resolved through the link and its trailing dot; one that cannot be
    // resolved stays in the list exactly as given. The order of the input is kept.
    EXPECT_EQ(context.paths, (std::vector<fs::path>{fs::canonical(temp.path() / "real-home"), "relative/missing"}));
    EXPECT_EQ(context.system_roots,
              (std::vector<fs::path>{"/System", "/Library", "/Applications", "/bin", "/sbin", "/usr", "/etc", "/private",
                                     "/dev", "/cores", "/opt", "/nix"}));
    EXPECT_EQ(context.exact_roots, (std::vector<fs::path>{"/Volumes"}));
    EXPECT_TRUE(context.doctor_paths.empty());
    EXPECT_FALSE(context.doctor_flag);
}

TEST(Permission, RemovingATemporaryFileNeverFailsAndLogsWhatStays) {
    TempDir temp;
    log::ScopedCapture capture;
    write_file(temp.path() / "probe", "x");
    permission::fs_util::remove_temp_file(temp.path() / "probe");
    permission::fs_util::remove_temp_file(temp.path() / "never-there");
    EXPECT_FALSE(fs::exists(temp.path() / "probe"));
    // A file that was never there counts as removed and logs nothing. Checking this first also
    // means that the record read below belongs to the directory.
    EXPECT_EQ(capture.records().size(), 0u);
    fs::create_directories(temp.path() / "full");
    write_file(temp.path() / "full" / "inside", "x");
    // A directory with something in it cannot be removed by a plain remove, which provokes a
    // failure without depending on permissions, even for root.
    permission::fs_util::remove_temp_file(temp.path() / "full");
    ASSERT_EQ(capture.count("could not remove temporary file"), 1u);
    EXPECT_EQ(capture.records().front().field("path"), (temp.path() / "full").string());
}

TEST(Permission, SettingsPanesOpenThroughOpen) {
    platform::RecordingProcessRunner runner;
    ASSERT_TRUE(platform::open_settings_pane(platform::SettingsPane::Notifications, runner).ok());
    // The first call succeeded without a queued result. This one is taken by the next run and
    // makes open exit with 1.
    runner.push_run(platform::ProcessOutput{platform::ExitStatus::exited(1), "", ""});
    auto failed = platform::open_settings_pane(platform::SettingsPane::FilesAndFolders, runner);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(),
              "platform integration failed: open "
              "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders: exit status 1");
    const auto commands = runner.commands();
    // The failed call is recorded like the successful one, so both are expected.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].program, "/usr/bin/open");
    EXPECT_EQ(commands[0].args, (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.notifications"}));
    // All three standard streams are detached, so open neither reads from nor writes to those of
    // the agent.
    EXPECT_EQ(commands[0].standard_output, platform::Stdio::null());
    EXPECT_EQ(commands[0].standard_error, platform::Stdio::null());
    EXPECT_EQ(commands[0].standard_input, platform::Stdio::null());

    platform::PosixProcessRunner posix;
    // Uses the real process runner with a program path that does not exist. Starting it fails, so
    // no settings window appears during the test.
    auto missing = platform::open_settings_pane(platform::SettingsPane::Notifications, posix, "/nonexistent/open");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error() == platform::PlatformErrc::action_failed);
}

}  // namespace
}  // namespace quorvale::agent::permission
