// carbon.cpp: the recording stand-in of the hot-key, trust and monitor services.
// Registrations live until unregistered; a press reaches the installed handler only.
#include "hotkey/macos/carbon.hpp"

#include <algorithm>

#include "platform/thread.hpp"

namespace quorvale::agent::hotkey::macos {

// Plays the system's part through one handler slot, one monitor slot and a list of registered
// keys, which the install, add and register calls fill and the matching remove calls empty. A
// simulated press looks its id up in that list, then runs the handler inside the press call and
// passes its status back; a global event goes straight to the monitor. The switches are read at
// each call, so changing one leaves what is already installed in place.
StandinMacHotkeyApi StandinMacHotkeyApi::without_system() {
    StandinMacHotkeyApi api;
    api.event_target_available = false;
    api.monitor_available = false;
    return api;
}

OSStatus StandinMacHotkeyApi::install_event_handler(CarbonHandler handler, EventHandlerRef& out) {
    out = 0;
    if (install_status != kNoErr) return install_status;
    // A second install replaces the first handler, and both get reference 1; a failing status
    // leaves the earlier handler in the slot.
    handler_ = std::move(handler);
    out = 1;
    return kNoErr;
}

// Empties the slot whatever reference is passed, even when remove_status reports a failure.
OSStatus StandinMacHotkeyApi::remove_event_handler(EventHandlerRef) {
    ++handler_removals_;
    handler_ = nullptr;
    return remove_status;
}

OSStatus StandinMacHotkeyApi::register_event_hot_key(std::uint32_t key_code, std::uint32_t modifiers,
                                                     EventHotKeyID id, HotKeyRef& out) {
    out = 0;
    // Matches on the key code alone, whatever the modifiers, and wins over a chord also listed as
    // taken.
    for (const auto& [code, status] : register_failures) {
        if (code == key_code) return status;
    }
    const bool taken = std::find(taken_by_others.begin(), taken_by_others.end(), std::pair{key_code, modifiers}) !=
                       taken_by_others.end();
    if (taken) return kEventHotKeyExistsErr;
    // Reports success with out still 0 and records no key.
    if (null_reference_on_success) return kNoErr;
    out = next_ref_++;
    registered_.push_back({key_code, modifiers, id, out});
    return kNoErr;
}

OSStatus StandinMacHotkeyApi::unregister_event_hot_key(HotKeyRef key) {
    unregistered_.push_back(key);
    std::erase_if(registered_, [&](const RegisteredKey& r) { return r.ref == key; });
    return unregister_status;
}

bool StandinMacHotkeyApi::is_process_trusted_with_prompt() {
    ++prompts_;
    return trusted;
}

bool StandinMacHotkeyApi::is_process_trusted() {
    ++trust_checks_;
    return trusted;
}

MonitorRef StandinMacHotkeyApi::add_global_monitor(MonitorHandler handler) {
    if (!monitor_available) return 0;
    ++monitors_added_;
    monitor_ = std::move(handler);
    // The first monitor gets 101, the second 102, so the reference of a replaced monitor cannot
    // remove its successor.
    monitor_ref_ = 100 + static_cast<MonitorRef>(monitors_added_);
    return monitor_ref_;
}

void StandinMacHotkeyApi::remove_monitor(MonitorRef monitor) {
    if (monitor != monitor_ref_ || !monitor_) return;
    ++monitors_removed_;
    monitor_ = nullptr;
    monitor_ref_ = 0;
}

bool StandinMacHotkeyApi::is_main_thread() { return main_thread ? *main_thread : platform::is_main_thread(); }

OSStatus StandinMacHotkeyApi::press_hot_key(EventHotKeyID id) {
    // The system delivers a press only for a key that is registered.
    const bool registered = std::any_of(registered_.begin(), registered_.end(),
                                        [&](const RegisteredKey& r) { return r.id == id; });
    // A foreign signature skips the registration check, so the handler itself gets to judge it.
    if (!handler_ || (!registered && id.signature == kHotKeySignature)) return kEventNotHandledErr;
    return handler_(HotKeyPressedEvent{id});
}

OSStatus StandinMacHotkeyApi::press_unreadable_hot_key() {
    if (!handler_) return kEventNotHandledErr;
    return handler_(HotKeyPressedEvent{std::nullopt});
}

void StandinMacHotkeyApi::send_global_event(const GlobalEvent& event) {
    if (monitor_) monitor_(event);
}

}  // namespace quorvale::agent::hotkey::macos
