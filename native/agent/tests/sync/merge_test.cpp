// Merging pulled items and seeding: the daemon text normalisation, the per-item decisions, the
// category merge that keeps local save folders, and the seeding candidates.
#include "sync/merge.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sync/cycle.hpp"

namespace quorvale::agent::sync {
namespace {

namespace json = boost::json;

// Checks how synced settings move between the cloud, the agent's state and the daemon. Daemon
// texts are first brought to one normal form; merge_pulled then applies pulled items to the state
// and reports refusals, a patch for the daemon and whether preferences changed. seed_from_local
// goes the other way and turns local values into dirty entries, and the last test covers the
// revision check of the sync cycle. The tests call these functions directly on a state built in
// memory, with "me" as this device's id.
TEST(SyncNormalise, DaemonTextsByFieldKind) {
    struct Row {
        const char* key;
        const char* text;
        const char* expected;  // the normalised text, or the whole refusal
    };
    // Surrounding spaces are trimmed and numbers take their shortest form: "+007" becomes 7 and
    // "1.50" becomes 1.5. Words are case-sensitive, so "TRUE" and "AND" are refused. Range limits
    // belong to the field, which is why -1 passes for max_auto_retries but not for the ratio. The
    // twenty nines exceed even an unsigned 64-bit integer and get a message of their own, apart
    // from the range refusals.
    const Row rows[] = {
        {"bt_enabled", "1", "true"},
        {"bt_enabled", " 0 ", "false"},
        {"bt_enabled", "TRUE", "invalid daemon config value for bt_enabled: expected boolean, got \"TRUE\""},
        {"bt_enabled", "yes", "invalid daemon config value for bt_enabled: expected boolean, got \"yes\""},
        {"max_concurrent_tasks", "+007", "7"},
        {"max_concurrent_tasks", "", "invalid daemon config value for max_concurrent_tasks: cannot parse integer from empty string"},
        {"max_concurrent_tasks", "7x", "invalid daemon config value for max_concurrent_tasks: invalid digit found in string"},
        {"max_concurrent_tasks", "0", "invalid daemon config value for max_concurrent_tasks: must be between 1 and 1024"},
        {"max_auto_retries", "-1", "-1"},
        {"max_auto_retries", "21", "invalid daemon config value for max_auto_retries: must be between -1 and 20"},
        {"speed_limit_bytes", "99999999999999999999",
         "invalid daemon config value for speed_limit_bytes: number too large to fit in target type"},
        {"bt_seed_ratio_limit", "2.0", "2"},
        {"bt_seed_ratio_limit", "1.50", "1.5"},
        {"bt_seed_ratio_limit", "1e-3", "0.001"},
        {"bt_seed_ratio_limit", "-1", "invalid daemon config value for bt_seed_ratio_limit: must be a finite number >= 0"},
        {"bt_seed_ratio_limit", "x", "invalid daemon config value for bt_seed_ratio_limit: invalid float literal"},
        {"bt_seed_limit_operator", "AND", "invalid daemon config value for bt_seed_limit_operator: must be one of or, and"},
        {"bt_seed_then_action", "delete_files", "delete_files"},
        {"global_user_agent", "  Agent/1 ", "Agent/1"},
        {"global_user_agent", "a\x01z", "invalid daemon config value for global_user_agent: must not contain control characters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + row.text);
        auto normalised = normalize_daemon_value(row.key, row.text);
        // Success and refusal both come down to one string, so a row that should fail cannot pass
        // by succeeding with another text.
        EXPECT_EQ(normalised ? normalised.value() : normalised.error(), row.expected);
    }
}

// The default device differs from the "me" passed to merge_pulled, so an item counts as another
// device's unless a test says otherwise.
SyncItem item(std::string key, json::value value, std::uint64_t version, std::string device = "other") {
    SyncItem out;
    out.key = std::move(key);
    out.value = std::move(value);
    out.version = version;
    out.device_id = std::move(device);
    return out;
}

// Leaves the deletion flag and the edit time at their defaults. Tests compare whole entries with
// the result, so a change in those fields would show as well.
state::PersistedSyncEntry entry(json::value value, std::uint64_t version, bool dirty) {
    state::PersistedSyncEntry out;
    out.value = std::move(value);
    out.version = version;
    out.dirty = dirty;
    return out;
}

// Keeps the order of the outcome, so the expected strings also pin the order in which items were
// refused.
std::string rejections_of(const MergeOutcome& outcome) {
    std::string out;
    for (const auto& [key, reason] : outcome.rejections) out += key + ": " + reason + "; ";
    return out;
}

TEST(SyncMerge, RefusalsComeBeforeAnythingChanges) {
    state::AgentState state;
    state.sync.local_only_keys = {"download.keep_awake"};
    // Each item meets a different refusal: a key outside the catalog, the bare collection key, a
    // local-only key, and a catalog key whose value does not validate.
    auto outcome = merge_pulled(state, "me",
                                {item("general.analytics_enabled", json::value(true), 3),
                                 item("appearance.custom_themes", json::value("{}"), 3),
                                 item("download.keep_awake", json::value(true), 3),
                                 item("bt.seed_limit_operator", json::value("AND"), 9)},
                                {});
    EXPECT_EQ(rejections_of(outcome),
              "general.analytics_enabled: outside the sync catalog; appearance.custom_themes: collection scope key; "
              "download.keep_awake: local-only key; bt.seed_limit_operator: invalid value; ");
    EXPECT_TRUE(outcome.daemon_patch.empty());
    EXPECT_FALSE(outcome.prefs_changed);
    // Only the unusable value leaves a trace: its entry's version moved on, nothing else.
    ASSERT_EQ(state.sync_entries.size(), 1u);
    // There was no entry before; the refusal creates one with a null value and the pulled version
    // 9, and it is not dirty, so the bad value is neither kept nor pushed back.
    EXPECT_EQ(state.sync_entries.at("bt.seed_limit_operator"), entry(nullptr, 9, false));
    EXPECT_EQ(state.preferences.revision, 0u);
}

TEST(SyncMerge, LocalOnlyThemeCollectionCoversEveryTheme) {
    state::AgentState state;
    state.sync.local_only_keys = {"appearance.custom_themes"};
    // The local-only list holds the collection key, yet the refusal names the single theme that
    // was pulled.
    auto outcome = merge_pulled(state, "me", {item("appearance.custom_themes.dark", json::value("{}"), 2)}, {});
    EXPECT_EQ(rejections_of(outcome), "appearance.custom_themes.dark: local-only key; ");
}

TEST(SyncMerge, OwnEchoesAndDirtyEntries) {
    struct Row {
        const char* name;
        SyncItem pulled;
        state::PersistedSyncEntry before;
        state::PersistedSyncEntry after;
    };
    // An item from "me" is this device's own push coming back. Equal values confirm the push and
    // clear dirty; a different value means a newer local edit is still waiting, so dirty stays. In
    // both cases the version becomes the higher one: 2 and 7 give 7, 5 and 1 give 5. Another
    // device's item leaves a dirty entry untouched, version included.
    const Row rows[] = {
        {"own echo of the same value clears dirty and raises the version", item("general.locale", json::value("de"), 7, "me"),
         entry(json::value("de"), 2, true), entry(json::value("de"), 7, false)},
        {"own echo of another value stays dirty", item("general.locale", json::value("fr"), 7, "me"),
         entry(json::value("de"), 2, true), entry(json::value("de"), 7, true)},
        {"own echo never lowers the version", item("general.locale", json::value("de"), 1, "me"),
         entry(json::value("de"), 5, true), entry(json::value("de"), 5, false)},
        {"1 and 1.0 are different values", item("appearance.custom_color", json::value(1.0), 7, "me"),
         entry(json::value(1), 2, true), entry(json::value(1), 7, true)},
        {"another device's item loses to a dirty entry", item("general.locale", json::value("fr"), 9),
         entry(json::value("de"), 2, true), entry(json::value("de"), 2, true)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        state::AgentState state;
        // The preference is there to show that neither an echo nor a losing item writes to it.
        state.preferences.values["general.locale"] = json::value("de");
        // The entry goes under the pulled item's key, since the color row uses a different setting
        // from the others.
        state.sync_entries[row.pulled.key] = row.before;
        auto outcome = merge_pulled(state, "me", {row.pulled}, {});
        EXPECT_EQ(state.sync_entries.at(row.pulled.key), row.after);
        EXPECT_FALSE(outcome.prefs_changed);
        EXPECT_EQ(state.preferences.values.at("general.locale"), json::value("de"));
        EXPECT_EQ(state.preferences.revision, 0u);
    }
}

TEST(SyncMerge, AgentScopeItemsChangeThePreferences) {
    state::AgentState state;
    state.preferences.values["general.locale"] = json::value("de");
    // This key is absent from the preferences, which makes the removal a change to the entry
    // alone; it still counts as an applied item.
    SyncItem removed = item("download.silent_download", json::value(false), 4);
    removed.deleted = true;
    removed.edited_at = 1234;
    auto outcome = merge_pulled(state, "me",
                                {item("general.locale", json::value("fr"), 3), removed,
                                 item("appearance.custom_themes.night", json::value(R"({"a":1})"), 5),
                                 item("ui.show_sidebar_rss", json::value(3), 6)},
                                {});
    EXPECT_TRUE(outcome.prefs_changed);
    // The number 3 is refused for this setting, so three of the four items are applied and the
    // revision ends at 3.
    EXPECT_EQ(rejections_of(outcome), "ui.show_sidebar_rss: invalid value; ");
    EXPECT_EQ(state.preferences.values.at("general.locale"), json::value("fr"));
    EXPECT_EQ(state.preferences.values.count("download.silent_download"), 0u);
    EXPECT_EQ(state.preferences.values.at("appearance.custom_themes.night"), json::value(R"({"a":1})"));
    // One revision per applied item, also for the removal of an absent key.
    EXPECT_EQ(state.preferences.revision, 3u);
    // The entry outlives the setting as a record of the deletion, keeping the pulled value and
    // edit time, and it is not dirty because the deletion came from the cloud.
    const auto& deleted = state.sync_entries.at("download.silent_download");
    EXPECT_TRUE(deleted.deleted);
    EXPECT_FALSE(deleted.dirty);
    EXPECT_EQ(deleted.value, json::value(false));
    EXPECT_EQ(deleted.edited_at_ms, 1234);
}

TEST(SyncMerge, DaemonScopeItemsBecomeOnePatch) {
    state::AgentState state;
    // A removal resets a daemon setting to its default instead of taking it away, so the null
    // value is not read as a setting.
    SyncItem removed = item("download.max_concurrent_tasks", nullptr, 4);
    removed.deleted = true;
    // The daemon's current values as text. merge_pulled compares normalised texts with them and
    // leaves equal ones out of the patch.
    const DaemonValues mirrored{{"bt_enabled", "true"}, {"max_concurrent_tasks", "8"}};
    auto outcome = merge_pulled(state, "me",
                                {item("bt.enabled", json::value(true), 2), removed,
                                 item("bt.seed_ratio_limit", json::parse("1.50"), 3),
                                 item("download.global_user_agent", json::value("UA"), 5),
                                 item("download.max_auto_retries", json::value(21), 6)},
                                mirrored);
    EXPECT_FALSE(outcome.prefs_changed);
    // bt_enabled already matches and drops out. The removal brings the limit from 8 back to the
    // default 5, 1.50 is sent as "1.5", and the user agent has no mirrored value to match. The
    // retries value 21 is over its limit of 20 and is refused.
    EXPECT_EQ(outcome.daemon_patch,
              (DaemonValues{{"bt_seed_ratio_limit", "1.5"}, {"global_user_agent", "UA"}, {"max_concurrent_tasks", "5"}}));
    EXPECT_EQ(rejections_of(outcome), "download.max_auto_retries: invalid value; ");
    // The value equal to the mirrored one is still recorded.
    EXPECT_EQ(state.sync_entries.at("bt.enabled").version, 2u);
    // The entry keeps the pulled JSON value; the normalised text goes to the daemon alone.
    EXPECT_EQ(state.sync_entries.at("bt.seed_ratio_limit").value, json::parse("1.50"));
    EXPECT_EQ(state.preferences.revision, 0u);

    state::AgentState at_default;
    // The daemon already has the default 5, so the same removal has nothing to patch.
    auto same = merge_pulled(at_default, "me", {removed}, DaemonValues{{"max_concurrent_tasks", "5"}});
    EXPECT_TRUE(same.daemon_patch.empty());
}

TEST(SyncMerge, CategoriesKeepThisDevicesSaveFolders) {
    state::AgentState state;
    // "video" exists on both sides with different folders, while "gone" is known just to this
    // device.
    state.preferences.values["custom_categories"] =
        json::parse(R"([{"id":"video","saveDir":"/local/video"},{"id":"gone","saveDir":"/local/gone"}])");
    const json::value cloud = json::parse(R"([{"id":"video","saveDir":"/cloud/video","name":"V"},{"id":"new","name":"N","saveDir":"/cloud/new"}])");
    auto outcome = merge_pulled(state, "me", {item("custom_categories", cloud, 8)}, {});
    EXPECT_TRUE(outcome.prefs_changed);
    // The cloud decides which categories exist and this device decides the folders. "video" gets
    // its local folder back, "new" loses the cloud's folder because there is no local one, and
    // "gone" disappears.
    EXPECT_EQ(json::serialize(state.preferences.values.at("custom_categories")),
              R"([{"id":"video","name":"V","saveDir":"/local/video"},{"id":"new","name":"N"}])");
    // The entry stores the cloud's list as it came, folders included, so it differs from the
    // stored preference.
    EXPECT_EQ(state.sync_entries.at("custom_categories").value, cloud);

    // Local categories that do not read leave the cloud's list without any folder.
    state.preferences.values["custom_categories"] = json::value("not json");
    // Version 9 follows the 8 merged above. The unreadable local value does not refuse the item:
    // the cloud's list replaces it, and "video" now has no folder to take over.
    merge_pulled(state, "me", {item("custom_categories", cloud, 9)}, {});
    EXPECT_EQ(json::serialize(state.preferences.values.at("custom_categories")),
              R"([{"id":"video","name":"V"},{"id":"new","name":"N"}])");
}

TEST(SyncSeed, CandidatesAreTheCatalogThenThemesAscending) {
    state::AgentState state;
    state.preferences.values["appearance.custom_themes.b"] = json::value("{}");
    state.sync_entries["appearance.custom_themes.a"] = {};
    state.preferences.values["appearance.custom_themes.a"] = json::value("{}");
    const auto candidates = seed_candidates(state);
    // 59 catalog rows and two themes. The collection row is left out because it stands for its
    // themes, so "custom_categories", last of the 60 rows, lands at index 58.
    ASSERT_EQ(candidates.size(), 61u);
    EXPECT_EQ(candidates[0], "appearance.theme_mode");
    EXPECT_EQ(candidates[5], "appearance.file_icon_pack");
    EXPECT_EQ(candidates[58], "custom_categories");
    // Theme "a" is in both the preferences and the entries but appears once here, although
    // theme_keys lists it twice.
    EXPECT_EQ(candidates[59], "appearance.custom_themes.a");
    EXPECT_EQ(candidates[60], "appearance.custom_themes.b");
}

TEST(SyncSeed, LocalValuesBecomeDirtyEntries) {
    state::AgentState state;
    // Of these six, the categories alone become a new entry. The locale was pulled, the update
    // flag has the wrong type, keep_awake is local-only, the sidebar setting already has an entry
    // and the analytics key is outside the catalog.
    state.preferences.values = {{"general.locale", json::value("de")},
                                {"general.auto_check_update", json::value("not a boolean")},
                                {"custom_categories", json::parse(R"([{"id":"a","saveDir":"/d"}])")},
                                {"download.keep_awake", json::value(true)},
                                {"ui.show_sidebar_rss", json::value(false)},
                                {"general.analytics_enabled", json::value(true)}};
    state.sync.local_only_keys = {"download.keep_awake"};
    state.sync_entries["ui.show_sidebar_rss"] = entry(json::value(true), 3, false);
    // "yes" is no boolean and "inf" is not finite, so both are skipped without stopping the rest;
    // the other three are seeded.
    const DaemonValues daemon{{"bt_enabled", "yes"},
                              {"bt_seed_ratio_limit", "inf"},
                              {"max_concurrent_tasks", "7"},
                              {"bt_seed_post_ratio_limit", "1.5"},
                              {"global_user_agent", " UA "}};
    // The second argument names the keys that were just pulled, which must not be seeded over; the
    // last one is the resync switch.
    seed_from_local(state, {"general.locale"}, daemon, false);
    std::vector<std::string> keys;
    for (const auto& [key, seeded] : state.sync_entries) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bt.seed_post_ratio_limit", "custom_categories", "download.global_user_agent",
                                              "download.max_concurrent_tasks", "ui.show_sidebar_rss"}));
    // The text "7" becomes a JSON number. Version 0 and the dirty flag mark a value that the cloud
    // has not seen yet.
    EXPECT_EQ(state.sync_entries.at("download.max_concurrent_tasks"), entry(json::value(7), 0, true));
    EXPECT_EQ(state.sync_entries.at("bt.seed_post_ratio_limit").value, json::value(1.5));
    // Seeding keeps the daemon's text with its spaces, unlike normalize_daemon_value, which would
    // trim it to "UA".
    EXPECT_EQ(state.sync_entries.at("download.global_user_agent").value, json::value(" UA "));
    // The save folder belongs to this device, so it is removed before the value can be pushed.
    EXPECT_EQ(json::serialize(state.sync_entries.at("custom_categories").value), R"([{"id":"a"}])");
    // An existing entry is never seeded again; without resync it stays as it was.
    EXPECT_FALSE(state.sync_entries.at("ui.show_sidebar_rss").dirty);

    // With resync every existing entry that is not deleted and was not pulled becomes dirty again.
    state.sync_entries["general.locale"] = entry(json::value("de"), 2, false);
    // A deleted entry that is otherwise just like the others, to show that resync does not bring
    // the deletion up again.
    state.sync_entries["bt.enabled"] = entry(json::value(true), 2, false);
    state.sync_entries["bt.enabled"].deleted = true;
    // No daemon values are passed, so the change below comes from the entries already in the
    // state: the sidebar entry turns dirty, the locale is held back as pulled and bt.enabled as
    // deleted.
    seed_from_local(state, {"general.locale"}, {}, true);
    EXPECT_TRUE(state.sync_entries.at("ui.show_sidebar_rss").dirty);
    EXPECT_FALSE(state.sync_entries.at("general.locale").dirty);
    EXPECT_FALSE(state.sync_entries.at("bt.enabled").dirty);
}

TEST(SyncSeed, WithoutDaemonConfigurationOnlyAgentSettingsSeed) {
    state::AgentState state;
    state.preferences.values = {{"general.locale", json::value("de")}};
    // An empty daemon map means there is nothing to read for daemon settings; they are skipped,
    // not seeded with defaults or nulls.
    seed_from_local(state, {}, {}, false);
    ASSERT_EQ(state.sync_entries.size(), 1u);
    EXPECT_EQ(state.sync_entries.count("general.locale"), 1u);
}

TEST(SyncCycle, RevisionChainAcceptsTheSameOrTheNextRevision) {
    struct Row {
        std::vector<std::uint64_t> answers;
        bool contiguous;
    };
    // Starting from 10: 11, 12, 13 each add one; 15 after 11 leaves a gap; 10 repeats the known
    // revision and 11 follows it; 12 skips one, and 9 goes backwards.
    const Row rows[] = {{{11, 12, 13}, true}, {{11, 15}, false}, {{10, 11}, true}, {{12}, false}, {{9}, false}};
    for (const auto& row : rows) {
        std::uint64_t last = 10;
        bool contiguous = true;
        for (auto answer : row.answers) {
            // Each answer is checked against the one before it, so `last` has to move after the
            // check. A single break settles the row, whatever follows.
            contiguous = contiguous && continues_chain(last, answer);
            last = answer;
        }
        EXPECT_EQ(contiguous, row.contiguous) << row.answers.size() << " answers ending at " << last;
    }
    // At the largest value, adding one would wrap to 0. The same revision must still pass there,
    // and 0 must not be taken for the next one.
    EXPECT_TRUE(continues_chain(UINT64_MAX, UINT64_MAX));
    EXPECT_FALSE(continues_chain(UINT64_MAX, 0));
}

}  // namespace
}  // namespace quorvale::agent::sync
