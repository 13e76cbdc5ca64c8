/*
 * Checks how shortcut texts become triggers and how triggers are shared out among actions. Text
 * goes through accelerator::parse to a ShortcutTrigger, whose text() gives the canonical spelling.
 * resolve_bindings then joins the action table, a scope and an optional JSON setting into one
 * entry per action, and check_conflicts turns those entries into bindings and conflicts. The later
 * tests depend on the order of the action table, because entries are looked up by index and an
 * earlier action wins a disputed trigger.
 */
#include "protocol/shortcuts.hpp"

#include <gtest/gtest.h>

#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Pins table positions as well as contents, since other tests index by them. The function keys run
// without a gap from f1 at 36 to f20 at 36 + 19 = 55.
TEST(ShortcutVocabulary, Tables) {
    const auto keys = shortcut_key_names();
    ASSERT_EQ(keys.size(), 82u);
    EXPECT_EQ(keys[0], "a");
    EXPECT_EQ(keys[36], "f1");
    EXPECT_EQ(keys[55], "f20");
    EXPECT_EQ(keys[81], "`");
    const auto actions = shortcut_actions();
    ASSERT_EQ(actions.size(), 27u);
    EXPECT_EQ(actions[15].id, "delete_selected");
    EXPECT_EQ(actions[15].macos_defaults.size(), 3u);
    EXPECT_EQ(actions[22].id, "show_window");
    // The five global actions close the table, at 22 to 26. They have no macOS defaults, so a
    // global action resolved without a setting ends up with no triggers.
    for (std::size_t i = 22; i < 27; ++i) {
        EXPECT_EQ(actions[i].scope, ShortcutScope::global);
        EXPECT_TRUE(actions[i].macos_defaults.empty());
    }
    // Every default text parses and prints back unchanged.
    for (const auto& action : actions) {
        for (auto column : {action.macos_defaults, action.other_defaults}) {
            for (std::string_view text : column) {
                SCOPED_TRACE(text);
                // A default that is not already canonical, such as one with an uppercase key or
                // its modifiers out of order, would fail here even if the parser accepts it.
                auto trigger = accelerator::parse(text);
                ASSERT_TRUE(trigger.ok());
                EXPECT_EQ(trigger->text(), text);
            }
        }
    }
}

TEST(Accelerator, ParseAndCanonicalText) {
    // Modifiers must be lowercase, unrepeated and in the order ctrl, alt, shift, super, while the
    // key may be in either case. Surrounding blanks are dropped, including the three-byte
    // ideographic space; that literal is split because the hex escape would otherwise swallow the
    // "f5" after it. A dash can be the key itself, so "ctrl--" is ctrl with the dash key, but
    // "ctrl-" has no key. The "double:" form takes an exact lowercase modifier with no blank after
    // the colon.
    const struct {
        const char* text;
        const char* canonical;  // nullptr: the parse fails
    } cases[] = {
        {"alt-super-h", "alt-super-h"},
        {"ctrl-shift-K", "ctrl-shift-k"},
        {"  super-N \t", "super-n"},
        {"\xE3\x80\x80" "f5", "f5"},
        {"F12", "f12"},
        {"PageDown", "pagedown"},
        {"double:alt", "double:alt"},
        {" double:super ", "double:super"},
        {"double: alt", nullptr},
        {"double:Alt", nullptr},
        {"double:", nullptr},
        {"Double:alt", nullptr},
        {"-", "-"},
        {"--", "-"},
        {"ctrl--", "ctrl--"},
        {"ctrl-alt--", "ctrl-alt--"},
        {"ctrl---", nullptr},
        {"ctrl-", nullptr},
        {"Ctrl-a", nullptr},
        {"shift-ctrl-a", nullptr},
        {"ctrl-ctrl-a", nullptr},
        {"ctrl--a", nullptr},
        {"ctrl-cmd-a", nullptr},
        {"ctrl-f21", nullptr},
        {"ctrl-\\", "ctrl-\\"},
        {"super-,", "super-,"},
        {"`", "`"},
        {"-a", "a"},
        {"", nullptr},
        {"ctrl a", nullptr},
        {"ctrl-alt-shift-super-delete", "ctrl-alt-shift-super-delete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto trigger = accelerator::parse(c.text);
        if (c.canonical == nullptr) {
            ASSERT_FALSE(trigger.ok());
            EXPECT_EQ(trigger.error(), c.text);  // the input, untrimmed
            continue;
        }
        ASSERT_TRUE(trigger.ok());
        EXPECT_EQ(trigger->text(), c.canonical);
        // Parsing the canonical text again must give an equal trigger, so a stored text() can
        // replace what the user typed.
        auto again = accelerator::parse(trigger->text());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *trigger);
    }
}

TEST(Accelerator, TriggerEquality) {
    // The second argument of chord stands for ctrl, so the modifiers left out must count as not
    // held.
    EXPECT_EQ(*accelerator::parse("ctrl-a"), ShortcutTrigger::chord("a", true));
    EXPECT_NE(*accelerator::parse("ctrl-a"), *accelerator::parse("alt-a"));
    EXPECT_NE(*accelerator::parse("double:ctrl"), ShortcutTrigger::chord("a", true));
    EXPECT_EQ(*accelerator::parse("double:shift"), ShortcutTrigger::double_tap(ShortcutModifier::shift));
}

std::vector<std::string> trigger_texts(const ResolvedShortcut& entry) {
    std::vector<std::string> out;
    for (const auto& trigger : entry.triggers) out.push_back(trigger.text());
    return out;
}

// Resolves the global scope from a JSON text. A null text and a JSON value that is not an object
// both reach resolve_bindings as a null setting. The text must be valid JSON, because the parse
// result is dereferenced unchecked.
std::vector<ResolvedShortcut> resolve_global(const char* setting_json) {
    static json::value holder;  // kept alive for the pointer
    if (setting_json == nullptr) return global_shortcuts::resolve_bindings(shortcut_actions(), ShortcutScope::global, nullptr);
    // Overwrites the value of the previous call, so an object pointer taken from the holder is
    // good only until the next call with a text.
    holder = *json_text::parse_value(setting_json);
    return global_shortcuts::resolve_bindings(shortcut_actions(), ShortcutScope::global,
                                              holder.is_object() ? &holder.get_object() : nullptr);
}

TEST(GlobalShortcuts, ResolveBindings) {
    auto none = resolve_global(nullptr);
    ASSERT_EQ(none.size(), 5u);
    EXPECT_EQ(none[0].action->id, "show_window");
    EXPECT_EQ(none[4].action->id, "resume_all");
    for (const auto& entry : none) EXPECT_TRUE(entry.triggers.empty());

    // Of the ten items for show_window five survive, in their listed order. "nonsense" does not
    // parse, 5 is not a string, the second "ctrl-alt-space" is a duplicate, and "a" and "shift-a"
    // are refused in the global scope, where shift alone does not make a plain key acceptable. The
    // function key f5 is kept with or without shift.
    auto listed = resolve_global(
        R"({"show_window":["ctrl-alt-space"," shift-super-D ","nonsense",5,"ctrl-alt-space","a","shift-a","f5","shift-f5","double:alt"],)"
        R"("pause_all":"ctrl-p","new_download":[],"unknown":["ctrl-u"]})");
    EXPECT_EQ(trigger_texts(listed[0]),
              (std::vector<std::string>{"ctrl-alt-space", "shift-super-d", "f5", "shift-f5", "double:alt"}));
    EXPECT_TRUE(listed[1].triggers.empty());  // an empty array
    EXPECT_TRUE(listed[3].triggers.empty());  // a member that is not an array falls back to no defaults

    // In the in-app scope the defaults apply and plain keys are kept.
    const json::value in_app_setting = *json_text::parse_value(R"({"cycle_group":["g","shift-g"]})");
    auto in_app = global_shortcuts::resolve_bindings(shortcut_actions(), ShortcutScope::in_app,
                                                     &in_app_setting.get_object());
    ASSERT_EQ(in_app.size(), 22u);
    // The in-app actions come first in the table, so index 15 is delete_selected here too. The
    // setting does not name it, so its three macOS defaults apply.
    EXPECT_EQ(trigger_texts(in_app[15]), (std::vector<std::string>{"delete", "backspace", "super-backspace"}));
    EXPECT_EQ(trigger_texts(in_app[20]), (std::vector<std::string>{"g", "shift-g"}));
    auto other = global_shortcuts::resolve_bindings(shortcut_actions(), ShortcutScope::in_app, nullptr,
                                                    ShortcutPlatform::other);
    EXPECT_EQ(trigger_texts(other[0]), (std::vector<std::string>{"ctrl-n"}));
    // An action may have no default on the other platform, and then it still keeps its place in
    // the result, with no triggers.
    EXPECT_TRUE(other[4].triggers.empty());
}

// Priority follows the action table and not the JSON. pause_all is written first in the setting,
// yet show_window comes earlier in the table and keeps "ctrl-alt-s". pause_all in turn keeps
// "ctrl-alt-p" against resume_all.
TEST(GlobalShortcuts, EarlierActionKeepsTheTrigger) {
    auto resolved = resolve_global(R"({"pause_all":["ctrl-alt-p","ctrl-alt-s"],"show_window":["ctrl-alt-s"],)"
                                   R"("resume_all":["ctrl-alt-p","double:ctrl"]})");
    const ShortcutResolution result = global_shortcuts::check_conflicts(resolved);
    ASSERT_EQ(result.bindings.size(), 3u);
    EXPECT_EQ(result.bindings[0], (ShortcutBinding{"show_window", *accelerator::parse("ctrl-alt-s")}));
    EXPECT_EQ(result.bindings[1], (ShortcutBinding{"pause_all", *accelerator::parse("ctrl-alt-p")}));
    EXPECT_EQ(result.bindings[2], (ShortcutBinding{"resume_all", *accelerator::parse("double:ctrl")}));
    ASSERT_EQ(result.conflicts.size(), 2u);
    // A conflict names the action that lost, the trigger, and then the action that holds it. The
    // loser keeps its other triggers, so pause_all and resume_all still have one binding each.
    EXPECT_EQ(result.conflicts[0], (ShortcutConflict{"pause_all", *accelerator::parse("ctrl-alt-s"), "show_window"}));
    EXPECT_EQ(result.conflicts[1], (ShortcutConflict{"resume_all", *accelerator::parse("ctrl-alt-p"), "pause_all"}));

    // A setting that is not an object resolves like no setting.
    for (const char* not_object : {R"("ctrl-a")", R"(["ctrl-a"])"}) {
        SCOPED_TRACE(not_object);
        auto entries = resolve_global(not_object);
        EXPECT_TRUE(global_shortcuts::check_conflicts(entries).bindings.empty());
    }
}

}  // namespace
}  // namespace quorvale::protocol
