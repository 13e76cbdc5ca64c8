// desktop_platform.hpp: the platform actions of the gateway over this build's platform layer:
// the opener (through a process runner), the login item, the handler registrations and the
// integration stand-in.
// All are taken by reference and must outlive it.
#pragma once

#include "ports/platform_actions.hpp"
#include "platform/autostart.hpp"
#include "platform/handler_registry.hpp"
#include "platform/integration_standin.hpp"
#include "platform/opener.hpp"

namespace quorvale::agent::gateway {

class DesktopPlatformActions final : public ports::PlatformActions {
public:
    DesktopPlatformActions(const platform::Opener& opener, const platform::autostart::Autostart& autostart,
                           const platform::HandlerRegistrations& handlers, platform::IntegrationStandin& integration)
        : opener_(opener), autostart_(autostart), handlers_(handlers), integration_(integration) {}

    // PlatformActions
    Result<void, platform::PlatformError> open_path(const std::filesystem::path& path, bool reveal) override;
    Result<void, platform::PlatformError> open_task(const std::filesystem::path& dir, std::string_view name) override;
    Result<void, platform::PlatformError> reveal_task(const std::filesystem::path& dir, std::string_view name) override;
    Result<std::vector<std::uint8_t>, platform::PlatformError> file_icon(const std::optional<std::string>& path,
                                                                         std::string_view extension,
                                                                         std::uint32_t size) override;
    ports::PlatformIntegrationStatus integration_status() override;
    Result<void, platform::PlatformError> set_autostart(bool enabled) override;
    Result<void, platform::PlatformError> set_file_association(bool enabled) override;
    Result<void, platform::PlatformError> set_url_protocol(std::string_view scheme, bool enabled) override;

private:
    const platform::Opener& opener_;
    const platform::autostart::Autostart& autostart_;
    const platform::HandlerRegistrations& handlers_;
    platform::IntegrationStandin& integration_;
};

}  // namespace quorvale::agent::gateway
