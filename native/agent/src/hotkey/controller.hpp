// controller.hpp: the channel between the main-thread hotkey backend and the shell task that owns
// the hotkey controller: activations and registration reports, posted through a HotkeyReporter.
// Posting never blocks (the channel is unbounded); once the shell task has dropped its end, posts only log.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "hotkey/registrar.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/shortcuts.hpp"

namespace quorvale::agent::hotkey {

// One registration outcome as the backend reports it: binding id, state and detail.
using HotkeyReportEntry = HotkeyRegistrationResult;

// HotkeyBinding: one entry of a table sent to the main thread. The id is chosen on the runtime
// side; the main thread only hands it back. A chord's control/option/shift/command are the
// trigger's ctrl/alt/shift/super; a double tap names its modifier the same way.
struct HotkeyBinding {
    std::uint32_t id = 0;
    protocol::ShortcutTrigger trigger;

    bool operator==(const HotkeyBinding&) const = default;
};

// The bindings of a registration list, in order.
std::vector<HotkeyBinding> bindings_of(const std::vector<HotkeyRegistration>& registrations);

// HotkeyControllerMessage: an activation of a binding id, or the report of a table application.
struct HotkeyActivation {
    std::uint32_t id = 0;
    bool operator==(const HotkeyActivation&) const = default;
};
using HotkeyControllerMessage = std::variant<HotkeyActivation, HotkeyReport>;

// HotkeyReporter: the backend's handle on the channel. Shared; when the last copy is dropped the
// shell task sees the end of the channel.
class HotkeyReporter {
public:
    explicit HotkeyReporter(async::Sender<HotkeyControllerMessage> sender) : sender_(std::move(sender)) {}

    void activate(std::uint32_t id) const;
    void report(protocol::GlobalShortcutBackend backend, std::vector<HotkeyReportEntry> entries) const;

private:
    mutable async::Sender<HotkeyControllerMessage> sender_;
};

struct HotkeyChannel {
    std::shared_ptr<HotkeyReporter> reporter;
    async::Receiver<HotkeyControllerMessage> receiver;
};

// A new unbounded channel with its first reporter.
HotkeyChannel hotkey_channel();

}  // namespace quorvale::agent::hotkey
