// global_shortcuts.cpp: keeps the system's global hotkeys in step with the setting and publishes their state.
// Registration ids form one running 32-bit sequence, so a report or activation of an older list
// falls outside the current range and is ignored.
#include "hotkey/global_shortcuts.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace quorvale::agent::hotkey {

namespace {

namespace json = boost::json;
using protocol::GlobalShortcutBackend;
using protocol::GlobalShortcutState;
using protocol::GlobalShortcutsStatusDto;
using protocol::GlobalShortcutStatusDto;
using protocol::ShortcutBinding;
using protocol::ShortcutConflict;

// Read together with the shortcut setting, and only to choose the language of the labels; a change
// of this value alone starts no new resolution.
constexpr std::string_view kLocaleSetting = "general.locale";

// Counts and positions are taken as at most 2^32 - 1; the sums wrap modulo 2^32.
std::uint32_t clamp_u32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Order counts as well as content, because a binding's position decides its registration id.
// Labels are not compared, so new label texts alone lead to no new registration.
bool same_bindings(const std::vector<ShortcutBinding>& a, const std::vector<ShortcutBinding>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.action_id == y.action_id && x.trigger == y.trigger;
           });
}

bool same_conflicts(const std::vector<ShortcutConflict>& a, const std::vector<ShortcutConflict>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.action_id == y.action_id && x.trigger == y.trigger && x.bound_action_id == y.bound_action_id;
           });
}

// The label key of the global row of an action.
std::string_view global_label_key(std::string_view action_id) {
    for (const auto& action : protocol::shortcut_actions()) {
        if (action.scope == protocol::ShortcutScope::global && action.id == action_id) return action.label_key;
    }
    return action_id;
}

// What one look at the preferences yields, copied out so that resolving and registering run after
// the hub's lock is released. With `unchanged` set, the other two fields stay empty.
struct SettingCopy {
    bool unchanged = false;
    std::optional<json::value> setting;
    std::optional<std::string> requested_locale;
};

SettingCopy copy_setting(HotkeyController& controller, ShortcutHub& hub) {
    SettingCopy copy;
    hub.read_preferences([&](const PreferenceValues& values) {
        const auto found = values.find(std::string(protocol::kGlobalShortcutsSetting));
        const json::value* setting = found == values.end() ? nullptr : &found->second;
        // A missing setting equals an empty cache, so removing the setting counts as a change just
        // as editing it does.
        const bool same = setting == nullptr ? !controller.cached_setting.has_value()
                                             : controller.cached_setting && *controller.cached_setting == *setting;
        // Until a first list has been handed over, equality proves nothing: with no setting
        // stored, the empty cache would match and the first list would never be registered.
        if (controller.initialised && same) {
            copy.unchanged = true;
            return;
        }
        // A missing value, one that is not a string, and "system" all leave the locale empty,
        // which asks the label source for the system's language.
        if (const auto locale = values.find(std::string(kLocaleSetting)); locale != values.end()) {
            if (locale->second.is_string() && locale->second.get_string() != "system") {
                copy.requested_locale = std::string(locale->second.get_string());
            }
        }
        if (setting != nullptr) copy.setting = *setting;
    });
    return copy;
}

void refresh_labels(HotkeyController& controller, const std::optional<std::string>& requested) {
    if (controller.label_source) controller.labels = controller.label_source(requested);
}

// Falls back in steps: the action id without a label source, the label key when the source gave no
// text for it, otherwise the text. Needs `controller.labels` to be refreshed first.
std::string label_of(const HotkeyController& controller, const ShortcutBinding& binding) {
    if (!controller.label_source) return binding.action_id;
    const std::string_view key = global_label_key(binding.action_id);
    const auto text = controller.labels.find(key);
    return text != controller.labels.end() ? text->second : std::string(key);
}

// Gives each binding the id `base_id` plus its position, the same sum that status_of and
// action_for_activation rely on to get back to the binding. It reads the controller's bindings,
// labels and base id, so all three must be up to date before the call.
std::vector<HotkeyRegistration> registrations_for(const HotkeyController& controller) {
    std::vector<HotkeyRegistration> list;
    list.reserve(controller.bindings.size());
    for (std::size_t position = 0; position < controller.bindings.size(); ++position) {
        const ShortcutBinding& binding = controller.bindings[position];
        list.push_back({label_of(controller, binding), binding.trigger, controller.base_id + clamp_u32(position)});
    }
    return list;
}

// Part A: re-resolve when the setting changed, and register when the bindings changed.
void sync_bindings(HotkeyController& controller, ShortcutHub& hub) {
    SettingCopy copy = copy_setting(controller, hub);
    if (copy.unchanged) return;
    refresh_labels(controller, copy.requested_locale);
    // Stored even when the bindings turn out the same, so that the next run stops at the
    // comparison in copy_setting. `object` points into this cached value, which must stay
    // untouched until the resolution is done; a value that is not an object is resolved like a
    // missing one.
    controller.cached_setting = std::move(copy.setting);
    const json::object* object = controller.cached_setting && controller.cached_setting->is_object()
                                     ? &controller.cached_setting->get_object()
                                     : nullptr;
    protocol::ShortcutResolution resolution = protocol::global_shortcuts::check_conflicts(
        protocol::global_shortcuts::resolve_bindings(protocol::shortcut_actions(), protocol::ShortcutScope::global,
                                                     object));

    // Compared before the moves below replace the old lists.
    const bool changed = !controller.initialised || !same_bindings(resolution.bindings, controller.bindings);
    // Conflicts can change while the accepted bindings stay the same. No registration and so no
    // report follows then, and this flag alone gets the new conflicts published.
    if (!same_conflicts(resolution.conflicts, controller.conflicts)) controller.dirty = true;
    controller.bindings = std::move(resolution.bindings);
    controller.conflicts = std::move(resolution.conflicts);
    if (!changed) return;

    // Each new list starts where the last one ended. With `next_id` 0, three bindings take ids 0
    // to 2; a following list of two gets base 3 and ids 3 and 4. A late activation of id 1 then
    // gives 1 - 3 = 2^32 - 2, which is beyond two bindings and is ignored.
    controller.base_id = controller.next_id;
    controller.next_id = controller.next_id + clamp_u32(controller.bindings.size());
    controller.initialised = true;
    // Set before the registrar is called, so that it cannot overwrite the effect of a report
    // accepted during that call.
    controller.pending = true;
    controller.registrar->register_hotkeys(registrations_for(controller));
}

// Joins the last accepted results to the current bindings by id, then appends the conflicts as
// failed entries. Before the first accepted report it returns a default status, and for an
// unavailable backend a status without entries.
GlobalShortcutsStatusDto status_of(const HotkeyController& controller) {
    GlobalShortcutsStatusDto status;
    if (!controller.results) return status;
    status.backend = controller.backend;
    if (status.backend == GlobalShortcutBackend::unavailable) return status;
    for (std::size_t position = 0; position < controller.bindings.size(); ++position) {
        const std::uint32_t id = controller.base_id + clamp_u32(position);
        const auto result = std::find_if(controller.results->begin(), controller.results->end(),
                                         [&](const HotkeyRegistrationResult& r) { return r.id == id; });
        // A report may cover only part of the list; a binding without a result is left out of the
        // status.
        if (result == controller.results->end()) continue;
        const ShortcutBinding& binding = controller.bindings[position];
        status.entries.push_back({binding.action_id, binding.trigger.text(), result->state, result->detail});
    }
    for (const ShortcutConflict& conflict : controller.conflicts) {
        status.entries.push_back({conflict.action_id, conflict.trigger.text(), GlobalShortcutState::failed,
                                  fmt::format("trigger already bound to `{}`", conflict.bound_action_id)});
    }
    return status;
}

// Part B: publish the status unless the hub already holds it.
void publish_status(HotkeyController& controller, ShortcutHub& hub) {
    controller.dirty = false;
    GlobalShortcutsStatusDto status = status_of(controller);
    hub.update_shell([&](const protocol::ShellStatusDto& current) -> std::optional<protocol::ShellStatusDto> {
        // An equal status returns nothing, so no event is sent for a rebuild that changed nothing.
        if (current.global_shortcuts.backend == status.backend &&
            global_shortcuts::binding_helper(current.global_shortcuts.entries, status.entries)) {
            return std::nullopt;
        }
        // The returned status replaces the current one, so the tray and resident values are
        // carried over from it. They are read under the hub's lock, which keeps a concurrent
        // update from being lost.
        protocol::ShellStatusDto next;
        next.tray_available = current.tray_available;
        next.tray_unavailable_reason = current.tray_unavailable_reason;
        next.resident = current.resident;
        next.global_shortcuts = std::move(status);
        return next;
    });
}

}  // namespace

std::vector<std::string> label_keys() {
    std::vector<std::string> keys;
    for (const auto& action : protocol::shortcut_actions()) {
        if (action.scope == protocol::ShortcutScope::global) keys.emplace_back(action.label_key);
    }
    return keys;
}

// All ids are checked before anything is stored, so a rejected report leaves the state as it was.
// The unsigned difference tests both ends of the range at once: with base 5 and three bindings, id
// 7 gives 2 and passes, while id 4 wraps to 2^32 - 1 and fails.
bool HotkeyController::accept_report(HotkeyReport report) {
    if (!initialised) return false;
    for (const auto& result : report.results) {
        if (static_cast<std::uint32_t>(result.id - base_id) >= bindings.size()) return false;
    }
    results = std::move(report.results);
    backend = report.backend;
    pending = false;
    dirty = true;
    return true;
}

std::optional<std::string> HotkeyController::action_for_activation(std::uint32_t id) const {
    // Stays correct when the ids wrap: with base 2^32 - 2 and three bindings, the last id is 0,
    // and 0 minus the base gives position 2. Before the first list there are no bindings, so no id
    // matches.
    const std::uint32_t position = id - base_id;
    if (position >= bindings.size()) return std::nullopt;
    return bindings[position].action_id;
}

namespace global_shortcuts {

void parse_setting(HotkeyController& controller, ShortcutHub& hub) {
    if (controller.registrar) sync_bindings(controller, hub);
    // While a report is pending, the stored results carry ids of the previous list and would not
    // match the new bindings. `dirty` stays set meanwhile, so the run after the accepted report
    // publishes. Without a registrar this step still runs, and since `dirty` starts true the first
    // run offers the default status.
    if (controller.dirty && !controller.pending) publish_status(controller, hub);
}

// The order of the entries matters too: the same entries in another order count as a change.
bool binding_helper(const std::vector<GlobalShortcutStatusDto>& a, const std::vector<GlobalShortcutStatusDto>& b) {
    return a == b;
}

}  // namespace global_shortcuts

}  // namespace quorvale::agent::hotkey
