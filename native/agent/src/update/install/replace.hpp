// replace.hpp: putting a package's executables in place of the running agent's own files. Each
// existing file is first moved aside under a backup name in its folder and every change is
// journalled; when a step fails, the journal is played backwards so the folder holds the
// previous files again, and the error names whatever could not be undone. Blocking.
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

// The file operations the replacement makes; tests substitute failing ones.
struct ReplaceOps {
    // Copies contents and permission bits; a file at `to` is overwritten.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    // Waits between attempts of a step that failed with a transient error.
    std::function<void(std::chrono::milliseconds)> sleep;

    static ReplaceOps system();
};

// Installs the files of `names` found directly in `package_root` into `target`; see above.
[[nodiscard]] Result<void, InstallError> swap_in(const std::filesystem::path& package_root,
                                                 const std::filesystem::path& target,
                                                 const std::vector<std::string>& names,
                                                 const ReplaceOps& ops = ReplaceOps::system());

}  // namespace quorvale::agent::update::install::replace
