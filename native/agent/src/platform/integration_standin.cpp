// integration_standin.cpp: the in-memory system integrations of this build.
// Reports exactly what was asked; a request that cannot apply fails the way the platform would.
#include "platform/integration_standin.hpp"

namespace quorvale::agent::platform {

IntegrationStandin::IntegrationStandin(std::optional<std::filesystem::path> desktop_executable)
    : desktop_executable_(std::move(desktop_executable)) {}

IntegrationStandin::State IntegrationStandin::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Result<void, PlatformError> IntegrationStandin::set_file_association(bool enabled) {
    std::lock_guard lock(mutex_);
    state_.torrent_associated = enabled;
    return {};
}

Result<void, PlatformError> IntegrationStandin::set_url_protocol(std::string_view scheme, bool enabled) {
    std::lock_guard lock(mutex_);
    if (scheme == "magnet") {
        state_.magnet = enabled;
    } else if (scheme == "ed2k") {
        state_.ed2k = enabled;
    } else if (scheme == "quorvale") {
        state_.quorvale = enabled;
    } else {
        return Err(PlatformError(PlatformErrc::unknown_url_scheme, {std::string(scheme)}));
    }
    return {};
}

Result<std::vector<std::uint8_t>, PlatformError> IntegrationStandin::file_icon(const std::optional<std::string>&,
                                                                               std::string_view, std::uint32_t) const {
    return Err(PlatformError(PlatformErrc::unsupported, {"file icons"}));
}

}  // namespace quorvale::agent::platform
