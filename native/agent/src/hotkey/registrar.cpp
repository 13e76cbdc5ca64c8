// registrar.cpp: the hotkey registrar stand-in of this build and the recording registrar for tests.
// Neither touches the system; both keep every registration list they were given.
#include "hotkey/registrar.hpp"

namespace quorvale::agent::hotkey {

// Both registrars append each list to a history under their mutex, and the getters return copies,
// so a caller can read one while another thread registers. The unavailable one also builds a
// report with one result per registration, in list order, and passes it to its sink before
// returning. The recording one answers only when report_all is called.
void UnavailableHotkeyRegistrar::register_hotkeys(std::vector<HotkeyRegistration> registrations) {
    HotkeyReport report;
    report.backend = protocol::GlobalShortcutBackend::unavailable;
    for (const auto& registration : registrations) {
        report.results.push_back({registration.id, protocol::GlobalShortcutState::unsupported, std::string(kDetail)});
    }
    {
        // The report is built before this move empties the list, and the lock ends before the sink
        // runs, so a sink may call requests() without deadlocking.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(registrations));
    }
    if (sink_) sink_(std::move(report));
}

std::vector<std::vector<HotkeyRegistration>> UnavailableHotkeyRegistrar::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RecordingHotkeyRegistrar::register_hotkeys(std::vector<HotkeyRegistration> registrations) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(registrations));
}

std::vector<std::vector<HotkeyRegistration>> RecordingHotkeyRegistrar::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HotkeyRegistration> RecordingHotkeyRegistrar::last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::vector<HotkeyRegistration>{} : requests_.back();
}

HotkeyReport RecordingHotkeyRegistrar::report_all(protocol::GlobalShortcutBackend backend,
                                                  protocol::GlobalShortcutState state) const {
    HotkeyReport report;
    report.backend = backend;
    // last_request() takes the non-recursive mutex itself, so this method must not hold it.
    for (const auto& registration : last_request()) report.results.push_back({registration.id, state, std::nullopt});
    return report;
}

}  // namespace quorvale::agent::hotkey
