// settings.hpp: what the stand-in engine daemon takes from its environment.
// Pure computation: nothing is created or opened here; a bind address must be loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::vezazazoz {

inline constexpr std::string_view kDataDirVar = "QUORVALE_DATA_DIR";
inline constexpr std::string_view kTokenFileVar = "QUORVALE_DAEMON_TOKEN_FILE";
inline constexpr std::string_view kBindVar = "QUORVALE_DAEMON_BIND";
// Names the scenario file that makes the daemon misbehave on purpose (tests only).
inline constexpr std::string_view kScenarioVar = "QUORVALE_DAEMON_SCENARIO";
// The address of the agent's demo download, which the agent gives its engine in server mode.
inline constexpr std::string_view kDemoUrlVar = "QUORVALE_DEMO_URL";

inline constexpr std::string_view kLockFileName = "daemon.lock";
inline constexpr std::string_view kTokenFileName = "daemon.token";
inline constexpr std::string_view kEndpointFileName = "daemon-endpoint.json";

enum class SettingsErrc { bad_bind, non_loopback_bind };

constexpr std::string_view error_text(SettingsErrc kind) {
    switch (kind) {
        case SettingsErrc::bad_bind:
            return "QUORVALE_DAEMON_BIND must be an address and port such as 127.0.0.1:17801 or [::1]:17801, got \"{}\"";
        case SettingsErrc::non_loopback_bind:
            return "QUORVALE_DAEMON_BIND must be a loopback address, got \"{}\"";
    }
    return "invalid daemon settings";
}

using SettingsError = CodedError<SettingsErrc>;

// A loopback socket address in text form: an IPv4 address of 127.0.0.0/8 or the IPv6 address ::1.
struct BindAddress {
    std::string host;  // without brackets: "127.0.0.1", "::1"
    std::uint16_t port = 0;
    bool ipv6 = false;

    // "127.0.0.1:17801" or "[::1]:17801".
    std::string text() const;
    // The WebSocket URL the daemon publishes for this address once bound to `bound_port`.
    std::string rpc_url(std::uint16_t bound_port) const;

    bool operator==(const BindAddress&) const = default;
};

inline const BindAddress kDefaultBind{"127.0.0.1", 17801, false};

// "a.b.c.d:port" or "[address]:port"; port 0 lets the system choose.
[[nodiscard]] Result<BindAddress, SettingsError> parse_bind_address(std::string_view text);

struct DaemonSettings {
    std::filesystem::path data_dir;
    std::filesystem::path lock_file;
    std::filesystem::path token_file;
    // Beside the token file, where the agent looks for it.
    std::filesystem::path endpoint_file;
    BindAddress bind = kDefaultBind;
    std::optional<std::filesystem::path> scenario_file;
    std::string demo_url;

    // QUORVALE_DATA_DIR, else quorvale in the data home of HOME ("." for an unset HOME; base/places.hpp);
    // the token file from QUORVALE_DAEMON_TOKEN_FILE, else daemon.token in the data directory.
    [[nodiscard]] static Result<DaemonSettings, SettingsError> from_environment(const Environment& env);
};

}  // namespace quorvale::vezazazoz
