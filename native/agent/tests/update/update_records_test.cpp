/*
 * Tests the helpers around an update: the changelog query and notes, the release tag, version
 * comparison, and the pending.json record. Most record tests put a record into the updates folder
 * of a fresh temporary directory, call check_pending_record with a running version, and look at
 * the returned flag, the status, the files left and the captured log. kPendingSample and
 * idle_update_status are their shared starting points.
 */
#include "update/update_records.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"

namespace quorvale::agent::update {
namespace {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

TEST(UpdateChangelog, QueryAndNotes) {
    EXPECT_EQ(changelog_url("https://updates.example", "0.6.3", "frontier"),
              "https://updates.example/api/changelog?per_page=50&since=v0.6.3&channel=frontier");

    auto changelog = protocol::ChangelogResponse::from_json(
        R"({"releases":[{"version":"0.7.0","published_at":"2026-02-01","body":"new"},{"version":"0.6.3","body":"old"},)"
        R"({"version":"v0.6.3"},{"version":"0.6.2","body":"older"}]})");
    ASSERT_TRUE(changelog.ok());
    // Only the entry whose version text is exactly 0.6.3 drops out of the four. "v0.6.3" and the
    // older 0.6.2 stay, in feed order, so the filter compares text and not version rank.
    const auto notes = release_notes(*changelog, "0.6.3");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], (protocol::ReleaseNoteDto{"0.7.0", "2026-02-01", "new"}));
    // Members absent from the JSON read as empty strings, so an entry with nothing but a version
    // still makes a note.
    EXPECT_EQ(notes[1], (protocol::ReleaseNoteDto{"v0.6.3", "", ""}));
    EXPECT_EQ(notes[2].version, "0.6.2");
    EXPECT_TRUE(release_notes(protocol::ChangelogResponse{}, "0.6.3").empty());
}

TEST(UpdateFeed, ReleaseTagOfTheAppComponent) {
    // The version at the top level of the JSON ends up in the app component.
    auto feed = protocol::RawRelease::from_json(R"({"version":"0.7.0","assets":{}})");
    ASSERT_TRUE(feed.ok());
    EXPECT_EQ(release_tag(feed->app), "v0.7.0");
    // Without a tag the result has exactly one leading v, whether the version has none or two. An
    // explicit tag is returned as it stands.
    EXPECT_EQ(release_tag(protocol::RawComponent{.version = "vv0.7.0"}), "v0.7.0");
    EXPECT_EQ(release_tag(protocol::RawComponent{.version = "0.7.0", .tag = "release-7"}), "release-7");
}

TEST(UpdateVersions, Order) {
    // The readable rows show the ranking: 0.6.10 beats 0.6.9 because parts compare as numbers, a
    // release beats its own pre-release, beta beats 1 because text ranks above a number, and
    // beta.1 beats beta because it has one identifier more. Build metadata after the plus sign
    // does not count.
    const struct {
        const char* candidate;
        const char* running;
        bool newer;
    } rows[] = {
        {"0.7.0", "0.6.3", true},     {"v0.7.0", "0.6.3", true},   {"0.6.3", "0.6.3", false},
        {"0.6.10", "0.6.9", true},    {"1.0.0", "0.99.99", true},  {"0.6.2", "0.6.3", false},
        {"0.7.0", "0.7.0-beta.1", true}, {"0.7.0-beta.2", "0.7.0-beta.1", true},
        {"0.7.0-beta.10", "0.7.0-beta.9", true}, {"0.7.0-beta", "0.7.0-1", true},
        {"0.7.0-beta.1", "0.7.0-beta", true}, {"0.7.0+build.5", "0.7.0", false},
        {"0.7", "0.6.3", false},      {"0.7.0", "0.6", false},     {"", "0.6.3", false},
        {"0.7.0.1", "0.6.3", false},  {"0.x.0", "0.6.3", false},   {"0.7.0-", "0.6.3", false},
        {"99999999999999999999.0.0", "0.6.3", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.candidate) + " vs " + row.running);
        // The answer is a plain bool, so unreadable text on either side must come out as false:
        // neither a candidate of 0.7 nor a running version of 0.6 offers an update.
        // 99999999999999999999 does not fit 64 bits and is treated the same way.
        EXPECT_EQ(is_newer_version(row.candidate, row.running), row.newer);
    }
}

TEST(UpdatePendingRecord, UnixMillis) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_millis(system_clock::time_point{}), 0u);
    // Five seconds before the epoch is held at 0 instead of giving a negative or wrapped count.
    EXPECT_EQ(unix_millis(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
    EXPECT_EQ(unix_millis(system_clock::time_point{} + std::chrono::milliseconds(1700000000123)), 1700000000123u);
    // 1999 microseconds are 1.999 ms, which is cut to 1 and not rounded to 2.
    EXPECT_EQ(unix_millis(system_clock::time_point{} + std::chrono::microseconds(1999)), 1u);
}

// The target 0.7.0 makes a running 0.7.0 count as installed and a running 0.6.3 as incomplete in
// the tests below.
const protocol::PendingRecord kPendingSample{.target_version = "0.7.0",
                                             .from_version = "0.6.3",
                                             .asset_name = "Quorvale-0.7.0.dmg",
                                             .created_at_ms = 1700000000000,
                                             .channel = "stable"};

TEST(UpdatePendingRecord, WrittenIndentedThroughItsTemporaryFile) {
    TempDir data;
    const auto dir = updates_dir(data.path());
    // A temporary file left by an earlier cut-short write does not block the next one.
    std::filesystem::create_directories(dir);
    write_file(dir / "pending.json.tmp", "partial");
    ASSERT_TRUE(write_pending_record(dir, kPendingSample).ok());
    // Compared byte for byte: two-space indent, keys in this order, and no newline at the end.
    EXPECT_EQ(read_file(dir / "pending.json"),
              "{\n"
              "  \"targetVersion\": \"0.7.0\",\n"
              "  \"fromVersion\": \"0.6.3\",\n"
              "  \"assetName\": \"Quorvale-0.7.0.dmg\",\n"
              "  \"createdAtMs\": 1700000000000,\n"
              "  \"channel\": \"stable\"\n"
              "}");
    EXPECT_FALSE(std::filesystem::exists(dir / "pending.json.tmp"));
    // The folder is made when missing.
    TempDir fresh;
    ASSERT_TRUE(write_pending_record(updates_dir(fresh.path()), kPendingSample).ok());
    EXPECT_EQ(*protocol::PendingRecord::from_json(read_file(updates_dir(fresh.path()) / "pending.json")),
              kPendingSample);

    remove_pending_record(dir);
    EXPECT_FALSE(std::filesystem::exists(dir / "pending.json"));
    // Capturing starts after the first removal, so only messages of the second call are counted.
    log::ScopedCapture capture;
    remove_pending_record(dir);  // already gone: no failure
    EXPECT_EQ(capture.count("cannot remove pending update record"), 0u);
}

// The baseline before a check, with the phase left at its default. Tests compare against a second
// fresh copy to see whether the status was touched.
protocol::UpdateStatusDto idle_update_status() {
    protocol::UpdateStatusDto status;
    status.current_version = "0.6.3";
    status.install_kind = protocol::InstallKind::macos_app;
    return status;
}

TEST(UpdatePendingRecord, StartUpCheck) {
    const struct {
        const char* name;
        std::optional<std::string> file;  // pending.json; none: no file
        const char* running;
        // Expected both as the return value and as a difference from the idle status.
        bool changes;
        // False in every row: the check uses up the record whatever the outcome, so an incomplete
        // update is reported once and not at each start.
        bool record_left;
        // Tells whether keep.bin survives. It stands for the other files in the updates folder,
        // which go only when the update was installed.
        bool dir_left;
        // Expected exactly once; an empty text means that nothing at all may be logged.
        const char* log;
    } rows[] = {
        {"no record", std::nullopt, "0.6.3", false, false, true, ""},
        {"installed", kPendingSample.to_file_text(), "0.7.0", false, false, false, "update installed; cleaning update files"},
        {"installed, v prefix", R"({"targetVersion":"v0.6.4","fromVersion":"0.6.3","assetName":"a","createdAtMs":1})",
         "0.6.4", false, false, false, "update installed; cleaning update files"},
        {"not installed", kPendingSample.to_file_text(), "0.6.3", true, false, true, "previous update did not complete"},
        {"undecodable", R"({"targetVersion":"0.7.0"})", "0.6.3", false, false, true,
         "invalid pending update record dropped"},
        {"negative time", R"({"targetVersion":"0.7.0","fromVersion":"0","assetName":"a","createdAtMs":-1})", "0.6.3",
         false, false, true, "invalid pending update record dropped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        const auto dir = updates_dir(data.path());
        std::filesystem::create_directories(dir);
        write_file(dir / "keep.bin", "x");
        if (row.file) write_file(dir / "pending.json", *row.file);
        log::ScopedCapture capture;
        protocol::UpdateStatusDto status = idle_update_status();
        // The same record gives opposite results by running version: with 0.7.0 the files are
        // cleaned and the status stays idle, with 0.6.3 the status changes and keep.bin stays. A
        // target of v0.6.4 matches a running 0.6.4, so the prefix makes no difference.
        EXPECT_EQ(check_pending_record(dir, row.running, status), row.changes);
        EXPECT_EQ(status != idle_update_status(), row.changes);
        EXPECT_EQ(std::filesystem::exists(dir / "pending.json"), row.record_left);
        EXPECT_EQ(std::filesystem::exists(dir / "keep.bin"), row.dir_left);
        // The pointer itself is non-null even for "", so the first character has to be looked at.
        if (*row.log != '\0') {
            EXPECT_EQ(capture.count(row.log), 1u);
        }
        else EXPECT_TRUE(capture.records().empty());
    }
}

TEST(UpdatePendingRecord, IncompleteInstallStatus) {
    TempDir data;
    const auto dir = updates_dir(data.path());
    ASSERT_TRUE(write_pending_record(dir, {.target_version = "v0.7.0", .from_version = "0.6.3", .asset_name = "a",
                                           .created_at_ms = 1, .channel = "frontier"})
                    .ok());
    log::ScopedCapture capture;
    protocol::UpdateStatusDto status = idle_update_status();
    ASSERT_TRUE(check_pending_record(dir, "0.6.3", status));
    // Setting just the changed fields on an idle copy lets the equality below also prove that no
    // other field moved.
    protocol::UpdateStatusDto expected = idle_update_status();
    expected.phase = protocol::UpdatePhase::failed;
    expected.failure = protocol::UpdateFailureKind::install_incomplete;
    // The recorded target is repeated with its v prefix, here and in latest_version.
    expected.error_detail = "running version 0.6.3 after installing v0.7.0";
    expected.latest_version = "v0.7.0";
    expected.channel = "frontier";
    // Follows from comparing versions: v0.7.0 is newer than the running 0.6.3.
    expected.has_update = true;
    EXPECT_EQ(status, expected);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("target"), "v0.7.0");
    EXPECT_EQ(records[0].field("running"), "0.6.3");

    // An older target, or one that is no version, is no update; a status that is not idle stays.
    for (const char* target : {"0.6.2", "nightly"}) {
        ASSERT_TRUE(write_pending_record(dir, {.target_version = target, .from_version = "0.6.3", .asset_name = "a",
                                               .created_at_ms = 1})
                        .ok());
        protocol::UpdateStatusDto older = idle_update_status();
        // Still true, because a target that differs from the running version means an incomplete
        // install, whichever of the two is newer.
        ASSERT_TRUE(check_pending_record(dir, "0.6.3", older));
        EXPECT_FALSE(older.has_update);
    }
    ASSERT_TRUE(write_pending_record(dir, kPendingSample).ok());
    protocol::UpdateStatusDto checking = idle_update_status();
    // A status already in another phase wins over the record: nothing is changed and false is
    // returned, yet the record is removed all the same.
    checking.phase = protocol::UpdatePhase::checking;
    EXPECT_FALSE(check_pending_record(dir, "0.6.3", checking));
    EXPECT_EQ(checking.phase, protocol::UpdatePhase::checking);
    EXPECT_FALSE(std::filesystem::exists(dir / "pending.json"));
}

TEST(UpdatePendingRecord, UnreadableRecordIsLoggedAndKept) {
    TempDir data;
    const auto dir = updates_dir(data.path());
    // A folder in the record's place cannot be read, whoever runs the test.
    std::filesystem::create_directories(dir / "pending.json");
    log::ScopedCapture capture;
    protocol::UpdateStatusDto status = idle_update_status();
    // An undecodable record is dropped, but one that cannot be read stays on disk, so a later
    // check can try it again.
    EXPECT_FALSE(check_pending_record(dir, "0.6.3", status));
    EXPECT_EQ(status, idle_update_status());
    EXPECT_EQ(capture.count("cannot read pending update record"), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "pending.json"));
}

}  // namespace
}  // namespace quorvale::agent::update
