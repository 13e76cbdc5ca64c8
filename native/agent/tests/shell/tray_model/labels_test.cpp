// The tray labels service: localised labels, the power-off countdown, visibility, publication on
// change only, and the English labels when no catalog can be loaded.
#include "shell/tray_model/labels.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "../shell_fakes.hpp"

namespace quorvale::agent::shell::tray_model {
namespace {

using testing::FakeEventHub;

// Drives the label service with a fake event hub and a sink that keeps what it is given. A test
// changes hub state or a preference, calls refresh, and reads the sink: the list length shows
// whether a model went out, the last entry what it said. The environment supplies the system
// locale and the loader supplies the catalog, so a test can swap either through the fixture's
// constructor. Models pile up over a test, so counts are totals since construction.
class RecordingSink final : public TrayModelSink {
public:
    void publish(const TrayModel& model) override { models.push_back(model); }
    std::vector<TrayModel> models;
};

struct Fixture {
    explicit Fixture(std::string lang = "en_US.UTF-8", CatalogLoader loader = &logging::LocaleCatalog::load_embedded)
        : environment({{"LANG", std::move(lang)}}),
          sink(std::make_shared<RecordingSink>()),
          labels(sink, std::move(loader), environment) {
        // Visibility needs both flags, so a test hides the tray by clearing one of them.
        hub.with_state([](FakeEventHub::State& s) {
            s.shell.tray_available = true;
            s.shell.resident = true;
        });
    }

    // Calling back() on an empty vector is undefined, so a refresh must have published before this
    // is read.
    const TrayModel& last() const { return sink->models.back(); }

    // Members are initialised in declaration order, and the labels are built from the environment
    // and the sink, so both must stay above them.
    MapEnvironment environment;
    std::shared_ptr<RecordingSink> sink;
    FakeEventHub hub;
    TrayLabels labels;
};

TEST(TrayLabels, PublishesOnlyWhenAnInputChanged) {
    Fixture f;
    f.labels.refresh(f.hub);
    f.labels.refresh(f.hub);
    ASSERT_EQ(f.sink->models.size(), 1u);
    // The nullopt is the cancel entry, absent while no power-off is armed; the closing true is
    // visibility.
    EXPECT_EQ(f.last(), (TrayModel{"Show Window", "Settings", "Pause All", "Resume All", "Restart", "Exit", std::nullopt, true}));
    // An unrelated preference changes nothing; residency does.
    f.hub.set_preference("close_to_tray", "false");
    f.labels.refresh(f.hub);
    EXPECT_EQ(f.sink->models.size(), 1u);
    f.hub.with_state([](FakeEventHub::State& s) { s.shell.resident = false; });
    f.labels.refresh(f.hub);
    ASSERT_EQ(f.sink->models.size(), 2u);
    EXPECT_FALSE(f.last().visible);  // tray available but not resident
}

TEST(TrayLabels, LocaleSettingPicksTheTable) {
    struct Row {
        const char* name;
        std::optional<const char*> locale_json;
        const char* show_window;
        const char* restart;
    };
    const Row rows[] = {
        {"traditional Chinese, with Restart in English", R"("zh_TW")", "顯示主視窗", "Restart"},
        {"simplified Chinese", R"("zh-CN")", "显示主窗口", "重启"},
        {"\"system\" follows the system locale", R"("system")", "显示主窗口", "重启"},
        {"a missing key follows the system locale", std::nullopt, "显示主窗口", "重启"},
        {"a number counts as missing", "42", "显示主窗口", "重启"},
        {"an empty text is a locale of its own (English)", R"("")", "Show Window", "Restart"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A Chinese system locale keeps the two fallbacks apart: rows that follow the system give
        // Chinese, and the empty text gives English.
        Fixture f("zh_CN.UTF-8");
        if (row.locale_json) f.hub.set_preference("general.locale", *row.locale_json);
        f.labels.refresh(f.hub);
        ASSERT_EQ(f.sink->models.size(), 1u);
        EXPECT_EQ(f.last().show_window, row.show_window);
        EXPECT_EQ(f.last().restart, row.restart);
    }
}

TEST(TrayLabels, CancelShutdownFollowsArmingAndTheCountdown) {
    Fixture f;
    f.hub.with_state([](FakeEventHub::State& s) { s.power.armed_delay_secs = 300; });
    f.labels.refresh(f.hub);
    EXPECT_EQ(f.last().cancel_shutdown, "Cancel Shutdown After Downloads");
    // Minutes never roll over into hours: 7500 seconds are 125 minutes and 0 seconds, so the text
    // is 125:00. Zero still shows a countdown.
    const std::pair<std::uint64_t, const char*> countdown[] = {{300, "05:00"}, {299, "04:59"}, {75, "01:15"},
                                                                {3600, "60:00"}, {7500, "125:00"}, {0, "00:00"}};
    for (const auto& [seconds, text] : countdown) {
        // The init-capture copies the structured binding, which not every compiler lets a lambda
        // capture directly.
        f.hub.with_state([&, seconds = seconds](FakeEventHub::State& s) { s.power.countdown_remaining_secs = seconds; });
        f.labels.refresh(f.hub);
        EXPECT_EQ(f.last().cancel_shutdown, std::string("Cancel Shutdown After Downloads (") + text + ")");
    }
    // A countdown without an armed power-off shows no entry; disarming removes it.
    f.hub.with_state([](FakeEventHub::State& s) { s.power.armed_delay_secs.reset(); });
    // The last loop step left the countdown set to 0, so the entry can vanish only because the
    // arming is gone.
    f.labels.refresh(f.hub);
    EXPECT_FALSE(f.last().cancel_shutdown.has_value());
}

TEST(TrayLabels, WithoutASinkNothingIsLoadedOrPublished) {
    int loads = 0;
    FakeEventHub hub;
    TrayLabels labels(nullptr, [&]() {
        ++loads;
        return logging::LocaleCatalog::load_embedded();
    });
    labels.refresh(hub);
    // Covers the constructor as well as refresh, since the counter starts before the labels are
    // built.
    EXPECT_EQ(loads, 0);
}

// Without a catalog the tray must still get a model, or it would stay hidden for good.
TEST(TrayLabels, ACatalogThatCannotLoadStillPublishesEnglishLabels) {
    // Must exist before the fixture: the warning is counted before any refresh, so it is logged
    // during construction.
    log::ScopedCapture capture;
    Fixture f("zh_CN.UTF-8", []() -> Result<std::shared_ptr<const logging::LocaleCatalog>, logging::LocaleError> {
        return Err(logging::LocaleError(logging::LocaleErrc::missing_fallback, {"en"}));
    });
    EXPECT_EQ(capture.count("tray translations unavailable"), 1u);
    // With 59 seconds left the built-in text must still carry the countdown, as 00:59.
    f.hub.with_state([](FakeEventHub::State& s) {
        s.power.armed_delay_secs = 60;
        s.power.countdown_remaining_secs = 59;
    });
    f.labels.refresh(f.hub);
    ASSERT_EQ(f.sink->models.size(), 1u);
    EXPECT_EQ(f.last(), (TrayModel{"Show Window", "Settings", "Pause All", "Resume All", "Restart", "Exit",
                                   "Cancel Shutdown After Downloads (00:59)", true}));
}

}  // namespace
}  // namespace quorvale::agent::shell::tray_model
