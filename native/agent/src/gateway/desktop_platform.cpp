// desktop_platform.cpp: the gateway's platform actions over the opener and the integration stand-in.
// Support flags follow what this build can do: a login item needs the desktop UI program and the
// agent's own path.
#include "gateway/desktop_platform.hpp"

namespace quorvale::agent::gateway {

Result<void, platform::PlatformError> DesktopPlatformActions::open_path(const std::filesystem::path& path, bool reveal) {
    return opener_.open_path(path, reveal);
}

Result<void, platform::PlatformError> DesktopPlatformActions::open_task(const std::filesystem::path& dir,
                                                                        std::string_view name) {
    return opener_.open_task(dir, name);
}

Result<void, platform::PlatformError> DesktopPlatformActions::reveal_task(const std::filesystem::path& dir,
                                                                          std::string_view name) {
    return opener_.reveal_task(dir, name);
}

// The one action that goes through the integration reference, which is held non-const, unlike the
// opener, autostart and handler references.
Result<std::vector<std::uint8_t>, platform::PlatformError> DesktopPlatformActions::file_icon(
    const std::optional<std::string>& path, std::string_view extension, std::uint32_t size) {
    return integration_.file_icon(path, extension, size);
}

// Asks the platform layer afresh on each call and keeps nothing here, so a change made through the
// setters below or outside the program can show up in the next status.
ports::PlatformIntegrationStatus DesktopPlatformActions::integration_status() {
    ports::PlatformIntegrationStatus status;
    // Read once so that both flags describe the same moment. Unsupported gives false and false,
    // Enabled gives true and true, and any other state gives supported but not enabled.
    const auto login = autostart_.status();
    status.autostart_supported = login != platform::autostart::AutostartStatus::Unsupported;
    status.autostart_enabled = login == platform::autostart::AutostartStatus::Enabled;
    status.file_association_supported = true;
    status.torrent_associated = handlers_.is_default_torrent_handler();
    status.url_protocol_supported = true;
    status.url_protocols.magnet = handlers_.is_default_url_handler("magnet");
    status.url_protocols.ed2k = handlers_.is_default_url_handler("ed2k");
    status.url_protocols.quorvale = handlers_.is_default_url_handler("quorvale");
    // Left at its default when no desktop program is found, so a reader can tell that case from a
    // real path.
    if (const auto desktop = autostart_.desktop_executable()) status.desktop_executable = desktop->string();
    return status;
}

// Returns the platform's error unchanged and does not consult the support flag first; refusing an
// unsupported request is left to the login item.
Result<void, platform::PlatformError> DesktopPlatformActions::set_autostart(bool enabled) {
    return autostart_.set_enabled(enabled);
}

Result<void, platform::PlatformError> DesktopPlatformActions::set_file_association(bool enabled) {
    return handlers_.set_torrent_association(enabled);
}

// The scheme is handed on as given, with no check against the three that integration_status
// reports.
Result<void, platform::PlatformError> DesktopPlatformActions::set_url_protocol(std::string_view scheme, bool enabled) {
    return handlers_.set_url_scheme_registered(scheme, enabled);
}

}  // namespace quorvale::agent::gateway
