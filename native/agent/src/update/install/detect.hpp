// detect.hpp: how this copy of the agent was installed, decided once at start: which packages
// of the update site fit it, which release component it follows, and whether an in-app update is
// ruled out from the start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "platform/machine.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::agent::update {

enum class ReleaseComponent { app, server, mobile };

// The update site's keys of the server package for this operating system, by processor.
inline constexpr std::string_view kServerAssetX64 = "linux_x64";
inline constexpr std::string_view kServerAssetArm64 = "linux_arm64";

struct InstallContext {
    std::vector<std::string> asset_keys;  // most preferred first
    ReleaseComponent component = ReleaseComponent::app;
    std::optional<protocol::ManualUpdateReason> preset_reason;
    protocol::InstallKind kind = protocol::InstallKind::unknown;

    bool operator==(const InstallContext&) const = default;
};

// The release stamp of this build: the version for every build of ours; empty only in a build
// configured without one, which is then unofficial.
std::string_view release_stamp();

// The outermost ancestor of `path` whose last component has the extension "app" exactly.
std::optional<std::filesystem::path> outermost_app_bundle(const std::filesystem::path& path);

}  // namespace quorvale::agent::update

namespace quorvale::agent::update::install::detect {

// What the detection reads, gathered so that tables of cases can be run without the machine.
struct DetectInputs {
    bool server_mode = false;
    std::optional<std::filesystem::path> executable;  // none: the OS could not tell
    std::string_view release_stamp;
    Result<platform::Processor, std::string> processor = platform::Processor::intel;
    std::optional<std::string> install_source;  // QUORVALE_INSTALL_SOURCE
    bool container_marker = false;
};

InstallContext decide(const DetectInputs& inputs);

// The detection over this process: its executable, the environment and `container_marker`.
// Logs at DEBUG when the processor cannot be asked.
InstallContext detect_install_kind(bool server_mode, const Environment& env,
                                   const std::filesystem::path& container_marker);

}  // namespace quorvale::agent::update::install::detect

namespace quorvale::agent::update::install {

// The folder an in-app install of `kind` replaces, for the program at `executable`: the folder
// holding the app bundle for the desktop app, the executable's own folder otherwise.
std::optional<std::filesystem::path> replace_target_for(protocol::InstallKind kind,
                                                        const std::optional<std::filesystem::path>& executable);
// The same for this process's executable.
std::optional<std::filesystem::path> replace_target(protocol::InstallKind kind);

}  // namespace quorvale::agent::update::install
