// global_shortcuts.hpp: keeps the system's global hotkeys in step with the setting `desktop.shortcuts.global`
// and publishes their state in the shell status ("shellChanged").
// Runs on the desktop shell's task, one call at a time; the hub's lock is held only to copy values out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "hotkey/registrar.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/shortcuts.hpp"

namespace quorvale::agent::hotkey {

// The agent preference values as the event hub holds them: settings key to JSON value.
using PreferenceValues = std::map<std::string, boost::json::value>;

// What the synchronisation needs of the event hub. Each call holds the hub's lock for its own
// duration only; the callbacks copy values out and never wait.
class ShortcutHub {
public:
    virtual ~ShortcutHub() = default;
    // Runs `read` on the agent preference values under the hub's lock.
    virtual void read_preferences(const std::function<void(const PreferenceValues&)>& read) = 0;
    // Runs `decide` on the current shell status under the hub's lock; a status it returns is
    // published as the agent event "shellChanged" once the lock is released.
    virtual void update_shell(
        const std::function<std::optional<protocol::ShellStatusDto>(const protocol::ShellStatusDto&)>& decide) = 0;
};

// The texts the registrations are labelled with: label key to text, in one language.
using LabelTexts = std::map<std::string, std::string, std::less<>>;
// Gives the label texts (of every key of label_keys()) in the language a requested tag chooses, or
// in the system's language for nullopt. The shell builds it over its locale catalog, so that the
// hotkeys hold texts only and no catalog.
using LabelSource = std::function<LabelTexts(const std::optional<std::string>& requested_locale)>;

// The label keys of the global actions.
std::vector<std::string> label_keys();

// The state the synchronisation keeps between runs; the desktop shell owns one per agent.
struct HotkeyController {
    std::vector<protocol::ShortcutBinding> bindings;    // accepted, in resolution order
    std::vector<protocol::ShortcutConflict> conflicts;  // in resolution order
    std::optional<std::vector<HotkeyRegistrationResult>> results;  // the last accepted report's
    protocol::GlobalShortcutBackend backend = protocol::GlobalShortcutBackend::unavailable;
    // Where the labels come from; absent when the shell has no locale catalog, and the
    // registrations are then labelled with the action ids.
    LabelSource label_source;
    LabelTexts labels;  // in the language the last resolution chose
    std::optional<boost::json::value> cached_setting;  // the value the last resolution used
    std::unique_ptr<HotkeyRegistrar> registrar;         // absent while the shell has none
    std::uint32_t base_id = 0;  // id of the first registration of the last list
    std::uint32_t next_id = 0;  // where the next list starts
    bool initialised = false;   // a list has been handed to the registrar
    bool pending = false;       // the last list waits for its report
    bool dirty = true;          // the published status must be rebuilt

    // A report is accepted only for the current list: every result id minus the base id
    // (modulo 2^32) must denote a binding. Accepting it clears pending and sets dirty; the
    // caller then runs parse_setting again. False for a stale report, which changes nothing.
    bool accept_report(HotkeyReport report);
    // The action of the binding an activation id denotes, or nothing for a stale or unknown id.
    std::optional<std::string> action_for_activation(std::uint32_t id) const;
};

namespace global_shortcuts {

// Re-resolves and registers the bindings when the setting changed (only while there is a
// registrar), then publishes the shortcut status when it must be rebuilt and no report is pending.
void parse_setting(HotkeyController& controller, ShortcutHub& hub);

// Whether two status lists are equal element by element (action, trigger, state, detail).
bool binding_helper(const std::vector<protocol::GlobalShortcutStatusDto>& a,
                    const std::vector<protocol::GlobalShortcutStatusDto>& b);

}  // namespace global_shortcuts

}  // namespace quorvale::agent::hotkey
