// hotkey_table.hpp: the tray host's handling of the global hotkey backend on the main thread:
// creating it when the runtime asks, applying each new table of bindings (Carbon hot keys,
// double-tap targets, the accessibility prompt) and polling for accessibility trust.
// Every table replaces the previous one completely; the outcome goes back as one report.
#pragma once

#include <memory>
#include <vector>

#include "async/clock.hpp"
#include "hotkey/controller.hpp"
#include "hotkey/macos/backend.hpp"

namespace quorvale::agent::shell::host {

using hotkey::macos::HotkeyBackend;

// While double taps wait for accessibility trust, it is checked again this often.
inline constexpr std::chrono::milliseconds kTrustPollInterval{2500};

// HotkeySpawn: creates the backend in `slot` unless one exists or the call is off the main thread.
void spawn_hotkey_backend(std::unique_ptr<HotkeyBackend>& slot, std::shared_ptr<hotkey::HotkeyReporter> reporter,
                          hotkey::macos::MacHotkeyApi& api, async::Clock& clock);

// HotkeyTable: replaces every registration with `bindings` and reports the outcome.
void apply_hotkey_table(std::unique_ptr<HotkeyBackend>& slot, const std::vector<hotkey::HotkeyBinding>& bindings);

// Resume time reached: re-checks trust once the poll deadline has passed.
void poll_accessibility(std::unique_ptr<HotkeyBackend>& slot);

}  // namespace quorvale::agent::shell::host
