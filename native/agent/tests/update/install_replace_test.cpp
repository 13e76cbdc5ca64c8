/*
 * Exercises the replacement of installed executables by those of an unpacked package, and the
 * recovery a later start performs from the journal. Folders lays out a package and an
 * installation, ScriptedOps hands swap_in real file operations with planned failures mixed in, and
 * contents() turns a folder into a map, so one comparison also reveals leftover temporary files,
 * backups or journals. The recovery tests skip swap_in and write the files and the journal of an
 * interrupted swap by hand.
 */
#include "update/install/replace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::update::install::replace {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;

// The order counts: the tests expect quorvale-agent to be handled before vezazazoz.
const std::vector<std::string> kNames{"quorvale-agent", "vezazazoz"};

// The mode is set after writing, so the umask has no influence on it and an existing file gets the
// new mode as well.
void put(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Every file below `root` with its content.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Links are asked for first, because is_regular_file follows them and would report a link
        // to a file as that file. Folders are entered with a closing slash, so an empty one is
        // noticed too.
        if (entry.is_symlink()) seen[fs::relative(entry.path(), root).string()] = "->";
        else if (entry.is_regular_file()) seen[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        else seen[fs::relative(entry.path(), root).string() + "/"] = "";
    }
    return seen;
}

// Takes the wording from the running system's error code, so the expected messages do not depend
// on the platform's text.
std::string os_text(std::errc code) {
    const auto error = std::make_error_code(code);
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Copies and renames as the system does except for the failures the test scripts per file name
// (the package file's name for copies, the destination's for renames into place).
struct ScriptedOps {
    std::map<std::string, std::vector<std::errc>> failures;  // copies by file name, consumed in order
    std::map<std::string, std::vector<std::errc>> rename_failures;
    // Called ahead of the planned failure and of the real rename, so a test can change the disk at
    // exactly that moment.
    std::function<void(const fs::path& to)> before_rename;
    // Names of the copied files, failed attempts included, since the name is noted before the
    // outcome is known.
    std::vector<std::string> copies;
    // Waits are recorded and not slept, which keeps the retry tests fast.
    std::vector<std::chrono::milliseconds> waits;

    // Removes and returns the next planned error. An empty queue gives a default error_code, which
    // counts as no error, so the real operation goes ahead.
    static std::error_code take(std::vector<std::errc>& queued) {
        if (queued.empty()) return {};
        const auto code = queued.front();
        queued.erase(queued.begin());
        return std::make_error_code(code);
    }

    // The functions hold a pointer to this object, so it must outlive the ReplaceOps it returns.
    // The system's operations are captured by value.
    ReplaceOps ops() {
        auto system = ReplaceOps::system();
        return ReplaceOps{
            .copy = [this, system](const fs::path& from, const fs::path& to) -> std::error_code {
                copies.push_back(from.filename().string());
                // operator[] adds an empty queue for a name the test did not plan, and take
                // answers that with no error.
                if (auto error = take(failures[from.filename().string()])) return error;
                return system.copy(from, to);
            },
            .rename = [this, system](const fs::path& from, const fs::path& to) -> std::error_code {
                if (before_rename) before_rename(to);
                // Keyed by the exact destination name: renames to a name ending in .quorvale-old
                // or to a temporary name do not use up an error planned for vezazazoz.
                if (auto error = take(rename_failures[to.filename().string()])) return error;
                return system.rename(from, to);
            },
            .sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); },
        };
    }
};

// The journal after a completed swap: a header, the state, then for each file what was done, its
// temporary name and its final name, separated by tabs. The temporary names carry this process's
// id.
std::string swapped_journal() {
    return "quorvale-swap 1\nswapped\nreplaced\t.quorvale-agent.quorvale-new-" + std::to_string(::getpid()) +
           "\tquorvale-agent\nreplaced\t.vezazazoz.quorvale-new-" + std::to_string(::getpid()) + "\tvezazazoz\n";
}

// The constructor's body runs after the members are initialised, so the paths are ready for it.
// README and lib are there to show what must not be installed.
struct Folders {
    Folders() {
        put(package / "quorvale-agent", "new agent", 0755);
        // Mode 0700 differs from the installed 0755, so a test can tell whose mode the new file
        // received.
        put(package / "vezazazoz", "new engine", 0700);
        put(package / "README", "readme");
        put(package / "lib" / "extra.so", "lib");
        put(target / "quorvale-agent", "old agent", 0755);
        put(target / "vezazazoz", "old engine", 0755);
    }
    // Declared first because the two paths below are built from it.
    TempDir dir;
    fs::path package = dir.path() / "package";
    fs::path target = dir.path() / "target";
};

TEST(UpdateSwapIn, InstallsOnlyTheExecutablesAndKeepsBackups) {
    Folders folders;
    // An existing backup has to give way: the expected content afterwards is "old engine".
    put(folders.target / "vezazazoz.quorvale-old", "an older backup");
    ScriptedOps scripted;
    ASSERT_TRUE(swap_in(folders.package, folders.target, kNames, scripted.ops()).ok());
    // The complete map is compared: no temporary file may be left, and the journal stays, marked
    // swapped, for a later start to settle.
    EXPECT_EQ(contents(folders.target), (std::map<std::string, std::string>{
                                            {".quorvale-swap", swapped_journal()},
                                            {"quorvale-agent", "new agent"},
                                            {"quorvale-agent.quorvale-old", "old agent"},
                                            {"vezazazoz", "new engine"},
                                            {"vezazazoz.quorvale-old", "old engine"},
                                        }));
    struct stat info {};
    ASSERT_EQ(::stat((folders.target / "vezazazoz").c_str(), &info), 0);
    // The package's mode wins over the 0755 of the file it replaced.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(folders.package / "quorvale-agent"), "new agent");  // copied, never moved
    EXPECT_TRUE(scripted.waits.empty());
}

// An executable counts only at the top of the package, so one in bin/ does not help. A link is
// refused even in lib, from which nothing would be installed.
TEST(UpdateSwapIn, PackagesThatCannotBeInstalledLeaveTheFolderAlone) {
    const struct {
        const char* what;
        // Lambdas that capture nothing convert to this plain function pointer.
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
        // Neither a journal nor a temporary file may have been created, so the check of the
        // package has to come before the first write.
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
    // Two busy errors, then the third attempt reaches the real copy: hence one wait of 100 and one
    // of 200 milliseconds.
    scripted.failures["quorvale-agent"] = {std::errc::device_or_resource_busy, std::errc::device_or_resource_busy};
    ASSERT_TRUE(swap_in(folders.package, folders.target, kNames, scripted.ops()).ok());
    EXPECT_EQ(scripted.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(200)}));
    EXPECT_EQ(read_file(folders.target / "quorvale-agent"), "new agent");

    Folders busy;
    ScriptedOps always;
    // Six errors use up the first attempt and five retries, which gives five waits. The last is
    // 1000 milliseconds, not the 1600 that plain doubling from 100 would reach.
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
        // When false, quorvale-agent is an added file, so rolling back has to delete it; there is
        // no old version to restore.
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
        // Taken after the optional removal, so it is the state the rollback must return to.
        const auto before = contents(folders.target);
        ScriptedOps scripted;
        scripted.failures = row.failures;
        auto failed = swap_in(folders.package, folders.target, kNames, scripted.ops());
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().display(), row.text);
        EXPECT_EQ(failed.error().failure_kind(), protocol::UpdateFailureKind::install);
        // One name for each attempt: the failing file is not tried again, and nothing after it is
        // copied.
        EXPECT_EQ(scripted.copies, row.copies);
        // Neither a denied permission nor a full disk is treated as passing, unlike the busy error
        // in the test before.
        EXPECT_TRUE(scripted.waits.empty());
        EXPECT_EQ(contents(folders.target), before);
    }
}

TEST(UpdateSwapIn, AnIncompleteRollbackNamesWhatItCouldNotRestore) {
    Folders folders;
    ScriptedOps scripted;
    // The second file cannot be put in place after the first file's backup was taken away, so
    // restoring the first file cannot succeed.
    scripted.rename_failures["vezazazoz"] = {std::errc::permission_denied};
    // When vezazazoz is about to be put in place, quorvale-agent is already the new one and its
    // backup is the only copy of the old. Deleting it there leaves the rollback nothing to restore
    // from.
    scripted.before_rename = [&folders](const fs::path& to) {
        if (to.filename() == "vezazazoz") fs::remove(folders.target / "quorvale-agent.quorvale-old");
    };
    auto failed = swap_in(folders.package, folders.target, kNames, scripted.ops());
    ASSERT_FALSE(failed.ok());
    const std::string agent = (folders.target / "quorvale-agent").string();
    // The message reads from the outside in: the failed step, the restore that did not work with
    // its own cause, and last the error that started the rollback.
    EXPECT_EQ(failed.error().display(), "replace vezazazoz; rollback incomplete: restore " + agent + " from " + agent +
                                            ".quorvale-old: " + os_text(std::errc::no_such_file_or_directory) + ": " +
                                            os_text(std::errc::permission_denied));
    // The planned rename error is used up by the first attempt, so it cannot hinder the rollback
    // of this file.
    EXPECT_EQ(read_file(folders.target / "vezazazoz"), "old engine");
    EXPECT_EQ(read_file(folders.target / "quorvale-agent"), "new agent");
    // The journal stays for the next start to finish what it can.
    EXPECT_TRUE(fs::exists(folders.target / ".quorvale-swap"));
}

TEST(UpdateSwapIn, AFailedRenameIntoPlacePutsEveryOldFileBack) {
    Folders folders;
    const auto before = contents(folders.target);
    ScriptedOps scripted;
    // Copying succeeds for both files and quorvale-agent is already replaced when this error
    // strikes, so the rollback has to reverse a finished replacement, not just remove temporary
    // files.
    scripted.rename_failures["vezazazoz"] = {std::errc::permission_denied};
    auto failed = swap_in(folders.package, folders.target, kNames, scripted.ops());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "replace vezazazoz: " + os_text(std::errc::permission_denied));
    EXPECT_EQ(contents(folders.target), before);
}

// The folder of a swap at each point a crash can stop it, and what a start finds there.
TEST(UpdateSwapRecovery, AStartFinishesOrUndoesTheSwapItFinds) {
    // The 7 stands for another process's id: recovery has to use the temporary names written in
    // the journal and not build them from its own id.
    const std::string temp_agent = ".quorvale-agent.quorvale-new-7";
    const std::string temp_engine = ".vezazazoz.quorvale-new-7";
    // One file is marked replaced and the other added, so undoing must bring the old agent back
    // and delete vezazazoz, which had no predecessor.
    const std::string staged = "quorvale-swap 1\nstaged\nreplaced\t" + temp_agent + "\tquorvale-agent\nadded\t" +
                               temp_engine + "\tvezazazoz\n";
    const std::string swapped = "quorvale-swap 1\nswapped\nreplaced\t" + temp_agent + "\tquorvale-agent\nadded\t" +
                                temp_engine + "\tvezazazoz\n";
    // The result of undoing: old agent only, with backup, new files and journal all gone.
    const std::map<std::string, std::string> old_files{{"quorvale-agent", "old agent"}};
    const struct {
        const char* what;
        std::map<std::string, std::string> files;  // beside the journal
        std::string journal;
        // Matters once the journal says swapped: a process running as quorvale-agent confirms the
        // swap, one running from the .quorvale-old backup has it undone. A journal still at staged
        // is undone in either case.
        std::string running;  // the name the asking process runs from
        SwapOutcome outcome;
        // For the journal with the outside path this equals the starting state, journal included,
        // so a refused journal is neither acted on nor deleted.
        std::map<std::string, std::string> after;
    } rows[] = {
        {"no journal", {{"quorvale-agent", "old agent"}}, "", "quorvale-agent", SwapOutcome::none, old_files},
        {"new files written", {{"quorvale-agent", "old agent"}, {temp_agent, "new agent"}, {temp_engine, "new engine"}},
         staged, "quorvale-agent", SwapOutcome::undone, old_files},
        {"agent replaced",
         {{"quorvale-agent", "new agent"}, {"quorvale-agent.quorvale-old", "old agent"}, {temp_engine, "new engine"}},
         staged, "quorvale-agent.quorvale-old", SwapOutcome::undone, old_files},
        {"both in place, not yet marked",
         {{"quorvale-agent", "new agent"}, {"quorvale-agent.quorvale-old", "old agent"}, {"vezazazoz", "new engine"}},
         staged, "quorvale-agent", SwapOutcome::undone, old_files},
        {"marked, the backup started",
         {{"quorvale-agent", "new agent"}, {"quorvale-agent.quorvale-old", "old agent"}, {"vezazazoz", "new engine"}},
         swapped, "quorvale-agent.quorvale-old", SwapOutcome::undone, old_files},
        {"marked, the new program started",
         {{"quorvale-agent", "new agent"}, {"quorvale-agent.quorvale-old", "old agent"}, {"vezazazoz", "new engine"}},
         swapped, "quorvale-agent", SwapOutcome::confirmed,
         {{"quorvale-agent", "new agent"}, {"quorvale-agent.quorvale-old", "old agent"}, {"vezazazoz", "new engine"}}},
        {"a journal naming a path outside", {{"quorvale-agent", "old agent"}},
         "quorvale-swap 1\nstaged\nadded\tx\t../../etc/passwd\n", "quorvale-agent", SwapOutcome::failed,
         {{"quorvale-agent", "old agent"}, {".quorvale-swap", "quorvale-swap 1\nstaged\nadded\tx\t../../etc/passwd\n"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        for (const auto& [name, text] : row.files) put(dir.path() / name, text, 0755);
        // An empty text means that no journal file is written at all, not that an empty one is.
        if (!row.journal.empty()) put(dir.path() / ".quorvale-swap", row.journal);
        EXPECT_EQ(recover_swap(dir.path(), dir.path() / row.running), row.outcome);
        EXPECT_EQ(contents(dir.path()), row.after);
    }
}

TEST(UpdateSwapRecovery, OnlyExecutablesOfThisMachineAreTakenForPrograms) {
    TempDir dir;
    put(dir.path() / "script", "#!/bin/sh\n");
    // The program itself, not the link /proc keeps to it: packaged programs are never links.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string foreign(64, '\0');
    std::ifstream(self, std::ios::binary).read(foreign.data(), static_cast<std::streamsize>(foreign.size()));
    // Offset 18 is the low byte of the field in a little-endian header, 0x3E for x86-64 and 0xB7
    // for AArch64. Choosing whichever this machine is not makes the header foreign on both.
    foreign[18] = static_cast<char>(foreign[18] == 0x3E ? 0xB7 : 0x3E);  // e_machine: the other processor
    put(dir.path() / "foreign", foreign);
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape. The four bytes have the right signature but no complete header.
    put(dir.path() / "short", "\x7f" "ELF");
    EXPECT_TRUE(native_executable(self).ok());
    EXPECT_EQ(native_executable(dir.path() / "script").error(), "not an ELF executable");
    EXPECT_EQ(native_executable(dir.path() / "foreign").error(), "an executable for another machine");
    EXPECT_EQ(native_executable(dir.path() / "short").error(), "not an ELF executable");
    // Only the failure is checked here, with no particular text expected.
    EXPECT_FALSE(native_executable(dir.path() / "missing").ok());
}

TEST(UpdateSwapIn, FoldersMadeForAFileAreRemovedAgainOnRollback) {
    Folders folders;
    fs::remove_all(folders.target);
    ScriptedOps scripted;
    // Failing on the second file means the target folder has been created and the first file
    // copied when the rollback starts, so both have to be removed again.
    scripted.failures["vezazazoz"] = {std::errc::permission_denied};
    auto failed = swap_in(folders.package, folders.target, kNames, scripted.ops());
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(fs::exists(folders.target));
}

}  // namespace
}  // namespace quorvale::agent::update::install::replace
