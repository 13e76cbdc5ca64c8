// fs_util.hpp: removing the temporary files of the permission probe and the browser bridge.
// Removal never fails for the caller: a file that stays behind is only logged.
#pragma once

#include <filesystem>

namespace quorvale::agent::permission::fs_util {

// Removes `path`; a missing file counts as removed, any other failure is logged at WARN.
void remove_temp_file(const std::filesystem::path& path);

}  // namespace quorvale::agent::permission::fs_util
