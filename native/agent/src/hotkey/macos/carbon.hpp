// carbon.hpp: the system services behind global hotkeys: Carbon event hot keys, the accessibility
// trust check and the global event monitor, as one interface for the main thread.
// This build has no such services: StandinMacHotkeyApi records every call, lets tests press hot
// keys and feed global events, and reports the failures it is told to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkey/double_tap.hpp"

namespace quorvale::agent::hotkey::macos {

using OSStatus = std::int32_t;
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kEventNotHandledErr = -9874;
inline constexpr OSStatus kEventHotKeyExistsErr = -9878;

constexpr std::uint32_t four_char_code(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Every hot key of the agent carries this signature.
inline constexpr std::uint32_t kHotKeySignature = four_char_code("QRVA");

// Carbon's modifier bits for RegisterEventHotKey.
inline constexpr std::uint32_t kControlKey = 0x1000;
inline constexpr std::uint32_t kOptionKey = 0x0800;
inline constexpr std::uint32_t kShiftKey = 0x0200;
inline constexpr std::uint32_t kCmdKey = 0x0100;

struct EventHotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const EventHotKeyID&) const = default;
};

// Opaque references; 0 is null.
using HotKeyRef = std::uint64_t;
using EventHandlerRef = std::uint64_t;
using MonitorRef = std::uint64_t;

// A hot-key-pressed event: its direct-object parameter, absent when it cannot be read.
struct HotKeyPressedEvent {
    std::optional<EventHotKeyID> hot_key;
};

using CarbonHandler = std::function<OSStatus(const HotKeyPressedEvent&)>;
using MonitorHandler = std::function<void(const GlobalEvent&)>;

class MacHotkeyApi {
public:
    virtual ~MacHotkeyApi() = default;

    // GetApplicationEventTarget is not null.
    virtual bool application_event_target_available() = 0;
    // InstallEventHandler for hot-key-pressed events on the application target.
    virtual OSStatus install_event_handler(CarbonHandler handler, EventHandlerRef& out) = 0;
    virtual OSStatus remove_event_handler(EventHandlerRef handler) = 0;
    virtual OSStatus register_event_hot_key(std::uint32_t key_code, std::uint32_t modifiers, EventHotKeyID id,
                                            HotKeyRef& out) = 0;
    virtual OSStatus unregister_event_hot_key(HotKeyRef key) = 0;
    // Whether the boolean of the prompt option can be created (NSNumber numberWithBool:).
    virtual bool can_make_prompt_option() = 0;
    // AXIsProcessTrustedWithOptions with the prompt option: the system may show its dialog.
    virtual bool is_process_trusted_with_prompt() = 0;
    // AXIsProcessTrusted: no dialog.
    virtual bool is_process_trusted() = 0;
    // A global monitor of key-down and flags-changed events; 0 when the system returns none.
    virtual MonitorRef add_global_monitor(MonitorHandler handler) = 0;
    virtual void remove_monitor(MonitorRef monitor) = 0;
    // The modifier flags held right now (NSEvent modifierFlags).
    virtual std::uint64_t current_modifier_flags() = 0;
    // pthread_main_np() == 1.
    virtual bool is_main_thread() = 0;
};

// StandinMacHotkeyApi: recording stand-in. The switches describe the system it pretends to be.
class StandinMacHotkeyApi final : public MacHotkeyApi {
public:
    struct RegisteredKey {
        std::uint32_t key_code = 0;
        std::uint32_t modifiers = 0;
        EventHotKeyID id;
        HotKeyRef ref = 0;
    };

    // A machine without any of these services: no event target, no monitor. Nothing pretends to
    // work, so every binding is reported failed.
    static StandinMacHotkeyApi without_system();

    // MacHotkeyApi
    bool application_event_target_available() override { return event_target_available; }
    OSStatus install_event_handler(CarbonHandler handler, EventHandlerRef& out) override;
    OSStatus remove_event_handler(EventHandlerRef handler) override;
    OSStatus register_event_hot_key(std::uint32_t key_code, std::uint32_t modifiers, EventHotKeyID id,
                                    HotKeyRef& out) override;
    OSStatus unregister_event_hot_key(HotKeyRef key) override;
    bool can_make_prompt_option() override { return prompt_option_available; }
    bool is_process_trusted_with_prompt() override;
    bool is_process_trusted() override;
    MonitorRef add_global_monitor(MonitorHandler handler) override;
    void remove_monitor(MonitorRef monitor) override;
    std::uint64_t current_modifier_flags() override { return modifier_flags; }
    bool is_main_thread() override;

    // The system it pretends to be.
    bool event_target_available = true;
    OSStatus install_status = kNoErr;
    OSStatus remove_status = kNoErr;
    OSStatus unregister_status = kNoErr;
    // Chords other applications hold: (key code, modifiers).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> taken_by_others;
    // Key codes whose registration fails with this status.
    std::vector<std::pair<std::uint32_t, OSStatus>> register_failures;
    bool null_reference_on_success = false;
    bool prompt_option_available = true;
    bool trusted = true;
    bool monitor_available = true;
    std::uint64_t modifier_flags = 0;
    std::optional<bool> main_thread;  // absent: the real check

    // What the user does.
    OSStatus press_hot_key(EventHotKeyID id);
    OSStatus press_unreadable_hot_key();
    void send_global_event(const GlobalEvent& event);

    // What was asked.
    const std::vector<RegisteredKey>& registered() const { return registered_; }
    const std::vector<HotKeyRef>& unregistered() const { return unregistered_; }
    int prompts() const { return prompts_; }
    int trust_checks() const { return trust_checks_; }
    bool handler_installed() const { return static_cast<bool>(handler_); }
    int handler_removals() const { return handler_removals_; }
    bool monitor_installed() const { return static_cast<bool>(monitor_); }
    int monitors_added() const { return monitors_added_; }
    int monitors_removed() const { return monitors_removed_; }

private:
    std::vector<RegisteredKey> registered_;
    std::vector<HotKeyRef> unregistered_;
    CarbonHandler handler_;
    MonitorHandler monitor_;
    MonitorRef monitor_ref_ = 0;
    HotKeyRef next_ref_ = 1;
    int prompts_ = 0;
    int trust_checks_ = 0;
    int handler_removals_ = 0;
    int monitors_added_ = 0;
    int monitors_removed_ = 0;
};

}  // namespace quorvale::agent::hotkey::macos
