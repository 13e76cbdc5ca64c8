// controller.cpp: posting hotkey activations and backend reports to the shell task.
// A post to a channel whose receiver is gone is not an error: the shell has ended.
#include "hotkey/controller.hpp"

#include <limits>

#include "base/log.hpp"

namespace quorvale::agent::hotkey {

namespace {

constexpr log::Logger kLog("quorvale_agent::hotkey::controller");

}  // namespace

std::vector<HotkeyBinding> bindings_of(const std::vector<HotkeyRegistration>& registrations) {
    std::vector<HotkeyBinding> bindings;
    bindings.reserve(registrations.size());
    for (const auto& registration : registrations) bindings.push_back({registration.id, registration.trigger});
    return bindings;
}

void HotkeyReporter::activate(std::uint32_t id) const {
    if (!sender_.try_send(HotkeyActivation{id})) {
        kLog.debug("hotkey controller closed before hotkey activation", {{"id", id}});
    }
}

void HotkeyReporter::report(protocol::GlobalShortcutBackend backend, std::vector<HotkeyReportEntry> entries) const {
    if (!sender_.try_send(HotkeyReport{backend, std::move(entries)})) {
        kLog.debug("hotkey controller closed before backend report");
    }
}

HotkeyChannel hotkey_channel() {
    auto [sender, receiver] = async::channel<HotkeyControllerMessage>(std::numeric_limits<std::size_t>::max());
    return {std::make_shared<HotkeyReporter>(std::move(sender)), std::move(receiver)};
}

}  // namespace quorvale::agent::hotkey
