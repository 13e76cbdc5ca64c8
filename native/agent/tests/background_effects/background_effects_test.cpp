// The background-effects task over a real hub, a manual clock, a recording notifier and the
// stand-in power assertions: completion batching, localised texts, the RSS notice, keep-awake.
#include "background_effects/background_effects.hpp"

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "background_effects/keep_awake.hpp"
#include "base/log_capture.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::background_effects {
namespace {

using namespace std::chrono_literals;
using protocol::AgentEvent;
using protocol::DaemonEvent;

// Both calls append to one list, so the tests see notifications in the order they were posted. The
// mutex is needed because the effects task posts from the runtime while the test thread polls
// posted().
class RecordingNotifier final : public Notifier {
public:
    struct Posted {
        std::string title;
        std::string body;
        std::optional<notification::NotificationActions> actions;
        // Tells which of the two calls made the entry. Empty actions cannot tell that, because a
        // completion may come without actions too.
        bool plain = false;
    };

    void completion(std::string title, std::string body, std::optional<notification::NotificationActions> actions) override {
        std::lock_guard lock(mutex_);
        posted_.push_back({std::move(title), std::move(body), std::move(actions), false});
    }
    void plain(std::string title, std::string body) override {
        std::lock_guard lock(mutex_);
        posted_.push_back({std::move(title), std::move(body), std::nullopt, true});
    }
    // Returns a copy made under the lock, so a caller can read it while the task goes on posting.
    // The copy is a temporary: take an element by value if it has to outlive the statement.
    std::vector<Posted> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
};

// In these tests statuses 1 and 5 count as active, 2 does not, and a change to 3 is what produces
// a completion. The fixed folder joins with the name in the expected action path, such as
// "/srv/dl/c.iso".
protocol::TaskDto effect_task(std::string id, std::int32_t status, std::string name) {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.status = status;
    task.file_name = std::move(name);
    task.save_dir = "/srv/dl";
    return task;
}

// The snapshot fills the hub's tables before the effects task is spawned, so these rows are the
// starting state and not changes the task is told about.
protocol::AgentSnapshot seeded(std::vector<protocol::TaskDto> tasks, std::map<std::string, boost::json::value> prefs) {
    protocol::AgentSnapshot snapshot;
    snapshot.daemon.tasks = std::move(tasks);
    snapshot.preferences.values = std::move(prefs);
    return snapshot;
}

// Owns everything the task uses and runs the task for its own lifetime. The constructor body
// spawns it once all members exist, and the destructor stops it before any member is destroyed.
struct EffectsWorld {
    explicit EffectsWorld(protocol::AgentSnapshot initial, bool with_tables = true,
                          std::optional<event_hub::EventReceiver> events = std::nullopt)
        : hub(event_hub::AgentStateTables(std::move(initial))) {
        // The second loader reports missing_fallback whenever it is called, which forces the
        // translator to work without any catalog.
        auto loader = with_tables ? notification::CatalogLoader(&logging::LocaleCatalog::load_embedded)
                                  : notification::CatalogLoader([] {
                                        return Result<std::shared_ptr<const logging::LocaleCatalog>, logging::LocaleError>(
                                            Err(logging::LocaleError(logging::LocaleErrc::missing_fallback, {"en"})));
                                    });
        // The translator is created while the argument of run is being built, on the constructing
        // thread. A test that counts log lines from this step therefore has to start its capture
        // before it makes the world.
        task = async::spawn(runtime->executor(),
                            run(BackgroundEffects{.hub = hub,
                                                  .translator = NotificationTranslator::create(loader, english_env),
                                                  .notifier = notifier,
                                                  .assertions = assertions,
                                                  .clock = &clock,
                                                  .events = std::move(events)},
                                root.child()));
    }
    ~EffectsWorld() {
        // Cancelling root reaches the child token given to run. It has to come before the join,
        // which would otherwise wait for a task that nobody told to stop, and the join has to
        // finish while the clock the task points to still exists.
        root.cancel();
        (void)task.join_blocking();
    }

    void change(protocol::TaskDto task_row) { hub.publish(AgentEvent::daemon(DaemonEvent{std::move(task_row)})); }
    // Builds a fresh DTO with just the given keys, so callers repeat download.keep_awake whenever
    // it is to stay on.
    void set_preferences(std::map<std::string, boost::json::value> values) {
        protocol::AgentPreferencesDto prefs;
        prefs.values = std::move(values);
        hub.publish(AgentEvent::preferences_changed(std::move(prefs)));
    }
    // Tests wait on this before they advance the manual clock. The match is exact: with a deadline
    // left at 800 ms and the clock at 300 ms, the due time is 500 ms away, so asking for 800 ms
    // holds only after the timer has been set again.
    bool flush_due_in(async::Clock::duration delta) { return clock.next_deadline() == clock.now() + delta; }

    // This is the system language the tests rely on: LANG decides the texts when the locale
    // preference is "system".
    MapEnvironment english_env{{"LANG", "en_US.UTF-8"}};
    // Members are destroyed in reverse order, so the runtime outlives the clock, the hub and the
    // join handle declared after it.
    std::unique_ptr<async::Runtime> runtime = testing::make_runtime();
    async::ManualClock clock;
    event_hub::EventHub hub;
    // The notifier and the assertions are shared, so a test can keep its own pointer and inspect
    // what was recorded after the world is gone.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<platform::StandinPowerAssertions> assertions = std::make_shared<platform::StandinPowerAssertions>();
    async::ShutdownToken root;
    async::JoinHandle<void> task;
};

// Keep-awake is on here because the assertions it takes give the tests a visible sign that the
// task has started and read its tables.
const std::map<std::string, boost::json::value> kAwakeEnglish{{"download.keep_awake", true}, {"general.locale", "en"}};

TEST(BackgroundEffectsTest, CompletionsCloseTogetherShareOneLocalisedNotification) {
    // Three tasks are active, with statuses 1, 1 and 5, but the wait below expects two assertions:
    // one of each kind, however many tasks run.
    EffectsWorld world(seeded({effect_task("a", 1, "a.iso"), effect_task("b", 1, "b.iso"), effect_task("c", 5, "c.iso")},
                              kAwakeEnglish));
    // The start has read the table once the assertions for its active tasks are held.
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }));
    // Each completion moves the flush to 800 ms after itself: at 0 it is due at 800, at 300 it
    // moves to 1100, and at 600 it moves to 1400. Advancing 799 ms reaches 1399 with nothing
    // posted, and one more millisecond posts the batch.
    const auto t0 = world.clock.now();
    world.change(effect_task("a", 3, "a.iso"));
    ASSERT_TRUE(testing::eventually([&] { return world.flush_due_in(800ms); }));
    world.clock.advance(300ms);
    world.change(effect_task("b", 3, "b.iso"));
    // Waits until the deadline has moved from 800 to 1100. Without this the clock could advance
    // before b was recorded, and b's 800 ms would count from a later time.
    ASSERT_TRUE(testing::eventually([&] { return world.flush_due_in(800ms); }));
    world.clock.advance(300ms);
    world.change(effect_task("c", 3, "c.iso"));
    ASSERT_TRUE(testing::eventually([&] { return world.flush_due_in(800ms); }));
    EXPECT_EQ(world.clock.next_deadline(), t0 + 1400ms) << "800 ms after the third";
    world.clock.advance(799ms);
    EXPECT_TRUE(world.notifier->posted().empty());
    world.clock.advance(1ms);
    ASSERT_TRUE(testing::eventually([&] { return world.notifier->posted().size() == 1; }));
    const auto posted = world.notifier->posted().front();
    EXPECT_EQ(posted.title, "3 Downloads Complete");
    // The body names the last completion and counts the others, 3 - 1 = 2. The actions below point
    // at that same last file.
    EXPECT_EQ(posted.body, "c.iso and 2 more");
    ASSERT_TRUE(posted.actions.has_value());
    EXPECT_EQ(*posted.actions, (notification::NotificationActions{"/srv/dl/c.iso", "Open File", "Open Folder"}));
    // The last active task left: keep-awake was released.
    EXPECT_TRUE(world.assertions->held().empty());
}

TEST(BackgroundEffectsTest, TheLocalePreferenceChoosesTheTable) {
    // The second name contains a slash on purpose; it matters for the actions checked at the end.
    EffectsWorld world(seeded({effect_task("a", 1, "a.iso"), effect_task("b", 1, "b/x.iso")},
                              {{"download.keep_awake", true}, {"general.locale", "zh-TW"}}));
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }));
    world.change(effect_task("a", 3, "a.iso"));
    ASSERT_TRUE(testing::eventually([&] { return world.flush_due_in(800ms); }));
    world.clock.advance(800ms);
    ASSERT_TRUE(testing::eventually([&] { return world.notifier->posted().size() == 1; }));
    EXPECT_EQ(world.notifier->posted()[0].title, "下載完成");
    EXPECT_EQ(world.notifier->posted()[0].body, "a.iso");
    EXPECT_EQ(world.notifier->posted()[0].actions->open_file_title, "開啟檔案");

    // Published ahead of b's completion, so the new locale is in place before the second batch is
    // flushed. "system" falls back to the LANG of english_env.
    world.set_preferences({{"download.keep_awake", true}, {"general.locale", "system"}});
    world.change(effect_task("b", 3, "b/x.iso"));
    ASSERT_TRUE(testing::eventually([&] { return world.flush_due_in(800ms); }));
    world.clock.advance(800ms);
    ASSERT_TRUE(testing::eventually([&] { return world.notifier->posted().size() == 2; }));
    EXPECT_EQ(world.notifier->posted()[1].title, "Download Complete") << "the system's English";
    EXPECT_FALSE(world.notifier->posted()[1].actions.has_value()) << "a name with a folder carries no path";
}

TEST(BackgroundEffectsTest, WithoutTablesTheEnglishTextsAreUsed) {
    log::ScopedCapture capture;
    EffectsWorld world(seeded({effect_task("a", 1, "a"), effect_task("b", 1, "b")}, kAwakeEnglish), false);
    // Checked without waiting, since the translator is created inside the constructor above.
    EXPECT_EQ(capture.count("notification translations unavailable"), 1u);
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }));
    world.change(effect_task("a", 3, "a"));
    world.change(effect_task("b", 3, "b"));
    // Both conditions are needed. The flush is due in 800 ms as soon as a is recorded, but the
    // assertions go only when no active task is left, so their release shows that b has been
    // handled too and the batch holds two.
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().empty() && world.flush_due_in(800ms); }));
    world.clock.advance(800ms);
    ASSERT_TRUE(testing::eventually([&] { return world.notifier->posted().size() == 1; }));
    EXPECT_EQ(world.notifier->posted()[0].title, "2 Downloads Complete");
    EXPECT_EQ(world.notifier->posted()[0].body, "b and 1 more");
    EXPECT_EQ(world.notifier->posted()[0].actions->open_folder_title, "Open Folder");
}

TEST(BackgroundEffectsTest, SwitchingNotificationsOffDropsTheWaitingBatch) {
    EffectsWorld world(seeded({effect_task("a", 1, "a"), effect_task("b", 1, "b")}, kAwakeEnglish));
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }));
    world.change(effect_task("a", 3, "a"));
    ASSERT_TRUE(testing::eventually([&] { return world.flush_due_in(800ms); }));
    // The test does not wait for this event to be handled before it moves the clock, so the batch
    // has to vanish whether the task sees the switch or the elapsed timer first.
    world.set_preferences({{"download.keep_awake", true}, {"download.notify_on_complete", false}});
    world.clock.advance(800ms);
    // No sleeper means that the flush timer is gone. Checking the notifier alone could not tell a
    // dropped batch from one still waiting.
    ASSERT_TRUE(testing::eventually([&] { return world.clock.sleepers() == 0; }));
    world.change(effect_task("b", 3, "b"));
    // Keep-awake follows the active count to zero, but no completion is recorded.
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().empty(); }));
    // The release above proves that b's change was handled, so an idle clock now means that it
    // started no new batch.
    EXPECT_EQ(world.clock.sleepers(), 0u);
    EXPECT_TRUE(world.notifier->posted().empty());
}

TEST(BackgroundEffectsTest, KeepAwakeFollowsTheActiveCountAndTheSwitchAndLatchesFailures) {
    log::ScopedCapture capture;
    // Status 2 is not active, so no assertion is taken at the start and held() cannot show that
    // the task is ready. The subscriber count is awaited instead.
    EffectsWorld world(seeded({effect_task("a", 2, "a")}, kAwakeEnglish));
    ASSERT_TRUE(testing::eventually([&] { return world.hub.subscriber_count() == 1; }));
    world.change(effect_task("a", 1, "a"));
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }));
    for (const auto& [id, held] : world.assertions->held()) EXPECT_EQ(held.reason, "Quorvale active download");
    world.change(effect_task("b", 5, "b"));  // a second active task takes nothing more
    // Both a and b are still active here, so the release comes from the switch alone.
    world.set_preferences({{"download.keep_awake", false}});
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().empty(); }));
    // The exact list also shows that b, becoming active second, caused no further create. Release
    // follows the order of creation.
    EXPECT_EQ(world.assertions->calls(),
              (std::vector<std::string>{"create PreventUserIdleSystemSleep", "create PreventSystemSleep",
                                        "release PreventUserIdleSystemSleep", "release PreventSystemSleep"}));

    // The second assertion refused: the first is given back and the failure holds...
    world.assertions->refuse(platform::kPreventSystemSleep);
    // The switch goes from off to on with two active tasks, which starts a new attempt: the first
    // assertion is created, the second is refused.
    world.set_preferences(kAwakeEnglish);
    ASSERT_TRUE(testing::eventually([&] { return capture.count("could not inhibit sleep") == 1; }));
    EXPECT_TRUE(world.assertions->held().empty());
    // From here a new attempt would succeed, so an empty held() in the steps below shows the latch
    // at work and not another refusal.
    world.assertions->allow(platform::kPreventSystemSleep);
    // The task reads each task's row when it handles the event, so the steps below wait for each
    // other: changes made at once would be seen as one.
    const auto step = [&](const std::function<void()>& publish) {
        // The count is read before publishing, so the wait is for the log line of this very event
        // and not an earlier one.
        const auto handled = capture.count("task events applied");
        publish();
        ASSERT_TRUE(testing::eventually([&] { return capture.count("task events applied") == handled + 1; }));
    };
    step([&] { world.set_preferences(kAwakeEnglish); });
    EXPECT_TRUE(world.assertions->held().empty()) << "switched on again without being off: no new attempt";
    // The active count starts at 2 (a and b). It goes to 1 when a stops, to 2 with c, and to 1
    // when b stops, so it does not reach zero in these three steps and the latch stays.
    step([&] { world.change(effect_task("a", 2, "a")); });
    step([&] { world.change(effect_task("c", 1, "c")); });  // active stays above zero: nothing to evaluate
    step([&] { world.change(effect_task("b", 2, "b")); });
    EXPECT_TRUE(world.assertions->held().empty()) << "the failure holds";
    // ...until the active count falls to zero and rises again.
    step([&] { world.change(effect_task("c", 2, "c")); });
    // With c stopped the count was 0, which cleared the latch. This takes it from 0 to 1, so a
    // fresh attempt is made and both assertions are held.
    step([&] { world.change(effect_task("a", 1, "a")); });
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }))
        << ::testing::PrintToString(world.assertions->calls());
    const auto calls = world.assertions->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refused PreventSystemSleep"), 1);
    // The three creates are the first start, the attempt whose partner was refused, and the final
    // one after the latch cleared. A retry in between would raise the number.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create PreventUserIdleSystemSleep"), 3)
        << "no attempt while the failure was latched";
}

TEST(BackgroundEffectsTest, ShutdownDropsAPendingBatchAndReleasesKeepAwake) {
    // Held by pointer so that the test can destroy the world midway and still look at what it left
    // behind.
    auto world = std::make_unique<EffectsWorld>(
        seeded({effect_task("a", 1, "a"), effect_task("b", 1, "b")}, kAwakeEnglish));
    ASSERT_TRUE(testing::eventually([&] { return world->assertions->held().size() == 2; }));
    world->change(effect_task("a", 3, "a"));
    ASSERT_TRUE(testing::eventually([&] { return world->flush_due_in(800ms); }));
    // These copies keep the recorders alive past the reset below.
    auto notifier = world->notifier;
    auto assertions = world->assertions;
    // Runs the destructor, which cancels and joins, so the checks after it need no waiting. The
    // clock was not advanced, so the batch was still 800 ms from its flush.
    world.reset();
    EXPECT_TRUE(notifier->posted().empty());
    EXPECT_TRUE(assertions->held().empty());
}

TEST(BackgroundEffectsTest, TheRssNoticeComesOnlyFromADaemonEventSentAsSuch) {
    // The task reads this channel, which lets the test choose the exact form of each event.
    auto [sender, receiver] = async::broadcast<event_hub::SharedEventFrame>(16);
    const auto send = [&sender = sender](protocol::ServiceEvent event) {
        // The frame goes straight into the channel and does not pass through world.hub.
        sender.send(std::make_shared<const protocol::EventFrame>(protocol::EventFrame{.event = std::move(event)}));
    };
    EffectsWorld world(seeded({effect_task("a", 1, "a")}, {{"download.keep_awake", true}, {"general.locale", "zh"}}), true,
                       std::move(receiver));
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().size() == 2; }));
    protocol::WsServerMsg::RssItemsChanged rss;
    rss.notify_titles = {"Episode 1", "Episode 2"};
    const DaemonEvent rss_event{protocol::WsServerMsg{rss}};
    // Sent first, so a notice wrongly made from it would come ahead of the real one and upset the
    // counts checked from here to the end.
    send(protocol::ServiceEvent{AgentEvent::daemon(rss_event)});  // wrapped: no notice
    send(protocol::ServiceEvent{rss_event});
    ASSERT_TRUE(testing::eventually([&] { return world.notifier->posted().size() == 1; }));
    EXPECT_TRUE(world.notifier->posted()[0].plain);
    // The title carries the number of titles, here 2, and the body shows just the first of them.
    EXPECT_EQ(world.notifier->posted()[0].title, "RSS 已添加 2 个下载");
    EXPECT_EQ(world.notifier->posted()[0].body, "Episode 1");

    // This is published on the hub and not sent on the channel, yet the next notice has to be in
    // English.
    world.set_preferences({{"download.keep_awake", true}, {"general.locale", "en"}});
    rss.notify_titles = {"Only"};
    send(protocol::ServiceEvent{DaemonEvent{protocol::WsServerMsg{rss}}});
    ASSERT_TRUE(testing::eventually([&] { return world.notifier->posted().size() == 2; }));
    EXPECT_EQ(world.notifier->posted()[1].title, "RSS added 1 download(s)");
    EXPECT_EQ(world.notifier->posted()[1].body, "Only");

    // The completion switch governs the RSS notice as well: the same event that was announced
    // earlier must now stay silent. The event after it carries an empty title list.
    world.set_preferences({{"download.keep_awake", true}, {"download.notify_on_complete", false}});
    send(protocol::ServiceEvent{rss_event});
    rss.notify_titles.clear();
    send(protocol::ServiceEvent{DaemonEvent{protocol::WsServerMsg{rss}}});
    // The task reads this receiver in order: once the task change behind them is seen, so were they.
    sender.send(world.hub.publish(AgentEvent::daemon(DaemonEvent{effect_task("a", 2, "a")})));
    // Status 2 leaves no active task, so the release marks the point where the two RSS events
    // ahead of it have been read. The count of 2 is then final.
    ASSERT_TRUE(testing::eventually([&] { return world.assertions->held().empty(); }));
    EXPECT_EQ(world.notifier->posted().size(), 2u);
}

}  // namespace
}  // namespace quorvale::agent::background_effects
