// integration_standin.cpp: file icons of this build.
// Nothing draws icons here, so the request fails the way an unsupported platform does.
#include "platform/integration_standin.hpp"

namespace quorvale::agent::platform {

IntegrationStandin::IntegrationStandin(std::optional<std::filesystem::path> desktop_executable)
    : desktop_executable_(std::move(desktop_executable)) {}

Result<std::vector<std::uint8_t>, PlatformError> IntegrationStandin::file_icon(const std::optional<std::string>&,
                                                                               std::string_view, std::uint32_t) const {
    return Err(PlatformError(PlatformErrc::unsupported, {"file icons"}));
}

}  // namespace quorvale::agent::platform
