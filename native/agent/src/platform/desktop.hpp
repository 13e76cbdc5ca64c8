// desktop.hpp: finding the desktop UI executable next to the agent and starting it on a reaper
// thread that reports the spawn, waits for the process and runs a completion action when it ends.
// The reaper thread is detached; no zombie remains once it has waited.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::platform {

inline constexpr std::string_view kDesktopProgram = "quorvale-desktop";
inline constexpr std::string_view kDesktopMissing = "quorvale-desktop is not installed next to quorvale-agent";

// For an executable inside an application bundle nested under another bundle's Contents/Helpers
// (Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/exe), Outer.app/Contents/MacOS.
std::optional<std::filesystem::path> outer_bundle_macos_dir(const std::filesystem::path& executable);

// quorvale-desktop in the outer bundle's Contents/MacOS when the agent is a helper bundle, else
// next to the agent; only a regular file counts.
std::optional<std::filesystem::path> desktop_executable(const std::filesystem::path& agent_executable);

// The same for the running agent.
std::optional<std::filesystem::path> desktop_executable();

// Starts `command` on a new detached thread "quorvale-desktop-reaper" and blocks until the spawn
// has been reported; the thread then waits for the process, logs an unsuccessful exit, and runs
// `on_exit` (if any). The failure is the I/O error wrapped as "platform action failed".
[[nodiscard]] Result<void, PlatformError> spawn_and_reap(ProcessRunner& runner, ProcessCommand command,
                                                         std::function<void()> on_exit);

// The bundle identifier to register as handler: the main bundle's own, or for an agent nested in
// the desktop application, the application's (the own identifier without ".agent"; nothing when
// it does not end so). Nothing without a main bundle identifier, as in this build.
std::optional<std::string> handler_bundle_identifier(std::optional<std::string> main_bundle_id, bool nested);

// Bundle identifiers name the same handler when they are equal ignoring ASCII case.
bool same_handler_identifier(std::string_view a, std::string_view b) noexcept;

// The handler that takes over when the agent gives a registration up: the first entry that is not
// empty and is not `own` (ASCII case ignored).
std::optional<std::string> first_other_handler(std::vector<std::string> handlers, std::string_view own);

// Starts the desktop UI `executable` (nothing: "unsupported", not installed) with `args`: standard
// streams on the null device, in a process group of its own, environment and working directory
// inherited. Returns once the process has started; `on_exit` runs after it has been reaped, and
// never when it did not start.
[[nodiscard]] Result<void, PlatformError> launch_desktop(ProcessRunner& runner,
                                                         const std::optional<std::filesystem::path>& executable,
                                                         std::vector<std::string> args, std::function<void()> on_exit);

}  // namespace quorvale::agent::platform
