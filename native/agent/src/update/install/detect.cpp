// detect.cpp: install kind detection and the folder an install replaces.
#include "update/install/detect.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"
#include "program/version.hpp"

#ifndef QUORVALE_RELEASE_STAMP
// Works out how the running program was installed and which folder an update would replace.
// detect_install_kind gathers the facts from the process and its environment into DetectInputs,
// and decide turns them into an InstallContext without touching the machine. The stamp defined
// here feeds that decision: a blank one marks the build as unofficial. replace_target_for shares
// the bundle search with the detection, so both agree on what counts as the app.
#define QUORVALE_RELEASE_STAMP ::quorvale::agent::program::kAgentVersion
#endif

namespace quorvale::agent::update {

std::string_view release_stamp() { return QUORVALE_RELEASE_STAMP; }

std::optional<std::filesystem::path> outermost_app_bundle(const std::filesystem::path& path) {
    std::optional<std::filesystem::path> outermost;
    // The walk goes from the path up to its root and overwrites the result on each match, so the
    // last match wins: "/Applications/A.app/Contents/B.app/x" gives "/Applications/A.app".
    for (auto current = path; !current.empty(); current = current.parent_path()) {
        const std::string name = current.filename().string();
        const auto dot = name.rfind('.');
        // A dot in first place does not start an extension, so a folder named just ".app" is no
        // bundle; the comparison is case-sensitive.
        if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") outermost = current;
        // The root is its own parent, so without this stop an absolute path would loop forever.
        if (current == current.parent_path()) break;
    }
    return outermost;
}

}  // namespace quorvale::agent::update

namespace quorvale::agent::update::install::detect {

namespace {

constexpr log::Logger kDetectLog("quorvale_agent::update::install::detect");

using protocol::InstallKind;
using protocol::ManualUpdateReason;

bool read_only_location(const std::filesystem::path& executable) {
    const auto bundle = outermost_app_bundle(executable);
    if (!bundle) return false;
    const std::string text = text::to_valid_utf8(bundle->string());
    // macOS runs a translocated app from a read-only path with this component, and mounts disk
    // images below /Volumes.
    return text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/");
}

std::optional<InstallKind> kind_of_source(std::string_view source) {
    // Blanks and ASCII case are ignored, so " Docker " is read as docker. An unknown name gives no
    // kind, and decide then chooses by the container marker.
    const std::string lowered = text::to_ascii_lower(text::trim_white_space(source));
    if (lowered == "docker") return InstallKind::docker;
    if (lowered == "synology") return InstallKind::synology;
    if (lowered == "qnap") return InstallKind::qnap;
    if (lowered == "openwrt") return InstallKind::openwrt;
    if (lowered == "fnos") return InstallKind::fnos;
    return std::nullopt;
}

}  // namespace

InstallContext decide(const DetectInputs& inputs) {
    const bool official = !text::trim_white_space(inputs.release_stamp).empty();
    // A failed processor query falls back to the architecture of this build, so the package keys
    // can still be chosen.
    const platform::Processor processor =
        inputs.processor.ok() ? inputs.processor.value() : platform::build_processor();
    const bool apple = processor == platform::Processor::apple;

    InstallContext context;
    if (!inputs.server_mode) {
        context.component = ReleaseComponent::app;
        if (inputs.executable) {
            context.kind = InstallKind::macos_app;
            context.asset_keys = apple ? std::vector<std::string>{"macos_dmg_arm64", "macos_tarball_arm64"}
                                       : std::vector<std::string>{"macos_dmg_x64", "macos_tarball_x64"};
            // An unofficial build is reported ahead of a read-only location when both hold.
            if (!official) {
                context.preset_reason = ManualUpdateReason::unofficial_build;
            } else if (read_only_location(*inputs.executable)) {
                context.preset_reason = ManualUpdateReason::read_only_location;
            }
        } else {
            // No asset keys are set on this path, so no package is offered for the context.
            context.kind = InstallKind::unknown;
            context.preset_reason = official ? ManualUpdateReason::unsupported : ManualUpdateReason::unofficial_build;
        }
        return context;
    }

    context.component = ReleaseComponent::server;
    std::optional<InstallKind> managed;
    // A recognised source beats the marker: "synology" inside a container stays synology. An
    // unrecognised one gives docker with the marker, and falls through to the plain server case
    // without it.
    if (inputs.container_marker && !inputs.install_source) {
        managed = InstallKind::docker;
    } else if (inputs.install_source) {
        managed = kind_of_source(*inputs.install_source);
        if (!managed && inputs.container_marker) managed = InstallKind::docker;
    }
    if (managed) {
        context.kind = *managed;
        // A managed install has a manual reason in either case and keeps its asset keys empty.
        context.preset_reason = official ? ManualUpdateReason::managed_package : ManualUpdateReason::unofficial_build;
        return context;
    }
    context.kind = inputs.executable ? InstallKind::server_binary : InstallKind::unknown;
    // The executable replaces this program on this machine: the package of this operating system.
    context.asset_keys = {apple ? std::string(kServerAssetArm64) : std::string(kServerAssetX64)};
    // With an official stamp and a known executable, preset_reason stays empty, so nothing rules
    // out an in-app update at this stage.
    if (!official) {
        context.preset_reason = ManualUpdateReason::unofficial_build;
    } else if (!inputs.executable) {
        context.preset_reason = ManualUpdateReason::unsupported;
    }
    return context;
}

InstallContext detect_install_kind(bool server_mode, const Environment& env,
                                   const std::filesystem::path& container_marker) {
    DetectInputs inputs{.server_mode = server_mode, .release_stamp = release_stamp()};
    if (auto executable = platform::current_executable(); executable.ok()) inputs.executable = executable.value();
    inputs.processor = platform::query_processor();
    if (!inputs.processor.ok()) {
        kDetectLog.debug("sysctl unavailable; using build arch", {{"error", inputs.processor.error()}});
    }
    // A value that is not valid UTF-8 is treated as if the variable were not set.
    if (auto source = env.get("QUORVALE_INSTALL_SOURCE"); source && text::is_valid_utf8(*source)) {
        inputs.install_source = std::move(source);
    }
    inputs.container_marker = platform::container_marker_present(container_marker);
    return decide(inputs);
}

}  // namespace quorvale::agent::update::install::detect

namespace quorvale::agent::update::install {

std::optional<std::filesystem::path> replace_target_for(protocol::InstallKind kind,
                                                        const std::optional<std::filesystem::path>& executable) {
    if (!executable) return std::nullopt;
    if (kind == protocol::InstallKind::macos_app) {
        const auto bundle = outermost_app_bundle(*executable);
        // The bundle needs a real parent: "/Applications/A.app/Contents/MacOS/a" gives
        // "/Applications", while a bare "A.app/a" gives nothing.
        if (!bundle || !bundle->has_parent_path() || bundle->parent_path() == *bundle) return std::nullopt;
        return bundle->parent_path();
    }
    if (!executable->has_parent_path() || executable->parent_path() == *executable) return std::nullopt;
    return executable->parent_path();
}

std::optional<std::filesystem::path> replace_target(protocol::InstallKind kind) {
    auto executable = platform::current_executable();
    if (!executable.ok()) return std::nullopt;
    return replace_target_for(kind, executable.value());
}

}  // namespace quorvale::agent::update::install
