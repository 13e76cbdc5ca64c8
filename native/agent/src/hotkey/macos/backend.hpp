// backend.hpp: the main-thread global hotkey backend: the Carbon hot-key handler that turns a
// press into an activation, the double-tap monitor, and the report of the last table application.
// Main thread only. The table application itself (which keys to register) is the tray host's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/clock.hpp"
#include "hotkey/controller.hpp"
#include "hotkey/double_tap.hpp"
#include "hotkey/macos/carbon.hpp"

namespace quorvale::agent::hotkey::macos {

// The detail of every double-tap target when the system returns no monitor.
inline constexpr std::string_view kMonitorUnavailable = "NSEvent global monitor could not be installed";

class HotkeyBackend {
public:
    // Installs the Carbon handler; a failure is kept as the handler's error text (and logged), so
    // key bindings are later reported failed while double taps still work.
    static std::unique_ptr<HotkeyBackend> install(std::shared_ptr<HotkeyReporter> reporter, MacHotkeyApi& api,
                                                  async::Clock& clock);
    // Removes the Carbon handler and empties the handler slot. Keys and the monitor are the
    // table application's to remove.
    ~HotkeyBackend();
    HotkeyBackend(const HotkeyBackend&) = delete;
    HotkeyBackend& operator=(const HotkeyBackend&) = delete;

    void unregister_key(HotKeyRef key);
    // Sets the detector's targets, installs the monitor when needed, appends one entry per target.
    void enable_double_tap(std::vector<DoubleTapTarget> targets);
    void remove_monitor();
    // Hands a copy of the report list to the reporter under the backend macOs.
    void send_report();

    // The installation error, when the handler could not be installed.
    const std::string* install_error() const { return std::get_if<std::string>(&handler); }

    std::vector<HotKeyRef> registered_keys;
    std::vector<HotkeyReportEntry> reports;
    std::vector<DoubleTapTarget> pending_double_taps;
    std::variant<EventHandlerRef, std::string> handler;
    std::optional<async::Clock::time_point> trust_deadline;
    std::shared_ptr<HotkeyReporter> reporter;
    std::shared_ptr<DoubleTapDetector> detector;
    MonitorRef monitor = 0;
    bool prompted = false;

    MacHotkeyApi& api;
    async::Clock& clock;

private:
    HotkeyBackend(MacHotkeyApi& api, async::Clock& clock) : api(api), clock(clock) {}
};

// The Carbon handler's work for one hot-key-pressed event, with the reporter of the main
// thread's handler slot: eventNotHandledErr for a foreign signature or an empty slot.
OSStatus handle_hot_key_event(const HotKeyPressedEvent& event);

}  // namespace quorvale::agent::hotkey::macos
