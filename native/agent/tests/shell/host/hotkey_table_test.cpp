// Hotkey tables applied on the main thread to the backend over the recording Carbon stand-in:
// registration outcomes, the accessibility prompt and poll, activations from presses and double taps.
#include "shell/host/hotkey_table.hpp"

#include <gtest/gtest.h>

#include "async/clock.hpp"
#include "base/log_capture.hpp"
#include "hotkey/macos/key_codes.hpp"

namespace quorvale::agent::shell::host {
namespace {

using namespace std::chrono_literals;
namespace macos = hotkey::macos;
using hotkey::HotkeyActivation;
using hotkey::HotkeyBinding;
using hotkey::HotkeyReport;
using hotkey::HotkeyReportEntry;
using protocol::GlobalShortcutBackend;
using protocol::GlobalShortcutState;
using protocol::ShortcutModifier;
using protocol::ShortcutTrigger;

struct HotkeyTableFixture {
    // The API counts as being on the main thread from the start, because spawning is refused
    // otherwise. A test can clear the flag before spawn() to get that refusal.
    HotkeyTableFixture() { api.main_thread = true; }

    // The backend is passed by reference and filled in by the call. It stays null when the spawn
    // is refused, so a test that provokes a refusal must check it before use.
    void spawn() { spawn_hotkey_backend(backend, channel.reporter, api, clock); }

    // Every message the backend posted so far.
    std::vector<hotkey::HotkeyControllerMessage> drain() {
        std::vector<hotkey::HotkeyControllerMessage> out;
        for (;;) {
            auto next = channel.receiver.try_recv();
            if (!next) return out;
            out.push_back(std::move(*next));
        }
    }
    // Empties the channel and keeps only the newest report, so activations queued at that moment
    // are lost. If no report was posted, the check fails without stopping the test and an empty
    // report is returned.
    HotkeyReport last_report() {
        std::optional<HotkeyReport> last;
        for (auto& message : drain()) {
            if (auto* report = std::get_if<HotkeyReport>(&message)) last = *report;
        }
        EXPECT_TRUE(last.has_value());
        return last.value_or(HotkeyReport{});
    }
    // Also empties the channel, dropping reports on the way. A test that needs both must call
    // last_report() before it triggers the activations it wants to count.
    std::vector<std::uint32_t> activations() {
        std::vector<std::uint32_t> ids;
        for (auto& message : drain()) {
            if (auto* activation = std::get_if<HotkeyActivation>(&message)) ids.push_back(activation->id);
        }
        return ids;
    }

    // The backend is declared last and so destroyed first. Its teardown calls into the API to
    // remove the Carbon handler, which must still exist then.
    macos::StandinMacHotkeyApi api;
    async::ManualClock clock;
    hotkey::HotkeyChannel channel = hotkey::hotkey_channel();
    std::unique_ptr<HotkeyBackend> backend;
};

// The four flags are in the order ctrl, alt, shift, super; alt corresponds to the Carbon option
// key. For example, true, false, true, false means ctrl and shift.
HotkeyBinding chord(std::uint32_t id, std::string_view key, bool ctrl, bool alt, bool shift, bool super) {
    return {id, ShortcutTrigger::chord(key, ctrl, alt, shift, super)};
}

HotkeyBinding double_tap(std::uint32_t id, ShortcutModifier modifier) { return {id, ShortcutTrigger::double_tap(modifier)}; }

TEST(HotkeyTable, RegistersChordsAndReportsEachOutcome) {
    HotkeyTableFixture f;
    f.spawn();
    // This is the same key and modifier pair as binding 11 below, ctrl and alt with P, so that
    // binding is reported as in use and not as failed.
    f.api.taken_by_others.push_back({*macos::key_code("p"), macos::kControlKey | macos::kOptionKey});
    // F5 is refused with status -50, which must appear in the detail text of binding 12.
    f.api.register_failures.push_back({*macos::key_code("f5"), -50});
    // "K" is not a key name: only lower-case names have codes.
    apply_hotkey_table(f.backend, {chord(10, "k", true, false, true, false), chord(11, "p", true, true, false, false),
                                   chord(12, "f5", false, false, false, true),
                                   {13, ShortcutTrigger{ShortcutTrigger::Kind::chord, "K"}}});
    const HotkeyReport report = f.last_report();
    EXPECT_EQ(report.backend, GlobalShortcutBackend::mac_os);
    const std::vector<HotkeyReportEntry> expected = {
        {10, GlobalShortcutState::active, std::nullopt},
        {11, GlobalShortcutState::in_use, std::nullopt},
        {12, GlobalShortcutState::failed, "RegisterEventHotKey failed: OSStatus -50"},
        {13, GlobalShortcutState::unsupported, "no macOS key code for `K`"},
    };
    // The entries follow the order of the table, and one bad binding does not stop the others.
    // Each gets its own state, and only the last two carry a detail text.
    EXPECT_EQ(report.results, expected);
    ASSERT_EQ(f.api.registered().size(), 1u);
    EXPECT_EQ(f.api.registered()[0].key_code, 0x28u);  // kVK_ANSI_K
    EXPECT_EQ(f.api.registered()[0].modifiers, macos::kControlKey | macos::kShiftKey);
    // The binding id is placed in the Carbon hotkey id next to the signature. A press can thus be
    // traced back to its binding with no separate lookup by key.
    EXPECT_EQ(f.api.registered()[0].id, (macos::EventHotKeyID{macos::kHotKeySignature, 10}));

    // A press of the registered key activates its binding id; a foreign signature does nothing.
    EXPECT_EQ(f.api.press_hot_key({macos::kHotKeySignature, 10}), macos::kNoErr);
    // The id is the right one, 10, but the signature differs, so the handler must leave the event
    // to others. An id on its own is not enough to identify a press.
    EXPECT_EQ(f.api.press_hot_key({macos::four_char_code("ABCD"), 10}), macos::kEventNotHandledErr);
    EXPECT_EQ(f.api.press_unreadable_hot_key(), macos::kEventNotHandledErr);
    // Three presses were sent and only the first was handled, so exactly one activation is
    // expected.
    EXPECT_EQ(f.activations(), std::vector<std::uint32_t>{10});
}

TEST(HotkeyTable, ANewTableReplacesEveryRegistration) {
    HotkeyTableFixture f;
    f.spawn();
    apply_hotkey_table(f.backend, {chord(1, "a", true, false, false, false), chord(2, "b", true, false, false, false)});
    // The references are copied now because applying the next table replaces the backend's list.
    // They must later turn up as unregistered in the same order.
    const auto first_refs = f.backend->registered_keys;
    apply_hotkey_table(f.backend, {chord(3, "c", false, true, false, false)});
    EXPECT_EQ(f.api.unregistered(), first_refs);
    ASSERT_EQ(f.api.registered().size(), 1u);
    EXPECT_EQ(f.api.registered()[0].id.id, 3u);
    // Both tables posted a report, and the helper keeps the newer one. It lists only binding 3, so
    // a report describes the current table and not the history.
    EXPECT_EQ(f.last_report().results, (std::vector<HotkeyReportEntry>{{3, GlobalShortcutState::active, std::nullopt}}));
    // The old table's key no longer reaches the handler.
    EXPECT_EQ(f.api.press_hot_key({macos::kHotKeySignature, 1}), macos::kEventNotHandledErr);
}

TEST(HotkeyTable, WithoutTheCarbonHandlerChordsFailButDoubleTapsWork) {
    // Each row makes the handler setup fail at a different step. The first row keeps a successful
    // install status, so its error can only come from the missing event target.
    struct Row {
        const char* name;
        bool target;
        macos::OSStatus install_status;
        const char* detail;
    };
    const Row rows[] = {
        {"no application event target", false, macos::kNoErr, "GetApplicationEventTarget returned NULL"},
        {"InstallEventHandler fails", true, -108, "InstallEventHandler failed: OSStatus -108"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        HotkeyTableFixture f;
        f.api.event_target_available = row.target;
        f.api.install_status = row.install_status;
        // The handler is set up during the spawn, so both failure settings have to be in place
        // before this call.
        f.spawn();
        ASSERT_EQ(capture.count("Carbon hotkey handler unavailable"), 1u);
        apply_hotkey_table(f.backend, {chord(1, "a", true, false, false, false), double_tap(2, ShortcutModifier::shift)});
        // The reason found at spawn is kept by the backend and repeated for chords in later
        // tables. Double taps use the global monitor instead and are not affected.
        const std::vector<HotkeyReportEntry> expected = {{1, GlobalShortcutState::failed, std::string(row.detail)},
                                                         {2, GlobalShortcutState::active, std::nullopt}};
        EXPECT_EQ(f.last_report().results, expected);
        EXPECT_TRUE(f.api.registered().empty());
        // The flags go down, up, down, up, with the clock moved 50 ms after each change: events at
        // 0, 50, 100 and 150 ms. That makes one double tap and must give one activation, not one
        // for each tap.
        for (std::uint64_t flags : {hotkey::kFlagShift, std::uint64_t{0}, hotkey::kFlagShift, std::uint64_t{0}}) {
            f.api.send_global_event({hotkey::GlobalEvent::Type::flags_changed, flags});
            f.clock.advance(50ms);
        }
        EXPECT_EQ(f.activations(), std::vector<std::uint32_t>{2});
    }
}

TEST(HotkeyTable, DoubleTapsAskForTrustOnceAndPollUntilGranted) {
    HotkeyTableFixture f;
    f.spawn();
    f.api.trusted = false;
    // The double tap stands first in the table, yet the report puts chord 6 ahead of it, so the
    // order of a report is not simply the order of the table.
    apply_hotkey_table(f.backend, {double_tap(5, ShortcutModifier::super), chord(6, "n", false, false, false, true)});
    EXPECT_EQ(f.api.prompts(), 1);
    // Chord entries first, then the double taps waiting for permission.
    EXPECT_EQ(f.last_report().results, (std::vector<HotkeyReportEntry>{{6, GlobalShortcutState::active, std::nullopt},
                                                                       {5, GlobalShortcutState::permission_required, std::nullopt}}));
    EXPECT_FALSE(f.api.monitor_installed());
    ASSERT_TRUE(f.backend->trust_deadline.has_value());
    EXPECT_EQ(*f.backend->trust_deadline, f.clock.now() + 2500ms);

    // Before the deadline a poll does nothing; after it, an untrusted check moves the deadline.
    poll_accessibility(f.backend);
    // The prompt counted above was not a plain trust check, so this counter is still zero. It
    // would rise if the poll ignored its deadline.
    EXPECT_EQ(f.api.trust_checks(), 0);
    f.clock.advance(2500ms);
    poll_accessibility(f.backend);
    EXPECT_EQ(f.api.trust_checks(), 1);
    // The next deadline is counted from the time of the check. With checks 2500 ms apart, the
    // first falls at 2500 ms and the next at 5000 ms.
    EXPECT_EQ(*f.backend->trust_deadline, f.clock.now() + 2500ms);

    // Trust granted: the permission entries are replaced by the monitor's, without a new table.
    f.api.trusted = true;
    f.clock.advance(2500ms);
    poll_accessibility(f.backend);
    EXPECT_FALSE(f.backend->trust_deadline.has_value());
    EXPECT_TRUE(f.api.monitor_installed());
    // The new report covers the whole table again, including chord 6, whose state did not change.
    // A receiver can therefore replace its old picture with it.
    EXPECT_EQ(f.last_report().results, (std::vector<HotkeyReportEntry>{{6, GlobalShortcutState::active, std::nullopt},
                                                                       {5, GlobalShortcutState::active, std::nullopt}}));
    // A later table with double taps checks trust again but shows no second dialog.
    apply_hotkey_table(f.backend, {double_tap(7, ShortcutModifier::ctrl)});
    EXPECT_EQ(f.api.prompts(), 1);
    // The three checks are the poll at 2500 ms, the poll at 5000 ms and the one made for this
    // table. The prompt shown for the first table is not among them.
    EXPECT_EQ(f.api.trust_checks(), 3);
}

TEST(HotkeyTable, MissingPromptOptionFallsBackToThePlainCheck) {
    log::ScopedCapture capture;
    HotkeyTableFixture f;
    f.spawn();
    f.api.prompt_option_available = false;
    // Without the option object the prompting call cannot be made, so trust is read by the plain
    // check instead. The user sees no dialog, and the skipped prompt is logged.
    apply_hotkey_table(f.backend, {double_tap(1, ShortcutModifier::alt)});
    EXPECT_EQ(f.api.prompts(), 0);
    EXPECT_EQ(f.api.trust_checks(), 1);
    EXPECT_EQ(capture.count("NSNumber numberWithBool: returned nil; accessibility prompt skipped"), 1u);
}

TEST(HotkeyTable, ANewTableWhileWaitingForTrustDecidesAgain) {
    HotkeyTableFixture f;
    f.spawn();
    f.api.trusted = false;
    apply_hotkey_table(f.backend, {double_tap(1, ShortcutModifier::alt)});
    ASSERT_TRUE(f.backend->trust_deadline.has_value());
    // The second table has no double taps, so both the deadline and the pending list must be
    // cleared. Otherwise a later poll could bring back binding 1, which is no longer in any table.
    apply_hotkey_table(f.backend, {chord(2, "x", true, false, false, false)});
    EXPECT_FALSE(f.backend->trust_deadline.has_value());
    EXPECT_TRUE(f.backend->pending_double_taps.empty());
    EXPECT_EQ(f.last_report().results, (std::vector<HotkeyReportEntry>{{2, GlobalShortcutState::active, std::nullopt}}));
}

TEST(HotkeyTable, ATableWithoutDoubleTapsRemovesTheMonitor) {
    HotkeyTableFixture f;
    f.spawn();
    apply_hotkey_table(f.backend, {double_tap(1, ShortcutModifier::shift)});
    // This check makes sure that the monitor was there to begin with, or its absence after the
    // next table would prove nothing.
    ASSERT_TRUE(f.api.monitor_installed());
    apply_hotkey_table(f.backend, {chord(2, "x", true, false, false, false)});
    EXPECT_FALSE(f.api.monitor_installed());
    // The detector object remains, but with no targets, so nothing from the old table can fire.
    EXPECT_TRUE(f.backend->detector->targets().empty());
}

TEST(HotkeyTable, EnablingTheSameTargetsAgainKeepsTheDetectorState) {
    HotkeyTableFixture f;
    f.spawn();
    apply_hotkey_table(f.backend, {double_tap(1, ShortcutModifier::shift)});
    // The first table's report is thrown away here, so the report read further down must come from
    // the second application.
    f.drain();
    // First tap, then the same table again: the monitor stays and the pending tap survives.
    f.api.send_global_event({hotkey::GlobalEvent::Type::flags_changed, hotkey::kFlagShift});
    f.clock.advance(50ms);
    f.api.send_global_event({hotkey::GlobalEvent::Type::flags_changed, 0});
    // The table arrives between the two taps, 50 ms after the first press. Building a new detector
    // here would forget the first tap, and the second would then count as a first one.
    apply_hotkey_table(f.backend, {double_tap(1, ShortcutModifier::shift)});
    EXPECT_EQ(f.api.monitors_added(), 1);
    EXPECT_EQ(f.last_report().results, (std::vector<HotkeyReportEntry>{{1, GlobalShortcutState::active, std::nullopt}}));
    f.clock.advance(50ms);
    f.api.send_global_event({hotkey::GlobalEvent::Type::flags_changed, hotkey::kFlagShift});
    f.clock.advance(50ms);
    f.api.send_global_event({hotkey::GlobalEvent::Type::flags_changed, 0});
    // The second tap is pressed at 100 ms, 50 ms after the release and the repeated table, and
    // released at 150 ms. One activation shows that the two halves were joined across the repeated
    // table.
    EXPECT_EQ(f.activations(), std::vector<std::uint32_t>{1});
}

TEST(HotkeyTable, WithoutAMonitorDoubleTapsAreReportedFailed) {
    HotkeyTableFixture f;
    f.api.monitor_available = false;
    f.spawn();
    // The state here is failed and not permission_required, so no permission is being waited for.
    // It is the monitor itself that could not be created.
    apply_hotkey_table(f.backend, {double_tap(4, ShortcutModifier::ctrl)});
    EXPECT_EQ(f.last_report().results, (std::vector<HotkeyReportEntry>{
                                           {4, GlobalShortcutState::failed, std::string(macos::kMonitorUnavailable)}}));
}

TEST(HotkeyTable, SpawnAndTableRulesOfTheHost) {
    log::ScopedCapture capture;
    HotkeyTableFixture f;
    // Nothing has been spawned yet, so the backend is null. The table is logged and dropped, not
    // kept for a later spawn.
    apply_hotkey_table(f.backend, {chord(1, "a", true, false, false, false)});
    EXPECT_EQ(capture.count("global hotkey table dropped: backend not running"), 1u);

    f.api.main_thread = false;
    f.spawn();
    EXPECT_EQ(f.backend, nullptr);
    EXPECT_EQ(capture.count("global hotkey backend requested off the main thread"), 1u);
    // The refusal is also reported through the channel, with an unavailable backend and no
    // entries, so the receiving side is not left waiting for a backend that will not come.
    EXPECT_EQ(f.last_report(), (HotkeyReport{GlobalShortcutBackend::unavailable, {}}));

    f.api.main_thread = true;
    // The earlier refusal leaves nothing behind that blocks a second attempt, so the same call now
    // creates the backend.
    f.spawn();
    ASSERT_NE(f.backend, nullptr);
    // The address is remembered so that the next spawn can be shown to keep the running backend. A
    // replacement would lose its registrations.
    auto* first = f.backend.get();
    f.spawn();
    EXPECT_EQ(f.backend.get(), first);
    EXPECT_EQ(capture.count("global hotkey backend already running; spawn ignored"), 1u);

    // Dropping the backend removes the Carbon handler; presses no longer reach it.
    f.backend.reset();
    EXPECT_EQ(f.api.handler_removals(), 1);
    EXPECT_EQ(f.api.press_hot_key({macos::kHotKeySignature, 1}), macos::kEventNotHandledErr);
}

}  // namespace
}  // namespace quorvale::agent::shell::host
