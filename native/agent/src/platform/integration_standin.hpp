// integration_standin.hpp: file icons of this build, and the desktop UI program found at start.
// Icons come from a FileIconService: the process's own unless another is handed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_icon.hpp"
#include "platform/platform_error.hpp"

namespace quorvale::agent::platform {

class IntegrationStandin {
public:
    // `desktop_executable`: the desktop UI program, when one was found. `icons` must outlive this.
    explicit IntegrationStandin(std::optional<std::filesystem::path> desktop_executable,
                                FileIconService& icons = process_file_icons());

    const std::optional<std::filesystem::path>& desktop_executable() const noexcept { return desktop_executable_; }

    // The icon of the file type, or of the file itself for programs and icon files; blocking.
    [[nodiscard]] Result<std::vector<std::uint8_t>, PlatformError> file_icon(const std::optional<std::string>& path,
                                                                            std::string_view extension,
                                                                            std::uint32_t size) const;

private:
    const std::optional<std::filesystem::path> desktop_executable_;
    FileIconService& icons_;
};

}  // namespace quorvale::agent::platform
