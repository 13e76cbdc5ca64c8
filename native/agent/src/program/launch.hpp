// launch.hpp: what the tray host hands to the agent's runtime when it starts it.
// Passed through unchanged to the agent's start.
#pragma once

#include <memory>
#include <optional>

namespace quorvale::agent::shell::host {
struct ShellHostHandles;
}

namespace quorvale::agent::program {

// Why the agent runs without a tray icon.
enum class TrayUnavailableReason { notBuilt, noDisplay, noHost, initFailed };

struct RuntimeLaunch {
    // Absent when the tray was built.
    std::optional<TrayUnavailableReason> tray_unavailable;
    // The agent was started by the login item.
    bool autostart = false;
    // The tray host's ends for the shell task (tray model, hotkeys, tray actions); none without a host.
    std::shared_ptr<shell::host::ShellHostHandles> host;
};

}  // namespace quorvale::agent::program
