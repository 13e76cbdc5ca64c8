// desktop.hpp: finding the desktop UI executable next to the agent and starting it on a reaper
// thread that reports the spawn, waits for the process and runs a completion action when it ends.
// The reaper thread is detached; no zombie remains once it has waited.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::platform {

inline constexpr std::string_view kDesktopProgram = "quorvale-desktop";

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

}  // namespace quorvale::agent::platform
