// launcher.hpp: starting the desktop UI (quorvale-desktop) for the main window, with coalescing,
// and with arguments for prompts, task windows and the menu's windows.
// Each call blocks only until the process has been spawned; a reaper thread waits for its exit.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/desktop.hpp"
#include "platform/platform_error.hpp"
#include "shell/context.hpp"

namespace quorvale::agent::shell {

using platform::kDesktopMissing;

// Repeated show-window requests within this time start nothing more...
inline constexpr std::chrono::milliseconds kShowWindowCoalesce{600};
// ...nor, while the launched desktop UI neither exited nor connected, within this time.
inline constexpr std::chrono::seconds kShowWindowInFlight{10};

// Starts the main window unless a recent launch covers it; failures are logged here.
void show_window(const std::shared_ptr<ShellContext>& context);

// Starts the desktop UI with `args`. The caller has raised launches_in_flight; it is lowered when
// the process exits (and the shell task woken), or at once when the launch fails.
[[nodiscard]] Result<void, platform::PlatformError> launch_desktop_with_args(const std::shared_ptr<ShellContext>& context,
                                                                            std::vector<std::string> args);

// Starts the desktop UI with `args` and no bookkeeping (menu windows, the login start).
[[nodiscard]] Result<void, platform::PlatformError> launch_desktop(const ShellContext& context, std::vector<std::string> args);

}  // namespace quorvale::agent::shell
