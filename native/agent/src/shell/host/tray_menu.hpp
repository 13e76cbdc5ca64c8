// tray_menu.hpp: the agent's tray icon and its menu: built once on the main thread, relabelled by
// each TrayModel, popped up on request; clicks and menu choices become TrayActions.
// Main thread only. Dropping the handles removes the status item; the handlers stay installed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/tray.hpp"
#include "protocol/agent_status.hpp"
#include "shell/host/handles.hpp"

namespace quorvale::agent::shell::host {

// The seven items, in this order.
enum class TrayItem { ShowWindow, Settings, PauseAll, ResumeAll, CancelShutdown, Restart, Exit };
inline constexpr std::size_t kTrayItemCount = 7;
// Where the Cancel Shutdown item goes: after Resume All, before the second separator.
inline constexpr std::size_t kCancelShutdownPosition = 4;

struct TrayHandles {
    explicit TrayHandles(platform::TrayToolkit& toolkit) : toolkit(toolkit) {}
    ~TrayHandles() { toolkit.remove_status_item(); }
    TrayHandles(const TrayHandles&) = delete;
    TrayHandles& operator=(const TrayHandles&) = delete;

    const std::string& id(TrayItem item) const { return items[static_cast<std::size_t>(item)]; }

    platform::TrayToolkit& toolkit;
    std::array<std::string, kTrayItemCount> items;
    std::optional<TrayModel> last_applied;
    bool cancel_shown = false;
};

struct TrayMenu {
    // Builds the menu and the hidden status item and installs the handlers; initFailed when the
    // toolkit or the icon fails (logged).
    static Result<std::unique_ptr<TrayHandles>, protocol::TrayUnavailableReason> build(platform::TrayToolkit& toolkit,
                                                                                       TrayActionSender actions,
                                                                                       TrayLoopProxy loop_proxy);
    static void apply_model(TrayHandles& handles, const TrayModel& model);
    static void pop_up_menu(TrayHandles& handles);
};

}  // namespace quorvale::agent::shell::host
