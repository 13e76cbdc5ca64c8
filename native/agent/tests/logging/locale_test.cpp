/*
 * Pins down how the agent's texts are loaded, chosen and filled in for each language. The built-in
 * tables are checked for completeness and wording, while small JSON tables written in the tests
 * cover loading errors, fallback and placeholders. resolve_locale maps a requested tag to a loaded
 * table; lookup and format take a Localizer, which pairs a tag with the shared catalog. Reading
 * the system locale stands apart: it needs environment variables but no catalog.
 */
#include "logging/locale.hpp"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvale::agent::logging {
namespace {

// The fatal ASSERT macros only work in functions returning void, so a failed load is recorded with
// ADD_FAILURE and returned as null. Callers therefore have to stop on null before they use the
// catalog.
std::shared_ptr<const LocaleCatalog> embedded() {
    auto catalog = LocaleCatalog::load_embedded();
    if (!catalog) {
        ADD_FAILURE() << quorvale::format_error_chain(catalog.error());
        return nullptr;
    }
    return *catalog;
}

// Returns an ordered set, so two tables can be compared by their keys alone, whatever their texts
// or their own iteration order.
std::set<std::string> keys_of(const LocaleCatalog::Table& table) {
    std::set<std::string> keys;
    for (const auto& [key, text] : table) keys.insert(key);
    return keys;
}

TEST(LocaleCatalog, LoadsTheThreeBuiltInTables) {
    auto catalog = embedded();
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog->locales(), (std::vector<std::string>{"en", "zh", "zh-tw"}));
    const auto& en = *catalog->table("en");
    const auto& zh = *catalog->table("zh");
    const auto& zh_tw = *catalog->table("zh-tw");
    // zh has to carry exactly the English keys. zh-tw may leave some out, because lookup falls
    // back to English, but a key that English lacks would have no fallback and fails here.
    EXPECT_EQ(keys_of(zh), keys_of(en));
    for (const auto& key : keys_of(zh_tw)) EXPECT_TRUE(en.contains(key)) << key;
    EXPECT_EQ(en.at("languageNativeName"), "English");
    EXPECT_EQ(zh.at("languageNativeName"), "简体中文");
    EXPECT_EQ(zh_tw.at("languageNativeName"), "繁體中文");
}

TEST(LocaleCatalog, HasEveryTextTheAgentShows) {
    auto catalog = embedded();
    ASSERT_NE(catalog, nullptr);
    const auto& en = *catalog->table("en");
    for (const char* key :
         {"trayShowWindow", "settings", "pauseAll", "resumeAll", "trayRestart", "trayExit", "trayCancelShutdown",
          "shutdownCountdown", "downloadCompleted", "batchDownloadCompleted", "andMoreFiles", "openFile", "openFolder",
          "rssAutoDownloadedToast", "torrentFileAssociation", "magnetLinkAssociation", "ed2kLinkAssociation",
          "associationOffIgnored", "doctorTestNotificationTitle", "doctorTestNotificationBody",
          "shortcutActionShowWindow", "shortcutActionNewDownload", "shortcutActionOpenSettings",
          "shortcutActionPauseAll", "shortcutActionResumeAll"}) {
        SCOPED_TRACE(key);
        // Stops the test on a missing key, since the at() call below would otherwise throw instead
        // of giving a readable failure.
        ASSERT_TRUE(en.contains(key));
        EXPECT_FALSE(en.at(key).empty());
    }
}

// The key a client looks a doctor report value up by: the prefix and the value in upper camel case.
std::string doctor_locale_key(std::string_view prefix, std::string_view value) {
    std::string key(prefix);
    bool upper = true;
    for (const char c : value) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Only the ASCII letters a to z are raised, and only at the start or after an underscore;
        // other characters are copied. Capitals inside a value survive, so "refreshEd2kServers"
        // with the prefix "doctorAction" gives "doctorActionRefreshEd2kServers", while
        // "nmh_binary" with "doctorCheck" gives "doctorCheckNmhBinary".
        key += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return key;
}

TEST(LocaleCatalog, EveryDoctorReportValueHasItsTextInEachLanguage) {
    EXPECT_EQ(doctor_locale_key("doctorHint", "dir_permission_macos"), "doctorHintDirPermissionMacos");
    // A new report value has to be added here and to all three tables. Unlike the tray labels,
    // these texts may not be left to the English fallback.
    const struct {
        std::string_view prefix;
        std::vector<std::string_view> values;
    } kinds[] = {
        {"doctorCheck",
         {"nmh_binary", "nmh_manifest", "nmh_relay", "nmh_browser", "nmh_ownership", "nmh_launch", "app_listener",
          "local_server", "daemon", "daemon_startup", "disk_sleep", "permission_probe", "save_dir", "queue_save_dir",
          "rss_save_dir", "category_save_dir", "data_dir", "component", "url_protocol", "torrent_association",
          "elevated_run", "autostart", "notifications", "log_dir"}},
        {"doctorLevel", {"info", "ok", "warn", "error"}},
        {"doctorHint",
         {"association_off", "autostart_blocked", "check_disk", "check_firewall", "component_blocked",
          "component_blocked_fixable", "component_broken", "daemon_startup_failed", "dir_missing", "dir_permission",
          "dir_permission_macos", "dir_read_only", "dir_timeout", "disk_sleep_blockers", "enable_local_server",
          "enable_protocol", "low_disk_space", "nmh_foreign_owned", "nmh_launch_failed", "nmh_other_install",
          "notifications_blocked", "notifications_unavailable", "notifications_unverified", "permission_probe_failed",
          "reinstall_app", "reregister_nmh", "restart_app", "running_elevated"}},
        {"doctorAction",
         {"register", "reregister", "use_this_install", "fix_comspec", "open_log_dir", "fix_component", "open_settings",
          "fix_dir_access", "enable_service", "refreshTrackers", "refreshEd2kServers", "enable_autostart",
          "test_notification"}},
    };
    auto catalog = embedded();
    ASSERT_NE(catalog, nullptr);
    for (const char* tag : {"en", "zh", "zh-tw"}) {
        // Reads each table directly rather than through lookup, which would hide a missing zh or
        // zh-tw text behind the English one.
        const auto* table = catalog->table(tag);
        ASSERT_NE(table, nullptr) << tag;
        for (const auto& kind : kinds) {
            for (const auto value : kind.values) {
                const std::string key = doctor_locale_key(kind.prefix, value);
                SCOPED_TRACE(std::string(tag) + " " + key);
                ASSERT_TRUE(table->contains(key));
                EXPECT_FALSE(table->at(key).empty());
                // An English text copied into another table counts as untranslated, so the two
                // must differ. A translation that happens to match the English word exactly would
                // fail as well.
                if (std::string_view(tag) != "en") {
                    EXPECT_NE(table->at(key), catalog->table("en")->at(key));
                }
            }
        }
    }
}

TEST(LocaleCatalog, TrayLabelsInEachLanguage) {
    auto catalog = embedded();
    ASSERT_NE(catalog, nullptr);
    struct Row {
        const char* key;
        const char* en;
        const char* zh;
        const char* zh_tw;
    };
    const Row rows[] = {
        {"trayShowWindow", "Show Window", "显示主窗口", "顯示主視窗"},
        {"settings", "Settings", "设置", "設定"},
        {"pauseAll", "Pause All", "全部暂停", "全部暫停"},
        {"resumeAll", "Resume All", "全部恢复", "全部恢復"},
        {"trayRestart", "Restart", "重启", "Restart"},  // zh-tw has no text: English
        {"trayExit", "Exit", "退出", "結束"},
        {"trayCancelShutdown", "Cancel Shutdown After Downloads", "取消完成后关机", "取消完成後關機"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // Goes through lookup, not the raw table, so the expected label is what a user would see
        // with the fallback applied.
        EXPECT_EQ(LocaleCatalog::lookup({"en", catalog}, row.key), row.en);
        EXPECT_EQ(LocaleCatalog::lookup({"zh", catalog}, row.key), row.zh);
        EXPECT_EQ(LocaleCatalog::lookup({"zh-tw", catalog}, row.key), row.zh_tw);
    }
}

TEST(LocaleCatalog, ResolvesTags) {
    auto catalog = embedded();
    ASSERT_NE(catalog, nullptr);
    struct Row {
        const char* requested;
        const char* expected;
    };
    // Blanks around a tag, letter case and the choice of underscore or hyphen do not matter. For
    // Chinese the script outranks the region: zh-Hant and the regions TW, HK and MO lead to zh-tw,
    // but zh-Hans-TW leads to zh. A language without a table, an empty tag or a lone hyphen ends
    // at en.
    const Row rows[] = {
        {" zh_TW ", "zh-tw"}, {"zh-tw", "zh-tw"},     {"zh-HK", "zh-tw"}, {"zh-MO", "zh-tw"},
        {"zh-Hant", "zh-tw"}, {"zh-Hant-TW", "zh-tw"}, {"zh-Hans-TW", "zh"}, {"zh-CN", "zh"},
        {"zh", "zh"},         {"ZH_sg", "zh"},         {"en-GB", "en"},     {"EN", "en"},
        {"fr-FR", "en"},      {"fr", "en"},            {"pt", "en"},        {"", "en"},
        {"   ", "en"},        {"-", "en"},
    };
    for (const auto& row : rows) {
        // The quotes make blank and empty tags visible in a failure message.
        SCOPED_TRACE(std::string("'") + row.requested + "'");
        EXPECT_EQ(catalog->resolve_locale(row.requested), row.expected);
    }
}

TEST(LocaleCatalog, ResolvesARegionalTableByItsLanguage) {
    // Tags of loaded tables are normalised too, so pt_BR is listed as pt-br.
    const EmbeddedLocale rows[] = {{"en", R"({"a":"A"})"}, {"pt_BR", R"({"a":"Á"})"}};
    auto catalog = LocaleCatalog::load(rows);
    ASSERT_TRUE(catalog.ok()) << quorvale::format_error_chain(catalog.error());
    EXPECT_EQ((*catalog)->locales(), (std::vector<std::string>{"en", "pt-br"}));
    // With no plain pt table, the regional one serves the whole language, even for another region
    // such as pt-PT. zh-TW finds no Chinese table of either kind here and falls to English.
    EXPECT_EQ((*catalog)->resolve_locale("pt"), "pt-br");
    EXPECT_EQ((*catalog)->resolve_locale("pt-PT"), "pt-br");
    EXPECT_EQ((*catalog)->resolve_locale("zh-TW"), "en");
}

TEST(LocaleCatalog, RefusesBrokenTables) {
    struct Row {
        const char* name;
        std::vector<EmbeddedLocale> tables;
        const char* expected;
    };
    // Loading is all or nothing: one bad table fails the whole catalog. Messages name the
    // normalised tag, so zh_TW is reported as 'zh-tw', and " EN " collides with "en". The English
    // table may come at any position but must be present.
    const Row rows[] = {
        {"duplicate after normalising", {{"en", "{}"}, {" EN ", "{}"}}, "duplicate embedded locale: en"},
        {"not JSON", {{"en", "{}"}, {"zh", R"({"a": )"}}, "failed to parse embedded locale 'zh': "},
        {"not an object", {{"en", R"(["a"])"}}, "failed to parse embedded locale 'en': a locale table must be a JSON object"},
        {"nested value", {{"en", R"({"a": {"b": "c"}})"}},
         "failed to parse embedded locale 'en': value of 'a' is not a string"},
        {"number value", {{"zh_TW", R"({"n": 1})"}, {"en", "{}"}},
         "failed to parse embedded locale 'zh-tw': value of 'n' is not a string"},
        {"no English", {{"zh", R"({"a":"b"})"}}, "embedded fallback locale 'en' is missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto loaded = LocaleCatalog::load(row.tables);
        ASSERT_FALSE(loaded.ok());
        // Compares only the beginning, because after "failed to parse embedded locale 'zh': " the
        // malformed JSON row goes on with the parser's own words.
        EXPECT_THAT(quorvale::format_error_chain(loaded.error()), ::testing::StartsWith(row.expected));
    }
}

TEST(LocaleCatalog, LookupFallsBackToEnglishThenToTheKey) {
    // The zh table lacks enOnly and has an empty text for blank, which gives the two ways of
    // reaching the English table.
    const EmbeddedLocale rows[] = {{"en", R"({"both":"Both","enOnly":"English only","blank":"Blank"})"},
                                   {"zh", R"({"both":"两者","blank":""})"}};
    auto catalog = std::move(LocaleCatalog::load(rows)).value();
    const Localizer zh{"zh", catalog};
    EXPECT_EQ(LocaleCatalog::lookup(zh, "both"), "两者");
    EXPECT_EQ(LocaleCatalog::lookup(zh, "enOnly"), "English only");
    EXPECT_EQ(LocaleCatalog::lookup(zh, "blank"), "Blank");  // an empty text counts as missing
    EXPECT_EQ(LocaleCatalog::lookup(zh, "nowhere"), "nowhere");
    EXPECT_EQ(LocaleCatalog::lookup(zh, "Both"), "Both");  // keys are case-sensitive
    // Without a catalog there is nothing to search, so the key itself comes back instead of a
    // crash.
    EXPECT_EQ(LocaleCatalog::lookup({"en", nullptr}, "both"), "both");
}

TEST(LocaleCatalog, FormatsNamedPlaceholders) {
    const EmbeddedLocale rows[] = {
        {"en", R"({"countdown":"Shutting down in {time}","pair":"{first} and {second}","twice":"{n}/{n}"})"}};
    auto catalog = std::move(LocaleCatalog::load(rows)).value();
    const Localizer en{"en", catalog};
    struct Row {
        const char* name;
        std::string key;
        std::vector<TextValue> values;
        std::string expected;
    };
    // Pairs are applied one after another, each to the text the previous one left. With
    // first={second} the pattern "{first} and {second}" becomes "{second} and {second}", and
    // second=2 then gives "2 and 2". In the reverse order it becomes "{first} and {first}", then
    // "1 and 1". Within one pair, inserted text is not searched again, so n={n} ends instead of
    // looping.
    const Row rows_[] = {
        {"one placeholder", "countdown", {{"time", "04:59"}}, "Shutting down in 04:59"},
        {"no pairs", "countdown", {}, "Shutting down in {time}"},
        {"placeholder without a pair stays", "countdown", {{"count", "3"}}, "Shutting down in {time}"},
        {"missing key", "noSuchKey", {{"time", "1"}}, "noSuchKey"},
        {"every occurrence", "twice", {{"n", "7"}}, "7/7"},
        {"chained: a value holding a later placeholder", "pair", {{"first", "{second}"}, {"second", "2"}}, "2 and 2"},
        {"earlier pair is not refilled", "pair", {{"second", "{first}"}, {"first", "1"}}, "1 and 1"},
        {"value holding its own placeholder", "twice", {{"n", "{n}"}}, "{n}/{n}"},
    };
    for (const auto& row : rows_) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocaleCatalog::format(en, row.key, row.values), row.expected);
    }
}

TEST(LocaleCatalog, FormatsTheBuiltInTexts) {
    auto catalog = embedded();
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(LocaleCatalog::format({"en", catalog}, "shutdownCountdown", {{"time", "04:59"}}), "Shutting down in 04:59");
    // The number appears once in the expected text although two pairs are passed: a pair whose
    // placeholder does not occur changes nothing.
    EXPECT_EQ(LocaleCatalog::format({"zh", catalog}, "rssAutoDownloadedToast", {{"n", "3"}, {"count", "3"}}),
              "RSS 已添加 3 个下载");
    EXPECT_EQ(LocaleCatalog::format({"zh-tw", catalog}, "batchDownloadCompleted", {{"count", "12"}}),
              "12 個下載已完成");
}

TEST(LocaleCatalog, SystemLocaleReadsThePosixVariables) {
    struct Row {
        const char* name;
        MapEnvironment env;
        const char* expected;
    };
    // The variables are tried in the order LC_ALL, LC_MESSAGES, LANG, and blank, C and POSIX
    // values pass the turn to the next one. Encoding and modifier are cut off before that check,
    // so C.UTF-8 counts as C and ends at en. The result is normalised but not matched to a table:
    // fr-fr and zh-cn come back although no such tables are built in.
    const Row rows[] = {
        {"LC_ALL first", MapEnvironment({{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}), "zh-tw"},
        {"blank and C are skipped",
         MapEnvironment({{"LC_ALL", " "}, {"LC_MESSAGES", "C"}, {"LANG", "zh_CN.UTF-8"}}), "zh-cn"},
        {"modifier dropped", MapEnvironment({{"LC_ALL", "POSIX"}, {"LANG", "fr_FR@euro"}}), "fr-fr"},
        {"C with an encoding", MapEnvironment({{"LANG", "C.UTF-8"}}), "en"},
        {"nothing set", MapEnvironment(), "en"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocaleCatalog::system_locale(row.env), row.expected);
    }
}

}  // namespace
}  // namespace quorvale::agent::logging
