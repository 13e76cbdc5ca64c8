// hotkey_table.cpp: applying hotkey tables to the backend.
// The system's accessibility dialog is shown at most once in the backend's life; later tables
// and the polls only check.
#include "shell/host/hotkey_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "hotkey/macos/key_codes.hpp"
#include "shell/host/log_target.hpp"

namespace quorvale::agent::shell::host {

namespace {

namespace macos = hotkey::macos;

// Turns each table of bindings into Carbon hot keys and double-tap targets and hands the outcome
// back through the backend's reporter. The backend in the caller's slot holds all the state, so a
// table that arrives before a successful spawn is dropped. Chords are registered at once; double
// taps need accessibility trust and, without it, are parked in the backend with a deadline. The
// poll then moves the parked targets into force and sends a second report once trust is granted.
constexpr log::Logger kMacLog("quorvale_agent::platform::hotkey::macos");

using hotkey::DoubleTapTarget;
using protocol::GlobalShortcutState;

// Yields one report entry for the chord on every path. The install error is tested first, so a
// backend that failed to install gives every chord that same error text, even one whose key has no
// code.
hotkey::HotkeyReportEntry register_chord(HotkeyBackend& backend, const hotkey::HotkeyBinding& binding) {
    if (const std::string* error = backend.install_error()) return {binding.id, GlobalShortcutState::failed, *error};
    const auto code = macos::key_code(binding.trigger.key);
    if (!code) {
        return {binding.id, GlobalShortcutState::unsupported, fmt::format("no macOS key code for `{}`", binding.trigger.key)};
    }
    macos::HotKeyRef ref = 0;
    const macos::OSStatus status = backend.api.register_event_hot_key(
        *code, macos::modifier_mask(binding.trigger), {macos::kHotKeySignature, binding.id}, ref);
    if (status == macos::kEventHotKeyExistsErr) return {binding.id, GlobalShortcutState::in_use, std::nullopt};
    // A zero ref counts as failure even with a success status, because only a real ref can be
    // unregistered when the next table arrives.
    if (status == macos::kNoErr && ref != 0) {
        backend.registered_keys.push_back(ref);
        return {binding.id, GlobalShortcutState::active, std::nullopt};
    }
    return {binding.id, GlobalShortcutState::failed, fmt::format("RegisterEventHotKey failed: OSStatus {}", status)};
}

// The prompting call returns the trust as it stands now and does not wait for the user's answer,
// so a first request normally gives false and the poll notices a later grant.
bool ask_for_trust(HotkeyBackend& backend) {
    bool trusted = false;
    if (!backend.prompted) {
        if (backend.api.can_make_prompt_option()) {
            trusted = backend.api.is_process_trusted_with_prompt();
        } else {
            kMacLog.warn("NSNumber numberWithBool: returned nil; accessibility prompt skipped");
            trusted = backend.api.is_process_trusted();
        }
    } else {
        trusted = backend.api.is_process_trusted();
    }
    // Set on every path, also when the prompt was skipped, so a later table does not try to prompt
    // again.
    backend.prompted = true;
    return trusted;
}

}  // namespace

// A repeated spawn leaves the running backend and its reporter in place, and the new reporter
// hears nothing. Off the main thread the slot stays empty after the `unavailable` report.
void spawn_hotkey_backend(std::unique_ptr<HotkeyBackend>& slot, std::shared_ptr<hotkey::HotkeyReporter> reporter,
                          macos::MacHotkeyApi& api, async::Clock& clock) {
    if (slot) {
        kLog.debug("global hotkey backend already running; spawn ignored");
        return;
    }
    if (!api.is_main_thread()) {
        kLog.error("global hotkey backend requested off the main thread");
        reporter->report(protocol::GlobalShortcutBackend::unavailable, {});
        return;
    }
    slot = HotkeyBackend::install(std::move(reporter), api, clock);
}

void apply_hotkey_table(std::unique_ptr<HotkeyBackend>& slot, const std::vector<hotkey::HotkeyBinding>& bindings) {
    if (!slot) {
        kLog.debug("global hotkey table dropped: backend not running");
        return;
    }
    HotkeyBackend& backend = *slot;
    // Old keys go before new ones are registered; otherwise a chord present in both tables could
    // collide with its own earlier registration and come back as `in_use`.
    for (const auto key : backend.registered_keys) backend.unregister_key(key);
    backend.registered_keys.clear();
    backend.reports.clear();

    std::vector<DoubleTapTarget> targets;
    for (const auto& binding : bindings) {
        if (binding.trigger.kind == protocol::ShortcutTrigger::Kind::double_tap) {
            targets.push_back({binding.id, binding.trigger.modifier});
            continue;
        }
        backend.reports.push_back(register_chord(backend, binding));
    }

    // Ends any wait left from the previous table, so that a poll cannot enable double taps that
    // this table has replaced.
    backend.trust_deadline.reset();
    backend.pending_double_taps.clear();
    if (targets.empty()) {
        backend.remove_monitor();
        backend.detector->set_targets({});
    } else if (ask_for_trust(backend)) {
        backend.enable_double_tap(std::move(targets));
    } else {
        backend.remove_monitor();
        backend.detector->set_targets({});
        // The entries are written before `targets` is moved away. With chord 1 registered and
        // double tap 2 untrusted, the report holds 1 as active and 2 as permission_required, and 2
        // waits for the poll.
        for (const auto& target : targets) {
            backend.reports.push_back({target.id, GlobalShortcutState::permission_required, std::nullopt});
        }
        backend.pending_double_taps = std::move(targets);
        backend.trust_deadline = backend.clock.now() + kTrustPollInterval;
    }
    backend.send_report();
}

void poll_accessibility(std::unique_ptr<HotkeyBackend>& slot) {
    // A deadline set at 10000 ms falls at 12500 ms: a call at 12499 ms returns here, one at 12500
    // ms checks trust.
    if (!slot || !slot->trust_deadline || slot->clock.now() < *slot->trust_deadline) return;
    HotkeyBackend& backend = *slot;
    if (!backend.api.is_process_trusted()) {
        backend.trust_deadline = backend.clock.now() + kTrustPollInterval;
        return;
    }
    backend.trust_deadline.reset();
    std::vector<DoubleTapTarget> targets = std::exchange(backend.pending_double_taps, {});
    // Drops the permission_required entries of the waiting targets, matched by id, and keeps the
    // chord entries, so the new report still covers the whole table.
    std::erase_if(backend.reports, [&](const hotkey::HotkeyReportEntry& entry) {
        return std::any_of(targets.begin(), targets.end(), [&](const DoubleTapTarget& t) { return t.id == entry.id; });
    });
    backend.enable_double_tap(std::move(targets));
    backend.send_report();
}

}  // namespace quorvale::agent::shell::host
