// macos.cpp: the tools of the app bundle install and the install itself.
#include "update/install/macos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <exception>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/task.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/platform_tools.hpp"
#include "state/atomic_file.hpp"
#include "update/install/app_folder.hpp"

namespace quorvale::agent::update::install {

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;

// Installs an update package over an app bundle by running the system's tools as child processes
// and then swapping two bundles under a journal. install_package unpacks a disk image or a tar
// archive, has codesign check the result and its team, and hands the new bundle to swap_app
// through async::run_blocking. swap_app writes the journal into the app's folder before it moves a
// bundle, recording the new bundle's device and inode. undo_app_swap uses those two numbers to
// find where the new bundle ended up, and recover_app_swap either confirms a completed swap or
// falls back to undo_app_swap.
constexpr log::Logger kMacosLog("quorvale_agent::update::install::macos");
constexpr std::size_t kSummaryChars = 600;

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// folder.
bool is_folder(const fs::path& path) {
    std::error_code checked;
    return fs::is_directory(path, checked);
}

}  // namespace

net::awaitable<Result<platform::ProcessOutput, InstallError>> run_tool(fs::path program, std::vector<std::string> args,
                                                                       std::chrono::seconds limit) {
    // The program is looked up in the platform's tool table first, so a tool that is not there is
    // reported as "no such file or directory" under the path the caller asked for, without
    // starting a process.
    const auto tool = platform::platform_tool(program);
    if (!tool) {
        co_return Err(InstallError::message(
            fmt::format("{}: {}", program.string(), os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)))));
    }
    const platform::ProcessCommand command{.program = *tool,
                                           .args = std::move(args),
                                           .standard_input = platform::Stdio::null(),
                                           .standard_output = platform::Stdio::capture(),
                                           .standard_error = platform::Stdio::capture()};
    const platform::RunLimits limits{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                                     .kill_at_deadline = true};
    try {
        // The command and its limits are captured by value, because the runner blocks and works on
        // them outside this coroutine. The caller's coroutine stays suspended until the child has
        // ended or its time is up.
        auto running = async::run_blocking([command, limits] { return platform::system_process_runner().run(command, limits); });
        auto ran = co_await std::move(running);
        if (ran) co_return std::move(ran).value();
        if (ran.error().kind() == platform::ProcessErrc::timed_out) {
            co_return Err(InstallError::message(fmt::format("{}: no result within {}s", program.string(), limit.count())));
        }
        const auto os = platform::os_error(ran.error());
        co_return Err(InstallError::message(
            fmt::format("{}: {}", program.string(), os ? os_error_text(*os) : ran.error().display())));
    } catch (const std::exception& failure) {
        // Cancellation has to travel on as an exception. Turned into an InstallError it would look
        // like a failed tool, and a caller such as the detach loop in install_package would log it
        // and carry on.
        if (async::is_cancellation(std::current_exception())) throw;
        co_return Err(InstallError::message(fmt::format("{}: {}", program.string(), failure.what())));
    }
}

Result<void, InstallError> ensure_success(const fs::path& program, const platform::ProcessOutput& output) {
    if (output.status.success()) return {};
    // A run can end without an exit code, and then the status describes itself. With code 1 the
    // message reads "/usr/bin/tar failed (exit status: 1): ..." followed by the end of standard
    // error.
    const std::string status = output.status.code() ? fmt::format("exit status: {}", *output.status.code())
                                                    : output.status.describe();
    return Err(InstallError::message(
        fmt::format("{} failed ({}): {}", program.string(), status, summarize_output(output.standard_error))));
}

std::string summarize_output(std::string_view bytes) {
    // The bytes are made valid UTF-8 before anything is counted, since the backward scan below
    // relies on well-formed sequences to cut only between characters.
    const std::string text = text::to_valid_utf8(bytes);
    std::string_view trimmed = text::trim_white_space(text);
    // Count back 600 scalar values: every byte that does not continue a sequence starts one.
    std::size_t start = trimmed.size();
    std::size_t kept = 0;
    // Scanning from the end keeps the last part of the output. For 700 ASCII characters the loop
    // stops at start = 100; a two-byte character such as C3 A9 counts once, at C3, so the cut
    // cannot fall between its bytes. Shorter text runs down to start = 0 and is kept whole.
    while (start > 0 && kept < kSummaryChars) {
        --start;
        if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++kept;
    }
    return std::string(trimmed.substr(start));
}

// The direct child wins over nested ones. Otherwise each entry of the folder is tried as a
// wrapper, so "release/Quorvale.app" is found but "a/b/Quorvale.app" is not. With several wrappers
// the first in directory order is taken, and that order is unspecified.
std::optional<fs::path> find_app_bundle(const fs::path& folder) {
    if (is_folder(folder / kBundleName)) return folder / kBundleName;
    std::error_code listed;
    fs::directory_iterator entries(folder, listed);
    if (listed) return std::nullopt;
    // A failed increment turns the iterator into the end iterator, so a read error ends the search
    // just as an exhausted folder does, with nullopt as the result.
    for (; entries != fs::directory_iterator(); entries.increment(listed)) {
        if (listed) break;
        const fs::path inner = entries->path() / kBundleName;
        if (is_folder(inner)) return inner;
    }
    return std::nullopt;
}

}  // namespace quorvale::agent::update::install

namespace quorvale::agent::update::install::macos {

namespace {
namespace net = boost::asio;
namespace fs = std::filesystem;

// Applies to the ditto copy out of a disk image as well as to tar, which are never both run for
// one package.
constexpr std::chrono::seconds kUnpackLimit{600};
constexpr std::chrono::seconds kMountLimit{180};
// Counts for each detach attempt on its own, so the plain and the forced one together may take up
// to 120 seconds.
constexpr std::chrono::seconds kDetachLimit{60};
constexpr std::chrono::seconds kSignLimit{180};

// errno is read in the same expression as the rename, before another call can overwrite it. A
// rename works only within one file system, so the staging folder, the app and the backup have to
// share one.
std::error_code rename_error(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
}

}  // namespace

Result<fs::path, InstallError> locate_running_app(const fs::path& executable) {
    std::optional<fs::path> found;
    // The walk goes upwards and overwrites found at each match, so the outermost bundle wins. From
    // /Applications/A.app/Contents/B.app/Contents/MacOS/b it first notes B.app and ends with
    // A.app, which is the bundle that has to be replaced as a whole.
    for (fs::path at = executable; !at.empty(); at = at.parent_path()) {
        const std::string name = at.filename().string();
        const auto dot = name.rfind('.');
        // The dot must not be the first character, so a folder named just ".app" does not count as
        // a bundle. The comparison is case-sensitive.
        if (name != ".." && dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") found = at;
        // The root is its own parent, so without this break the loop would never end for an
        // absolute path. A relative path ends through the empty parent instead.
        if (at == at.parent_path()) break;
    }
    if (!found) return Err(InstallError::io("locate the running Quorvale.app", "not running from an .app bundle"));
    return *found;
}

net::awaitable<Result<std::optional<std::string>, InstallError>> read_team_identifier(fs::path bundle) {
    auto running = run_tool("/usr/bin/codesign", {"-dv", "--verbose=2", bundle.string()}, kSignLimit);
    auto ran = co_await std::move(running);
    if (!ran) co_return Err(std::move(ran).error());
    // codesign prints its description on standard error, so that stream is parsed. The exit status
    // is not looked at here: output without a TeamIdentifier line gives an empty optional, and
    // only a tool that could not be run to its end gives an error.
    const std::string text = text::to_valid_utf8(ran->standard_error);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        const std::string_view line = text::trim_white_space(std::string_view(text).substr(start, stop - start));
        if (line.starts_with("TeamIdentifier=")) {
            // "TeamIdentifier=" is 15 characters long, so the value starts at offset 15.
            const std::string_view value = text::trim_white_space(line.substr(15));
            // codesign writes "not set" for a signature without a team, for instance an ad-hoc
            // one. That is the same answer as no line at all, and install_package refuses both.
            if (value.empty() || value == "not set") co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::string(value));
        }
        start = stop + 1;
    }
    co_return std::optional<std::string>();
}

net::awaitable<Result<void, InstallError>> install_package(PackageInstall install) {
    // Only the lower-cased name picks the unpacking tool, so "Update.DMG" is treated as a disk
    // image. The original path is still what the tools are given.
    const std::string name = text::to_ascii_lower(install.package.filename().string());
    std::optional<fs::path> new_app;
    if (name.ends_with(".dmg")) {
        const fs::path mount = install.package_staging / "mnt";
        std::error_code created;
        fs::create_directories(mount, created);
        if (created) co_return Err(InstallError::io(fmt::format("create {}", mount.string()), created));
        auto attaching = run_tool("/usr/bin/hdiutil",
                                  {"attach", "-nobrowse", "-noautoopen", "-readonly", "-mountpoint", mount.string(),
                                   install.package.string()},
                                  kMountLimit);
        auto attached = co_await std::move(attaching);
        if (!attached) co_return Err(std::move(attached).error());
        if (auto mounted = ensure_success("/usr/bin/hdiutil", *attached); !mounted) co_return mounted;

        // From here on the image is mounted, so the outcome of the copy is stored instead of
        // returned. An early co_return would skip the detach below and leave the volume mounted.
        Result<void, InstallError> copied;
        const fs::path inside = mount / kBundleName;
        std::error_code checked;
        if (!fs::is_directory(inside, checked)) {
            copied = Err(InstallError::invalid_package(fmt::format("the disk image does not contain {}", kBundleName)));
        } else {
            auto copying = run_tool("/usr/bin/ditto", {inside.string(), (install.app_staging / kBundleName).string()},
                                    kUnpackLimit);
            auto ran = co_await std::move(copying);
            copied = ran ? ensure_success("/usr/bin/ditto", *ran) : Result<void, InstallError>(Err(std::move(ran).error()));
        }
        // The plain detach is tried first and the forced one only if it fails, as a volume may
        // still be in use shortly after the copy. Failures are logged and do not fail the install,
        // because the copied bundle no longer depends on the image.
        for (const bool force : {false, true}) {
            std::vector<std::string> args{"detach"};
            if (force) args.emplace_back("-force");
            args.push_back(mount.string());
            auto detaching = run_tool("/usr/bin/hdiutil", std::move(args), kDetachLimit);
            auto detached = co_await std::move(detaching);
            if (!detached) {
                kMacosLog.warn("hdiutil detach failed", {{"force", force ? "true" : "false"}, {"error", detached.error().display()}});
                continue;
            }
            if (detached->status.success()) break;
            kMacosLog.warn("hdiutil detach did not succeed",
                           {{"force", force ? "true" : "false"}, {"status", detached->status.describe()}});
        }
        // rmdir removes only an empty folder, so if the volume is still mounted this fails and the
        // contents are left alone.
        if (::rmdir(mount.c_str()) != 0) {
            kMacosLog.debug("could not remove DMG mount point",
                            {{"path", mount.string()}, {"error", std::error_code(errno, std::generic_category()).message()}});
        }
        if (!copied) co_return copied;
        new_app = install.app_staging / kBundleName;
    } else if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
        auto unpacking = run_tool("/usr/bin/tar", {"-xzf", install.package.string(), "-C", install.app_staging.string()},
                                  kUnpackLimit);
        auto unpacked = co_await std::move(unpacking);
        if (!unpacked) co_return Err(std::move(unpacked).error());
        if (auto done = ensure_success("/usr/bin/tar", *unpacked); !done) co_return done;
        // An archive may hold the bundle directly or inside one wrapping folder, so its place is
        // searched for instead of assumed as for a disk image.
        new_app = find_app_bundle(install.app_staging);
        if (!new_app) co_return Err(InstallError::invalid_package(fmt::format("the archive does not contain {}", kBundleName)));
    } else {
        co_return Err(InstallError::invalid_package(fmt::format("unsupported macOS package: {}", name)));
    }

    // The staged copy is checked, not the package, since that copy is what gets swapped in. This
    // must come before the team is read: read_team_identifier only reports what the signature
    // claims and does not verify it.
    auto verifying = run_tool("/usr/bin/codesign", {"--verify", "--deep", "--strict", new_app->string()}, kSignLimit);
    auto verified = co_await std::move(verifying);
    if (!verified) co_return Err(std::move(verified).error());
    if (!verified->status.success()) {
        co_return Err(InstallError::invalid_package("the new app failed code signature verification: " +
                                                    summarize_output(verified->standard_error)));
    }
    auto reading = read_team_identifier(*new_app);
    auto team = co_await std::move(reading);
    if (!team) co_return Err(std::move(team).error());
    if (!team.value()) co_return Err(InstallError::invalid_package("the new app has no Developer ID team"));
    // A valid signature alone is not enough, as anybody with a certificate can produce one. The
    // team has to equal expected_team exactly.
    if (*team.value() != install.expected_team) {
        co_return Err(InstallError::invalid_package(
            fmt::format("the new app is signed by team {}, expected {}", *team.value(), install.expected_team)));
    }

    const fs::path parent = install.app.has_parent_path() ? install.app.parent_path() : fs::path("/");
    // The leading dot hides the backup, and it sits beside the app so that plain renames can
    // exchange the two. With app_name "Quorvale.app" and pid 412 it is ".Quorvale.app.old-412".
    const fs::path backup = parent / fmt::format(".{}.old-{}", install.app_name, install.pid);
    // A leftover under this name, possible when a process id comes round again, would make the
    // rename in swap_app fail, because a folder cannot be renamed onto one that is not empty.
    if (auto cleared = remove_tree_if_present(backup); !cleared) {
        co_return Err(InstallError::replace(fmt::format("clear {}", backup.string()), cleared.error()));
    }
    auto swapping = async::run_blocking([from = *new_app, app = install.app, backup] { return swap_app(from, app, backup); });
    co_return co_await std::move(swapping);
}

namespace {

constexpr log::Logger kAppSwapLog("quorvale_agent::update::install");

fs::path app_journal_path(const fs::path& folder) { return folder / std::string(kAppJournalName); }

struct AppJournal {
    bool swapped = false;
    fs::path app;
    fs::path backup;
    // The new bundle's folder, by device and inode: which of the two names holds it tells how far
    // the swap came, whatever stopped it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::error_code write_app_journal(const fs::path& folder, const AppJournal& journal) {
    // Five lines: format, state, app, backup, then the two numbers. For example "quorvale-app-swap
    // 2", "staged", "/Applications/Quorvale.app", "/Applications/.Quorvale.app.old-412", "16777220
    // 8123". read_app_journal expects exactly this order, so a changed layout needs a new number
    // in the first line.
    const std::string text = fmt::format("quorvale-app-swap 2\n{}\n{}\n{}\n{} {}\n", journal.swapped ? "swapped" : "staged",
                                         journal.app.string(), journal.backup.string(), journal.device, journal.inode);
    auto written = state::atomic_file::write_via(app_journal_path(folder),
                                                 folder / (std::string(kAppJournalName) + ".tmp"), text);
    return written.ok() ? std::error_code() : std::make_error_code(std::errc::io_error);
}

// The journal of `folder`; nullopt when there is none or it is not one of ours. Only bundles in
// that folder are taken from it: a journal is data, not a list of paths to trust.
std::optional<AppJournal> read_app_journal(const fs::path& folder) {
    auto read = state::atomic_file::read_optional(app_journal_path(folder));
    if (!read.ok() || !read.value()) return std::nullopt;
    std::istringstream lines(*read.value());
    std::string head;
    std::string state;
    std::string app;
    std::string backup;
    AppJournal journal;
    if (!std::getline(lines, head) || head != "quorvale-app-swap 2" || !std::getline(lines, state) ||
        !std::getline(lines, app) || !std::getline(lines, backup) || !(lines >> journal.device >> journal.inode)) {
        return std::nullopt;
    }
    // Any state other than "swapped" counts as staged, which can only lead to an undo and never to
    // a confirmation.
    journal.swapped = state == "swapped";
    journal.app = app;
    journal.backup = backup;
    // The comparison is by path elements, not by file identity, so callers must spell the folder
    // as app.parent_path() gave it to swap_app. "/Applications/" with a trailing slash does not
    // equal "/Applications".
    if (journal.app.parent_path() != folder || journal.backup.parent_path() != folder) return std::nullopt;
    return journal;
}

// Links are not followed, so even a dangling link under the journal's name counts as present.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether `path` is the journal's new bundle.
bool is_new_bundle(const fs::path& path, const AppJournal& journal) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == journal.device &&
           static_cast<std::uint64_t>(info.st_ino) == journal.inode;
}

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// Exchanges the two names at once; ENOSYS or EINVAL where the file system cannot.
std::error_code exchange(const fs::path& a, const fs::path& b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

// Exchanges the two bundles; where the file system cannot, by three renames through a hidden name.
std::error_code exchange_bundles(const fs::path& a, const fs::path& b) {
    const std::error_code exchanged = exchange(a, b);
    // Only "not supported here" leads on to the renames. Success and every other error, such as a
    // missing name or lacking permission, are final, because separate renames would meet the same
    // obstacle halfway.
    if (!exchanged || (exchanged != std::errc::invalid_argument && exchanged != std::errc::function_not_supported)) {
        return exchanged;
    }
    // The first rename frees the name a, the second fills it from b, and the third gives b the
    // bundle that was set aside. If the second fails, a gets its own bundle back before the error
    // is returned.
    const fs::path aside = a.parent_path() / fmt::format(".{}.old-aside-{}", a.filename().string(), ::getpid());
    if (const auto failed = rename_error(a, aside)) return failed;
    if (const auto failed = rename_error(b, a)) {
        (void)rename_error(aside, a);
        return failed;
    }
    return rename_error(aside, b);
}

}  // namespace

Result<void, InstallError> swap_app(const fs::path& new_app, const fs::path& app, const fs::path& backup) {
    const fs::path folder = app.parent_path();
    struct stat info {};
    // Device and inode are taken before the first move. A rename within one file system keeps
    // both, so they identify the new bundle under whichever name it has later.
    if (::lstat(new_app.c_str(), &info) != 0) {
        return Err(InstallError::replace(fmt::format("move the new app to {}", app.string()),
                                         std::error_code(errno, std::generic_category())));
    }
    AppJournal journal{.swapped = false, .app = app, .backup = backup, .device = static_cast<std::uint64_t>(info.st_dev),
                       .inode = static_cast<std::uint64_t>(info.st_ino)};
    // The journal has to be on disk before a bundle moves. If it cannot be written, nothing has
    // changed yet and returning the error is enough.
    if (const auto failed = write_app_journal(folder, journal)) {
        return Err(InstallError::replace(fmt::format("write {}", app_journal_path(folder).string()), failed));
    }
    // The new bundle waits under the backup name, then the two names change places at once: an app
    // stays under its name whatever stops the swap, and the journal tells which one it is.
    if (const auto staged = rename_error(new_app, backup)) {
        (void)state::atomic_file::remove_durably(app_journal_path(folder));
        return Err(InstallError::replace(fmt::format("move the new app to {}", backup.string()), staged));
    }
    if (const auto placed = exchange_bundles(backup, app)) {
        (void)undo_app_swap(folder);
        return Err(InstallError::replace(fmt::format("move the new app to {}", app.string()), placed));
    }
    // Only a journal marked "swapped" lets recover_app_swap confirm the new app; with "staged" it
    // would put the previous one back even though the exchange went through.
    journal.swapped = true;
    if (const auto marked = write_app_journal(folder, journal)) {
        return Err(InstallError::replace(fmt::format("write {}", app_journal_path(folder).string()), marked));
    }
    return {};
}

std::optional<fs::path> journalled_app(const fs::path& folder) {
    auto journal = read_app_journal(folder);
    if (!journal) return std::nullopt;
    return journal->app;
}

replace::SwapOutcome undo_app_swap(const fs::path& folder) {
    auto journal = read_app_journal(folder);
    // A journal that is there but cannot be used gives failed, so it is neither mistaken for a
    // finished state nor removed. Only its absence means there is nothing to undo.
    if (!journal) return exists_no_follow(app_journal_path(folder)) ? replace::SwapOutcome::failed : replace::SwapOutcome::none;
    const auto give_up = [&](const std::error_code& error) {
        kAppSwapLog.error("cannot put the previous app back", {{"app", journal->app.string()}, {"error", os_error_text(error)}});
        return replace::SwapOutcome::failed;
    };
    if (is_new_bundle(journal->app, *journal)) {
        // The swap came through: the previous bundle is under the backup name.
        if (const auto back = exchange_bundles(journal->app, journal->backup)) return give_up(back);
    }
    // Tested afresh, because the exchange above has just moved the new bundle to the backup name.
    // It also covers a swap stopped before the exchange. If neither name holds the new bundle, for
    // example when it never left staging, only the journal is removed.
    if (is_new_bundle(journal->backup, *journal)) {
        const fs::path aside = folder / fmt::format(".{}.old-undone-{}", journal->app.filename().string(), ::getpid());
        if (const auto moved = rename_error(journal->backup, aside)) return give_up(moved);
    }
    // The journal goes last. Had it gone first, an undo interrupted midway would leave no record
    // of which bundle is which.
    if (auto removed = state::atomic_file::remove_durably(app_journal_path(folder)); !removed) {
        kAppSwapLog.error("cannot remove the app swap journal", {{"folder", folder.string()}, {"error", removed.error().display()}});
        return replace::SwapOutcome::failed;
    }
    kAppSwapLog.warn("unfinished update undone; the previous app is back", {{"app", journal->app.string()}});
    return replace::SwapOutcome::undone;
}

replace::SwapOutcome recover_app_swap(const fs::path& folder, const fs::path& running) {
    auto journal = read_app_journal(folder);
    // undo_app_swap tells a missing journal from an unusable one, so that decision is left to it.
    if (!journal) return undo_app_swap(folder);
    if (journal->swapped) {
        std::error_code ec;
        const fs::path self = fs::canonical(running, ec);
        const fs::path app = fs::weakly_canonical(journal->app, ec);
        // The added slash makes the prefix test respect whole names:
        // "/Applications/Quorvale.app2/x" does not lie inside "/Applications/Quorvale.app/". Both
        // sides are resolved first, so a link on the way to the running file does not spoil the
        // match.
        const std::string inside = app.string() + "/";
        // If the running file cannot be resolved, self is empty and the swap is undone instead of
        // confirmed. Confirming removes only the journal; the previous bundle stays under its
        // backup name.
        if (!self.empty() && self.string().starts_with(inside)) {
            if (auto removed = state::atomic_file::remove_durably(app_journal_path(folder)); !removed) {
                kAppSwapLog.error("cannot remove the app swap journal",
                                  {{"folder", folder.string()}, {"error", removed.error().display()}});
                return replace::SwapOutcome::failed;
            }
            kAppSwapLog.info("updated app started", {{"app", journal->app.string()}});
            return replace::SwapOutcome::confirmed;
        }
    }
    return undo_app_swap(folder);
}

}  // namespace quorvale::agent::update::install::macos
