// host.hpp: the tray host: the event loop's handler on the main thread. It builds the tray,
// starts the runtime thread, forwards re-opens and opened links as TrayActions, applies tray
// models and hotkey tables, and ends the loop when the runtime completes. When the application is
// terminated under a running runtime it says SessionEnd and waits at most 4.5 s for it.
// Main thread only; other threads reach it only by posting through the loop's proxy.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "async/clock.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "hotkey/macos/carbon.hpp"
#include "platform/tray.hpp"
#include "shell/host/handles.hpp"
#include "shell/host/hotkey_table.hpp"
#include "shell/host/runtime_thread.hpp"
#include "shell/host/tray_menu.hpp"

namespace quorvale::agent::shell::host {

inline constexpr std::chrono::milliseconds kSessionEndBudget{4500};

// What the host runs on: the platform's tray and hotkey services, the clock of the trust polls,
// and the runtime it starts.
struct TrayHostServices {
    platform::TrayToolkit& toolkit;
    hotkey::macos::MacHotkeyApi& hotkey_api;
    async::Clock& clock;
    RuntimeEntry runtime;
    ThreadStarter start_thread = &start_named_thread;
    std::chrono::milliseconds session_end_budget = kSessionEndBudget;
    // Set where the toolkit shows nothing to a user (this build's stand-in): the reason handed to
    // the runtime even when the tray was built, so that the agent does not count on a tray.
    std::optional<protocol::TrayUnavailableReason> shown_unavailable;
};

class TrayHost {
public:
    TrayHost(TrayHostServices services, TrayActionSender action_sender, TrayActionReceiver action_receiver,
             TrayLoopProxy loop_proxy, bool started_at_login);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // shell::host::handle_loop_event: one event of the loop.
    void handle_loop_event(HostLoopEvent event, platform::ControlFlow& control);

    // After the loop: drops the hotkey backend and the completion receiver, then reports the
    // thread's start failure or joins the runtime thread for its result.
    Result<void, Error> finish();

    bool has_tray() const noexcept { return tray_ != nullptr; }
    TrayHandles* tray() noexcept { return tray_.get(); }
    bool runtime_finished() const noexcept { return runtime_finished_; }
    HotkeyBackend* hotkey_backend() noexcept { return hotkey_backend_.get(); }
    const std::optional<std::error_code>& spawn_error() const noexcept { return spawn_error_; }

private:
    void first_pass(platform::ControlFlow& control);
    void on_user_event(TrayLoopEvent& event, platform::ControlFlow& control);
    void on_open_urls(const std::vector<std::string>& urls);
    void on_reopen();
    void on_destroyed();

    TrayHostServices services_;
    std::unique_ptr<TrayHandles> tray_;
    std::optional<TrayActionReceiver> pending_action_receiver_;
    TrayActionSender action_sender_;
    TrayLoopProxy loop_proxy_;
    bool started_at_login_ = false;
    RuntimeThread runtime_thread_;
    std::optional<CompletionReceiver> completion_receiver_;
    std::optional<std::error_code> spawn_error_;
    bool runtime_finished_ = false;
    std::unique_ptr<HotkeyBackend> hotkey_backend_;
};

// Creates the loop (a factory that throws counts as "no event loop"), runs it with a tray host
// until it stops, and returns the runtime's result. Without a loop the runtime runs on this
// thread, without a tray.
using TrayLoopFactory = std::function<std::unique_ptr<TrayEventLoop>()>;
Result<void, Error> run_event_loop(const std::vector<std::string>& args, TrayHostServices services,
                                   const TrayLoopFactory& make_loop);

}  // namespace quorvale::agent::shell::host
