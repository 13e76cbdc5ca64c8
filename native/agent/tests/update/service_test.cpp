/*
 * Drives the update service through checks, downloads, installs and its periodic loop, with a
 * scripted release lookup and a hand-moved clock in place of the network and real time. A test
 * queues answers first and then calls the service, whose lookup takes them in order. The result is
 * judged from the service's own status, the copy in the event hub and the number of events
 * published. No site answers at the configured addresses, so a download that starts here ends as
 * failed. The periodic tests add a loop that sleeps on the same clock and must be back asleep
 * before time moves again.
 */
#include "update/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::update {
namespace {

namespace net = boost::asio;
using protocol::ManualUpdateReason;
using protocol::UpdateFailureKind;
using protocol::UpdatePhase;
using testing::eventually;
using testing::run;

// The odd 123 ms at the end shows that the check time keeps its milliseconds and is not cut to
// whole seconds.
constexpr std::chrono::system_clock::time_point kWallTime{std::chrono::milliseconds(1'765'000'000'123)};

// With with_candidate false the release is known and newer but has no package the service could
// download itself; tests pair that with a manual reason.
CheckOutcome newer_release(std::string version = "0.7.0", bool with_candidate = true) {
    CheckOutcome outcome;
    outcome.has_update = true;
    outcome.latest = LatestRelease{.version = version, .tag = "v" + version,
                                   .asset = ReleaseAsset{.name = "q-" + version + ".zip", .download_url = "https://quorvale.app/q.zip", .size = 42}};
    outcome.download_url = "https://quorvale.app/q.zip";
    outcome.notes = {{version, "2026-12-01", "notes"}};
    if (with_candidate) {
        outcome.candidate = UpdateCandidate{.version = version, .tag = "v" + version, .asset_name = "q-" + version + ".zip",
                                            .sha256 = std::string(64, 'a'), .size = 42};
    }
    return outcome;
}

CheckOutcome same_release() {
    CheckOutcome outcome;
    // Equal to the fixture's running version, and has_update keeps its default, so a check ends as
    // up to date.
    outcome.latest = LatestRelease{.version = "0.6.3", .tag = "v0.6.3"};
    return outcome;
}

// A release lookup whose answers the test queues; each lookup waits `hold` on the test's clock.
struct ScriptedLookup {
    // Guards answers and channels: the lookup runs on the runtime's executor while the test thread
    // queues and counts.
    std::mutex mutex;
    std::deque<Result<CheckOutcome, UpdateError>> answers;
    // Gets one entry as a lookup begins, before any hold, so calls() also counts lookups that are
    // still waiting.
    std::vector<std::string> channels;
    async::Clock::duration hold{};

    void answer(Result<CheckOutcome, UpdateError> result) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(result));
    }
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return channels.size();
    }
};

class UpdateServiceTest : public ::testing::Test {
protected:
    UpdateServiceTest() {
        clock_.set_system_time(kWallTime);
        make_service({});
    }

    // Replaces the hub, the subscription and the service together, so a test calls it before it
    // starts anything on the service. lookup_ stays, and with it the answers already queued.
    void make_service(std::map<std::string, boost::json::value> preferences,
                      std::optional<ManualUpdateReason> preset = std::nullopt) {
        protocol::AgentSnapshot snapshot;
        snapshot.preferences.values = std::move(preferences);
        hub_ = event_hub::EventHub(event_hub::AgentStateTables(std::move(snapshot)));
        // Subscribed before the service exists, so an event published during its creation would be
        // counted too.
        events_ = hub_.subscribe();
        // The lookup holds a shared reference to the script, so a run still in progress keeps it
        // alive. The clock is held by plain pointer and must outlive each lookup.
        auto lookup = lookup_;
        auto* clock = &clock_;
        service_ = UpdateService::create(UpdateServiceConfig{
            .executor = runtime_->executor(),
            .agent_data_dir = data_dir_.path(),
            .install_context = {.asset_keys = {"linux_x64"}, .component = ReleaseComponent::server,
                                .preset_reason = preset, .kind = protocol::InstallKind::server_binary},
            .deployment = {.sites = {"http://127.0.0.1:1/", "http://127.0.0.1:2"}, .changelog_page = "https://quorvale.app/changelog"},
            .hub = hub_,
            .planner = nullptr,
            .quit_requester = [] {},
            .clock = &clock_,
            .running_version = "0.6.3",
            .lookup = [lookup, clock](std::shared_ptr<UpdateService>, std::string channel)
                -> net::awaitable<Result<CheckOutcome, UpdateError>> {
                async::Clock::duration hold;
                {
                    // The inner block frees the mutex before the coroutine suspends. Held across
                    // the wait, it would block calls() and might be unlocked on another thread.
                    std::lock_guard lock(lookup->mutex);
                    lookup->channels.push_back(channel);
                    hold = lookup->hold;
                }
                // Without a hold there is no sleep at all, so sleepers() counts only deliberate
                // holds and the periodic loop.
                if (hold.count() > 0) co_await clock->sleep_for(hold);
                std::lock_guard lock(lookup->mutex);
                // A lookup the test did not plan for fails at once instead of hanging, which makes
                // an extra check visible as an error.
                if (lookup->answers.empty()) co_return Err(UpdateError::invalid_response("no scripted answer"));
                auto answer = std::move(lookup->answers.front());
                lookup->answers.pop_front();
                co_return answer;
            },
        });
    }

    // Events published since the last call.
    std::size_t published() {
        // Reading drains the receiver, so tests also call this just to discard what earlier steps
        // published.
        std::size_t count = 0;
        while (events_.try_recv().ok()) ++count;
        return count;
    }
    // Read from the hub and not the service, so comparing the two proves that a change reached the
    // shared tables.
    protocol::UpdateStatusDto hub_status() { return hub_.lock().tables().view().update; }

    Result<protocol::UpdateStatusDto, UpdateError> check(std::optional<std::string> channel) {
        return run(*runtime_, service_->check_rpc(std::move(channel)));
    }

    // Members are destroyed from the bottom up: the fixture lets go of the service first, while
    // the hub, the clock, the runtime and the data directory still exist.
    test_files::TempDir data_dir_;
    std::unique_ptr<async::Runtime> runtime_ = testing::make_runtime();
    async::ManualClock clock_;
    std::shared_ptr<ScriptedLookup> lookup_ = std::make_shared<ScriptedLookup>();
    event_hub::EventHub hub_{event_hub::AgentStateTables(protocol::AgentSnapshot{})};
    event_hub::EventReceiver events_ = hub_.subscribe();
    std::shared_ptr<UpdateService> service_;
};

TEST_F(UpdateServiceTest, StartsIdleWithTheInstallAndTheChangelogPage) {
    const auto status = service_->status_snapshot();
    EXPECT_EQ(status.phase, UpdatePhase::idle);
    EXPECT_EQ(status.current_version, "0.6.3");
    EXPECT_EQ(status.install_kind, protocol::InstallKind::server_binary);
    EXPECT_EQ(status.release_page_url, "https://quorvale.app/changelog");
    EXPECT_EQ(service_->update_sites(), (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
    EXPECT_EQ(published(), 0u);
}

TEST_F(UpdateServiceTest, ChannelsAreTrimmedAndOnlyTheTwoKnownOnesAreChecked) {
    // With no preference stored, an empty channel and a missing one both mean "stable".
    const struct {
        std::optional<std::string> asked;
        const char* checked;
    } accepted[] = {{" frontier ", "frontier"}, {"\tstable\n", "stable"}, {"", "stable"}, {std::nullopt, "stable"}};
    for (const auto& row : accepted) {
        lookup_->answer(same_release());
        auto status = check(row.asked);
        ASSERT_TRUE(status.ok()) << status.error().display();
        EXPECT_EQ(status->channel, row.checked);
        EXPECT_EQ(lookup_->channels.back(), row.checked);
    }
    // Discards the events of the accepted checks, so the zero expected at the end speaks for the
    // refusals alone.
    published();
    const std::size_t lookups = lookup_->calls();
    // The second text is the one the error carries: surrounding space is trimmed but case is left
    // alone, so " FRONTIER\n" is reported as "FRONTIER" and not accepted as "frontier".
    const std::pair<const char*, const char*> refusals[] = {
        {"beta", "beta"}, {"Stable", "Stable"}, {" FRONTIER\n", "FRONTIER"}, {"frontier2", "frontier2"}};
    for (const auto& [refused, shown] : refusals) {
        SCOPED_TRACE(refused);
        auto status = check(std::string(refused));
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), UpdateError::unknown_channel(shown));
        EXPECT_EQ(status.error().rpc_data().field, "channel");
    }
    // A refusal comes before the lookup and before any change of status.
    EXPECT_EQ(lookup_->calls(), lookups);
    EXPECT_EQ(published(), 0u);
}

TEST_F(UpdateServiceTest, WithoutAChannelTheStoredPreferenceIsUsed) {
    // The preference is read from the hub's snapshot, so it has to be in place when the hub is
    // built.
    make_service({{"general.update_channel", "frontier"}});
    lookup_->answer(same_release());
    ASSERT_TRUE(check(std::nullopt).ok());
    EXPECT_EQ(lookup_->channels.back(), "frontier");
}

TEST_F(UpdateServiceTest, AnAppliedCheckFillsTheStatusAndPublishesEachChangeOnce) {
    lookup_->answer(newer_release());
    auto status = check("stable");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->phase, UpdatePhase::available);
    EXPECT_TRUE(status->has_update);
    EXPECT_EQ(status->latest_version, "0.7.0");
    EXPECT_EQ(status->asset_name, "q-0.7.0.zip");
    EXPECT_EQ(status->asset_size, 42u);
    EXPECT_EQ(status->download_url, "https://quorvale.app/q.zip");
    // An applied check replaces the configured changelog page with the one on the first update
    // site.
    EXPECT_EQ(status->release_page_url, "http://127.0.0.1:1/changelog");
    ASSERT_EQ(status->notes.size(), 1u);
    EXPECT_EQ(status->notes[0], (protocol::ReleaseNoteDto{"0.7.0", "2026-12-01", "notes"}));
    EXPECT_EQ(status->checked_at_ms, 1'765'000'000'123u);
    EXPECT_EQ(published(), 2u);  // checking, then available
    EXPECT_EQ(hub_status(), *status);

    // The same change twice publishes once.
    service_->with_state([](UpdateState& state) { state.status.error_detail = "x"; });
    // The second call leaves the status equal to what it was. Publishing depends on a difference,
    // not on with_state being called.
    service_->with_state([](UpdateState& state) { state.status.error_detail = "x"; });
    EXPECT_EQ(published(), 1u);

    lookup_->answer(same_release());
    status = check("stable");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->phase, UpdatePhase::up_to_date);
    EXPECT_FALSE(status->has_update);
    // An up-to-date result must clear what the 0.7.0 check left behind, or clients would see an
    // asset that is no longer on offer.
    EXPECT_EQ(status->asset_name, "");
    EXPECT_EQ(status->asset_size, 0u);
    EXPECT_TRUE(status->notes.empty());
    // The candidate went along with the status fields, so there is nothing to download.
    auto refused = run(*runtime_, service_->download_rpc());
    EXPECT_EQ(refused.error(), UpdateError::no_update());
}

TEST_F(UpdateServiceTest, AFailedClientCheckKeepsTheLastOutcomeAndNamesTheFailure) {
    // Failures to reach a site or to get a good HTTP status count as network failures, as does a
    // missing client. A reply that arrived but could not be read is unknown.
    const struct {
        UpdateError error;
        UpdateFailureKind failure;
    } rows[] = {
        {UpdateError::request("connection refused"), UpdateFailureKind::network},
        {UpdateError::http_status(502), UpdateFailureKind::network},
        {UpdateError::client_unavailable("no curl"), UpdateFailureKind::network},
        {UpdateError::invalid_response("duplicate field `version`"), UpdateFailureKind::unknown},
    };
    // Gives the failed checks an outcome to preserve: after each one, has_update and 0.7.0 must
    // still be there.
    lookup_->answer(newer_release());
    ASSERT_TRUE(check("stable").ok());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.display());
        lookup_->answer(Err(row.error));
        auto status = check("stable");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), row.error);
        const auto now = service_->status_snapshot();
        EXPECT_EQ(now.phase, UpdatePhase::failed);
        EXPECT_EQ(now.failure, row.failure);
        EXPECT_EQ(now.error_detail, row.error.display());
        EXPECT_TRUE(now.has_update);
        EXPECT_EQ(now.latest_version, "0.7.0");
    }
    // The candidate of the last applied check is still there: the download starts without a check.
    const std::size_t lookups = lookup_->calls();
    // Opened before the install starts, because the download task may log its warning at any time
    // after that.
    log::ScopedCapture capture;
    auto started = run(*runtime_, service_->install_rpc());
    ASSERT_TRUE(started.ok()) << started.error().display();
    EXPECT_EQ(started->phase, UpdatePhase::downloading);
    EXPECT_TRUE(started->install_pending);
    // Starting the download clears the failure left by the last row of the loop above.
    EXPECT_EQ(started->failure, std::nullopt);
    EXPECT_EQ(lookup_->calls(), lookups);
    // No site answers here: the download task itself ends the run as failed and says why.
    ASSERT_TRUE(eventually([&] { return service_->status_snapshot().phase == UpdatePhase::failed; }));
    // Taken once the phase is failed; the warning must carry the same text as this status, and the
    // pending install must be dropped.
    const auto failed = service_->status_snapshot();
    EXPECT_FALSE(failed.install_pending);
    EXPECT_TRUE(failed.error_detail.starts_with("download ")) << failed.error_detail;
    bool warned = false;
    for (const auto& record : capture.records()) {
        EXPECT_NE(record.message, "service not built into this agent");
        warned = warned || (record.message == "update download failed" && record.field("error") == failed.error_detail);
    }
    EXPECT_TRUE(warned);
}

// Unlike a client's check, a background one hides its failure: the caller gets the error, but the
// status goes back to the available release.
TEST_F(UpdateServiceTest, AFailedBackgroundCheckPutsTheWholeStatusBack) {
    lookup_->answer(newer_release());
    ASSERT_TRUE(check("stable").ok());
    const auto before = service_->status_snapshot();
    published();
    lookup_->answer(Err(UpdateError::http_status(503)));
    // The second argument marks the check as a background one. It asks for "frontier" while the
    // status holds "stable", so the comparison below also proves that the channel is restored.
    auto failed = run(*runtime_, service_->run_check("frontier", true));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(service_->status_snapshot(), before);
    EXPECT_EQ(published(), 2u);  // checking, then the status as it was
    EXPECT_EQ(hub_status(), before);
}

TEST_F(UpdateServiceTest, DownloadAndInstallRefusals) {
    // In the idle state there is no release, and both calls refuse without a lookup being
    // scripted.
    EXPECT_EQ(run(*runtime_, service_->download_rpc()).error(), UpdateError::no_update());
    EXPECT_EQ(run(*runtime_, service_->install_rpc()).error().rpc_data().code, protocol::RpcErrorCode::conflict);
    // An available update with a manual reason: unsupported, whatever the phase.
    auto with_reason = newer_release("0.7.0", false);
    with_reason.manual_reason = ManualUpdateReason::no_asset;
    lookup_->answer(with_reason);
    ASSERT_TRUE(check("stable").ok());
    published();
    auto refused = run(*runtime_, service_->download_rpc());
    EXPECT_EQ(refused.error(), UpdateError::in_app_unavailable(ManualUpdateReason::no_asset));
    EXPECT_EQ(refused.error().rpc_data().code, protocol::RpcErrorCode::unsupported);
    EXPECT_EQ(published(), 0u);
    // Cancel with nothing to cancel: the status unchanged, nothing published.
    EXPECT_EQ(service_->cancel_rpc(), service_->status_snapshot());
    EXPECT_EQ(published(), 0u);
}

TEST_F(UpdateServiceTest, ConcurrentChecksShareOneLookup) {
    // The hold keeps the first lookup open, so the second check is sure to arrive while it runs.
    lookup_->hold = std::chrono::seconds(1);
    lookup_->answer(newer_release());
    auto first = async::spawn(runtime_->executor(), service_->run_check("stable", false));
    // One sleeper means the first check is inside its lookup. Advancing the clock or starting the
    // second check earlier would leave the order to chance.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    // Asks for another channel on purpose: it joins the running check and gets that outcome, so
    // its status says "stable" and no second lookup is made.
    auto second = async::spawn(runtime_->executor(), service_->run_check("frontier", false));
    // The second waits on the first's lookup.
    ASSERT_FALSE(eventually([&] { return second.is_finished(); }, std::chrono::milliseconds(100)));
    clock_.advance(std::chrono::seconds(1));
    auto a = first.join_blocking();
    auto b = second.join_blocking();
    ASSERT_TRUE(a.ok() && a.value().ok());
    ASSERT_TRUE(b.ok() && b.value().ok());
    EXPECT_EQ(lookup_->calls(), 1u);
    EXPECT_EQ(b.value()->phase, UpdatePhase::available);
    EXPECT_EQ(b.value()->channel, "stable");
}

TEST_F(UpdateServiceTest, AReadyPackageStaysUnlessTheChannelOffersSomethingNewer) {
    lookup_->answer(newer_release());
    ASSERT_TRUE(check("frontier").ok());
    // Sets the ready phase by hand, since no package can be downloaded here; 42 bytes is the full
    // size of the scripted asset.
    service_->with_state([](UpdateState& state) {
        state.status.phase = UpdatePhase::ready;
        state.status.downloaded_bytes = 42;
    });
    const auto ready = service_->status_snapshot();
    lookup_->answer(newer_release("0.7.0"));
    // The whole status is compared: the same version found on "stable" must change neither the
    // phase, nor the byte count, nor the channel, which stays "frontier".
    EXPECT_EQ(check("stable").value(), ready);
    log::ScopedCapture capture;
    // With a package ready, a failed check is no error for the caller: it returns the kept status,
    // and only the log tells of the failure.
    lookup_->answer(Err(UpdateError::request("down")));
    auto kept = check("stable");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, ready);
    EXPECT_EQ(capture.count("update check while ready failed; keeping ready package"), 1u);
    // 0.8.0 is newer than the ready 0.7.0, so the package is given up: the phase returns to
    // available, the byte count to 0, and the channel becomes the one asked for.
    lookup_->answer(newer_release("0.8.0"));
    auto moved = check("stable");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->phase, UpdatePhase::available);
    EXPECT_EQ(moved->latest_version, "0.8.0");
    EXPECT_EQ(moved->channel, "stable");
    EXPECT_EQ(moved->downloaded_bytes, 0u);
}

TEST_F(UpdateServiceTest, AnIncompleteInstallIsCheckedAgainBeforeItsDownload) {
    // Describes an install that did not complete: the status names a release, but no check has run
    // in this service, so there is no candidate to download from.
    service_->with_state([](UpdateState& state) {
        state.status.phase = UpdatePhase::failed;
        state.status.has_update = true;
        state.status.latest_version = "0.7.0";
        state.status.channel = "frontier";
        state.status.failure = UpdateFailureKind::install_incomplete;
    });
    lookup_->answer(newer_release());
    auto started = run(*runtime_, service_->install_rpc());
    ASSERT_TRUE(started.ok()) << started.error().display();
    EXPECT_EQ(started->phase, UpdatePhase::downloading);
    EXPECT_TRUE(started->install_pending);
    // One lookup supplies the missing candidate, and it uses the channel in the status, not the
    // default "stable".
    ASSERT_EQ(lookup_->channels.size(), 1u);
    EXPECT_EQ(lookup_->channels[0], "frontier");
}

// Runs the periodic loop on the manual clock. Each move of time has to settle, with the loop
// asleep again, before the next one, or a wake-up could be missed.
class UpdatePeriodicTest : public UpdateServiceTest {
protected:
    void start() {
        token_ = async::ShutdownToken();
        spawn(service_, token_, runtime_->executor());
        // The loop must have reached its first sleep: time moved before that would not count
        // towards its delay.
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    }
    // Moves the clock on by `delta` in the loop's steps of at most 600 s.
    void advance(std::chrono::seconds delta) {
        // For example, 21599 s is cut into 35 steps of 600 s and one of 599 s, and the loop gets
        // to run after each.
        while (delta.count() > 0) {
            const auto step = std::min(delta, std::chrono::seconds(600));
            clock_.advance(step);
            delta -= step;
            // The loop being asleep is not enough by itself; the count of answers left shows
            // whether the lookup due in this step has been made.
            ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1 && lookup_->answers.size() == pending_; }));
        }
    }
    // Runs before the base fixture's members are destroyed, so the loop is told to stop while the
    // service and the clock still exist.
    ~UpdatePeriodicTest() override { token_.cancel(); }

    async::ShutdownToken token_;
    // Answers expected to remain queued after the next step. A test lowers it just before the
    // advance that should trigger a check, because advance waits for exactly this number.
    std::size_t pending_ = 0;
};

// Both limits are tested a second to each side: no lookup at 29 s and one at 30 s, then none 21599
// s later and the second at 21600 s, which is six hours.
TEST_F(UpdatePeriodicTest, FirstCheckAfterThirtySecondsThenEverySixHours) {
    lookup_->answer(same_release());
    lookup_->answer(same_release());
    pending_ = 2;
    start();
    advance(std::chrono::seconds(29));
    EXPECT_EQ(lookup_->calls(), 0u);
    pending_ = 1;
    advance(std::chrono::seconds(1));
    EXPECT_EQ(lookup_->calls(), 1u);
    advance(std::chrono::seconds(21599));
    EXPECT_EQ(lookup_->calls(), 1u);
    pending_ = 0;
    advance(std::chrono::seconds(1));
    EXPECT_EQ(lookup_->calls(), 2u);
    EXPECT_EQ(service_->status_snapshot().phase, UpdatePhase::up_to_date);
    token_.cancel();
    // Cancelling ends the sleep by itself; the clock is not moved.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 0; }));
}

TEST_F(UpdatePeriodicTest, SwitchedOffNoCheckIsMade) {
    // Done before start(), which hands the current service to the loop. The loop still runs and
    // sleeps; it just makes no check.
    make_service({{"general.auto_check_update", false}});
    start();
    // Covers both moments at which a check would otherwise fall due.
    advance(std::chrono::seconds(30 + 21600));
    EXPECT_EQ(lookup_->calls(), 0u);
}

TEST_F(UpdatePeriodicTest, AnAvailableReleaseIsDownloadedUnlessSkipped) {
    // Skipping applies to this one version: 0.7.0 is found and shown as available but not
    // downloaded, while 0.7.1 goes on to its download.
    make_service({{"desktop.update_skipped_version", "0.7.0"}});
    lookup_->answer(newer_release("0.7.0"));
    lookup_->answer(newer_release("0.7.1"));
    pending_ = 1;
    log::ScopedCapture capture;
    start();
    advance(std::chrono::seconds(30));
    ASSERT_EQ(lookup_->calls(), 1u);
    EXPECT_EQ(service_->status_snapshot().phase, UpdatePhase::available);
    EXPECT_EQ(capture.count("service not built into this agent"), 0u);
    advance(std::chrono::seconds(21599));
    // Lowered only for the last second: during the 21599 s before it, the second answer must stay
    // in the queue.
    pending_ = 0;
    advance(std::chrono::seconds(1));
    ASSERT_EQ(lookup_->calls(), 2u);
    // The download of 0.7.1 started; no site answers here, so it ends failed.
    ASSERT_TRUE(eventually([&] { return capture.count("update download failed") == 1; }));
    EXPECT_EQ(service_->status_snapshot().latest_version, "0.7.1");
}

}  // namespace
}  // namespace quorvale::agent::update

namespace quorvale::agent::update {
namespace {

// Dropping the coroutine in the middle of a lookup must undo the checking phase, though no outcome
// ever arrives to replace it.
TEST_F(UpdateServiceTest, ADroppedCheckLeavesNoStatusStuckAtChecking) {
    lookup_->hold = std::chrono::seconds(10);
    const auto before = service_->status_snapshot();
    auto running = async::spawn(runtime_->executor(), service_->run_check("stable", false));
    // Makes sure the abort hits a check that has already changed the status; earlier, there would
    // be nothing to put back.
    ASSERT_TRUE(eventually([&] { return service_->status_snapshot().phase == UpdatePhase::checking; }));
    running.abort();
    (void)running.join_blocking();
    // Compared only after the join, when the aborted run has ended and its cleanup is done.
    EXPECT_EQ(service_->status_snapshot(), before);
    // The lock went with the dropped run: the next check makes its own lookup.
    lookup_->hold = {};
    lookup_->answer(same_release());
    // If the dropped run still held the check lock, this call would wait on it and never reach its
    // own lookup.
    auto next = check("stable");
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_EQ(next->phase, UpdatePhase::up_to_date);
}

}  // namespace
}  // namespace quorvale::agent::update
