// autostart.hpp: starting the agent at login through a per-user launchd agent file.
// The state lives only in that file and in launchd's per-user disabled list; nothing is cached.
// Every operation blocks (file system, launchctl): callers run them on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::platform::autostart {

// The label keeps "desktop": older installations started the desktop UI at login, and their
// files are moved over to the agent under the same label.
inline constexpr std::string_view kLabel = "dev.vorn.quorvale.desktop";
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kAutostartArgument = "--autostart";

enum class AutostartStatus {
    Unsupported = 0,  // no desktop UI, or the own executable path is unknown
    Disabled = 1,     // no file naming this agent with --autostart
    Enabled = 2,      // the file names this agent and launchd does not hold the label disabled
    Blocked = 3,      // the file names this agent but launchd holds the label disabled
};

// "<string>path</string>" with &, < and > escaped (quotes are left as they are).
std::string plist_program_entry(const std::filesystem::path& program);
// The whole file that starts `program` with --autostart.
std::string plist_text(const std::filesystem::path& program);
// Whether `print-disabled` output holds `label` disabled ("label" => true / disabled).
bool disabled_in_listing(std::string_view listing, std::string_view label);

struct Seams {
    const Environment* env = nullptr;
    ProcessRunner* runner = nullptr;
    std::filesystem::path launchctl{std::string(kLaunchctl)};
    // The running agent's program file, as the OS reports it.
    std::function<std::optional<std::filesystem::path>()> own_executable;
    // The desktop UI program, when installed beside the agent.
    std::function<std::optional<std::filesystem::path>()> desktop_executable;
};

// Seams over the process environment and the real executable lookups.
Seams system_seams(const Environment& env, ProcessRunner& runner);

class Autostart {
public:
    explicit Autostart(Seams seams) : seams_(std::move(seams)) {}

    [[nodiscard]] AutostartStatus status() const;
    [[nodiscard]] Result<void, PlatformError> set_enabled(bool enabled) const;
    // Rewrites a file that still starts the desktop UI so it starts the agent; run once per start.
    [[nodiscard]] Result<void, PlatformError> retarget_legacy_entry() const;

    // Whether the file exists, reads as UTF-8 text and starts `executable` with --autostart.
    [[nodiscard]] bool plist_targets(const std::filesystem::path& executable) const;
    [[nodiscard]] bool launchd_disabled() const;
    [[nodiscard]] bool desktop_installed() const;
    // The desktop UI program as it lies now (looked up on each call: it may be removed or added).
    [[nodiscard]] std::optional<std::filesystem::path> desktop_executable() const;
    [[nodiscard]] std::optional<std::filesystem::path> own_executable() const;

    [[nodiscard]] std::optional<std::filesystem::path> plist_path() const;
    [[nodiscard]] std::optional<std::string> read_plist() const;
    [[nodiscard]] Result<void, PlatformError> write_plist(const std::filesystem::path& program) const;
    // Standard output of a successful launchctl run; nothing when it cannot start or fails.
    [[nodiscard]] std::optional<std::string> run_launchctl(std::vector<std::string> args) const;

private:
    Seams seams_;
};

}  // namespace quorvale::agent::platform::autostart
