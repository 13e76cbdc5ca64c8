// fs_util.cpp: temporary-file removal that logs instead of failing.
// The log line belongs to the permission module, whose probe files this mostly removes.
#include "permission/fs_util.hpp"

#include "permission/log_target.hpp"

namespace quorvale::agent::permission::fs_util {

void remove_temp_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        permission::kLog.warn("could not remove temporary file", {{"path", path.string()}, {"error", ec}});
    }
}

}  // namespace quorvale::agent::permission::fs_util
