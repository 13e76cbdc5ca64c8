// backend.cpp: installing the hot-key handler, the double-tap monitor and the report.
// The handler slot is thread-local to the main thread: Carbon calls the handler there, and a
// nested call while the slot is in use is declined rather than waited for.
#include "hotkey/macos/backend.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvale::agent::hotkey::macos {

namespace {

constexpr log::Logger kLog("quorvale_agent::platform::hotkey::macos");

// Lets the plain function registered with Carbon reach the reporter. Being thread-local, it is
// filled, used and cleared on one thread without a lock; on another thread the slot would be
// empty.
struct HandlerSlot {
    std::shared_ptr<HotkeyReporter> reporter;
    bool busy = false;
};

thread_local HandlerSlot t_slot;

}  // namespace

// Turns a pressed hot key into an activation of its id. A missing hot key or a foreign signature
// is answered with kEventNotHandledErr, which leaves the event to other handlers.
OSStatus handle_hot_key_event(const HotKeyPressedEvent& event) {
    if (!event.hot_key || event.hot_key->signature != kHotKeySignature) return kEventNotHandledErr;
    if (t_slot.busy || !t_slot.reporter) return kEventNotHandledErr;
    t_slot.busy = true;
    t_slot.reporter->activate(event.hot_key->id);
    t_slot.busy = false;
    return kNoErr;
}

// Always returns a backend. If Carbon's handler cannot be installed, `handler` holds the error
// text instead of a reference, and the double-tap detector is still created because it does not
// depend on that handler.
std::unique_ptr<HotkeyBackend> HotkeyBackend::install(std::shared_ptr<HotkeyReporter> reporter, MacHotkeyApi& api,
                                                      async::Clock& clock) {
    std::unique_ptr<HotkeyBackend> backend(new HotkeyBackend(api, clock));
    backend->reporter = reporter;
    std::optional<std::string> error;
    if (!api.application_event_target_available()) {
        error = "GetApplicationEventTarget returned NULL";
    } else {
        EventHandlerRef ref = 0;
        const OSStatus status = api.install_event_handler(&handle_hot_key_event, ref);
        if (status != kNoErr) {
            error = fmt::format("InstallEventHandler failed: OSStatus {}", status);
        } else {
            backend->handler = ref;
            // Filled only after the installation succeeded; until then handle_hot_key_event
            // declines events because the slot has no reporter.
            t_slot.reporter = reporter;
        }
    }
    if (error) {
        kLog.warn("Carbon hotkey handler unavailable", {{"detail", *error}});
        backend->handler = *error;
    }
    backend->detector = std::make_shared<DoubleTapDetector>([reporter](std::uint32_t id) { reporter->activate(id); });
    return backend;
}

HotkeyBackend::~HotkeyBackend() {
    // Only a backend whose handler was installed has filled the slot, so one that holds an error
    // text leaves the slot alone.
    if (const auto* ref = std::get_if<EventHandlerRef>(&handler)) {
        if (const OSStatus status = api.remove_event_handler(*ref); status != kNoErr) {
            kLog.warn("RemoveEventHandler failed", {{"status", status}});
        }
        t_slot.reporter.reset();
    }
}

void HotkeyBackend::unregister_key(HotKeyRef key) {
    if (const OSStatus status = api.unregister_event_hot_key(key); status != kNoErr) {
        kLog.warn("UnregisterEventHotKey failed", {{"status", status}});
    }
}

void HotkeyBackend::enable_double_tap(std::vector<DoubleTapTarget> targets) {
    detector->set_targets(targets);
    auto state = protocol::GlobalShortcutState::active;
    std::optional<std::string> detail;
    // An existing monitor is kept, and the detector is not reset, so new targets do not discard a
    // tap in progress.
    if (monitor == 0) {
        // Starts from the modifiers held right now. Otherwise a Shift already down would look
        // newly pressed at the next modifier change, and its release could count as a tap.
        if (!detector->reset(modifiers_of_flags(api.current_modifier_flags()))) {
            kLog.warn("double-tap state busy; reset dropped");
        }
        // The monitor shares the detector; it reads the time when each event arrives.
        monitor = api.add_global_monitor(
            [detector = detector, &clock = clock](const GlobalEvent& event) {
                detector->handle(event, clock.now());
            });
        if (monitor == 0) {
            state = protocol::GlobalShortcutState::failed;
            detail = std::string(kMonitorUnavailable);
        }
    }
    // One monitor serves all targets, so they share its outcome. The entries are appended to
    // `reports` and reach the shell with send_report.
    for (const auto& target : targets) reports.push_back({target.id, state, detail});
}

void HotkeyBackend::remove_monitor() {
    if (monitor == 0) return;
    api.remove_monitor(monitor);
    // Zero means no monitor: a repeated call does nothing, and the next enable_double_tap resets
    // the detector and adds a monitor again.
    monitor = 0;
}

// Sends a copy, so `reports` keeps its entries afterwards.
void HotkeyBackend::send_report() { reporter->report(protocol::GlobalShortcutBackend::mac_os, reports); }

}  // namespace quorvale::agent::hotkey::macos
