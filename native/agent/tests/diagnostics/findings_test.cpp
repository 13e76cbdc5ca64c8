// The doctor's findings from what its probes found: every text, level, hint and repair offer that a
// client maps to its advice, in tables of the cases that differ.
#include "diagnostics/findings.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using protocol::DirectoryRole;
using protocol::DoctorRepair;
using protocol::StorageProbeDto;
using protocol::StorageProblem;

// The value is divided by 1024 until it falls below 1024 or the unit reaches TB, and the unit is
// chosen before rounding. So 1048575 bytes, which is 1023.999 KB, prints as "1024.0 KB" and does
// not move up to "1.0 MB", and 3 << 50 bytes stays at 3 * 1024 = 3072.0 TB.
TEST(DoctorFindings, SizeTextUsesBytesBelowOneKibibyteAndOneDecimalAbove) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {5ull << 40, "5.0 TB"},
        {3ull << 50, "3072.0 TB"},  // no unit above TB
    };
    // The byte count is streamed so that a failing row can be told from its neighbours.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// Builds the probe of an existing download directory. Without a failure it is healthy. With one,
// it also gets the step and error text that storage_check joins into "create failed: refused".
StorageProbeDto probe(std::optional<StorageProblem> failure, std::optional<std::int32_t> os_error = std::nullopt) {
    StorageProbeDto out;
    out.role = DirectoryRole::default_save_dir;
    out.label = "downloads";
    out.path = "/data/downloads";
    out.exists = true;
    out.failure = failure;
    out.os_error = os_error;
    // A healthy probe keeps the step and the error text at their defaults, so the tests below can
    // expect details made of the path and the space line alone.
    if (failure) {
        out.failed_step = "create";
        out.error = "refused";
    }
    return out;
}

// The problem kind picks the hint, except that permission_denied also looks at the system error: 1
// leads to the macOS privacy hint, anything else to the plain permission hint. A repair needs
// error 1 or 13 and a desktop as well, so error 2 or no error number gets advice without an offer.
TEST(DoctorFindings, StorageFailuresMapToTheirHintsAndOfferRepairsOnlyWithADesktop) {
    struct Case {
        std::optional<StorageProblem> failure;
        std::optional<std::int32_t> os_error;
        bool desktop;
        std::string_view hint;
        // An empty value asserts that no repair is offered, which a client must be able to tell
        // from an offer with an empty target.
        std::optional<DoctorRepair> repair;
    };
    const Case cases[] = {
        {StorageProblem::permission_denied, 1, true, "dir_permission_macos", DoctorRepair{"open_settings", "files_and_folders"}},
        {StorageProblem::permission_denied, 1, false, "dir_permission_macos", std::nullopt},
        {StorageProblem::permission_denied, 13, true, "dir_permission", DoctorRepair{"fix_dir_access", "/data/downloads"}},
        {StorageProblem::permission_denied, 13, false, "dir_permission", std::nullopt},
        {StorageProblem::permission_denied, 2, true, "dir_permission", std::nullopt},
        {StorageProblem::permission_denied, std::nullopt, true, "dir_permission", std::nullopt},
        {StorageProblem::read_only, 30, true, "dir_read_only", std::nullopt},
        {StorageProblem::no_space, 28, true, "low_disk_space", std::nullopt},
        {StorageProblem::missing, 2, true, "dir_missing", std::nullopt},
        {StorageProblem::not_directory, 20, true, "check_disk", std::nullopt},
        {StorageProblem::timeout, std::nullopt, true, "dir_timeout", std::nullopt},
        {StorageProblem::other, 5, true, "check_disk", std::nullopt},
    };
    for (const auto& each : cases) {
        const auto check = storage_check(probe(each.failure, each.os_error), each.desktop);
        // Several rows share a hint, so the desktop flag is added to tell the paired rows apart.
        SCOPED_TRACE(std::string(each.hint) + (each.desktop ? " desktop" : " server"));
        EXPECT_EQ(check.id, "save_dir");
        // The probe's label becomes the target, while its role decides the id.
        EXPECT_EQ(check.target, "downloads");
        EXPECT_EQ(check.level, DoctorLevel::error);
        EXPECT_EQ(check.hint, each.hint);
        EXPECT_EQ(check.repair, each.repair);
        // The detail is the same in each row because it is built from the path, step and error
        // text, not from the problem kind. No space line follows, since the probe reports no
        // available bytes.
        EXPECT_EQ(check.detail, "/data/downloads\ncreate failed: refused");
    }
}

// The limit is 1073741824 bytes and the comparison is strict: one byte less warns, the exact value
// is fine. The detail starts with the path and gains a line for each further fact the probe holds.
TEST(DoctorFindings, FreeSpaceBelowOneGibibyteWarnsAndTheDetailGrowsLineByLine) {
    auto low = probe(std::nullopt);
    // One byte under the limit also shows the rounding of size_text in a finding: the line reads
    // "1024.0 MB", although the level is already a warning.
    low.available_bytes = 1073741823;
    auto check = storage_check(low, true);
    EXPECT_EQ(check.level, DoctorLevel::warn);
    EXPECT_EQ(check.hint, "low_disk_space");
    EXPECT_EQ(check.detail, "/data/downloads\nfree space: 1024.0 MB");
    // Only the byte count changes, so the new level and the cleared hint come from the space
    // alone.
    low.available_bytes = 1073741824;
    check = storage_check(low, true);
    EXPECT_EQ(check.level, DoctorLevel::ok);
    EXPECT_EQ(check.hint, "");
    EXPECT_EQ(check.repair, std::nullopt);

    // A directory that does not exist yet, with no failure recorded, is a normal state: its place
    // was probed through /data instead, and the text says that the first download creates it.
    auto not_yet = probe(std::nullopt);
    // The category role changes the id from save_dir to category_save_dir.
    not_yet.role = DirectoryRole::category;
    not_yet.exists = false;
    not_yet.probed_dir = "/data";
    // 512 bytes is far below the limit, so the warning here is the one for low space.
    not_yet.available_bytes = 512;
    check = storage_check(not_yet, false);
    EXPECT_EQ(check.id, "category_save_dir");
    EXPECT_EQ(check.detail, "/data/downloads\nnot created yet (created on first download); probed /data\nfree space: 512 B");
    EXPECT_EQ(check.level, DoctorLevel::warn);

    // The same absence with a recorded failure reads differently: "does not exist" replaces "not
    // created yet", because now the missing directory is the problem itself.
    auto missing = probe(StorageProblem::missing, 2);
    missing.exists = false;
    missing.probed_dir = "/data";
    // With an empty step there is nothing to put before "failed:", so the error text stands on its
    // line alone.
    missing.failed_step = "";
    missing.error = "gone";
    EXPECT_EQ(storage_check(missing, false).detail, "/data/downloads\ndoes not exist; probed /data\ngone");
}

// One component is changed step by step, so each expectation depends on the fields set before it.
// The order matters: the error makes it broken, the denied permission turns broken into blocked,
// and being managed turns blocked into fixable.
TEST(DoctorFindings, ComponentsAreOkBrokenOrBlocked) {
    // An empty error means the component ran, and its output is then shown after the arrow.
    protocol::ComponentProbeDto component{.name = "ffmpeg", .path = "/bin/ffmpeg", .output = "6.1", .error = ""};
    auto check = component_check(component);
    EXPECT_EQ(check.detail, "/bin/ffmpeg → 6.1");
    EXPECT_EQ(check.level, DoctorLevel::ok);
    // The output is still "6.1" here, so this also shows that an error takes its place in the
    // detail.
    component.error = "exit 1";
    check = component_check(component);
    EXPECT_EQ(check.detail, "/bin/ffmpeg — exit 1");
    EXPECT_EQ(check.hint, "component_broken");
    // The error text stays set. The permission flag outranks it when the hint is chosen, but
    // without the managed flag there is still no repair to offer.
    component.permission_denied = true;
    EXPECT_EQ(component_check(component).hint, "component_blocked");
    EXPECT_EQ(component_check(component).repair, std::nullopt);
    // A managed component is the one case here with an offer, and the repair carries the
    // component's name as its target.
    component.managed = true;
    EXPECT_EQ(component_check(component).hint, "component_blocked_fixable");
    EXPECT_EQ(component_check(component).repair, (DoctorRepair{"fix_component", "ffmpeg"}));
}

// The checks run in a fixed order of precedence: the user's own switch first, then whether the
// service answered at all, then the first settings number, and last the other two together.
TEST(DoctorFindings, NotificationStatusesDecideLevelHintAndOffer) {
    using Settings = platform::NotificationSettingsValues;
    struct Case {
        bool notify;
        // An error stands for a notification service that could not be asked, and its text is
        // copied into the detail.
        Result<Settings, std::string> settings;
        DoctorLevel level;
        std::string_view detail;
        std::string_view hint;
        std::optional<DoctorRepair> repair;
    };
    // The test offer has no target, since there is nothing to choose, while the settings offer
    // names the page to open.
    const DoctorRepair test{"test_notification", ""};
    const DoctorRepair pane{"open_settings", "notifications"};
    // The first number decides most rows: 1 is blocked, 0 and 5 are unverified, and 2, 3 and 4 may
    // deliver. Among those three, delivery counts as disabled only when both other numbers are 1,
    // so {2, 1, 1} warns but {2, 1, 2} is ok and prints its second number as "banner setting 1".
    // The first row holds {1, 1, 1} to show that the user's switch wins even over a blocked state.
    const Case cases[] = {
        {false, Settings{1, 1, 1}, DoctorLevel::ok, "download notifications are turned off in settings", "", std::nullopt},
        {true, Err(std::string("no bundle")), DoctorLevel::warn, "no notification service: no bundle",
         "notifications_unavailable", std::nullopt},
        {true, Settings{0, 2, 2}, DoctorLevel::info, "notification permission is not yet determined or cannot be verified",
         "notifications_unverified", test},
        {true, Settings{1, 2, 2}, DoctorLevel::warn, "Quorvale notifications are disabled in macOS System Settings",
         "notifications_blocked", pane},
        {true, Settings{2, 1, 1}, DoctorLevel::warn,
         "macOS banners and Notification Center delivery are disabled for Quorvale", "notifications_blocked", pane},
        {true, Settings{2, 1, 2}, DoctorLevel::ok, "UserNotifications sender com.quorvale.app.agent; banner setting 1", "",
         test},
        {true, Settings{3, 2, 2}, DoctorLevel::ok, "UserNotifications sender com.quorvale.app.agent; banner setting 2", "",
         test},
        {true, Settings{4, 0, 0}, DoctorLevel::ok, "UserNotifications sender com.quorvale.app.agent; banner setting 0", "",
         test},
        {true, Settings{5, 2, 2}, DoctorLevel::info, "notification permission is not yet determined or cannot be verified",
         "notifications_unverified", test},
    };
    for (const auto& each : cases) {
        const auto check = notifications_check(each.notify, each.settings);
        // The detail names the row in a failure message, as several rows share a level and a hint.
        SCOPED_TRACE(std::string(each.detail));
        EXPECT_EQ(check.id, "notifications");
        EXPECT_EQ(check.level, each.level);
        EXPECT_EQ(check.detail, each.detail);
        EXPECT_EQ(check.hint, each.hint);
        EXPECT_EQ(check.repair, each.repair);
    }
}

// Unsupported and disabled autostart are explained in the detail, and the blocked state warns and
// offers to enable it again. The elevated run check differs in kind: it returns an optional, so a
// normal user adds no entry to the report.
TEST(DoctorFindings, AutostartAndElevatedRunFollowThePlatformState) {
    using platform::autostart::AutostartStatus;
    EXPECT_EQ(autostart_check(AutostartStatus::Unsupported).detail, "not supported by this installation");
    EXPECT_EQ(autostart_check(AutostartStatus::Disabled).detail, "turned off in settings");
    EXPECT_EQ(autostart_check(AutostartStatus::Enabled).level, DoctorLevel::ok);
    const auto blocked = autostart_check(AutostartStatus::Blocked);
    EXPECT_EQ(blocked.level, DoctorLevel::warn);
    EXPECT_EQ(blocked.repair, (DoctorRepair{"enable_autostart", ""}));

    // User id 0 is the case that produces a finding. Any other id, such as 501, gives an empty
    // optional.
    EXPECT_EQ(elevated_run_check(Result<uid_t, std::error_code>(uid_t{0}))->detail, "quorvale-agent is running as root");
    EXPECT_FALSE(elevated_run_check(Result<uid_t, std::error_code>(uid_t{501})).has_value());
    // An owner that could not be determined is not reported as root, so a failed lookup stays
    // silent.
    EXPECT_FALSE(elevated_run_check(Err(std::make_error_code(std::errc::permission_denied))).has_value());
}

// Blanks around the path are trimmed first, then trailing slashes and backslashes are removed,
// unless that would destroy a root. So "  /data/downloads// " becomes "/data/downloads", while
// "/", "//" and "C:\" keep their separators. Letter case is kept, so "/Data" and "/data" remain
// different keys.
TEST(DoctorFindings, ComparisonKeysDropTrailingSeparatorsButKeepRoots) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"   ", ""},
        {"/", "/"},
        {" // ", "//"},
        {"C:\\", "C:\\"},
        {"  /data/downloads// ", "/data/downloads"},
        {"/data/downloads\\", "/data/downloads"},
        {"/Data", "/Data"},
    };
    // The brackets make leading and trailing blanks visible in a failure message.
    for (const auto& [input, key] : cases) EXPECT_EQ(normalize_dir_for_compare(input), key) << "[" << input << "]";
}

// An entry needs a save directory that is not blank and must not be marked invisible. A missing
// "visible" field counts as visible, which is how c3 gets in. c4 drops out as hidden and c5 for
// its blank directory.
TEST(DoctorFindings, CategoryDirectoriesComeFromVisibleCategoriesWithASaveDirectory) {
    const auto categories = json::parse(R"([
        {"id": "c1", "name": "Films", "saveDir": "/m", "visible": true},
        {"id": "c2", "name": "  ", "saveDir": "/n", "visible": true},
        {"id": "c3", "name": "", "builtinType": "video", "isBuiltin": true, "saveDir": "/v"},
        {"id": "c4", "name": "Hidden", "saveDir": "/h", "visible": false},
        {"id": "c5", "name": "Blank", "saveDir": "   "}
    ])");
    const auto dirs = collect_category_dirs(&categories);
    // Label and path are collected into pairs so that one comparison checks the fallbacks, the
    // omissions and the order of the input together.
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& dir : dirs) {
        EXPECT_EQ(dir.role, DirectoryRole::category);
        labels.emplace_back(dir.label, dir.path);
    }
    // The label is the name when it holds text. A blank name falls back to the built-in type for
    // c3 and to the id for c2, which has no such type.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Films", "/m"}, {"c2", "/n"}, {"video", "/v"}};
    EXPECT_EQ(labels, expected);
    // The built-in categories have no save directory of their own.
    EXPECT_TRUE(collect_category_dirs(nullptr).empty());
}

// The inputs are optional because empty tables mean two things: without a connection nothing is
// known, while with one there really are no blockers. Only the second case may be reported as ok.
TEST(DoctorFindings, DiskSleepCountsBlockersOnlyWhileTheHubHoldsEngineState) {
    protocol::AgentSnapshot tables;
    EXPECT_FALSE(disk_sleep_inputs(tables).has_value());
    tables.daemon_connected = true;
    auto inputs = disk_sleep_inputs(tables);
    ASSERT_TRUE(inputs.has_value());
    EXPECT_EQ(disk_sleep_check(*inputs).level, DoctorLevel::ok);

    // The setting is text from the engine's configuration, and it counts as on despite the
    // capitals and the trailing blank.
    tables.daemon.config.values["idle_file_scan"] = "TRUE ";
    protocol::TaskDto seeding;
    seeding.seeding_status = 1;
    // Two of the three tasks are seeding, and the default task in the middle must not be counted.
    tables.daemon.tasks = {seeding, protocol::TaskDto{}, seeding};
    // This source has the shortest interval, 1 minute, but is disabled. It must affect neither the
    // count nor the shortest interval.
    protocol::RssSourceDto off;
    off.enabled = false;
    off.interval_minutes = 1;
    protocol::RssSourceDto zero;
    // An interval of 0 is taken as 30 minutes. With the hourly source beside it the shortest is
    // min(60, 30) = 30, and not 0.
    zero.interval_minutes = 0;
    protocol::RssSourceDto hourly;
    hourly.interval_minutes = 60;
    tables.daemon.rss_sources = {off, hourly, zero};
    // The first reading was made before the tables were filled, so the inputs have to be taken
    // again.
    inputs = disk_sleep_inputs(tables);
    const auto check = disk_sleep_check(*inputs);
    EXPECT_EQ(check.level, DoctorLevel::info);
    EXPECT_EQ(check.hint, "disk_sleep_blockers");
    EXPECT_EQ(check.detail,
              "Active while idle and may keep the disk awake — seeding tasks: 2; enabled RSS sources: 2 (shortest "
              "interval 30 min); idle file scan: on");
}

// The user's choice changes how a missing or present registration is judged: a scheme that was
// turned off is fine when unregistered and worth a note when still registered.
TEST(DoctorFindings, AssociationsHonourWhatTheUserTurnedOff) {
    // Only the boolean true counts as turned off. The string "true" for torrent and the boolean
    // false for ed2k both leave the association wanted, so magnet is the single result.
    std::map<std::string, json::value> preferences{{"torrent_assoc_user_disabled", "true"},
                                                   {"magnet_assoc_user_disabled", true},
                                                   {"ed2k_assoc_user_disabled", false}};
    const auto off = turned_off_associations(preferences);
    ASSERT_EQ(off, std::vector<AssociationKind>{AssociationKind::magnet});

    // Both kinds of association are supported, but magnet is the only scheme registered, so each
    // remaining check reports something missing.
    ports::PlatformIntegrationStatus status;
    status.url_protocol_supported = true;
    status.file_association_supported = true;
    status.url_protocols.magnet = true;
    const auto checks = association_checks(status, off);
    // Stops the test here if the count is wrong, because the lines below index into the list.
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0].target, "quorvale");
    // The application's own scheme is needed for it to work, so its absence warns. The
    // unregistered entry at index 2 is merely information.
    EXPECT_EQ(checks[0].level, DoctorLevel::warn);
    EXPECT_EQ(checks[0].repair, (DoctorRepair{"register", "quorvale"}));
    EXPECT_EQ(checks[1].target, "magnet");
    // Magnet is turned off but still registered, so opens keep arriving and are ignored. That is
    // why it gets a hint instead of a plain ok.
    EXPECT_EQ(checks[1].hint, "association_off");
    EXPECT_EQ(checks[1].detail, "turned off in settings; no other handler installed, Quorvale ignores these opens");
    EXPECT_EQ(checks[2].level, DoctorLevel::info);
    EXPECT_EQ(checks[2].detail, "not registered");
    EXPECT_EQ(checks[3].id, "torrent_association");
    EXPECT_EQ(checks[3].repair, (DoctorRepair{"register", "torrent"}));

    // Once the registration is gone, the state matches the user's choice and the same entry
    // becomes ok with the short text.
    status.url_protocols.magnet = false;
    EXPECT_EQ(association_checks(status, off)[1].detail, "turned off in settings");
    EXPECT_EQ(association_checks(status, off)[1].level, DoctorLevel::ok);
    ports::PlatformIntegrationStatus none;
    // A default status supports neither kind, and that outranks everything else: each entry gives
    // the same text whatever is registered.
    for (const auto& check : association_checks(none, {})) EXPECT_EQ(check.detail, "not supported on this platform");
}

// The bridge checks are built from an inspection and a function that answers whether a file
// exists, so the test needs no real manifests on disk.
TEST(DoctorFindings, BridgeFindingsFollowTheRegistration) {
    // Zen belongs to the family although its name does not contain "Firefox", so a plain search
    // for that word would not be enough.
    EXPECT_TRUE(is_firefox_family("Zen Browser"));
    EXPECT_TRUE(is_firefox_family("Mozilla Firefox"));
    EXPECT_FALSE(is_firefox_family("Brave"));
    EXPECT_FALSE(is_firefox_family("Microsoft Edge"));

    nmh::NmhInspection inspection;
    inspection.relay = "/opt/q/quorvale_nmh";
    inspection.chromium_manifest = "/h/chrome/com.quorvale.nmh.json";
    inspection.firefox_manifest = "/h/ff/com.quorvale.nmh.json";
    inspection.launcher_script = "/h/q/quorvale_nmh.sh";
    inspection.launcher_target = "/other/quorvale_nmh";
    // The launcher points to another installation's relay. The check therefore shows both ends of
    // the link and offers to switch to this one.
    inspection.launcher_state = nmh::LauncherState::OtherInstall;
    // The three entries differ in their problem text and in whether the browser is installed,
    // giving one plain case, one broken case and one for an absent browser.
    inspection.browsers = {{"Google Chrome", "/h/chrome/com.quorvale.nmh.json", "", true, true},
                           {"Firefox", "/h/ff/com.quorvale.nmh.json", "manifest missing", true, false},
                           {"Brave", "/h/brave/com.quorvale.nmh.json", "", false, false}};
    inspection.foreign_owned = {"/h/a", "/h/b"};
    // Only paths under /h/ff exist, so the Firefox manifest is found and the Chromium one is the
    // single name after "missing:".
    const auto exists = [](const std::string& path) { return path.starts_with("/h/ff"); };
    const auto checks = bridge_checks(inspection, exists);
    std::vector<std::string> ids;
    for (const auto& check : checks) ids.push_back(check.id);
    // Each browser adds its own entry under the same id, so nmh_browser appears three times. The
    // two foreign paths share one nmh_ownership entry.
    EXPECT_EQ(ids, (std::vector<std::string>{"nmh_binary", "nmh_manifest", "nmh_relay", "nmh_browser", "nmh_browser",
                                             "nmh_browser", "nmh_ownership"}));
    EXPECT_EQ(checks[1].detail, "chromium: /h/chrome/com.quorvale.nmh.json\nfirefox: /h/ff/com.quorvale.nmh.json\nmissing: chromium");
    EXPECT_EQ(checks[1].level, DoctorLevel::error);
    EXPECT_EQ(checks[2].detail, "/h/q/quorvale_nmh.sh → /other/quorvale_nmh (another Quorvale installation)");
    EXPECT_EQ(checks[2].repair, (DoctorRepair{"use_this_install", ""}));
    EXPECT_EQ(checks[4].detail, "/h/ff/com.quorvale.nmh.json — manifest missing");
    EXPECT_EQ(checks[5].detail, "/h/brave/com.quorvale.nmh.json (browser not installed)");
    EXPECT_EQ(checks[6].detail, "owned by another user:\n/h/a\n/h/b");

    // Without a relay the list shrinks to two entries. The empty manifest paths read "(not
    // installed)" and are information only, because the error is already on nmh_binary.
    nmh::NmhInspection no_relay;
    no_relay.relay_error = "could not locate the relay";
    const auto bare = bridge_checks(no_relay, exists);
    ASSERT_EQ(bare.size(), 2u) << "no nmh_relay without a relay";
    EXPECT_EQ(bare[0].level, DoctorLevel::error);
    EXPECT_EQ(bare[0].hint, "reinstall_app");
    EXPECT_EQ(bare[1].detail, "chromium: (not installed)\nfirefox: (not installed)");
    EXPECT_EQ(bare[1].level, DoctorLevel::info);
}

// Both functions take input they cannot rely on, a reply of any shape and a raw log, and still
// have to return readable text.
TEST(DoctorFindings, EngineDescriptionAndStartupHistory) {
    EXPECT_EQ(describe_suffix(json::parse(R"({"service":{"serviceVersion":"1.2"},"tasks":3,"queues":1,"configRevision":9})")),
              " (v1.2; tasks=3, queues=1, configRevision=9)");
    // A value of the wrong kind is replaced and not reported: the numeric version becomes "?", and
    // -1, the string "2" and the missing revision all become 0.
    EXPECT_EQ(describe_suffix(json::parse(R"({"service":{"serviceVersion":7},"tasks":-1,"queues":"2"})")),
              " (v?; tasks=0, queues=0, configRevision=0)");
    EXPECT_EQ(describe_suffix(json::parse("[1]")), " (v?; tasks=0, queues=0, configRevision=0)");

    // Two quick exits are still tolerated and the third makes it an error, so the log text is of
    // no interest here.
    EXPECT_EQ(daemon_startup_check(2, "x").level, DoctorLevel::ok);
    std::string log;
    // Each line gets trailing blanks and an empty line after it. The result must have neither, and
    // of the 20 lines the last eight, 13 to 20, are kept.
    for (int i = 1; i <= 20; ++i) log += "line " + std::to_string(i) + "  \n\n";
    const auto looping = daemon_startup_check(3, log);
    EXPECT_EQ(looping.level, DoctorLevel::error);
    EXPECT_EQ(looping.hint, "daemon_startup_failed");
    const std::string first =
        "vezazazoz exited abnormally 3 times in a row right after launch (local port unavailable or startup failure); "
        "see vezazazoz.stderr.log";
    EXPECT_EQ(looping.detail, first + "\nline 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20");
    // Without a log the detail ends after the sentence, with no empty line behind it.
    EXPECT_EQ(daemon_startup_check(4, std::nullopt).detail,
              "vezazazoz exited abnormally 4 times in a row right after launch (local port unavailable or startup "
              "failure); see vezazazoz.stderr.log");

    test_files::TempDir dir;
    const auto file = dir.path() / "big.log";
    // The file holds 5000 + 1 + 5 = 5006 bytes. Reading the last 4096 leaves out 5006 - 4096 =
    // 910, the number in the marker.
    std::ofstream(file) << std::string(5000, 'x') << "\nlast\n";
    const auto tail = read_log_tail(file, 4096);
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(tail.value().starts_with("[truncated: first 910 bytes omitted]\n")) << tail.value().substr(0, 60);
    const auto with_marker = daemon_startup_check(3, tail.value());
    // The marker counts as a line of the log. With the long line and "last" there are three, under
    // the limit of eight, so it survives into the finding.
    EXPECT_NE(with_marker.detail.find("\n[truncated: first 910 bytes omitted]\n"), std::string::npos);
    // A missing log is an error and not an empty text, so the caller can tell the two apart.
    EXPECT_FALSE(read_log_tail(dir.path() / "none.log", 4096).ok());
}

// The function is given the data directory and looks in its "logs" folder. The offer to open the
// directory is made even when that folder is missing.
TEST(DoctorFindings, LogDirectoryCountsLogFilesAndProbesWriting) {
    test_files::TempDir dir;
    auto check = log_dir_check(dir.path());
    EXPECT_EQ(check.level, DoctorLevel::error);
    EXPECT_EQ(check.detail, (dir.path() / "logs").string() + " — directory missing");
    EXPECT_EQ(check.repair, (DoctorRepair{"open_log_dir", ""}));

    fs::create_directories(dir.path() / "logs");
    std::ofstream(dir.path() / "logs" / "agent.log") << std::string(1048576, 'a');
    std::ofstream(dir.path() / "logs" / "agent.log.1") << "old";
    // The detail counts two files, because agent.log.1 does not end in ".log". The size is
    // (1048576 + 524288) / 1048576 = 1.5 MB.
    std::ofstream(dir.path() / "logs" / "vezazazoz.stderr.log") << std::string(524288, 'b');
    check = log_dir_check(dir.path());
    EXPECT_EQ(check.level, DoctorLevel::ok);
    EXPECT_EQ(check.detail, (dir.path() / "logs").string() + " (2 log files, 1.5 MB)");
    EXPECT_EQ(check.repair, (DoctorRepair{"open_log_dir", ""}));
    // The write probe must clean up after itself, or each doctor run would leave a file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / ".doctor_write_probe"));

    // A probe file that cannot be created: a directory of that name stands in its way.
    fs::create_directories(dir.path() / "logs" / ".doctor_write_probe");
    check = log_dir_check(dir.path());
    EXPECT_EQ(check.level, DoctorLevel::error);
    // Only the start is compared, because the rest is the system's own reason for the failure.
    EXPECT_TRUE(check.detail.starts_with((dir.path() / "logs").string() + " — not writable: ")) << check.detail;
    EXPECT_EQ(check.hint, "check_disk");
}

// The report has a fixed order, whatever the levels are. A failed storage probe appears in it only
// if the engine answered; otherwise the daemon entry already explains the gap.
TEST(DoctorFindings, ReportOrderGatesPermissionProbeOnTheEnginePing) {
    DoctorParts parts;
    parts.bridge = {make_check("nmh_binary", {}, DoctorLevel::ok, "r")};
    parts.nmh_launch = make_check("nmh_launch", {}, DoctorLevel::ok, "l");
    parts.app_listener = make_check("app_listener", {}, DoctorLevel::ok, "a");
    parts.local_server = make_check("local_server", {}, DoctorLevel::ok, "s");
    parts.daemon = make_check("daemon", {}, DoctorLevel::error, "d");
    parts.daemon_startup = make_check("daemon_startup", {}, DoctorLevel::ok, "u");
    // An error here means that the probe call itself failed, which is different from a probe that
    // found a bad directory.
    parts.storage = Err(std::string("Unavailable"));
    parts.associations = {make_check("url_protocol", "quorvale", DoctorLevel::ok, "q")};
    parts.desktop = {make_check("autostart", {}, DoctorLevel::ok, "e")};
    parts.log_dir = make_check("log_dir", {}, DoctorLevel::ok, "g");
    // Reduces the report to its ids, so that presence and order are checked in one comparison.
    const auto ids = [](const std::vector<DoctorCheck>& checks) {
        std::vector<std::string> out;
        for (const auto& check : checks) out.push_back(check.id);
        return out;
    };
    // The engine is not marked reachable yet, so the storage error leaves no entry between
    // daemon_startup and url_protocol.
    EXPECT_EQ(ids(assemble_checks(parts, true)),
              (std::vector<std::string>{"nmh_binary", "nmh_launch", "app_listener", "local_server", "daemon",
                                        "daemon_startup", "url_protocol", "autostart", "log_dir"}));
    // The storage error has been there all along. Marking the engine reachable is what lets it
    // show up, as permission_probe.
    parts.daemon_reachable = true;
    parts.disk_sleep = make_check("disk_sleep", {}, DoctorLevel::ok, "z");
    const auto reachable = assemble_checks(parts, true);
    EXPECT_EQ(ids(reachable), (std::vector<std::string>{"nmh_binary", "nmh_launch", "app_listener", "local_server", "daemon",
                                                        "daemon_startup", "disk_sleep", "permission_probe", "url_protocol",
                                                        "autostart", "log_dir"}));
    // Index 7 is permission_probe in the list above, and the error text of the failed call is
    // carried into its detail.
    EXPECT_EQ(reachable[7].detail, "permission probe failed: Unavailable");
}

}  // namespace
}  // namespace quorvale::agent::diagnostics
