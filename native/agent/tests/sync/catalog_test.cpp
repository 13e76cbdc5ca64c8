// The sync catalog: its rows, lookups by catalog key, the push selection and the categories forms.
#include "sync/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvale::agent::sync {
namespace {

namespace json = boost::json;

// Pins the sync catalog as a fixed table and checks the functions that work on its keys. The first
// two tests cover the rows and how a key finds its row; the others feed small states or JSON
// values to the push selection, the category conversion and the theme key listing. Each test
// builds its own input, so they can run in any order.
TEST(SyncCatalog, RowsFollowTheTableAndTheDaemonKeyPattern) {
    // The 60 rows are the 30, 3 and 27 counted by scope below. A wrong size stops the test before
    // the fixed indexes are read.
    ASSERT_EQ(kSyncCatalog.size(), 60u);
    int daemon = 0, download = 0, ui = 0;
    for (const auto& row : kSyncCatalog) {
        SCOPED_TRACE(std::string(row.sync_key));
        if (row.scope == SyncScope::daemon_config) {
            ++daemon;
            std::string expected(row.sync_key);
            if (expected.starts_with("download.")) {
                // Nine characters are "download.", so "download.max_concurrent_tasks" becomes
                // "max_concurrent_tasks".
                expected.erase(0, 9);
            } else {
                // Other prefixes stay, with the first dot turned into an underscore: "bt.enabled"
                // becomes "bt_enabled".
                expected[expected.find('.')] = '_';
            }
            EXPECT_EQ(row.local_key, expected);
        } else {
            (row.scope == SyncScope::agent_download ? download : ui) += 1;
            EXPECT_EQ(row.local_key, row.sync_key);
        }
    }
    EXPECT_EQ(daemon, 30);
    EXPECT_EQ(download, 3);
    EXPECT_EQ(ui, 27);
    EXPECT_EQ(kSyncCatalog.front().sync_key, "appearance.theme_mode");
    // The prefix does not decide the scope: this "download." row belongs to the agent's interface
    // settings, not to the daemon.
    EXPECT_EQ(kSyncCatalog[34].sync_key, "download.remember_last_save_dir");
    EXPECT_EQ(kSyncCatalog[34].scope, SyncScope::agent_ui);
    EXPECT_EQ(kSyncCatalog[35].local_key, "use_server_time");
    EXPECT_EQ(kSyncCatalog.back().sync_key, "custom_categories");
}

TEST(SyncCatalog, LookupsAreExactAndThemeKeysShareOneRow) {
    struct Row {
        const char* key;
        const char* found;  // the sync key of the row, or "" for none
    };
    // A theme id may have 64 characters but not 65; the last two checks sit on either side of that
    // limit.
    const std::string long_id(65, 'a');
    const std::string longest_id(64, 'a');
    // Any valid theme id leads to the one collection row. Capitals, an empty id and an empty part
    // between dots are refused, and other keys must match a sync key exactly, so a local key such
    // as "max_concurrent_tasks" finds nothing.
    const Row rows[] = {
        {"appearance.custom_themes.my_theme", "appearance.custom_themes"},
        {"appearance.custom_themes.a.b", "appearance.custom_themes"},
        {"appearance.custom_themes.My", ""},
        {"appearance.custom_themes.", ""},
        {"appearance.custom_themes.a..b", ""},
        {"download.max_concurrent_tasks", "download.max_concurrent_tasks"},
        {"Download.max_concurrent_tasks", ""},
        {"max_concurrent_tasks", ""},
        {"general.analytics_enabled", ""},
        {"bt.enabled", "bt.enabled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto* entry = find_entry(row.key);
        if (*row.found == '\0') {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->sync_key, row.found);
        }
    }
    EXPECT_EQ(find_entry("appearance.custom_themes." + long_id), nullptr);
    ASSERT_NE(find_entry("appearance.custom_themes." + longest_id), nullptr);
}

// Only the flags matter to the selection, so every entry carries the same value.
state::PersistedSyncEntry dirty_entry(bool dirty, bool deleted = false) {
    state::PersistedSyncEntry entry;
    entry.value = json::value(1);
    entry.dirty = dirty;
    entry.deleted = deleted;
    return entry;
}

TEST(SyncCatalog, ThePushSetHoldsDirtySyncedEntriesThatAreNotLocalOnly) {
    state::AgentState state;
    state.sync_entries = {
        {"general.locale", dirty_entry(true)},
        {"bt.enabled", dirty_entry(true, true)},
        {"general.analytics_enabled", dirty_entry(true)},
        {"ui.show_sidebar_rss", dirty_entry(false)},
        {"appearance.custom_themes.one", dirty_entry(true)},
        {"appearance.custom_themes.two", dirty_entry(true)},
        {"download.keep_awake", dirty_entry(true)},
    };
    // The collection key takes out both themes and the second key takes out keep_awake. With the
    // analytics key outside the catalog and the sidebar entry clean, two of the seven entries
    // remain.
    state.sync.local_only_keys = {"appearance.custom_themes", "download.keep_awake"};
    const auto selected = catalog_entries(state);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : selected) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bt.enabled", "general.locale"}));
    // A deletion has to reach the other devices too, so a dirty deleted entry is selected with its
    // flag intact.
    EXPECT_TRUE(selected.at("bt.enabled").deleted);

    // A per-theme key marked local-only by itself matches nothing: only the collection key counts.
    state.sync.local_only_keys = {"appearance.custom_themes.one"};
    EXPECT_EQ(catalog_entries(state).count("appearance.custom_themes.one"), 1u);
}

TEST(SyncCatalog, CustomCategoriesForms) {
    struct Row {
        const char* name;
        json::value input;
        const char* portable;  // compact JSON, or the failure text
    };
    // The save folder is dropped and items that are not objects pass through as they are. The
    // comparison depends on member order: in the first row "icon" takes the place of "saveDir", as
    // happens when Boost.JSON's object::erase moves the last member into the gap.
    const Row rows[] = {
        {"string holding an array", json::value(R"([{"id":"a","saveDir":"/x","name":"A","icon":"i"}])"),
         R"([{"id":"a","icon":"i","name":"A"}])"},
        {"array with a non-object", json::parse(R"([3,{"saveDir":"/y"}])"), R"([3,{}])"},
        {"string holding an object", json::value("{}"), "custom_categories must be a JSON array"},
        {"number", json::value(4), "custom_categories must be an array"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto portable = portable_custom_categories(row.input);
        if (portable) {
            EXPECT_EQ(json::serialize(portable.value()), row.portable);
        } else {
            EXPECT_EQ(portable.error(), row.portable);
        }
    }
    // Just the prefix is compared, since the rest of the message may vary with the parser.
    auto unterminated = validate_custom_categories(json::value("[{"));
    ASSERT_FALSE(unterminated);
    EXPECT_TRUE(unterminated.error().starts_with("custom_categories is not valid JSON: ")) << unterminated.error();
}

TEST(SyncCatalog, ThemeKeysComeFromPreferencesThenEntries) {
    std::map<std::string, json::value> preferences{{"appearance.custom_themes.b", json::value("{}")},
                                                   {"general.locale", json::value("en")},
                                                   {"appearance.custom_themes.a", json::value("{}")}};
    state::SyncEntries entries{{"appearance.custom_themes.a", {}}, {"appearance.custom_themes.Bad", {}}};
    // Preferences come first in key order, then the entries. "a" is in both and is listed twice,
    // so a caller that needs unique keys must drop repeats itself; "Bad" fails the id rule and the
    // locale is no theme.
    EXPECT_EQ(theme_keys(preferences, entries),
              (std::vector<std::string>{"appearance.custom_themes.a", "appearance.custom_themes.b",
                                        "appearance.custom_themes.a"}));
}

}  // namespace
}  // namespace quorvale::agent::sync
