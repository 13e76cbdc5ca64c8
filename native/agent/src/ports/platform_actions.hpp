// platform_actions.hpp: the desktop actions the platform methods run: open and reveal, file icons,
// and the system integrations (login item, torrent file association, URL schemes).
// Every operation blocks: the handlers run them on the blocking pool, never on a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "protocol/record.hpp"

namespace quorvale::agent::ports {

// The result of the integration methods, members in wire order.
// Whether this application handles each URL scheme.
struct UrlProtocolHandlers {
    bool magnet = false;
    bool ed2k = false;
    bool quorvale = false;

    bool operator==(const UrlProtocolHandlers&) const = default;
    QUORVALE_JSON_CODEC(UrlProtocolHandlers);

    static constexpr auto json_record() {
        using R = UrlProtocolHandlers;
        return protocol::record("UrlProtocolHandlers", protocol::field("magnet", &R::magnet),
                                protocol::field("ed2k", &R::ed2k), protocol::field("quorvale", &R::quorvale));
    }
};

// The answer of "agent.platform.integrationStatus".
struct PlatformIntegrationStatus {
    bool autostart_supported = false;
    bool autostart_enabled = false;
    bool file_association_supported = false;
    bool torrent_associated = false;
    bool url_protocol_supported = false;
    UrlProtocolHandlers url_protocols;
    std::optional<std::string> desktop_executable;

    bool operator==(const PlatformIntegrationStatus&) const = default;
    QUORVALE_JSON_CODEC(PlatformIntegrationStatus);

    static constexpr auto json_record() {
        using R = PlatformIntegrationStatus;
        return protocol::record("PlatformIntegrationStatus",
                                protocol::field("autostartSupported", &R::autostart_supported),
                                protocol::field("autostartEnabled", &R::autostart_enabled),
                                protocol::field("fileAssociationSupported", &R::file_association_supported),
                                protocol::field("torrentAssociated", &R::torrent_associated),
                                protocol::field("urlProtocolSupported", &R::url_protocol_supported),
                                protocol::field("urlProtocols", &R::url_protocols),
                                protocol::field("desktopExecutable", &R::desktop_executable, protocol::null_if_absent));
    }
};

class PlatformActions {
public:
    virtual ~PlatformActions() = default;

    // Starts the opener on `path` (its folder when revealing); success means it started.
    virtual Result<void, platform::PlatformError> open_path(const std::filesystem::path& path, bool reveal) = 0;
    // The task's file from its save directory and file name; reveal falls back to the in-progress
    // file and then to the directory. A missing target is "path not found".
    virtual Result<void, platform::PlatformError> open_task(const std::filesystem::path& dir, std::string_view name) = 0;
    virtual Result<void, platform::PlatformError> reveal_task(const std::filesystem::path& dir,
                                                              std::string_view name) = 0;
    // The icon of the file at `path`, else of the extension, as PNG at `size` pixels.
    virtual Result<std::vector<std::uint8_t>, platform::PlatformError> file_icon(const std::optional<std::string>& path,
                                                                                 std::string_view extension,
                                                                                 std::uint32_t size) = 0;
    virtual PlatformIntegrationStatus integration_status() = 0;
    virtual Result<void, platform::PlatformError> set_autostart(bool enabled) = 0;
    virtual Result<void, platform::PlatformError> set_file_association(bool enabled) = 0;
    // "magnet", "ed2k" or "quorvale"; any other scheme is "unknown URL scheme".
    virtual Result<void, platform::PlatformError> set_url_protocol(std::string_view scheme, bool enabled) = 0;
};

}  // namespace quorvale::agent::ports
