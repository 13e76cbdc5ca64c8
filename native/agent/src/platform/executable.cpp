// executable.cpp: the running program's path from /proc/self/exe.
// The kernel appends " (deleted)" when the file was replaced after start; that text is kept.
#include "platform/executable.hpp"

namespace quorvale::agent::platform {

Result<std::filesystem::path, std::error_code> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err(ec);
    return path;
}

}  // namespace quorvale::agent::platform
