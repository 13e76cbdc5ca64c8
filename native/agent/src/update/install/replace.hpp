// replace.hpp: putting a package's executables in place of the running agent's own files.
//
// The swap never leaves a torn program under its final name: every new file is first written
// under a hidden temporary name in its destination folder and flushed; then a journal naming the
// files is written durably; then each existing file gets a backup name (a second link to the
// same file, so the final name never goes missing) and the new file is renamed over it, the
// folder flushed after each rename. Once every file is in place the journal is marked "swapped"
// and kept until the new program confirms that it started (see recover_swap). A step that fails
// plays the journal backwards, so the folder holds the previous files again, and the error names
// whatever could not be undone. Blocking.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "update/install/install_error.hpp"

namespace quorvale::agent::update::install::replace {

// Appended to a replaced file's name for its backup beside it.
inline constexpr std::string_view kBackupSuffix = ".quorvale-old";
// The undo journal of a swap under way, in the folder of the swapped files.
inline constexpr std::string_view kJournalName = ".quorvale-swap";

// The file operations the replacement makes; tests substitute failing ones.
struct ReplaceOps {
    // Copies contents and permission bits into a new file at `to` and flushes it.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    // Renames `from` over `to`: a new file into place, or a backup back.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Waits between attempts of a step that failed with a transient error.
    std::function<void(std::chrono::milliseconds)> sleep;

    static ReplaceOps system();
};

// Installs the files of `names` found directly in `package_root` into `target`; see above. On
// success the journal stays, marked "swapped".
[[nodiscard]] Result<void, InstallError> swap_in(const std::filesystem::path& package_root,
                                                 const std::filesystem::path& target,
                                                 const std::vector<std::string>& names,
                                                 const ReplaceOps& ops = ReplaceOps::system());

// What a start found of an earlier swap in its program's folder.
enum class SwapOutcome {
    none,       // no journal
    confirmed,  // the swap was complete and this process runs its new program: the journal is gone
    undone,     // the swap was unfinished, or this process is not its new program: the old files are back
    failed,     // the journal could not be played back (logged); it stays for the next start
};

// Finishes or undoes the swap journalled in `folder`. `running` is the file of the process that
// asks (its /proc/self/exe); a complete swap is confirmed only by the new program itself.
SwapOutcome recover_swap(const std::filesystem::path& folder, const std::filesystem::path& running);
// Puts the previous files of the swap journalled in `folder` back, whatever its state.
SwapOutcome undo_swap(const std::filesystem::path& folder);

// Whether the file at `path` is an executable of this machine (an ELF of this build's class,
// byte order and processor); the reason when it is not.
[[nodiscard]] Result<void, std::string> native_executable(const std::filesystem::path& path);

}  // namespace quorvale::agent::update::install::replace
