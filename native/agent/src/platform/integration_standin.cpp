// integration_standin.cpp: file icons of this build, through the icon worker.
// The service owns its thread; this class only borrows it.
#include "platform/integration_standin.hpp"

namespace quorvale::agent::platform {

IntegrationStandin::IntegrationStandin(FileIconService& icons) : icons_(icons) {}

Result<std::vector<std::uint8_t>, PlatformError> IntegrationStandin::file_icon(const std::optional<std::string>& path,
                                                                               std::string_view extension,
                                                                               std::uint32_t size) const {
    return icons_.icon(path, extension, size);
}

}  // namespace quorvale::agent::platform
