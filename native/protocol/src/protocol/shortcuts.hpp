// shortcuts.hpp: the keyboard-shortcut vocabulary: actions with their defaults, the trigger text
// grammar and its canonical form, and the resolution of the setting `desktop.shortcuts.global`.
// Bad trigger texts are dropped silently; the setting value itself is never rewritten.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.hpp"

namespace quorvale::protocol {

namespace json = boost::json;

inline constexpr std::string_view kGlobalShortcutsSetting = "desktop.shortcuts.global";

// In this order, which is also their order in a trigger's text.
enum class ShortcutModifier { ctrl, alt, shift, super };

std::string_view modifier_name(ShortcutModifier modifier);

// The 82 key names a trigger can hold, lower case, in table order.
std::span<const std::string_view> shortcut_key_names();

// A key pressed with modifiers held (a chord), or a modifier pressed twice on its own.
struct ShortcutTrigger {
    enum class Kind { chord, double_tap };

    Kind kind = Kind::chord;
    std::string_view key;  // chord: a name of shortcut_key_names(), which it points into
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    ShortcutModifier modifier = ShortcutModifier::ctrl;  // double tap

    static ShortcutTrigger chord(std::string_view key, bool ctrl = false, bool alt = false, bool shift = false,
                                 bool super = false);
    static ShortcutTrigger double_tap(ShortcutModifier modifier);

    // Appends the canonical text: "double:alt", "ctrl-shift-k", "-".
    void fmt(std::string& out) const;
    std::string text() const;

    friend bool operator==(const ShortcutTrigger& a, const ShortcutTrigger& b);
};

namespace accelerator {

// The trigger a text names; on failure the input itself, unchanged and untrimmed.
[[nodiscard]] Result<ShortcutTrigger, std::string> parse(std::string_view text);

}  // namespace accelerator

enum class ShortcutScope { in_app, global };

// Which default column applies. The agent runs on macOS.
enum class ShortcutPlatform { macos, other };

struct ShortcutAction {
    std::string_view id;
    std::string_view label_key;  // a text key of the locale tables
    ShortcutScope scope;
    std::span<const std::string_view> macos_defaults;
    std::span<const std::string_view> other_defaults;
};

// The action table; its order is the order of resolution and so the priority in conflicts.
std::span<const ShortcutAction> shortcut_actions();

// A trigger that an action holds.
struct ShortcutBinding {
    std::string action_id;
    ShortcutTrigger trigger;

    bool operator==(const ShortcutBinding&) const = default;
};

// A trigger an action asked for that an earlier action already holds.
struct ShortcutConflict {
    std::string action_id;
    ShortcutTrigger trigger;
    std::string bound_action_id;

    bool operator==(const ShortcutConflict&) const = default;
};

struct ResolvedShortcut {
    const ShortcutAction* action;
    std::vector<ShortcutTrigger> triggers;
};

struct ShortcutResolution {
    std::vector<ShortcutBinding> bindings;
    std::vector<ShortcutConflict> conflicts;
};

namespace global_shortcuts {

// For each action of the scope, in table order, its triggers: from the setting object when it
// lists the action as an array, else the action's defaults.
std::vector<ResolvedShortcut> resolve_bindings(std::span<const ShortcutAction> actions, ShortcutScope scope,
                                               const json::object* setting,
                                               ShortcutPlatform platform = ShortcutPlatform::macos);

// The earlier action keeps a trigger; a later one asking for it gets a conflict.
ShortcutResolution check_conflicts(const std::vector<ResolvedShortcut>& resolved);

}  // namespace global_shortcuts

}  // namespace quorvale::protocol
