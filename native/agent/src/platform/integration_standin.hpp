// integration_standin.hpp: file icons of this build, and the desktop UI program found at start.
// File icons are unsupported here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_error.hpp"

namespace quorvale::agent::platform {

class IntegrationStandin {
public:
    // `desktop_executable`: the desktop UI program, when one was found.
    explicit IntegrationStandin(std::optional<std::filesystem::path> desktop_executable);

    const std::optional<std::filesystem::path>& desktop_executable() const noexcept { return desktop_executable_; }

    // Always "platform integration unsupported: file icons" in this build.
    [[nodiscard]] Result<std::vector<std::uint8_t>, PlatformError> file_icon(const std::optional<std::string>& path,
                                                                            std::string_view extension,
                                                                            std::uint32_t size) const;

private:
    const std::optional<std::filesystem::path> desktop_executable_;
};

}  // namespace quorvale::agent::platform
