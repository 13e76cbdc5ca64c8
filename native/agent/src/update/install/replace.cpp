// replace.cpp: the journalled swap of the executables, its rollback and its recovery at start.
#include "update/install/replace.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "state/atomic_file.hpp"
#include "state/full_sync.hpp"
#include "update/deployment.hpp"

namespace quorvale::agent::update::install::replace {

namespace {

namespace fs = std::filesystem;

// Replaces chosen files of a folder with those of an unpacked package and keeps a journal from
// which an interrupted swap can be undone. swap_in copies the new files under temporary names,
// writes the journal as "staged", links each old file to a backup name, renames the new one into
// place and finally marks the journal "swapped". play_back reverses this, either from progress
// flags in memory when swap_in fails or from what lies in the folder when undo_swap works from the
// journal. recover_swap keeps a completed swap only if the running program is one of the files put
// in place.
constexpr log::Logger kReplaceLog("quorvale_agent::update::install::replace");

// Waits before the second to sixth attempts of a step.
constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                     std::chrono::milliseconds(400), std::chrono::milliseconds(800),
                                                     std::chrono::milliseconds(1000)};

// Has to be called straight after the failing call, since a later one, even a close, may overwrite
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// These errors can pass by themselves, such as a file that is busy for a moment. Others, like a
// full disk or a missing permission, would only cost the waiting time.
bool transient(const std::error_code& error) {
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
           error == std::errc::device_or_resource_busy || error == std::errc::interrupted;
}

// The step, attempted again after a transient failure, at most six times in all.
template <typename F>
std::error_code with_retries(const ReplaceOps& ops, F step) {
    // The first attempt is made at once and each of the five waits is followed by another, so a
    // step that keeps failing costs 100 + 200 + 400 + 800 + 1000 = 2500 ms of waiting. The step
    // must be repeatable, as it may run six times.
    std::error_code error = step();
    for (const auto wait : kRetryWaits) {
        if (!error || !transient(error)) return error;
        ops.sleep(wait);
        error = step();
    }
    return error;
}

// What lies at `path` without following a link: nothing, or whether it is a folder.
Result<std::optional<bool>, std::error_code> examine(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // Only ENOENT means nothing is there. Another error stays an error, so that callers do not
        // take an unreadable path for a free one.
        if (errno == ENOENT) return std::optional<bool>();
        return Err(last_error());
    }
    return std::optional<bool>(S_ISDIR(info.st_mode));
}

// Removes a folder with everything in it, or anything else as one file; nothing there is fine.
std::error_code remove_any(const fs::path& path) {
    auto found = examine(path);
    if (!found) return found.error();
    if (!found.value()) return {};
    // A link to a folder is not a folder here, because examine does not follow it. The link itself
    // is unlinked and its target stays untouched.
    if (*found.value()) {
        std::error_code error;
        fs::remove_all(path, error);
        return error;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

// Relative paths of the package's regular files; anything else but a folder is refused.
Result<std::vector<fs::path>, InstallError> list_package(const fs::path& root) {
    std::vector<fs::path> files;
    // A stack of folders still to read, relative to the root; the empty path stands for the root
    // itself. Files are gathered in no particular order, which is why swap_in sorts them.
    std::vector<fs::path> open{fs::path()};
    while (!open.empty()) {
        const fs::path relative = open.back();
        open.pop_back();
        const fs::path folder = relative.empty() ? root : root / relative;
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
            const fs::path name = entries->path().filename();
            const fs::path child = relative.empty() ? name : relative / name;
            const auto status = entries->symlink_status(error);
            if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
            if (fs::is_directory(status)) {
                // Only a folder of this name at the top of the package is skipped, with everything
                // in it; deeper down the name has no special meaning.
                if (relative.empty() && name == "portable_data") continue;
                open.push_back(child);
            } else if (fs::is_regular_file(status)) {
                files.push_back(child);
            } else {
                // Links, devices and the like refuse the whole package, even where the entry is
                // not among the names to be installed, because the listing runs before that
                // selection.
                return Err(InstallError::invalid_package(fmt::format("package entry {} is not a regular file", child.string())));
            }
        }
        // A failed increment leaves the end iterator, so the loop ends without reaching its own
        // check. Without this one a half-read folder would pass for a complete listing.
        if (error) return Err(InstallError::io(fmt::format("read {}", folder.string()), error));
    }
    return files;
}

// One file of a swap: where it goes, the hidden name its new copy waits under, and whether a file
// of that name was there before.
struct SwapFile {
    fs::path relative;
    fs::path destination;
    fs::path temp;
    bool replaces = false;
    // Progress known to this process (a recovery at start infers it from the folder).
    bool backed_up = false;
    // Set once the new file has its final name. Together with backed_up it tells play_back exactly
    // how far this file came; neither flag is written to the journal.
    bool renamed = false;
};

// The suffix is appended to the full name, so the backup lies in the same folder as the file,
// where a hard link or a rename can reach it.
fs::path backup_of(const fs::path& destination) { return fs::path(destination.string() + std::string(kBackupSuffix)); }

fs::path journal_path(const fs::path& folder) { return folder / std::string(kJournalName); }

// "quorvale-swap 1", the state, then one line per file: kind, temporary name, relative name.
std::string journal_text(std::string_view state, const std::vector<SwapFile>& files) {
    std::string text = fmt::format("quorvale-swap 1\n{}\n", state);
    for (const auto& file : files) {
        // The temporary name is stored without its folder, since it always lies beside the
        // destination. For bin/agent and pid 412 the line holds "replaced",
        // ".agent.quorvale-new-412" and "bin/agent", separated by tabs.
        text += fmt::format("{}\t{}\t{}\n", file.replaces ? "replaced" : "added", file.temp.filename().string(),
                            file.relative.string());
    }
    return text;
}

struct Journal {
    bool swapped = false;
    std::vector<SwapFile> files;
};

// The journal of `folder`: nullopt when there is none; an error when it cannot be read or parsed.
Result<std::optional<Journal>, std::string> read_journal(const fs::path& folder) {
    auto read = state::atomic_file::read_optional(journal_path(folder));
    if (!read) return Err(read.error().display());
    if (!read.value()) return std::optional<Journal>();
    std::istringstream lines(*read.value());
    std::string line;
    if (!std::getline(lines, line) || line != "quorvale-swap 1") return Err(std::string("unknown journal format"));
    Journal journal;
    // An unknown state is an error and not taken as "staged", so a journal in an unfamiliar form
    // leads to no change in the folder.
    if (!std::getline(lines, line) || (line != "staged" && line != "swapped")) return Err(std::string("unknown swap state"));
    journal.swapped = line == "swapped";
    while (std::getline(lines, line)) {
        // Only the first two tabs divide the line, so a relative name may itself contain a tab. If
        // the first is missing, second takes over npos and the one check below covers both cases.
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) return Err(std::string("bad journal line"));
        const std::string kind = line.substr(0, first);
        const fs::path temp_name = line.substr(first + 1, second - first - 1);
        const fs::path relative = line.substr(second + 1);
        // Only names inside the folder: a journal is data, not a list of paths to trust.
        const auto inside = [](const fs::path& path) {
            if (path.empty() || path.is_absolute()) return false;
            for (const auto& piece : path) {
                if (piece == ".." || piece == ".") return false;
            }
            return true;
        };
        if ((kind != "replaced" && kind != "added") || !inside(relative) || !inside(temp_name) ||
            temp_name.has_parent_path()) {
            return Err(std::string("bad journal line"));
        }
        // Paths are rebuilt from the folder given now, not read as absolute ones. The progress
        // flags stay false, so play_back must be called with known = false for files that come
        // from here.
        SwapFile file{.relative = relative, .destination = folder / relative, .replaces = kind == "replaced"};
        file.temp = file.destination.parent_path() / temp_name;
        journal.files.push_back(std::move(file));
    }
    return std::optional<Journal>(std::move(journal));
}

std::error_code write_journal(const fs::path& folder, std::string_view state, const std::vector<SwapFile>& files) {
    // The text is written to a separate .tmp file that then takes the journal's name, so "swapped"
    // can replace "staged" without rewriting the existing journal in place.
    auto written = state::atomic_file::write_via(journal_path(folder), folder / (std::string(kJournalName) + ".tmp"),
                                                 journal_text(state, files));
    if (written) return {};
    kReplaceLog.warn("cannot write the update swap journal", {{"folder", folder.string()}, {"error", written.error().display()}});
    return std::make_error_code(std::errc::io_error);
}

// A rename survives a power loss only once the folder holding the name has been flushed as well.
std::error_code sync_folder(const fs::path& folder) {
    auto synced = state::full_sync_directory(folder);
    return synced ? std::error_code() : synced.error();
}

// Puts the previous files back, newest first; what could not be undone, as messages. The progress
// flags are trusted when `known`, else read from the folder: a backup present means the old file
// was linked aside (and may since have been replaced under its own name), a temporary file still
// present means the new one never reached its place.
std::vector<std::string> play_back(std::vector<SwapFile>& files, bool known, const ReplaceOps& ops) {
    std::vector<std::string> messages;
    // Going backwards means the file changed last is restored first. An error on one file is noted
    // and the loop goes on, so as many files as possible get their old contents back.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        auto temp_found = examine(it->temp);
        const bool temp_there = temp_found && temp_found.value().has_value();
        if (it->replaces) {
            const fs::path backup = backup_of(it->destination);
            auto backup_found = examine(backup);
            const bool backup_there = backup_found && backup_found.value().has_value();
            // Without flags the backup itself is the evidence. That holds because swap_in removes
            // older backups before it writes the journal, so one found beside a journal belongs to
            // this swap.
            const bool restore = known ? it->backed_up : backup_there;
            if (restore) {
                // A backup that is still the same file as the destination (the new one never
                // came) is renamed onto it as a no-op: drop the extra name then.
                struct stat a {}, b {};
                // Equal device and inode mean both names are hard links to the old file, the state
                // between the link and the rename. POSIX rename then does nothing and reports
                // success, which would leave the backup name behind.
                const bool same = ::lstat(backup.c_str(), &a) == 0 && ::lstat(it->destination.c_str(), &b) == 0 &&
                                  a.st_dev == b.st_dev && a.st_ino == b.st_ino;
                if (same) {
                    (void)::unlink(backup.c_str());
                } else if (const auto error = with_retries(ops, [&] { return ops.rename(backup, it->destination); })) {
                    messages.push_back(fmt::format("restore {} from {}: {}", it->destination.string(), backup.string(),
                                                   os_error_text(error)));
                }
            }
        } else if ((known && it->renamed) || (!known && !temp_there)) {
            // An added file had no predecessor, so undoing it means removing it. When working from
            // the journal, a vanished temporary file is the sign that it was renamed into place;
            // if it is still there, the destination was never written.
            if (const auto error = remove_any(it->destination)) {
                messages.push_back(fmt::format("remove {}: {}", it->destination.string(), os_error_text(error)));
            }
        }
        // temp_there was read before the restore above, but nothing in between touches the
        // temporary name, so it still holds.
        if (temp_there) {
            if (const auto error = remove_any(it->temp)) {
                messages.push_back(fmt::format("remove {}: {}", it->temp.string(), os_error_text(error)));
            }
        }
        (void)sync_folder(it->destination.parent_path());
    }
    return messages;
}

// The process ends here when a whole-process test asked for a swap stopped after `renamed` renames.
void stop_point(std::size_t renamed) {
    // SIGKILL cannot be caught, so neither destructors nor the rollback run, and the folder stays
    // as a sudden stop would leave it. A count of 0 stops right after the "staged" journal is
    // written.
    if (const auto after = swap_kill_after(); after && *after == renamed) ::raise(SIGKILL);
}

// Copies `from` into a new file `to` (which must not exist) with the permission bits of `from`
// less group and other write, and flushes it.
std::error_code copy_flushed(const fs::path& from, const fs::path& to) {
    // O_NOFOLLOW refuses a link in the last part of the path, so an entry exchanged for a link
    // after the listing is not read through.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return last_error();
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        const auto error = last_error();
        ::close(in);
        return error;
    }
    // The copy starts out readable by its owner alone and gets its real mode only when complete.
    // O_EXCL fails if the name exists, which is why swap_in clears the temporary name before each
    // attempt.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const auto error = last_error();
        ::close(in);
        return error;
    }
    std::error_code error;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = last_error();
            break;
        }
        if (got == 0) break;
        const char* data = buffer.data();
        auto left = static_cast<std::size_t>(got);
        while (left > 0 && !error) {
            // write may accept fewer bytes than offered. With 65536 bytes left and 40000 taken,
            // data moves on by 40000 and the next round offers the other 25536.
            const ssize_t put = ::write(out, data, left);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) error = last_error();
            else {
                data += put;
                left -= static_cast<std::size_t>(put);
            }
        }
        if (error) break;
    }
    // fchmod is not subject to the umask, so the mode is exact: 0775 becomes 0755 and 0666 becomes
    // 0644. The mask also drops set-user-ID and set-group-ID bits.
    if (!error && ::fchmod(out, info.st_mode & 0755) != 0) error = last_error();
    if (!error) {
        // The contents are flushed while the file still has its temporary name, so the later
        // rename cannot give the final name to data that has not reached the disk.
        if (auto synced = state::full_sync(out); !synced) error = synced.error();
    }
    ::close(in);
    // Some file systems report a failed write only on close, so this result counts too, unless an
    // earlier error is already held.
    if (::close(out) != 0 && !error) error = last_error();
    // A partial copy is removed here, because swap_in records a file only after its copy succeeded
    // and play_back would not know about this one.
    if (error) (void)::unlink(to.c_str());
    return error;
}

}  // namespace

ReplaceOps ReplaceOps::system() {
    // The steps can be exchanged by the caller of swap_in. undo_swap always uses this set, as
    // recovery has no caller that supplies one.
    return ReplaceOps{
        .copy = [](const fs::path& from, const fs::path& to) { return copy_flushed(from, to); },
        .rename = [](const fs::path& from, const fs::path& to) { return rename_path(from, to); },
        .sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
    };
}

Result<void, InstallError> swap_in(const fs::path& package_root, const fs::path& target,
                                   const std::vector<std::string>& names, const ReplaceOps& ops) {
    auto listed = list_package(package_root);
    if (!listed) return Err(std::move(listed).error());
    std::vector<fs::path> found = std::move(listed).value();
    // Sorting makes the order of copies, renames and journal lines the same on each run, whatever
    // order the directory was read in.
    std::sort(found.begin(), found.end());
    // Every requested name must be in the package, checked before the target folder is touched, so
    // an incomplete package changes nothing.
    for (const auto& name : names) {
        if (std::find(found.begin(), found.end(), fs::path(name)) == found.end()) {
            return Err(InstallError::invalid_package(fmt::format("package does not contain {}", name)));
        }
    }
    // Files that were not asked for are dropped without an error; names are compared as relative
    // paths, such as "bin/agent".
    std::erase_if(found, [&names](const fs::path& file) {
        return std::find(names.begin(), names.end(), file.string()) == names.end();
    });
    {
        auto earlier = examine(journal_path(target));
        if (!earlier) return Err(InstallError::replace(fmt::format("read {}", journal_path(target).string()), earlier.error()));
        // A journal in either state blocks a new swap. Going on would delete the backups it refers
        // to and overwrite the only record of how to get back.
        if (earlier.value()) {
            return Err(InstallError::replace(fmt::format("an earlier update of {} is unfinished", target.string()),
                                             std::make_error_code(std::errc::device_or_resource_busy)));
        }
    }

    std::vector<SwapFile> files;
    std::vector<fs::path> created_folders;
    std::error_code failed;
    fs::path current;
    const auto pid = static_cast<long>(::getpid());
    // First every new file under its temporary name: nothing the running program needs changes yet.
    for (const auto& relative : found) {
        // current follows the work so that the final error can name the file, or the journal, at
        // which the swap stopped.
        current = relative;
        SwapFile file{.relative = relative, .destination = target / relative};
        file.temp = file.destination.parent_path() /
                    fmt::format(".{}.quorvale-new-{}", file.destination.filename().string(), pid);
        // Missing ancestors, outermost first.
        std::vector<fs::path> missing;
        // Collected from the inside out and created in reverse. For lib/x/y.so with no lib folder,
        // missing holds lib/x and lib, and mkdir makes lib first. Each folder made is remembered
        // for the rollback.
        for (fs::path folder = file.destination.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            std::error_code checked;
            if (fs::is_directory(folder, checked)) break;
            missing.push_back(folder);
            if (folder == folder.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend() && !failed; ++it) {
            if (::mkdir(it->c_str(), 0755) != 0) failed = last_error();
            else created_folders.push_back(*it);
        }
        if (failed) break;
        auto there = examine(file.destination);
        if (!there) {
            failed = there.error();
            break;
        }
        // Decided before anything is put in place, and later written to the journal as "replaced"
        // or "added". It settles whether an undo restores a backup or deletes the file.
        file.replaces = there.value().has_value();
        failed = with_retries(ops, [&] {
            (void)remove_any(file.temp);
            return ops.copy(package_root / relative, file.temp);
        });
        if (failed) break;
        files.push_back(std::move(file));
    }
    // Backups of an earlier update go before the journal names any: a backup present while the
    // journal exists was made by this swap.
    for (auto& file : files) {
        if (failed) break;
        if (!file.replaces) continue;
        current = file.relative;
        failed = with_retries(ops, [&] { return remove_any(backup_of(file.destination)); });
    }
    bool journalled = false;
    if (!failed) {
        current = fs::path(std::string(kJournalName));
        // The journal names all files before the first one changes. Up to this point an
        // interruption leaves only temporary files and new folders behind, and the old program is
        // still whole.
        failed = write_journal(target, "staged", files);
        journalled = !failed;
        if (journalled) stop_point(0);
    }
    std::size_t renamed = 0;
    for (auto& file : files) {
        if (failed) break;
        current = file.relative;
        const fs::path folder = file.destination.parent_path();
        if (file.replaces) {
            const fs::path backup = backup_of(file.destination);
            // A second name for the old file, so its final name never goes missing; a file system
            // without hard links gets the old file renamed aside instead.
            failed = with_retries(ops, [&] {
                // After the link the old file has two names, and the rename below then replaces
                // its final one in a single step. Only EPERM and ENOSYS, the signs of missing link
                // support, lead to the rename aside; other errors go back to with_retries.
                if (::link(file.destination.c_str(), backup.c_str()) == 0) return std::error_code();
                const auto error = last_error();
                if (error != std::errc::operation_not_permitted && error != std::errc::function_not_supported) return error;
                return rename_path(file.destination, backup);
            });
            if (failed) break;
            // Set before the new file is renamed into place, so if that rename fails play_back
            // still deals with the backup name.
            file.backed_up = true;
        }
        failed = with_retries(ops, [&] { return ops.rename(file.temp, file.destination); });
        if (failed) break;
        file.renamed = true;
        // Flushed after each file, so the order on disk follows the order of the renames. A
        // failure here counts as a failed swap, and renamed is already set so that this file is
        // undone too.
        if (!failed) failed = sync_folder(folder);
        stop_point(++renamed);
    }
    if (!failed) {
        current = fs::path(std::string(kJournalName));
        // Written only after every rename has been flushed, since recover_swap takes "swapped" to
        // mean that all files are in place. If this write fails, the complete set is rolled back.
        failed = write_journal(target, "swapped", files);
    }
    if (!failed) return {};

    std::vector<std::string> messages = play_back(files, true, ops);
    // Innermost folders go first, as a parent can be removed only when empty. One that has gained
    // other contents meanwhile is kept, which is only worth a debug line.
    for (auto it = created_folders.rbegin(); it != created_folders.rend(); ++it) {
        if (::rmdir(it->c_str()) != 0) {
            kReplaceLog.debug("kept directory during update rollback",
                              {{"path", it->string()}, {"error", os_error_text(last_error())}});
        }
    }
    // After an incomplete rollback the journal stays, so undo_swap can try again later; until then
    // it also keeps swap_in from starting.
    if (journalled && messages.empty()) {
        if (auto removed = state::atomic_file::remove_durably(journal_path(target)); !removed) {
            messages.push_back(fmt::format("remove {}: {}", journal_path(target).string(), removed.error().display()));
        }
    }
    std::string context = fmt::format("replace {}", current.string());
    if (!messages.empty()) {
        context += "; rollback incomplete: ";
        // The first message follows the colon directly and later ones are set off by "; ", so one
        // error carries the failed step as well as everything that could not be undone.
        for (std::size_t i = 0; i < messages.size(); ++i) context += (i == 0 ? "" : "; ") + messages[i];
    }
    return Err(InstallError::replace(std::move(context), failed));
}

SwapOutcome undo_swap(const fs::path& folder) {
    auto journal = read_journal(folder);
    if (!journal) {
        kReplaceLog.error("cannot read the update swap journal", {{"folder", folder.string()}, {"error", journal.error()}});
        return SwapOutcome::failed;
    }
    if (!journal.value()) return SwapOutcome::none;
    // Progress is inferred from the folder here, because the flags of the process that began the
    // swap are gone.
    const auto messages = play_back(journal.value()->files, false, ReplaceOps::system());
    // The journal is left in place on failure, which makes a later call repeat the attempt. Files
    // already restored have no backup any more and are skipped then.
    if (!messages.empty()) {
        std::string text;
        for (const auto& message : messages) text += (text.empty() ? "" : "; ") + message;
        kReplaceLog.error("cannot put the previous program back", {{"folder", folder.string()}, {"error", text}});
        return SwapOutcome::failed;
    }
    if (auto removed = state::atomic_file::remove_durably(journal_path(folder)); !removed) {
        kReplaceLog.error("cannot remove the update swap journal",
                          {{"folder", folder.string()}, {"error", removed.error().display()}});
        return SwapOutcome::failed;
    }
    kReplaceLog.warn("unfinished update undone; the previous program is back", {{"folder", folder.string()}});
    return SwapOutcome::undone;
}

SwapOutcome recover_swap(const fs::path& folder, const fs::path& running) {
    auto journal = read_journal(folder);
    if (!journal) {
        kReplaceLog.error("cannot read the update swap journal", {{"folder", folder.string()}, {"error", journal.error()}});
        return SwapOutcome::failed;
    }
    if (!journal.value()) return SwapOutcome::none;
    if (journal.value()->swapped) {
        // Device and inode are compared instead of paths, so it does not matter by which name or
        // link the program was started. A program still running from the old file matches the
        // backup and not the destination, and so confirms nothing.
        struct stat self {};
        const bool known = ::stat(running.c_str(), &self) == 0;
        for (const auto& file : journal.value()->files) {
            struct stat placed {};
            if (known && ::stat(file.destination.c_str(), &placed) == 0 && placed.st_dev == self.st_dev &&
                placed.st_ino == self.st_ino) {
                if (auto removed = state::atomic_file::remove_durably(journal_path(folder)); !removed) {
                    kReplaceLog.error("cannot remove the update swap journal",
                                      {{"folder", folder.string()}, {"error", removed.error().display()}});
                    return SwapOutcome::failed;
                }
                kReplaceLog.info("updated program started", {{"program", file.destination.string()}});
                return SwapOutcome::confirmed;
            }
        }
    }
    // Reached for a "staged" journal, and for a "swapped" one when the running file matches none
    // of the destinations or cannot be examined.
    return undo_swap(folder);
}

Result<void, std::string> native_executable(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOFOLLOW
    // makes a link fail here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Err(os_error_text(last_error()));
    Elf64_Ehdr header{};
    const ssize_t got = ::read(fd, &header, sizeof header);
    ::close(fd);
    // The identification bytes are checked first, so a short or foreign file such as a script is
    // called "not an ELF executable" and not one for another machine.
    if (got < static_cast<ssize_t>(EI_NIDENT) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return Err(std::string("not an ELF executable"));
    }
#if defined(__x86_64__)
    constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "no ELF machine known for this processor"
#endif
    // Beyond the identification the whole 64-byte header must have been read, because e_machine
    // and e_type lie past it. A truncated header is reported in the same way as a wrong class,
    // byte order or processor.
    if (got != static_cast<ssize_t>(sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != kMachine) {
        return Err(std::string("an executable for another machine"));
    }
    // ET_DYN has to be accepted too, since position-independent executables carry that type.
    // Object files and core dumps are refused.
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return Err(std::string("not an executable"));
    return {};
}

}  // namespace quorvale::agent::update::install::replace
