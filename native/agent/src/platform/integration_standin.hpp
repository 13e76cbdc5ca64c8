// integration_standin.hpp: the system integrations of this build (torrent file association,
// URL schemes) and file icons.
// Without Launch Services the registrations are kept in memory: what was asked is reported back,
// nothing reaches the system. File icons are unsupported here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_error.hpp"

namespace quorvale::agent::platform {

// The URL schemes the agent registers for.
inline constexpr std::string_view kUrlSchemes[] = {"magnet", "ed2k", "quorvale"};

class IntegrationStandin {
public:
    struct State {
        bool torrent_associated = false;
        bool magnet = false;
        bool ed2k = false;
        bool quorvale = false;

        bool operator==(const State&) const = default;
    };

    // `desktop_executable`: the desktop UI program, when one was found.
    explicit IntegrationStandin(std::optional<std::filesystem::path> desktop_executable);

    const std::optional<std::filesystem::path>& desktop_executable() const noexcept { return desktop_executable_; }
    State state() const;

    [[nodiscard]] Result<void, PlatformError> set_file_association(bool enabled);
    // One of kUrlSchemes, else "unknown URL scheme".
    [[nodiscard]] Result<void, PlatformError> set_url_protocol(std::string_view scheme, bool enabled);
    // Always "platform integration unsupported: file icons" in this build.
    [[nodiscard]] Result<std::vector<std::uint8_t>, PlatformError> file_icon(const std::optional<std::string>& path,
                                                                            std::string_view extension,
                                                                            std::uint32_t size) const;

private:
    const std::optional<std::filesystem::path> desktop_executable_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace quorvale::agent::platform
