// platform_tools.cpp: the tool table of this platform, and its stand-ins in builds with test hooks.
#include "platform/platform_tools.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvale::agent::platform {

std::optional<std::filesystem::path> platform_tool([[maybe_unused]] const std::filesystem::path& program) {
#ifdef QUORVALE_TEST_HOOKS
    if (const char* folder = std::getenv("QUORVALE_TEST_PLATFORM_TOOLS"); folder != nullptr && *folder != '\0') {
        const auto stand_in = std::filesystem::path(folder) / program.filename();
        std::error_code checked;
        if (std::filesystem::is_regular_file(stand_in, checked)) return stand_in;
    }
#endif
    return std::nullopt;
}

}  // namespace quorvale::agent::platform
