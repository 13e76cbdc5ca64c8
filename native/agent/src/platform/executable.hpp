// executable.hpp: where the running agent's program file is.
// Read from /proc/self/exe, so the path is absolute with symbolic links resolved.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/result.hpp"

namespace quorvale::agent::platform {

// The path of the running program; the I/O error when the OS cannot tell.
[[nodiscard]] Result<std::filesystem::path, std::error_code> current_executable();

}  // namespace quorvale::agent::platform
