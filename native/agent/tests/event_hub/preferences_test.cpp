// Tests of the agent preference readers: each reader's defaults for missing, mistyped and blank
// values, as tables over the stored preference values.
#include "event_hub/preferences.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quorvale::agent::event_hub::preferences {
namespace {

// Preference values from a JSON object text, as the agent state stores them.
PreferenceValues values(std::string_view json) {
    // parse and as_object throw on malformed text or a non-object, so a typo in a row fails the
    // test instead of passing for a missing key. The parsed value has a name because the loop
    // refers into it.
    PreferenceValues out;
    const boost::json::value parsed = boost::json::parse(json);
    for (const auto& [key, value] : parsed.as_object()) out.emplace(std::string(key), value);
    return out;
}

TEST(LocaleSettingTest, SystemAndNonTextsMeanTheOperatingSystemsLocale) {
    struct Row {
        const char* name;
        const char* stored;
        std::optional<std::string> locale;
    };
    // nullopt stands for the operating system's locale and differs from an empty text, which is
    // returned as stored. Only the exact lowercase "system" is special; "System" and the padded "
    // de-DE " come back unchanged.
    const Row rows[] = {
        {"no key", R"({})", std::nullopt},
        {"system", R"({"general.locale":"system"})", std::nullopt},
        {"system in another case is a locale", R"({"general.locale":"System"})", "System"},
        {"a locale as stored, untrimmed", R"({"general.locale":" de-DE "})", " de-DE "},
        {"the empty text", R"({"general.locale":""})", ""},
        {"a number", R"({"general.locale":1})", std::nullopt},
        {"null", R"({"general.locale":null})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(locale_setting(values(row.stored)), row.locale);
    }
}

// Announcements are on by default, and a mistyped value counts as missing: 0 and the text "false"
// both leave them on. Only a JSON false turns them off.
TEST(NotifyOnCompleteTest, OnlyTheBooleanFalseSwitchesAnnouncementsOff) {
    struct Row {
        const char* name;
        const char* stored;
        bool notify;
    };
    const Row rows[] = {
        {"no key", R"({})", true},
        {"false", R"({"download.notify_on_complete":false})", false},
        {"true", R"({"download.notify_on_complete":true})", true},
        {"the text false", R"({"download.notify_on_complete":"false"})", true},
        {"zero", R"({"download.notify_on_complete":0})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        event_hub::EventHub hub{event_hub::AgentStateTables{}};
        protocol::AgentPreferencesDto preferences;
        preferences.values = values(row.stored);
        // This reader takes the hub rather than a value map, so the row's values have to be
        // published first. The hub is new for each row and nothing carries over.
        hub.publish(protocol::AgentEvent::preferences_changed(preferences));
        EXPECT_EQ(notify_on_complete(hub), row.notify);
        // The reader let go of the hub: a publisher can go on.
        hub.publish(protocol::AgentEvent::daemon_connection_changed(true));
    }
}

TEST(CapturePromptDefaultsTest, RememberedFolderOnlyWhileRememberingIsOnAndSwitchesOnlyAsBooleans) {
    struct Row {
        const char* name;
        const char* stored;
        // Holds the folder, then the silent download switch, then the skip selection switch. An
        // empty initialiser means no folder and both switches off.
        CapturePromptDefaults defaults;
    };
    const Row rows[] = {
        {"nothing stored", R"({})", {}},
        {"remembered folder trimmed",
         R"({"download.remember_last_save_dir":true,"download.last_save_dir":"  /home/u/Downloads \t"})",
         {"/home/u/Downloads", false, false}},
        {"blank folder", R"({"download.remember_last_save_dir":true,"download.last_save_dir":" \u3000 "})", {}},
        {"folder not a text", R"({"download.remember_last_save_dir":true,"download.last_save_dir":42})", {}},
        {"remembering off", R"({"download.remember_last_save_dir":false,"download.last_save_dir":"/x"})", {}},
        {"remembering as text", R"({"download.remember_last_save_dir":"true","download.last_save_dir":"/x"})", {}},
        {"no folder", R"({"download.remember_last_save_dir":true})", {}},
        {"silent switches", R"({"download.silent_download":true,"download.silent_skip_selection":true})",
         {std::nullopt, true, true}},
        {"silent download as text", R"({"download.silent_download":"true"})", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(capture_prompt_defaults(values(row.stored)), row.defaults);
    }
}

TEST(DefaultSaveDirTest, RememberedThenDaemonDefaultThenCurrentSaveFolder) {
    struct Row {
        const char* name;
        std::optional<std::string> remembered;
        std::optional<std::string> daemon_default;
        std::string runtime_save_dir;
        std::string folder;
    };
    // Each row takes away one more source: "/remembered" wins while present, then "  /daemon  " is
    // used as "/daemon", and a blank default such as "   " counts as absent and falls through to
    // the runtime folder, which is trimmed too. With no source left, the result is an empty text.
    const Row rows[] = {
        {"remembered wins over the daemon's default", "/remembered", "/daemon", "/runtime", "/remembered"},
        {"daemon default, trimmed", std::nullopt, "  /daemon  ", "/runtime", "/daemon"},
        {"blank daemon default falls to the runtime folder", std::nullopt, "   ", " /runtime ", "/runtime"},
        {"no daemon default", std::nullopt, std::nullopt, "/runtime", "/runtime"},
        {"nothing at all", std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        event_hub::EventHub hub{event_hub::AgentStateTables{}};
        protocol::DaemonSnapshot daemon;
        // The key is written only when the row has a value, so a missing default and a blank one
        // are tested as separate cases.
        if (row.daemon_default) daemon.config.values["default_save_dir"] = *row.daemon_default;
        daemon.runtime_stats.save_dir = row.runtime_save_dir;
        hub.publish(protocol::AgentEvent::daemon_snapshot_replaced(daemon));
        CapturePromptDefaults defaults;
        // The remembered folder comes from the caller's defaults; this hub has no preferences
        // stored from which it could be read.
        defaults.last_save_dir = row.remembered;
        // The guard is a named local, so the tables it refers to stay locked for the whole call.
        // Being declared after the hub, it is released before the hub is destroyed at the end of
        // the round.
        auto guard = hub.lock();
        EXPECT_EQ(default_save_dir(guard.tables(), defaults), row.folder);
    }
}

}  // namespace
}  // namespace quorvale::agent::event_hub::preferences
