// shell_task.hpp: the shell task: the runtime-side heart of the desktop shell. It runs tray
// actions and hotkey activations, keeps the shell status and the tray labels current, starts the
// desktop UI for pending prompts, task windows and update prompts, and quits an idle agent that
// is not resident in the tray.
// One task for the life of the agent; its branches and the turn's tail never run concurrently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "shell/agent_port.hpp"
#include "shell/context.hpp"
#include "shell/host/handles.hpp"
#include "shell/tray_model/labels.hpp"

namespace quorvale::agent::shell {

// An agent that is not resident and has had no UI and no work for this long quits.
inline constexpr std::chrono::seconds kIdleQuitAfter{15};
inline constexpr std::chrono::seconds kShellTick{1};
inline constexpr std::uint32_t kMaxPromptAttempts = 3;

struct ShellTaskInputs {
    host::ShellHostHandles handles;
    std::shared_ptr<ShellContext> context;
    Lifecycle& lifecycle;
    PowerState& power;
    LocalGateway& gateway;
    RelaunchPlanSlot& relaunch;
    async::ShutdownToken shutdown;  // a child of the root token

    // Seams: the locale catalog of the tray and hotkey texts, the environment of the system
    // locale, and the agent's own program and arguments for Restart.
    tray_model::CatalogLoader load_catalog = &logging::LocaleCatalog::load_embedded;
    const Environment* environment = nullptr;
    std::function<std::optional<std::filesystem::path>()> agent_executable;
    std::vector<std::string> agent_args;
};

// The task body; ends when the shutdown token is cancelled or the hub's broadcast closes.
boost::asio::awaitable<void> run(ShellTaskInputs inputs);

// Recomputes the shell status (tray availability, residency), keeps the context's flags, and
// publishes "shellChanged" and re-checks the selection subscription when it changed.
boost::asio::awaitable<void> refresh_status(std::shared_ptr<ShellContext> context);

}  // namespace quorvale::agent::shell
