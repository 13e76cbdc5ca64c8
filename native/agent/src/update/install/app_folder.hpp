// app_folder.hpp: the file-system jobs around an in-app install: the write probe of the folder an
// install would replace, and the clean-up of what earlier installs left beside the app. Both block:
// run them on the blocking pool. Neither fails: what goes wrong is logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace quorvale::agent::update::install {

inline constexpr std::size_t kLeftoverScanLimit = 4096;
// The running program's file, whatever name it was started by or has since been given.
inline constexpr const char* kRunningProgramFile = "/proc/self/exe";

// Whether a file can be created in `dir` (a hidden probe file, removed at once).
bool probe_install_dir_task(const std::filesystem::path& dir);

// The leftovers beside a bundle: the hidden previous copy, staging folders, replaced executables.
bool bundle_folder_leftover(std::string_view name);
// An executable kept by a replacement.
bool old_executable_leftover(std::string_view name);
// A hidden new executable that was never moved into place.
bool new_executable_leftover(std::string_view name);

// Removes every entry whose name `matches`, looking into sub-folders `depth` levels down (never into
// "portable_data"); examines at most kLeftoverScanLimit entries in all.
// The file at `running` (the running program's, by default) is never removed.
void scan_and_remove(const std::filesystem::path& folder, unsigned depth,
                     const std::function<bool(std::string_view)>& matches,
                     const std::filesystem::path& running = kRunningProgramFile);

// The clean-up for the program at `executable`; `appimage` is the APPIMAGE variable. An unfinished
// executable swap in its folder is finished or undone first (see replace::recover_swap).
void cleanup_leftovers_for(const std::filesystem::path& executable, const std::optional<std::string>& appimage,
                           const std::filesystem::path& running = kRunningProgramFile);
// The clean-up for this process.
void cleanup_leftovers_task();

// Removes the "staging" folder of every version folder in `updates`, links not followed.
void sweep_staging(const std::filesystem::path& updates);

// Removes `path` with everything in it (a symbolic link itself, never its target); a path that
// does not exist is no failure.
[[nodiscard]] Result<void, std::error_code> remove_tree_if_present(const std::filesystem::path& path);

}  // namespace quorvale::agent::update::install
