// registrar.hpp: the hotkey registrar of the desktop shell: registers global chords and double taps
// with the system and answers later, asynchronously, with a report per registration id.
// This build has no system hotkeys: UnavailableHotkeyRegistrar reports the backend as unavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_status.hpp"
#include "protocol/shortcuts.hpp"

namespace quorvale::agent::hotkey {

// One hotkey to register; `id` ties the registrar's report and later activations to it.
struct HotkeyRegistration {
    std::string label;
    protocol::ShortcutTrigger trigger;
    std::uint32_t id = 0;

    bool operator==(const HotkeyRegistration&) const = default;
};

struct HotkeyRegistrationResult {
    std::uint32_t id = 0;
    protocol::GlobalShortcutState state = protocol::GlobalShortcutState::active;
    std::optional<std::string> detail;

    bool operator==(const HotkeyRegistrationResult&) const = default;
};

// The registrar's answer to one registration list.
struct HotkeyReport {
    protocol::GlobalShortcutBackend backend = protocol::GlobalShortcutBackend::unavailable;
    std::vector<HotkeyRegistrationResult> results;

    bool operator==(const HotkeyReport&) const = default;
};

// Where a registrar delivers its reports. The shell queues them for its own loop: a report must
// not be handled inside the register call that caused it.
using HotkeyReportSink = std::function<void(HotkeyReport)>;

class HotkeyRegistrar {
public:
    virtual ~HotkeyRegistrar() = default;
    // Replaces every hotkey registered before with `registrations`; the report follows later.
    virtual void register_hotkeys(std::vector<HotkeyRegistration> registrations) = 0;
};

// The stand-in of this build: registers nothing and reports every registration as unsupported
// under the backend "unavailable". It keeps what it was asked, for tests.
class UnavailableHotkeyRegistrar final : public HotkeyRegistrar {
public:
    static constexpr std::string_view kDetail = "global hotkeys are not available in this build";

    explicit UnavailableHotkeyRegistrar(HotkeyReportSink sink) : sink_(std::move(sink)) {}

    // HotkeyRegistrar
    void register_hotkeys(std::vector<HotkeyRegistration> registrations) override;

    std::vector<std::vector<HotkeyRegistration>> requests() const;

private:
    HotkeyReportSink sink_;
    mutable std::mutex mutex_;
    std::vector<std::vector<HotkeyRegistration>> requests_;
};

// A registrar for tests: keeps every registration list and reports nothing by itself; the test
// builds the report it wants (report_all) and hands it to the controller.
class RecordingHotkeyRegistrar final : public HotkeyRegistrar {
public:
    // HotkeyRegistrar
    void register_hotkeys(std::vector<HotkeyRegistration> registrations) override;

    std::vector<std::vector<HotkeyRegistration>> requests() const;
    // The last list asked for (empty when none was).
    std::vector<HotkeyRegistration> last_request() const;
    // A report giving every registration of the last list `state` under `backend`.
    HotkeyReport report_all(protocol::GlobalShortcutBackend backend, protocol::GlobalShortcutState state) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<HotkeyRegistration>> requests_;
};

}  // namespace quorvale::agent::hotkey
