// shortcuts.cpp: the keyboard-shortcut vocabulary, the trigger grammar and the resolution of the setting.
// Modifier names are lower case only; key names are read in any ASCII case and kept in lower case.
#include "protocol/shortcuts.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::protocol {

namespace {

// Reads shortcut texts such as "ctrl-shift-a" or "double:shift" into triggers, writes triggers
// back as text, and settles which action holds which trigger. resolve_bindings walks the actions
// of one scope, takes each one's texts from the setting or from its platform defaults, and has
// accelerator::parse read them. check_conflicts is run on that result and gives each trigger to
// the first action that lists it. The order of kModifierNames ties the parts together: it is the
// index of the modifier enum, the order parse demands and the order fmt writes.
constexpr std::array<std::string_view, 4> kModifierNames = {"ctrl", "alt", "shift", "super"};

// Entries have to be lower case, since key_by_name lowers its input before comparing. "-" is both
// a key and the joining sign, which is why parse treats it separately.
constexpr std::array<std::string_view, 82> kKeyNames = {
    "a",   "b",   "c",   "d",   "e",   "f",   "g",   "h",   "i",   "j",   "k",   "l",   "m",   "n",
    "o",   "p",   "q",   "r",   "s",   "t",   "u",   "v",   "w",   "x",   "y",   "z",   "0",   "1",
    "2",   "3",   "4",   "5",   "6",   "7",   "8",   "9",   "f1",  "f2",  "f3",  "f4",  "f5",  "f6",
    "f7",  "f8",  "f9",  "f10", "f11", "f12", "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20",
    "space", "enter", "tab", "escape", "backspace", "delete", "insert", "home", "end", "pageup", "pagedown",
    "up",  "down", "left", "right", "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "`",
};

// The default columns; kNoDefaults where an action has none.
constexpr std::string_view kSuperN[] = {"super-n"};
constexpr std::string_view kCtrlN[] = {"ctrl-n"};
constexpr std::string_view kSuperComma[] = {"super-,"};
constexpr std::string_view kCtrlComma[] = {"ctrl-,"};
constexpr std::string_view kSuperK[] = {"super-k"};
constexpr std::string_view kCtrlK[] = {"ctrl-k"};
constexpr std::string_view kSuperW[] = {"super-w"};
constexpr std::string_view kCtrlW[] = {"ctrl-w"};
constexpr std::string_view kSuperM[] = {"super-m"};
// Default texts go through the same parser as user texts, so their modifiers must follow table
// order. "super-ctrl-f" would be refused and the default silently lost.
constexpr std::string_view kCtrlSuperF[] = {"ctrl-super-f"};
constexpr std::string_view kSuperH[] = {"super-h"};
constexpr std::string_view kAltSuperH[] = {"alt-super-h"};
constexpr std::string_view kSuperQ[] = {"super-q"};
constexpr std::string_view kSuperF[] = {"super-f"};
constexpr std::string_view kCtrlF[] = {"ctrl-f"};
constexpr std::string_view kSuperA[] = {"super-a"};
constexpr std::string_view kCtrlA[] = {"ctrl-a"};
constexpr std::string_view kEscape[] = {"escape"};
constexpr std::string_view kSpace[] = {"space"};
constexpr std::string_view kDeleteMac[] = {"delete", "backspace", "super-backspace"};
constexpr std::string_view kDeleteOther[] = {"delete", "backspace", "ctrl-backspace"};
constexpr std::string_view kShiftDelete[] = {"shift-delete"};
constexpr std::string_view kSuperI[] = {"super-i"};
constexpr std::string_view kCtrlI[] = {"ctrl-i"};
constexpr std::string_view kShiftD[] = {"shift-d"};
constexpr std::string_view kG[] = {"g"};
constexpr std::string_view kS[] = {"s"};

// An action with no defaults still gets an entry from resolve_bindings, only with an empty trigger
// list.
constexpr std::span<const std::string_view> kNoDefaults{};

constexpr ShortcutScope kInApp = ShortcutScope::in_app;
constexpr ShortcutScope kGlobal = ShortcutScope::global;

// An id identifies a row only together with its scope: "pause_all" stands once in each. Row order
// matters, because resolve_bindings keeps it and check_conflicts lets the earlier action win. The
// global rows have no defaults, so a global shortcut exists only if the setting lists one.
constexpr std::array<ShortcutAction, 27> kActions = {{
    {"new_download", "shortcutActionNewDownload", kInApp, kSuperN, kCtrlN},
    {"open_settings", "shortcutActionOpenSettings", kInApp, kSuperComma, kCtrlComma},
    {"command_palette", "shortcutActionCommandPalette", kInApp, kSuperK, kCtrlK},
    {"close_window", "shortcutActionCloseWindow", kInApp, kSuperW, kCtrlW},
    {"minimize_window", "shortcutActionMinimizeWindow", kInApp, kSuperM, kNoDefaults},
    {"toggle_fullscreen", "shortcutActionToggleFullScreen", kInApp, kCtrlSuperF, kNoDefaults},
    {"hide", "shortcutActionHide", kInApp, kSuperH, kNoDefaults},
    {"hide_others", "shortcutActionHideOthers", kInApp, kAltSuperH, kNoDefaults},
    {"quit", "shortcutActionQuit", kInApp, kSuperQ, kNoDefaults},
    {"focus_search", "shortcutActionFocusSearch", kInApp, kSuperF, kCtrlF},
    {"select_all", "shortcutActionSelectAll", kInApp, kSuperA, kCtrlA},
    {"clear_selection", "shortcutActionClearSelection", kInApp, kEscape, kEscape},
    {"toggle_pause", "shortcutActionTogglePause", kInApp, kSpace, kSpace},
    {"pause_all", "shortcutActionPauseAll", kInApp, kNoDefaults, kNoDefaults},
    {"resume_all", "shortcutActionResumeAll", kInApp, kNoDefaults, kNoDefaults},
    {"delete_selected", "shortcutActionDeleteSelected", kInApp, kDeleteMac, kDeleteOther},
    {"delete_with_files", "shortcutActionDeleteWithFiles", kInApp, kShiftDelete, kShiftDelete},
    {"open_torrent_file", "shortcutActionOpenTorrentFile", kInApp, kNoDefaults, kNoDefaults},
    {"toggle_detail", "shortcutActionToggleDetail", kInApp, kSuperI, kCtrlI},
    {"cycle_density", "shortcutActionCycleDensity", kInApp, kShiftD, kShiftD},
    {"cycle_group", "shortcutActionCycleGroup", kInApp, kG, kG},
    {"cycle_sort", "shortcutActionCycleSort", kInApp, kS, kS},
    {"show_window", "shortcutActionShowWindow", kGlobal, kNoDefaults, kNoDefaults},
    {"new_download", "shortcutActionNewDownload", kGlobal, kNoDefaults, kNoDefaults},
    {"open_settings", "shortcutActionOpenSettings", kGlobal, kNoDefaults, kNoDefaults},
    {"pause_all", "shortcutActionPauseAll", kGlobal, kNoDefaults, kNoDefaults},
    {"resume_all", "shortcutActionResumeAll", kGlobal, kNoDefaults, kNoDefaults},
}};

std::optional<ShortcutModifier> modifier_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kModifierNames.size(); ++i) {
        // The cast requires the enum values to run from 0 in the same order as the names;
        // modifier_name relies on the same match in the other direction.
        if (kModifierNames[i] == name) return static_cast<ShortcutModifier>(i);
    }
    return std::nullopt;
}

// The table's own name for a key part in any ASCII case.
std::optional<std::string_view> key_by_name(std::string_view part) {
    // Nine bytes is the length of "backspace", the longest name in the table. A longer key name
    // needs this bound raised, or it can never be found.
    if (part.empty() || part.size() > 9) return std::nullopt;
    const std::string lower = text::to_ascii_lower(part);
    for (std::string_view name : kKeyNames) {
        // Returns the table's view and not `lower`, which is gone when the function returns.
        if (name == lower) return name;
    }
    return std::nullopt;
}

// Sets the flags of a modifier part: pieces joined by "-", each named once, in table order.
bool read_modifiers(std::string_view part, ShortcutTrigger& trigger) {
    // A plain key has no modifier part, which is valid and leaves the flags as they are.
    if (part.empty()) return true;
    // Index of the previous modifier; -1 lets ctrl, index 0, come first.
    int last = -1;
    for (;;) {
        const std::size_t dash = part.find('-');
        const std::string_view piece = part.substr(0, dash);
        const auto modifier = modifier_by_name(piece);
        // One comparison refuses both wrong order and repeats: "ctrl-shift" gives 0 then 2 and
        // passes, "shift-ctrl" gives 2 then 0, and "ctrl-ctrl" gives 0 twice. Flags set before a
        // failure stay set, so the trigger must be dropped on false, as parse does.
        if (!modifier || static_cast<int>(*modifier) <= last) return false;
        last = static_cast<int>(*modifier);
        switch (*modifier) {
            case ShortcutModifier::ctrl: trigger.ctrl = true; break;
            case ShortcutModifier::alt: trigger.alt = true; break;
            case ShortcutModifier::shift: trigger.shift = true; break;
            case ShortcutModifier::super: trigger.super = true; break;
        }
        if (dash == std::string_view::npos) return true;
        // What follows the dash may be empty: "ctrl--a" arrives here as "ctrl-", and its empty
        // second piece matches no modifier name, so the text is refused.
        part.remove_prefix(dash + 1);
    }
}

// A global shortcut must not steal a plain key from other applications: without ctrl, alt or
// super only the function keys are taken.
bool is_global_candidate(const ShortcutTrigger& trigger) {
    // Accepted for every modifier, shift included, although shift in a chord does not count below.
    if (trigger.kind == ShortcutTrigger::Kind::double_tap) return true;
    if (trigger.ctrl || trigger.alt || trigger.super) return true;
    const std::string_view key = trigger.key;
    // The length test keeps out the letter "f", for which the digit test would pass over an empty
    // range. So "shift-f5" is taken, while "f" and "shift-a" are not.
    return key.size() >= 2 && key[0] == 'f' &&
           std::all_of(key.begin() + 1, key.end(), text::is_ascii_digit);
}

// Keeps the first of equal triggers, so "ctrl-n" and "ctrl-N" in one list count once. Otherwise
// check_conflicts would report the action as in conflict with itself.
void add_unique(std::vector<ShortcutTrigger>& triggers, const ShortcutTrigger& trigger) {
    if (std::find(triggers.begin(), triggers.end(), trigger) == triggers.end()) triggers.push_back(trigger);
}

}  // namespace

std::string_view modifier_name(ShortcutModifier modifier) { return kModifierNames[static_cast<std::size_t>(modifier)]; }

std::span<const std::string_view> shortcut_key_names() { return kKeyNames; }

std::span<const ShortcutAction> shortcut_actions() { return kActions; }

// An unknown key does not fail but leaves the trigger's key empty. A caller that needs an error
// has to look the key up first, as parse does.
ShortcutTrigger ShortcutTrigger::chord(std::string_view key, bool ctrl, bool alt, bool shift, bool super) {
    ShortcutTrigger trigger;
    trigger.kind = Kind::chord;
    trigger.key = key_by_name(key).value_or(std::string_view());
    trigger.ctrl = ctrl;
    trigger.alt = alt;
    trigger.shift = shift;
    trigger.super = super;
    return trigger;
}

ShortcutTrigger ShortcutTrigger::double_tap(ShortcutModifier modifier) {
    ShortcutTrigger trigger;
    trigger.kind = Kind::double_tap;
    trigger.modifier = modifier;
    return trigger;
}

// Only the fields that belong to the kind are compared, so a leftover modifier in a chord, or
// flags in a double tap, make no difference.
bool operator==(const ShortcutTrigger& a, const ShortcutTrigger& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == ShortcutTrigger::Kind::double_tap) return a.modifier == b.modifier;
    return a.key == b.key && a.ctrl == b.ctrl && a.alt == b.alt && a.shift == b.shift && a.super == b.super;
}

// Appends to `out` without clearing it.
void ShortcutTrigger::fmt(std::string& out) const {
    if (kind == Kind::double_tap) {
        out += "double:";
        out += modifier_name(modifier);
        return;
    }
    // Listed in the order of kModifierNames, because the loop uses one index for both. This also
    // puts the modifiers in the order read_modifiers accepts.
    const bool flags[] = {ctrl, alt, shift, super};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!flags[i]) continue;
        out += kModifierNames[i];
        out += '-';
    }
    // With the key "-" and ctrl this gives "ctrl--", a form that parse reads back.
    out += key;
}

std::string ShortcutTrigger::text() const {
    std::string out;
    fmt(out);
    return out;
}

namespace accelerator {

// On failure the error is the input as given, before trimming. The branches below only split the
// text into modifiers and key; the checks on both parts come after them.
Result<ShortcutTrigger, std::string> parse(std::string_view input) {
    const auto fail = [&] { return Err(std::string(input)); };
    const std::string_view text = text::trim_white_space(input);
    constexpr std::string_view kDouble = "double:";
    if (text.starts_with(kDouble)) {
        // Everything after the prefix has to be exactly one modifier name, so "double:ctrl-shift"
        // is refused.
        const auto modifier = modifier_by_name(text.substr(kDouble.size()));
        if (!modifier) return fail();
        return ShortcutTrigger::double_tap(*modifier);
    }
    std::string_view modifiers;
    std::string_view key_part;
    // Must come before the search for a dash, which would split this text into two empty parts.
    if (text == "-") {
        key_part = text;
    } else if (text.ends_with("--")) {
        key_part = "-";
        modifiers = text.substr(0, text.size() - 2);
    } else if (const std::size_t dash = text.rfind('-'); dash != std::string_view::npos) {
        // No other key name contains a dash, so the last one divides the parts: "ctrl-shift-a"
        // gives "ctrl-shift" and "a".
        modifiers = text.substr(0, dash);
        key_part = text.substr(dash + 1);
    } else {
        key_part = text;
    }
    // Also refuses empty input, which reaches this point as an empty key part.
    const auto key = key_by_name(key_part);
    if (!key) return fail();
    ShortcutTrigger trigger = ShortcutTrigger::chord(*key);
    if (!read_modifiers(modifiers, trigger)) return fail();
    return trigger;
}

}  // namespace accelerator

namespace global_shortcuts {

// Gives one entry per action of the scope, in the order of `actions`, even when no trigger is left
// for it. `setting` may be null, and then every action takes its defaults.
std::vector<ResolvedShortcut> resolve_bindings(std::span<const ShortcutAction> actions, ShortcutScope scope,
                                               const json::object* setting, ShortcutPlatform platform) {
    std::vector<ResolvedShortcut> resolved;
    for (const ShortcutAction& action : actions) {
        if (action.scope != scope) continue;
        // The entry keeps a pointer into `actions`, and check_conflicts reads the id through it,
        // so the actions must outlive the result.
        ResolvedShortcut entry{&action, {}};
        const json::value* listed = setting != nullptr ? setting->if_contains(action.id) : nullptr;
        // Any array replaces the defaults, so an empty one, or one with no usable text, leaves the
        // action without a shortcut. A missing member or one of another kind falls back to the
        // defaults.
        if (listed != nullptr && listed->is_array()) {
            for (const json::value& element : listed->get_array()) {
                if (!element.is_string()) continue;
                const auto& text = element.get_string();
                auto trigger = accelerator::parse(std::string_view(text.data(), text.size()));
                // An unreadable text is skipped and the rest of the list still counts.
                if (!trigger) continue;
                if (scope == ShortcutScope::global && !is_global_candidate(*trigger)) continue;
                add_unique(entry.triggers, *trigger);
            }
        } else {
            const auto defaults = platform == ShortcutPlatform::macos ? action.macos_defaults : action.other_defaults;
            for (std::string_view text : defaults) {
                // Added without the check for repeats, so a default list must not name the same
                // trigger twice.
                if (auto trigger = accelerator::parse(text)) entry.triggers.push_back(*trigger);
            }
        }
        resolved.push_back(std::move(entry));
    }
    return resolved;
}

// Compares only the entries it is given. As resolve_bindings returns a single scope, a trigger
// used both in the app and globally does not show up as a conflict.
ShortcutResolution check_conflicts(const std::vector<ResolvedShortcut>& resolved) {
    ShortcutResolution result;
    for (const ResolvedShortcut& entry : resolved) {
        for (const ShortcutTrigger& trigger : entry.triggers) {
            const auto holder = std::find_if(result.bindings.begin(), result.bindings.end(),
                                             [&](const ShortcutBinding& binding) { return binding.trigger == trigger; });
            // The first action keeps the trigger and later ones are only reported. If
            // "open_settings" and "command_palette" both list "ctrl-k", the first is bound and the
            // second is recorded with "open_settings" as holder; a third would name the same
            // holder.
            if (holder != result.bindings.end()) {
                result.conflicts.push_back({std::string(entry.action->id), trigger, holder->action_id});
            } else {
                result.bindings.push_back({std::string(entry.action->id), trigger});
            }
        }
    }
    return result;
}

}  // namespace global_shortcuts

}  // namespace quorvale::protocol
