// The tray host on the stand-in event loop: the first pass, forwarding of application events,
// the runtime's completion, termination under a running runtime, and failures of the runtime thread.
#include "shell/host/host.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log_capture.hpp"
#include "hotkey/macos/carbon.hpp"

namespace quorvale::agent::shell::host {
namespace {

using namespace std::chrono_literals;

// A runtime that keeps its handles and runs until the test releases it.
class ScriptedRuntime {
public:
    // The returned lambda captures this object by pointer, so the ScriptedRuntime must outlive the
    // thread that runs the entry. Each user declares it before the host, so the host is destroyed
    // first.
    RuntimeEntry entry() {
        return [this](ShellHostHandles handles) -> Result<void, Error> {
            std::unique_lock lock(mutex_);
            // The handles move into shared ownership, so the test can go on using them after the
            // entry has returned. They are stored before started_ is set, both under the lock, so
            // a waiter that sees started_ also sees the handles.
            handles_ = std::make_shared<ShellHostHandles>(std::move(handles));
            started_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets wait_started() and release() in. The
            // predicate tests outcome_ rather than the wake-up itself, so a release() that came
            // before this line is not lost.
            changed_.wait(lock, [&] { return outcome_.has_value(); });
            if (throws_) throw std::runtime_error("runtime blew up");
            return *outcome_;
        };
    }
    // With no arguments the runtime ends in success. Both the outcome and the throw flag are
    // written under one lock, so the entry cannot wake between them and take the wrong exit.
    void release(Result<void, Error> outcome = {}, bool throws = false) {
        std::lock_guard lock(mutex_);
        outcome_.emplace(std::move(outcome));
        throws_ = throws;
        changed_.notify_all();
    }
    std::shared_ptr<ShellHostHandles> wait_started() {
        std::unique_lock lock(mutex_);
        // The wait is bounded so that a runtime that never starts fails the test rather than
        // hanging it. After five seconds without a start, handles_ is still null, which is what
        // the callers' null checks catch.
        changed_.wait_for(lock, 5s, [&] { return started_; });
        return handles_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool throws_ = false;
    std::optional<Result<void, Error>> outcome_;
    std::shared_ptr<ShellHostHandles> handles_;
};

struct Fixture {
    // The sender is passed as it is, while the receiver is moved into the host. From then on
    // channel.second is spent, and tests read actions through the handles the runtime was given.
    explicit Fixture(bool started_at_login = false,
                     std::optional<protocol::TrayUnavailableReason> shown_unavailable = std::nullopt)
        : api(make_api()),
          channel(tray_action_channel()),
          host(TrayHostServices{.toolkit = toolkit,
                                .hotkey_api = api,
                                .clock = clock,
                                .runtime = runtime.entry(),
                                .shown_unavailable = shown_unavailable},
               channel.first, std::move(channel.second), loop.create_proxy(), started_at_login) {}

    // Static, so that tests which build a host by hand can use the same setup. The main-thread
    // flag is needed because a hotkey backend is refused off the main thread.
    static hotkey::macos::StandinMacHotkeyApi make_api() {
        hotkey::macos::StandinMacHotkeyApi api;
        api.main_thread = true;
        return api;
    }

    // Hands the event straight to the host on the test's thread, without running the loop. All
    // calls share one control value, so a test can read what the latest event asked of the loop.
    void handle(HostLoopEvent event) { host.handle_loop_event(std::move(event), control); }

    // The order of these members matters: the host's initialiser uses the toolkit, API, clock,
    // runtime, loop and channel, so all of them must be declared above it. Destruction runs in
    // reverse, so the host goes while they still exist.
    platform::StandinTrayToolkit toolkit;
    hotkey::macos::StandinMacHotkeyApi api;
    async::ManualClock clock;
    ScriptedRuntime runtime;
    TrayEventLoop loop;
    std::pair<TrayActionSender, TrayActionReceiver> channel;
    TrayHost host;
    platform::ControlFlow control;
};

// Takes what is queued now, in order, and returns at the first empty read. It does not wait for
// actions still to come, so call it only once the events of interest have been handled.
std::vector<TrayAction> drain(TrayActionReceiver& receiver) {
    std::vector<TrayAction> out;
    for (;;) {
        auto next = receiver.try_recv();
        if (!next) return out;
        out.push_back(std::move(*next));
    }
}

// A tray that nobody can see (this build's stand-in) still runs the host, but the runtime is told why
// it cannot count on it.
TEST(TrayHost, ATrayThatShowsNothingIsReportedWithItsReason) {
    Fixture f(false, protocol::TrayUnavailableReason::no_display);
    // The first pass both creates the tray and starts the runtime, so the reason for a tray that
    // cannot be seen has to be given to the host when it is built.
    f.handle(platform::LoopStart{});
    EXPECT_TRUE(f.host.has_tray());
    auto handles = f.runtime.wait_started();
    ASSERT_NE(handles, nullptr);
    // The reason travels beside a working tray: has_tray() is true and the action receiver is
    // present, so a runtime cannot infer visibility from the handles alone.
    EXPECT_EQ(handles->tray_unavailable_reason, protocol::TrayUnavailableReason::no_display);
    EXPECT_NE(handles->hotkey_launcher, nullptr);
    EXPECT_TRUE(handles->tray_actions.has_value());
    f.runtime.release();
    // The completion is what makes the host ask the loop to exit. Without one in the queue,
    // run_return() below would have nothing to end it.
    ASSERT_TRUE(f.loop.create_proxy().send_event(RuntimeCompletion{}).ok());
    f.loop.run_return([&](HostLoopEvent event, platform::ControlFlow& control) {
        // The first pass was already handed in directly, so a start event delivered by the loop
        // itself is skipped here.
        if (std::holds_alternative<platform::LoopStart>(event)) return;
        f.host.handle_loop_event(std::move(event), control);
    });
    // finish() joins the runtime thread and passes on its result. The runtime was released above
    // with a success, so the join can end and the result is ok.
    EXPECT_TRUE(f.host.finish().ok());
}

TEST(TrayHost, FirstPassBuildsTheTrayThenStartsTheRuntimeWithItsHandles) {
    Fixture f(/*started_at_login=*/true);
    f.handle(platform::LoopStart{});
    EXPECT_TRUE(f.host.has_tray());
    // The runtime runs on its own thread, so the handles may not be there yet when the first pass
    // returns. This wait is the point from which the test may look at them.
    auto handles = f.runtime.wait_started();
    ASSERT_NE(handles, nullptr);
    EXPECT_NE(handles->tray_model_sink, nullptr);
    EXPECT_NE(handles->hotkey_launcher, nullptr);
    ASSERT_TRUE(handles->tray_actions.has_value());
    EXPECT_FALSE(handles->tray_unavailable_reason.has_value());
    EXPECT_TRUE(handles->started_at_login);

    // A second start event is not a first pass.
    f.handle(platform::LoopStart{});

    // Re-open (windows visible or not) shows the window; open URLs forwards the list, empty too.
    f.handle(platform::ReopenEvent{true});
    f.handle(platform::OpenUrlsEvent{{"magnet:?xt=urn:btih:abc", "https://example.com/a.zip"}});
    f.handle(platform::OpenUrlsEvent{{}});
    // Three forwarded events must give exactly three actions in the order handled. The repeated
    // start event adds none, and the empty URL list still produces an action of its own.
    EXPECT_EQ(drain(*handles->tray_actions),
              (std::vector<TrayAction>{TrayAction::of(TrayAction::Kind::ShowWindow),
                                       TrayAction::open_urls({"magnet:?xt=urn:btih:abc", "https://example.com/a.zip"}),
                                       TrayAction::open_urls({})}));

    // A model from the runtime reaches the tray; the runtime's completion removes it and exits.
    handles->tray_model_sink->publish({"A", "B", "C", "D", "E", "F", std::nullopt, true});
    // The model is published before this completion is queued, because handling the completion
    // takes the tray down and a later model would have no tray to reach.
    ASSERT_TRUE(f.loop.create_proxy().send_event(RuntimeCompletion{}).ok());  // stands for the thread's own post
    f.runtime.release();
    f.loop.run_return([&](HostLoopEvent event, platform::ControlFlow& control) {
        if (std::holds_alternative<platform::LoopStart>(event)) return;
        f.host.handle_loop_event(std::move(event), control);
    });
    EXPECT_EQ(f.toolkit.item_text(f.toolkit.item_ids()[0]), "A");
    EXPECT_FALSE(f.host.has_tray());
    EXPECT_TRUE(f.host.runtime_finished());
    EXPECT_TRUE(f.host.finish().ok());
}

TEST(TrayHost, WithoutATrayTheRuntimeStillStartsAndModelsAreDropped) {
    Fixture f;
    // The failure has to be set before the start event, since that is when the status item is
    // created.
    f.toolkit.fail_status_item = "no status bar";
    f.handle(platform::LoopStart{});
    EXPECT_FALSE(f.host.has_tray());
    auto handles = f.runtime.wait_started();
    ASSERT_NE(handles, nullptr);
    // No sink is handed out when there is no tray, so a runtime must test it for null before
    // publishing. The hotkey launcher does not depend on the tray and is still given.
    EXPECT_EQ(handles->tray_model_sink, nullptr);
    EXPECT_EQ(handles->tray_unavailable_reason, protocol::TrayUnavailableReason::init_failed);
    EXPECT_NE(handles->hotkey_launcher, nullptr);

    // Both events are put in by hand, as a late sender could still post them. With no tray they
    // must leave the toolkit untouched, hence the zero counts of menus and label changes below.
    f.handle(platform::UserEvent<TrayLoopEvent>{ModelUpdate{{"A", "B", "C", "D", "E", "F", std::nullopt, true}}});
    f.handle(platform::UserEvent<TrayLoopEvent>{MenuRequest{}});
    EXPECT_EQ(f.toolkit.menu_pop_ups(), 0);
    EXPECT_EQ(f.toolkit.label_sets(), 0);
    f.runtime.release();
    // No completion event was handled here. Releasing the runtime is enough for finish() to join
    // its thread and return the success.
    EXPECT_TRUE(f.host.finish().ok());
}

TEST(TrayHost, MenuRequestsPopTheMenuAndHotkeyEventsReachTheBackend) {
    Fixture f;
    f.handle(platform::LoopStart{});
    auto handles = f.runtime.wait_started();
    f.handle(platform::UserEvent<TrayLoopEvent>{MenuRequest{}});
    EXPECT_EQ(f.toolkit.menu_pop_ups(), 1);

    // The spawn event carries the reporter end of this channel, and the host creates the backend
    // when it handles the event. Until then there is no backend for a table to reach.
    auto channel = hotkey::hotkey_channel();
    f.handle(platform::UserEvent<TrayLoopEvent>{HotkeySpawn{channel.reporter}});
    ASSERT_NE(f.host.hotkey_backend(), nullptr);
    // Trust is withdrawn before the table arrives, so its double tap cannot be watched yet and the
    // host must schedule a poll.
    f.api.trusted = false;
    f.handle(platform::UserEvent<TrayLoopEvent>{
        HotkeyTable{{{1, protocol::ShortcutTrigger::double_tap(protocol::ShortcutModifier::ctrl)}}}});
    // Waiting for trust: the loop is told to wake at the poll deadline.
    EXPECT_EQ(f.control.kind, platform::ControlFlow::Kind::wait_until);
    // An exact comparison works because the manual clock stands still between handling the table
    // and this check.
    EXPECT_EQ(f.control.deadline, f.clock.now() + kTrustPollInterval);
    f.api.trusted = true;
    // The clock moves to exactly the deadline, not past it, so the poll must count a deadline that
    // has just been reached as due. Once trust is found, no deadline is left and control goes back
    // to a plain wait.
    f.clock.advance(kTrustPollInterval);
    f.handle(platform::ResumeTimeReached{});
    EXPECT_EQ(f.control.kind, platform::ControlFlow::Kind::wait);
    EXPECT_TRUE(f.api.monitor_installed());
    f.runtime.release();
    EXPECT_TRUE(f.host.finish().ok());
    EXPECT_EQ(f.host.hotkey_backend(), nullptr);  // dropped after the loop
}

TEST(TrayHost, AfterTheRuntimeCompletedTheLoopEndWaitsForNothing) {
    // The capture is declared before the fixture, so it is in place for the host's whole life and
    // is removed only after the host is destroyed.
    log::ScopedCapture capture;
    Fixture f;
    f.handle(platform::LoopStart{});
    auto handles = f.runtime.wait_started();
    f.runtime.release();
    // Handling the completion marks the runtime as finished, removes the tray and asks for exit.
    // The end of the loop that follows must then neither signal the runtime nor wait for it.
    f.handle(platform::UserEvent<TrayLoopEvent>{RuntimeCompletion{}});
    EXPECT_TRUE(f.control.is_exit());
    EXPECT_FALSE(f.host.has_tray());
    f.handle(platform::LoopDestroyed{});
    EXPECT_TRUE(f.control.is_exit());
    // The absence of a log line alone would not show that no signal was sent, so the action queue
    // is checked as well.
    EXPECT_TRUE(drain(*handles->tray_actions).empty());  // no SessionEnd
    EXPECT_EQ(capture.count("agent runtime finished during session end"), 0u);
    EXPECT_TRUE(f.host.finish().ok());
}

TEST(TrayHost, TerminationUnderARunningRuntimeSendsSessionEndAndWaits) {
    log::ScopedCapture capture;
    Fixture f;
    f.handle(platform::LoopStart{});
    auto handles = f.runtime.wait_started();
    // The runtime ends as soon as it sees SessionEnd, as the shell's Exit handling makes it.
    std::thread runtime_side([&] {
        auto action = [&]() -> std::optional<TrayAction> {
            // The poll sleeps 1 ms up to 5000 times, so it gives up after at least five seconds.
            // An empty result then fails the comparison below, but release() is still called and
            // nothing hangs.
            for (int i = 0; i < 5000; ++i) {
                if (auto next = handles->tray_actions->try_recv(); next) return *next;
                std::this_thread::sleep_for(1ms);
            }
            return std::nullopt;
        }();
        EXPECT_EQ(action, TrayAction::of(TrayAction::Kind::SessionEnd));
        f.runtime.release();
    });
    // This call sends SessionEnd and then waits for the completion signal. The thread above must
    // already be running, or nobody would release the runtime during the wait.
    f.handle(platform::LoopDestroyed{});
    // Joining comes before the local objects the thread refers to go out of scope. Destroying a
    // std::thread that is still joinable would end the process.
    runtime_side.join();
    EXPECT_EQ(capture.count("agent runtime finished during session end"), 1u);
    EXPECT_FALSE(f.host.has_tray());
    EXPECT_TRUE(f.host.finish().ok());
}

TEST(TrayHost, AHostDestroyedBeforeItsFinishStepEndsTheRuntimeAndJoinsIt) {
    log::ScopedCapture capture;
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    ScriptedRuntime runtime;
    TrayEventLoop loop;
    auto [sender, receiver] = tray_action_channel();
    // An optional lets the test destroy the host at a chosen moment while the runtime, loop and
    // log capture are still alive.
    std::optional<TrayHost> host;
    host.emplace(TrayHostServices{toolkit, api, clock, runtime.entry()}, sender, std::move(receiver),
                 loop.create_proxy(), false);
    platform::ControlFlow control;
    host->handle_loop_event(platform::LoopStart{}, control);
    auto handles = runtime.wait_started();
    ASSERT_NE(handles, nullptr);
    // The runtime ends when it sees SessionEnd, as the shell's Exit handling makes it.
    std::thread runtime_side([&] {
        for (int i = 0; i < 5000; ++i) {
            if (auto next = handles->tray_actions->try_recv(); next) {
                EXPECT_EQ(*next, TrayAction::of(TrayAction::Kind::SessionEnd));
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // The release stands after the loop, so it is reached whether or not an action was seen.
        // The runtime thread can therefore end in either case.
        runtime.release();
    });
    // No finish step: the loop ended some other way. The process must go on.
    host.reset();
    runtime_side.join();
    // The count of zero shows that the teardown got the thread back by joining it and did not have
    // to detach it.
    EXPECT_EQ(capture.count("agent runtime thread left running at tray host teardown; detached"), 0u);
}

TEST(TrayHost, ARuntimeOverTheSessionEndBudgetIsCutOff) {
    log::ScopedCapture capture;
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    ScriptedRuntime runtime;
    TrayEventLoop loop;
    auto [sender, receiver] = tray_action_channel();
    // The fields are given by position, so the thread starter must be spelled out to reach the
    // budget behind it. The short 30 ms keeps the wait brief, as the runtime is not released until
    // after it.
    TrayHost host(TrayHostServices{toolkit, api, clock, runtime.entry(), &start_named_thread, 30ms}, sender,
                  std::move(receiver), loop.create_proxy(), false);
    platform::ControlFlow control;
    host.handle_loop_event(platform::LoopStart{}, control);
    auto handles = runtime.wait_started();
    { auto gone = std::move(*handles->tray_actions); }  // the shell task has already let go of its receiver
    // Two things happen in this call: the send finds the receiver gone, which is logged, and the
    // wait for completion still takes place and runs over its budget. The manual clock is never
    // advanced, so the wait must be measured in real time.
    host.handle_loop_event(platform::LoopDestroyed{}, control);
    EXPECT_EQ(capture.count("agent runtime closed before session-end tray action"), 1u);
    ASSERT_EQ(capture.count("agent runtime exceeded session-end shutdown budget; daemon cleanup may be interrupted"), 1u);
    // The budget is logged as a field and not as part of the message, so the matching record is
    // looked up to check that 30 ms was really the value used.
    for (const auto& record : capture.records()) {
        if (record.message.starts_with("agent runtime exceeded")) {
            EXPECT_EQ(record.field("budget_ms"), "30");
        }
    }
    // The cut-off only ends the wait, and the thread is still parked. It must be released before
    // finish(), which joins it and returns its ordinary success.
    runtime.release();
    EXPECT_TRUE(host.finish().ok());
}

TEST(TrayHost, ACompletionChannelClosedWithoutASignalIsReported) {
    log::ScopedCapture capture;
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    TrayEventLoop loop;
    auto [sender, receiver] = tray_action_channel();
    // A thread that never runs the body: everything handed to it is dropped unused.
    ThreadStarter idle_thread = [](std::function<void()>) -> Result<std::thread, std::error_code> {
        // The start itself succeeds, but the body is an unused argument and is destroyed unrun.
        // The sending end of the completion channel goes with it, so the host sees the channel
        // close without a signal.
        return std::thread([] {});
    };
    TrayHost host(TrayHostServices{toolkit, api, clock, [](ShellHostHandles) -> Result<void, Error> { return {}; }, idle_thread},
                  sender, std::move(receiver), loop.create_proxy(), false);
    platform::ControlFlow control;
    host.handle_loop_event(platform::LoopStart{}, control);
    host.handle_loop_event(platform::LoopDestroyed{}, control);
    EXPECT_EQ(capture.count("agent runtime completion channel closed without a session-end completion signal"), 1u);
    // The thread can be joined but never produced a result. finish() reports this with the same
    // error as a runtime that threw.
    auto joined = host.finish();
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().display(), "quorvale-agent runtime thread panicked");
}

TEST(TrayHost, ARuntimeThreadThatCannotStartStopsTheLoopAtOnce) {
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    TrayEventLoop loop;
    auto [sender, receiver] = tray_action_channel();
    ThreadStarter no_threads = [](std::function<void()>) -> Result<std::thread, std::error_code> {
        return Err(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    TrayHost host(TrayHostServices{toolkit, api, clock, [](ShellHostHandles) -> Result<void, Error> { return {}; }, no_threads},
                  sender, std::move(receiver), loop.create_proxy(), false);
    platform::ControlFlow control;
    // One start event goes through the whole failure: the tray is built, the thread fails to
    // start, the tray is removed again and exit is requested. A removal count of one shows that
    // the tray did exist for a moment.
    host.handle_loop_event(platform::LoopStart{}, control);
    EXPECT_TRUE(control.is_exit());
    EXPECT_TRUE(host.runtime_finished());
    EXPECT_FALSE(host.has_tray());
    EXPECT_EQ(toolkit.status_item_removals(), 1);
    ASSERT_TRUE(host.spawn_error().has_value());
    auto joined = host.finish();
    ASSERT_FALSE(joined.ok());
    // There is no thread to join here, so finish() returns the start error. The search runs over
    // the whole error chain because the thread's name need not be in the outermost message.
    EXPECT_NE(format_error_chain(joined.error()).find("quorvale-agent-runtime"), std::string::npos);
}

// A runtime that panics must still end the loop, and main learns of it at the join.
TEST(TrayHost, APanickingRuntimeStillCompletesAndEndsTheLoop) {
    log::ScopedCapture capture;
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    auto result = run_event_loop({"quorvale-agent"},
                                 TrayHostServices{toolkit, api, clock,
                                                  [](ShellHostHandles) -> Result<void, Error> {
                                                      // The exception must be caught on the runtime
                                                      // thread, since one that escapes a std::thread ends
                                                      // the process. It is logged, the loop is still told
                                                      // of the completion, and the caller gets an error.
                                                      throw std::runtime_error("runtime blew up");
                                                  }},
                                 [] { return std::make_unique<TrayEventLoop>(); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "quorvale-agent runtime thread panicked");
    EXPECT_EQ(capture.count("agent runtime panicked"), 1u);
    EXPECT_EQ(toolkit.status_item_removals(), 1);
}

TEST(TrayHost, RunEventLoopRunsTheRuntimeAndReturnsItsResult) {
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    bool saw_login = false;
    auto result = run_event_loop({"quorvale-agent", "--autostart"},
                                 TrayHostServices{toolkit, api, clock,
                                                  [&](ShellHostHandles handles) -> Result<void, Error> {
                                                      // Written on the runtime's side and read by the test
                                                      // only after run_event_loop() has returned the
                                                      // runtime's result. The value comes from the
                                                      // --autostart argument.
                                                      saw_login = handles.started_at_login;
                                                      handles.tray_model_sink->publish(
                                                          {"Show", "Set", "Pause", "Resume", "Re", "Ex", std::nullopt, true});
                                                      // An error returned by the runtime keeps its own
                                                      // text on the way out, unlike a thrown exception,
                                                      // which is replaced by the general message about a
                                                      // panic.
                                                      return Err(Error::message("agent failed"));
                                                  }},
                                 [] { return std::make_unique<TrayEventLoop>(); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "agent failed");
    EXPECT_TRUE(saw_login);
    EXPECT_EQ(toolkit.status_item_removals(), 1);
}

TEST(TrayHost, WithoutAnEventLoopTheRuntimeRunsHereWithoutATray) {
    log::ScopedCapture capture;
    platform::StandinTrayToolkit toolkit;
    auto api = Fixture::make_api();
    async::ManualClock clock;
    std::optional<ShellHostHandles> seen;
    auto result = run_event_loop({"x", "--autostart"},
                                 TrayHostServices{toolkit, api, clock,
                                                  [&](ShellHostHandles handles) -> Result<void, Error> {
                                                      // The handles are moved out so that they can be
                                                      // examined after the runtime has returned.
                                                      seen = std::move(handles);
                                                      return {};
                                                  }},
                                 []() -> std::unique_ptr<TrayEventLoop> { throw std::runtime_error("no display"); });
    // The factory's exception does not reach the caller. It is logged once, and the outcome is the
    // runtime's own result.
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(capture.count("tray event loop unavailable; running without tray"), 1u);
    ASSERT_TRUE(seen.has_value());
    // With no loop to post to, the sink, the launcher and the action receiver are all absent. The
    // login flag does not depend on the loop and still comes through.
    EXPECT_EQ(seen->tray_model_sink, nullptr);
    EXPECT_EQ(seen->hotkey_launcher, nullptr);
    EXPECT_FALSE(seen->tray_actions.has_value());
    EXPECT_EQ(seen->tray_unavailable_reason, protocol::TrayUnavailableReason::init_failed);
    EXPECT_TRUE(seen->started_at_login);
    EXPECT_FALSE(toolkit.status_item().has_value());
}

}  // namespace
}  // namespace quorvale::agent::shell::host
