// integration_standin.hpp: file icons of this build.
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
    // `icons` must outlive this.
    explicit IntegrationStandin(FileIconService& icons = process_file_icons());

    // The icon of the file type, or of the file itself for programs and icon files; blocking.
    [[nodiscard]] Result<std::vector<std::uint8_t>, PlatformError> file_icon(const std::optional<std::string>& path,
                                                                            std::string_view extension,
                                                                            std::uint32_t size) const;

private:
    FileIconService& icons_;
};

}  // namespace quorvale::agent::platform
