// service_test.cpp: the cloud-notification service's rules against a scripted cloud, with time
// moved by hand: which notices are queued and what a queued notice carries, the queue's bound, the
// state change rule, `loading` over overlapping refreshes, the 30-second staleness of
// agent.cloudNotify.get, the merge of pushed deliveries and the report loop's batches and retries.
#include "cloud_notify/service.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "async/clock.hpp"
#include "async/notify.hpp"
#include "base/log.hpp"
#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "cloud_notify/methods.hpp"
#include "protocol/agent_snapshot.hpp"
#include "../support/recorded_log.hpp"

namespace quorvale::agent::cloud_notify {
namespace {

using namespace std::chrono_literals;

// A cloud whose answers the test scripts, per "METHOD path"; a gated route holds its answer
// until the test opens the gate.
class NotifyScriptedCloud final : public NotifyCloud {
public:
    // Sessions are numbered from 1, so generation() - 1 is a valid way for a test to name an ended
    // session.
    NotifyScriptedCloud() : watch_(async::watch<std::uint64_t>(1)) {}

    net::awaitable<bool> is_signed_in() override { co_return signed_in; }
    std::uint64_t generation() const override { return watch_.first.borrow(); }
    async::WatchReceiver<std::uint64_t> session_changes() const override { return watch_.first.subscribe(); }

    net::awaitable<Result<json::value, CloudError>> request(std::string method, std::string path, std::optional<json::value> body,
                                                            std::uint64_t generation) override {
        // The route and the body are passed by value into the coroutine, which keeps its own
        // copies. That matters because this plain function returns before the coroutine has run.
        return answer(method + " " + path, body, generation);
    }
    net::awaitable<Result<json::value, CloudError>> public_request(std::string method, std::string path) override {
        // The session is read at the time of the call, so a public request held at a gate also
        // fails if the session changes meanwhile.
        return answer(method + " " + path, std::nullopt, generation());
    }
    // A route answered with a text of its own (a repeated member, say) is read from that text.
    net::awaitable<Result<std::string, CloudError>> request_text(std::string method, std::string path,
                                                                 std::optional<json::value> body,
                                                                 std::uint64_t generation) override {
        // A scripted text wins over a scripted reply and is used once. It passes by the gates and
        // the session check, so a test that needs either has to script a reply; without a text the
        // base class takes over and the call ends up in answer().
        const std::string route = method + " " + path;
        if (auto found = texts.find(route); found != texts.end() && !found->second.empty()) {
            std::string text = std::move(found->second.front());
            found->second.pop_front();
            calls.push_back(route);
            bodies.push_back(body.value_or(nullptr));
            co_return text;
        }
        co_return co_await NotifyCloud::request_text(std::move(method), std::move(path), std::move(body), generation);
    }
    net::awaitable<Result<std::shared_ptr<void>, CloudError>> session_guard(std::uint64_t generation) override {
        if (generation != this->generation()) co_return Err(cloud::session_changed());
        // The guard only has to be non-null here; nothing reads the integer.
        co_return std::make_shared<int>(0);
    }

    // Raising the number wakes the watchers and also dooms the requests in flight, since answer()
    // compares numbers after its gate opens.
    void next_session() { watch_.first.send(generation() + 1); }
    // Replies queue up per route and each is used once, in the order scripted. A route with none
    // left answers JSON null, not an error.
    void script(const std::string& route, Result<json::value, CloudError> reply) { replies[route].push_back(std::move(reply)); }
    // Each gate holds one call of the route. Gates are handed out in the order they were made, so
    // the first call to arrive waits on the first gate.
    std::shared_ptr<async::Notify> gate(const std::string& route) {
        auto made = std::make_shared<async::Notify>();
        gates[route].push_back(made);
        return made;
    }

    bool signed_in = true;
    std::map<std::string, std::deque<Result<json::value, CloudError>>> replies;
    std::map<std::string, std::deque<std::shared_ptr<async::Notify>>> gates;
    std::map<std::string, std::deque<std::string>> texts;
    // calls and bodies grow together, so the same index in both describes one request; a request
    // without a body is entered as null.
    std::vector<std::string> calls;
    std::vector<json::value> bodies;

private:
    net::awaitable<Result<json::value, CloudError>> answer(std::string route, std::optional<json::value> body,
                                                           std::uint64_t generation) {
        // The call is noted before the wait, so a request held at a gate already counts as sent.
        calls.push_back(route);
        bodies.push_back(body.value_or(nullptr));
        // Gate and reply are both taken before the first suspension. Two overlapping calls
        // therefore get their own pair in order of arrival, whichever gate is opened first.
        std::shared_ptr<async::Notify> held;
        if (auto found = gates.find(route); found != gates.end() && !found->second.empty()) {
            held = found->second.front();
            found->second.pop_front();
        }
        Result<json::value, CloudError> reply = json::value(nullptr);
        if (auto found = replies.find(route); found != replies.end() && !found->second.empty()) {
            reply = std::move(found->second.front());
            found->second.pop_front();
        }
        if (held) co_await held->notified();
        // The comparison has to follow the wait: it turns even a scripted success into
        // session_changed when the session moved on while the answer was held.
        if (generation != this->generation()) co_return Err(cloud::session_changed());
        co_return reply;
    }

    std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> watch_;
};

// The overview's own switch stays on here, and channel_enabled turns off just the channel, so a
// test can tell the two conditions apart.
protocol::CloudNotifyOverviewDto notify_overview_wanting(std::vector<std::string> kinds, bool channel_enabled = true) {
    protocol::CloudNotifyOverviewDto overview;
    overview.enabled = true;
    protocol::CloudNotifyChannelDto channel;
    channel.id = "ch-1";
    channel.enabled = channel_enabled;
    channel.events = std::move(kinds);
    overview.channels.push_back(channel);
    return overview;
}

// The number n runs through the notice: n = 2 gives the id "n-2" and the time 1002, which lets a
// test read queue order from the ids. The task is filled in for each kind, including the address
// and folder that the privacy switches may strip; a test of a bare queue event resets it.
protocol::TaskNoticeDto notify_notice(std::string kind, int n = 0) {
    protocol::TaskNoticeDto made;
    made.delivery_id = "n-" + std::to_string(n);
    made.event = std::move(kind);
    made.timestamp_ms = 1000 + n;
    made.queue_id = "q";
    made.queue_name = "Queue";
    made.task = protocol::TaskNoticeTaskDto{.id = "t-1", .file_name = "a.bin", .url = "https://example.invalid/a.bin",
                                            .save_dir = "/home/u/Downloads", .total_bytes = 7, .status = 3,
                                            .error_message = ""};
    return made;
}

// The creation time is compared as text by the list's order, so tests may pass short forms such as
// "2026-02".
protocol::CloudNotifyDeliveryDto notify_delivery(std::string id, std::string created) {
    protocol::CloudNotifyDeliveryDto made;
    made.id = std::move(id);
    made.created_at = std::move(created);
    return made;
}

json::value notify_overview_json() { return notify_overview_wanting({"task.completed"}).to_value(); }

// The caller's variable is written when the refresh ends, and spawn does not wait for that. It
// must therefore stay alive until the coroutine has finished, possibly several settles later.
net::awaitable<void> notify_refresh_into(std::shared_ptr<CloudNotifyService> service,
                                  Result<protocol::CloudNotifyStateDto, CloudError>* outcome) {
    *outcome = co_await refresh(std::move(service));
}

net::awaitable<void> notify_page_into(std::shared_ptr<CloudNotifyService> service,
                                      Result<protocol::CloudNotifyDeliveriesPage, CloudError>* outcome) {
    *outcome = co_await deliveries(std::move(service), protocol::CloudNotifyDeliveriesParams{.limit = kBatchLimit, .before = {}});
}

// Runs the service on the test's own thread. Nothing moves until spawn, settle or advance polls
// the context, so between those calls a test sees a state that stands still, with each coroutine
// waiting on a gate, the clock or a trigger.
struct NotifyTestRig {
    explicit NotifyTestRig(protocol::CloudNotifyStateDto initial = {}) : hub(tables(std::move(initial))) {
        cloud = std::make_shared<NotifyScriptedCloud>();
        service = std::make_shared<CloudNotifyService>(CloudNotifyInputs{
            .cloud = cloud,
            .hub = hub,
            .store = state::AgentStateStore(state::AgentState{}, std::make_shared<state::DataDirectory>(dir.path())),
            .shutdown = shutdown,
            .clock = &clock});
        // The subscription comes last, so published() starts with what happens after the service
        // has been built.
        frames = std::make_unique<event_hub::EventReceiver>(hub.subscribe());
    }
    ~NotifyTestRig() {
        // Cancelling before the poll gives coroutines that wait on the shutdown token a turn to
        // end while the cloud, the clock and the service still exist.
        shutdown.cancel();
        context.poll();
    }

    static event_hub::AgentStateTables tables(protocol::CloudNotifyStateDto state) {
        protocol::AgentSnapshot snapshot;
        snapshot.cloud_notify = std::move(state);
        return event_hub::AgentStateTables(std::move(snapshot));
    }

    template <typename T>
    static net::awaitable<void> without_value(net::awaitable<T> work) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
        } else {
            (void)co_await std::move(work);
        }
    }
    template <typename T>
    void spawn(net::awaitable<T> work) {
        net::co_spawn(context, without_value(std::move(work)), net::detached);
        settle();
    }
    void settle() {
        // When poll runs out of work it leaves the context stopped, and a later poll would return
        // at once without running anything. The restart clears that state.
        context.restart();
        context.poll();
    }
    void advance(async::Clock::duration by) {
        // The clock jumps in one step and the waiting work runs afterwards, so a timer set during
        // the settle counts from the new time. Chained waits need one call for each link.
        clock.advance(by);
        settle();
    }
    // cloudNotifyChanged events published since the last call.
    std::vector<protocol::CloudNotifyStateDto> published() {
        std::vector<protocol::CloudNotifyStateDto> out;
        for (;;) {
            auto next = frames->try_recv();
            // The drain ends at the first receive that is not ok. Calling this and ignoring the
            // result is how a test discards earlier events.
            if (!next.ok()) return out;
            const auto* event = std::get_if<protocol::AgentEvent>(&next.value()->event.event);
            if (event == nullptr) continue;
            if (const auto* state = event->get_if<protocol::AgentEventKind::cloud_notify_changed>()) out.push_back(*state);
        }
    }
    std::vector<std::string> queued_ids() {
        return service->with_guarded([](CloudNotifyService::Guarded& guarded) {
            std::vector<std::string> ids;
            // The queue is optional, and an absent one reads the same as an empty one here.
            if (guarded.queue) {
                for (const auto& each : *guarded.queue) ids.push_back(each.delivery_id);
            }
            return ids;
        });
    }

    // Destruction runs upwards from frames. The context goes before the clock, the hub and this
    // folder, so a coroutine frame still suspended in it, along with the service it holds, is
    // freed while these exist.
    test_files::TempDir dir;
    event_hub::EventHub hub;
    async::ManualClock clock;
    async::ShutdownToken shutdown;
    boost::asio::io_context context;
    std::shared_ptr<NotifyScriptedCloud> cloud;
    std::shared_ptr<CloudNotifyService> service;
    std::unique_ptr<event_hub::EventReceiver> frames;
};

protocol::CloudNotifyStateDto notify_reporting_state() {
    protocol::CloudNotifyStateDto state;
    state.reporting = true;
    // queue.started is listed on purpose: the channel asks for it, so its refusal in the intake
    // test cannot be blamed on a channel that did not want it.
    state.overview = notify_overview_wanting({"task.completed", "task.failed", "queue.started"});
    return state;
}

// A notice is queued when the device is signed in, reporting is on, the overview and a channel are
// enabled and that channel lists the kind. A catalog not fetched yet does not block it, but one
// fetched and found empty does.
TEST(CloudNotifyIntake, QueuesOnlyWhatAnEnabledChannelWants) {
    struct Row {
        const char* name;
        bool signed_in;
        std::function<void(protocol::CloudNotifyStateDto&)> change;
        std::string kind;
        bool queued;
    };
    const auto keep = [](protocol::CloudNotifyStateDto&) {};
    const std::vector<Row> rows = {
        {"wanted", true, keep, "task.completed", true},
        {"no catalog fetched yet", true, [](auto& s) { s.catalog.reset(); }, "task.completed", true},
        {"catalog with kinds", true, [](auto& s) { s.catalog = std::vector{protocol::CloudNotifyKindDto{"email", true}}; },
         "task.completed", true},
        {"queue.started is never reported", true, keep, "queue.started", false},
        {"signed out", false, keep, "task.completed", false},
        {"reporting off", true, [](auto& s) { s.reporting = false; }, "task.completed", false},
        {"empty catalog", true, [](auto& s) { s.catalog = std::vector<protocol::CloudNotifyKindDto>{}; }, "task.completed", false},
        {"no overview", true, [](auto& s) { s.overview.reset(); }, "task.completed", false},
        {"overview disabled", true, [](auto& s) { s.overview->enabled = false; }, "task.completed", false},
        {"channel disabled", true, [](auto& s) { s.overview = notify_overview_wanting({"task.completed"}, false); }, "task.completed", false},
        {"kind not listed", true, keep, "task.started", false},
    };
    for (const auto& row : rows) {
        auto state = notify_reporting_state();
        row.change(state);
        // A new rig for each row starts with an empty queue and an unset trigger, so both checks
        // below speak for this row alone.
        NotifyTestRig rig(state);
        rig.cloud->signed_in = row.signed_in;
        rig.spawn(rig.service->submit(notify_notice(row.kind)));
        EXPECT_EQ(rig.queued_ids().size(), row.queued ? 1u : 0u) << row.name;
        // The report trigger follows the queue: a refused notice must not wake the report loop for
        // nothing.
        EXPECT_EQ(rig.service->report_ready(), row.queued) << row.name;
    }
}

// The switches are applied as a notice enters the queue, not when it is sent. Turning the address
// on later must not bring it back for n-1, which was stripped while the switch was off; n-2,
// submitted afterwards, has it.
TEST(CloudNotifyIntake, PrivacySwitchesDecideAtQueueingTime) {
    auto state = notify_reporting_state();
    state.include_url = false;
    state.include_save_dir = true;
    NotifyTestRig rig(state);
    rig.spawn(rig.service->submit(notify_notice("task.completed", 1)));
    rig.service->update_state([](auto& s) { s.include_url = true; });
    rig.spawn(rig.service->submit(notify_notice("task.completed", 2)));
    const auto queued = rig.service->with_guarded([](auto& guarded) { return std::vector(guarded.queue->begin(), guarded.queue->end()); });
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].task->url, std::nullopt);
    EXPECT_EQ(queued[0].task->save_dir, std::optional<std::string>("/home/u/Downloads"));
    EXPECT_EQ(queued[1].task->url, std::optional<std::string>("https://example.invalid/a.bin"));
    // Fields without a value are left out instead of being sent as null, so the stripped address
    // leaves no trace. The task's id "t-1" is not part of the report either.
    EXPECT_EQ(json::serialize(report_body({queued[0]})),
              R"({"events":[{"deliveryId":"n-1","event":"task.completed","timestampMs":1001,"queueId":"q","queueName":"Queue",)"
              R"("task":{"fileName":"a.bin","totalBytes":7,"status":3,"errorMessage":"","saveDir":"/home/u/Downloads"}}]})");
    auto bare = notify_notice("queue.drained", 3);
    // Without a task both privacy switches have nothing to act on, and the event has no task
    // member at all.
    bare.task.reset();
    EXPECT_EQ(json::serialize(report_body({report_event(bare, true, true)})),
              R"({"events":[{"deliveryId":"n-3","event":"queue.drained","timestampMs":1003,"queueId":"q","queueName":"Queue"}]})");
}

TEST(CloudNotifyIntake, The257thNoticeDropsTheOldestAndANewSessionEmptiesTheQueue) {
    NotifyTestRig rig(notify_reporting_state());
    // Only records of the service's own target are kept, so the exact comparison of lines below is
    // not upset by other logging.
    auto sink = std::make_shared<quorvale::testing::RecordedLog>(
        [](const log::Record& record) { return record.target == "quorvale_agent::cloud_notify"; });
    log::set_sink(sink);
    log::set_filter(log::Filter(log::Level::trace));
    for (int i = 1; i <= 257; ++i) rig.spawn(rig.service->submit(notify_notice("task.completed", i)));
    // The global sink and filter go back before the first assertion that can leave the test, so a
    // failure does not carry the recorder into later tests.
    log::set_sink(nullptr);
    log::set_filter(log::Filter());
    const auto ids = rig.queued_ids();
    // The queue holds 256 notices. Number 257 pushes out n-1, so the ids run from n-2 to n-257 and
    // one drop is logged.
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids.front(), "n-2");
    EXPECT_EQ(ids.back(), "n-257");
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARN cloud notify queue is full; dropped the oldest event dropped=1"});
    // The report trigger was woken once for the whole run of notices.
    EXPECT_TRUE(rig.service->take_report());
    EXPECT_FALSE(rig.service->take_report());

    // Queued notices belong to the session they came in under. The first notice of the next
    // session finds the old 256 gone and stands alone.
    rig.cloud->next_session();
    rig.spawn(rig.service->submit(notify_notice("task.completed", 300)));
    EXPECT_EQ(rig.queued_ids(), std::vector<std::string>{"n-300"});
}

TEST(CloudNotifyState, ChangeRulePublishesOnlyRealDifferences) {
    NotifyTestRig rig;
    reset_signed_out(*rig.service);  // already signed-out looking: nothing to publish
    EXPECT_TRUE(rig.published().empty());
    // update_state returns whether the state really differs afterwards, and an event goes out on
    // the same condition: the two calls here give true, false and a single event.
    EXPECT_TRUE(rig.service->update_state([](auto& s) { s.loading = true; }));
    EXPECT_FALSE(rig.service->update_state([](auto& s) { s.loading = true; }));
    auto published = rig.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].loading);
    rig.service->update_state([](auto& s) {
        s.recent_deliveries.push_back(notify_delivery("d-1", "2026"));
        s.catalog = std::vector{protocol::CloudNotifyKindDto{"email", true}};
    });
    // Discards the event of the setup above, so that the next count covers the reset alone.
    rig.published();
    reset_signed_out(*rig.service);
    published = rig.published();
    // The reset clears loading and the deliveries in one update, so subscribers get one event and
    // no half-cleared state.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(published[0].loading);
    EXPECT_TRUE(published[0].recent_deliveries.empty());
    EXPECT_TRUE(published[0].catalog.has_value()) << "the catalog survives a sign-out";
}

// Loading must last as long as some refresh is running. If the first refresh to end simply
// switched it off, a client would see the work as done while the second still waited at its gate.
TEST(CloudNotifyRefresh, OverlappingRefreshesKeepLoadingUntilTheLastEnds) {
    NotifyTestRig rig;
    const std::string overview = "GET /api/v1/notifications/overview";
    rig.cloud->script(overview, notify_overview_json());
    rig.cloud->script(overview, notify_overview_json());
    auto first = rig.cloud->gate(overview);
    auto second = rig.cloud->gate(overview);
    rig.spawn(refresh(rig.service));
    rig.spawn(refresh(rig.service));
    EXPECT_TRUE(rig.service->current_state().loading);
    first->notify_one();
    rig.settle();
    EXPECT_TRUE(rig.service->current_state().loading) << "the second refresh still runs";
    // The first result is stored as soon as it is there; it does not wait for the overlapping
    // refresh.
    EXPECT_TRUE(rig.service->current_state().overview.has_value());
    second->notify_one();
    rig.settle();
    EXPECT_FALSE(rig.service->current_state().loading);
    // Publications: loading on, the first result (still loading), the second (loading off).
    const auto published = rig.published();
    // The number of events is left open. What has to hold is that the last one tells subscribers
    // loading is over.
    ASSERT_FALSE(published.empty());
    EXPECT_FALSE(published.back().loading);
}

TEST(CloudNotifyRefresh, FailuresKeepTheOverviewAndASignOutDropsTheResults) {
    NotifyTestRig rig;
    rig.cloud->script("GET /api/v1/notifications/overview", notify_overview_json());
    rig.spawn(refresh(rig.service));
    const auto stored = rig.service->current_state();
    ASSERT_TRUE(stored.overview.has_value());
    ASSERT_TRUE(stored.updated_at_unix_ms.has_value());

    // slow_down is not a code the reason table knows, so the rate_limited expected below has to
    // come from the status 429.
    CloudError limited = cloud::decode_error_body(429, R"({"code":"slow_down","message":"later"})");
    rig.cloud->script("GET /api/v1/notifications/overview", Err(limited));
    rig.spawn(refresh(rig.service));
    auto after = rig.service->current_state();
    // A failed refresh adds its reason and touches neither the overview nor its time, so clients
    // keep showing the last good data.
    EXPECT_EQ(after.overview, stored.overview);
    EXPECT_EQ(after.updated_at_unix_ms, stored.updated_at_unix_ms);
    EXPECT_EQ(after.last_error_reason, std::optional(protocol::ErrorReason::rate_limited));

    rig.cloud->script("GET /api/v1/notifications/overview", notify_overview_json());
    auto gate = rig.cloud->gate("GET /api/v1/notifications/overview");
    Result<protocol::CloudNotifyStateDto, CloudError> outcome = Err(cloud::invalid_response(""));
    rig.spawn(notify_refresh_into(rig.service, &outcome));
    // The session changes while the refresh is held at the gate, so the overview scripted above
    // arrives for a session that has ended and must not be stored.
    rig.cloud->next_session();
    gate->notify_one();
    rig.settle();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, std::optional<std::string>("session_changed"));
    // The early exit has to end the loading mark too, or it would stay on with no refresh left to
    // clear it.
    EXPECT_FALSE(rig.service->current_state().loading);
}

// The notification answers are read from their text: a member named twice is refused as
// "duplicate field" (which a parsed value would have hidden), in the refresh's overview and first
// page as in a method's answer.
TEST(CloudNotifyRefresh, AnswersWithARepeatedMemberAreRefused) {
    // The route is built with the same path function and limit as the service's own first page,
    // since a text is found only when the whole route matches.
    const std::string first_page =
        "GET " + cloud::deliveries::page_path(protocol::CloudNotifyDeliveriesParams{.limit = kBatchLimit, .before = {}});
    NotifyTestRig rig;
    rig.cloud->texts["GET /api/v1/notifications/overview"].push_back(
        R"({"enabled":true,"enabled":false})");
    Result<protocol::CloudNotifyStateDto, CloudError> outcome = Err(cloud::invalid_response(""));
    rig.spawn(notify_refresh_into(rig.service, &outcome));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, std::optional<std::string>("invalidResponse"));
    // The prefix stops before the column number, so the test fixes the field and the line but not
    // the exact place.
    EXPECT_EQ(outcome.error().message.rfind("duplicate field `enabled` at line 1 column ", 0), 0u) << outcome.error().message;
    EXPECT_FALSE(rig.service->current_state().overview.has_value());

    const std::string delivery = json::serialize(notify_delivery("d1", "2026-01-02").to_value());
    log::ScopedCapture logs;
    rig.cloud->script("GET /api/v1/notifications/overview", notify_overview_json());
    // The overview decides whether the refresh succeeds. The page of deliveries comes second: when
    // it cannot be read, the refresh is still ok and the failure is only logged.
    rig.cloud->texts[first_page].push_back(R"({"items":[)" + delivery + R"(],"nextCursor":null,"items":[]})");
    rig.spawn(notify_refresh_into(rig.service, &outcome));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_TRUE(rig.service->current_state().overview.has_value());
    EXPECT_TRUE(rig.service->current_state().recent_deliveries.empty());
    // The list alone would prove little, because the second "items" is empty and a reader that
    // kept the last one would also end with no deliveries. The log line shows that the page was
    // refused.
    ASSERT_EQ(logs.count("cloud notify deliveries refresh failed"), 1u);
    EXPECT_NE(logs.records().back().field("error").find("duplicate field `items`"), std::string::npos);

    // The page a method asks for, read from its text.
    const struct {
        // items is required and nextCursor is not, and an unknown member is passed over. An array
        // is read by position, so [[]] is a page whose items are empty. A repeated nextCursor is
        // refused even though the first one is null.
        std::string body;
        std::string error;  // the prefix of the invalidResponse message; empty: the page reads
        std::size_t items;
    } pages[] = {
        {R"({"items":[]})", "", 0},
        {R"({"items":[)" + delivery + R"(],"nextCursor":"c2","other":1})", "", 1},
        {"[[]]", "", 0},
        {R"({"nextCursor":"c"})", "missing field `items` at line 1", 0},
        {R"({"items":[],"nextCursor":null,"nextCursor":"c"})", "duplicate field `nextCursor` at line 1", 0},
        {R"({"items":[],"nextCursor":5})", "invalid type: integer `5`", 0},
        {R"({"items":[]} x)", "trailing characters at line 1", 0},
    };
    for (const auto& row : pages) {
        SCOPED_TRACE(row.body);
        // Each row queues one text and the call below uses it up, so a row cannot read the text of
        // another.
        rig.cloud->texts[first_page].push_back(row.body);
        Result<protocol::CloudNotifyDeliveriesPage, CloudError> page = Err(cloud::invalid_response(""));
        rig.spawn(notify_page_into(rig.service, &page));
        if (row.error.empty()) {
            ASSERT_TRUE(page.ok()) << page.error().display();
            EXPECT_EQ(page.value().items.size(), row.items);
            continue;
        }
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error().code, std::optional<std::string>("invalidResponse"));
        EXPECT_EQ(page.error().message.rfind(row.error, 0), 0u) << page.error().message;
    }
}

// get_state answers from what is stored and, when that is too old, sets a trigger for a later
// fetch. The limit is strict: an age of 30 s is still fresh and 30.001 s is stale.
TEST(CloudNotifyGet, StaleOnlyAfterMoreThanThirtySeconds) {
    protocol::CloudNotifyStateDto state;
    state.catalog = std::vector{protocol::CloudNotifyKindDto{"email", true}};
    NotifyTestRig rig(state);
    rig.cloud->script("GET /api/v1/notifications/overview", notify_overview_json());
    rig.cloud->script("GET /api/v1/notifications/catalog", json::value(json::object{{"kinds", json::array{}}}));
    rig.spawn(refresh(rig.service));  // overview and catalog fetched now
    // Clears triggers that may be set already, so that those seen below come from get_state.
    rig.service->take_overview();
    rig.service->take_catalog();

    const auto woken_after = [&](async::Clock::duration wait) {
        rig.advance(wait);
        rig.spawn(get_state(rig.service));
        // Taking a trigger also resets it, so each call reports only what its own get_state has
        // woken.
        return std::pair{rig.service->take_overview(), rig.service->take_catalog()};
    };
    EXPECT_EQ(woken_after(30s), std::pair(false, false)) << "exactly 30 s is not stale";
    // Both parts are the same age and both are stale by now. The catalog has to wait for a later
    // call because one call wakes one trigger.
    EXPECT_EQ(woken_after(1ms), std::pair(true, false)) << "the overview first, one trigger at most";
    rig.cloud->signed_in = false;
    // No time has passed since the last call. With the overview ruled out by the sign-out, the
    // stale catalog gets its turn.
    EXPECT_EQ(woken_after(0s), std::pair(false, true)) << "signed out: never the overview";

    // A refresh in flight holds the overview trigger back.
    rig.cloud->signed_in = true;
    rig.cloud->script("GET /api/v1/notifications/overview", notify_overview_json());
    auto gate = rig.cloud->gate("GET /api/v1/notifications/overview");
    rig.spawn(refresh(rig.service));
    rig.service->take_catalog();
    rig.advance(31s);
    rig.spawn(get_state(rig.service));
    // The stored overview is more than 31 s old here, but the refresh held at the gate is already
    // fetching it, and waking another would ask twice.
    EXPECT_FALSE(rig.service->take_overview());
    gate->notify_one();
    rig.settle();
}

TEST(CloudNotifyFeed, PushedDeliveriesReplaceByIdSortAndCutToFifty) {
    protocol::CloudNotifyStateDto state;
    for (int i = 1; i <= 49; ++i) {
        char stamp[32];
        // The minutes are padded to two digits because the times are compared as text; without the
        // padding "9" would sort after "10".
        std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d", i);
        state.recent_deliveries.push_back(notify_delivery("d-" + std::to_string(i), stamp));
    }
    sort_recent(state.recent_deliveries);
    state.recent_next_cursor = "cursor";
    NotifyTestRig rig(state);
    const auto generation = rig.cloud->generation();

    // The text 00:99 is no real time, but it sorts after 00:49, the newest of the others, so the
    // replaced entry has to move to the front and not stay in its old place.
    auto replaced = notify_delivery("d-10", "2026-01-01T00:99");
    replaced.status = "sent";
    rig.spawn(merge_feed_deliveries(rig.service, {replaced}, generation));
    auto list = rig.service->current_state().recent_deliveries;
    // The count stays at 49 because the id was already there, and with nothing cut no reload of
    // the deliveries is triggered.
    ASSERT_EQ(list.size(), 49u);
    EXPECT_EQ(list.front().id, "d-10");
    EXPECT_EQ(list.front().status, "sent");
    EXPECT_FALSE(rig.service->take_deliveries());

    // Three new ids make 52 entries. The cut takes the two oldest, d-1 and d-2, from the end of
    // the list, and the stored cursor is kept as it was.
    rig.spawn(merge_feed_deliveries(rig.service, {notify_delivery("x-1", "2026-02"), notify_delivery("x-3", "2026-02"), notify_delivery("x-2", "2026-03")},
                                    generation));
    list = rig.service->current_state().recent_deliveries;
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0].id, "x-2");
    EXPECT_EQ(list[1].id, "x-3") << "equal createdAt: the larger id first";
    EXPECT_EQ(list[2].id, "x-1");
    EXPECT_EQ(rig.service->current_state().recent_next_cursor, std::optional<std::string>("cursor"));
    EXPECT_TRUE(rig.service->take_deliveries()) << "52 were cut to 50";

    rig.published();
    // The session number is one behind the current one. The delivery would sort first if it were
    // accepted, so silence here means it was dropped and not merely cut.
    rig.spawn(merge_feed_deliveries(rig.service, {notify_delivery("y-1", "2027")}, generation - 1));
    EXPECT_TRUE(rig.published().empty()) << "deliveries of an ended session are dropped";
}

// The loop waits a second before its first send, which lets notices gather, and then sends what
// has gathered in batches of at most 50. A batch that fails in a retryable way is tried three more
// times and then given up.
TEST(CloudNotifyReport, BatchesOfFiftyThenRetriesAfterTwoFourAndEightSeconds) {
    NotifyTestRig rig(notify_reporting_state());
    const std::string route = "POST /api/v1/notifications/events";
    for (int i = 0; i < 3; ++i) rig.cloud->script(route, json::value(json::object{{"results", json::array{}}}));
    for (int i = 1; i <= 120; ++i) rig.spawn(rig.service->submit(notify_notice("task.completed", i)));
    rig.spawn(report_task(rig.service));
    rig.advance(999ms);
    EXPECT_TRUE(rig.cloud->calls.empty()) << "the first send waits a second";
    rig.advance(1ms);
    // The three batches go out with no further wait between them: 120 notices make 50, 50 and 20.
    ASSERT_EQ(rig.cloud->calls, (std::vector<std::string>{route, route, route}));
    std::vector<std::size_t> sizes;
    for (const auto& body : rig.cloud->bodies) sizes.push_back(body.at("events").as_array().size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    // The second batch starts right after the first, at n-51, so order is kept and nothing is sent
    // twice or skipped.
    EXPECT_EQ(rig.cloud->bodies[1].at("events").at(0).at("deliveryId"), json::value("n-51"));

    CloudError unavailable = cloud::decode_error_body(503, R"({"code":"busy","message":"try later"})");
    ASSERT_TRUE(unavailable.retryable);
    // Four failures cover the first send and its three retries; a fifth call would get the default
    // null answer and show up in the count.
    for (int i = 0; i < 4; ++i) rig.cloud->script(route, Err(unavailable));
    rig.cloud->calls.clear();
    rig.spawn(rig.service->submit(notify_notice("task.completed", 500)));
    ASSERT_TRUE(rig.service->take_report());
    auto sink = std::make_shared<quorvale::testing::RecordedLog>(
        [](const log::Record& record) { return record.target == "quorvale_agent::cloud_notify"; });
    log::set_sink(sink);
    log::set_filter(log::Filter(log::Level::trace));
    rig.spawn(report_task(rig.service));
    // Each pair is a wait and the total of sends after it. The steps of 1 ms on either side of a
    // limit show that a retry is neither early nor late. The sends fall at 1, 3, 7 and 15 seconds,
    // and the last minute shows that no fifth one follows.
    const std::vector<std::pair<async::Clock::duration, std::size_t>> schedule = {
        {1s, 1}, {2s - 1ms, 1}, {1ms, 2}, {4s - 1ms, 2}, {1ms, 3}, {8s - 1ms, 3}, {1ms, 4}, {60s, 4}};
    for (const auto& [wait, sends] : schedule) {
        rig.advance(wait);
        EXPECT_EQ(rig.cloud->calls.size(), sends);
    }
    log::set_sink(nullptr);
    log::set_filter(log::Filter());
    // The three failed attempts before the last one log nothing at all; the single warning comes
    // when the batch is given up, with the cloud's message and the number of events lost.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"WARN cloud notify report failed; batch dropped error=try later events=1"});
    // The failed batch is not put back, so a cloud that stays down cannot make the queue grow with
    // old notices.
    EXPECT_EQ(rig.queued_ids().size(), 0u);
}

}  // namespace
}  // namespace quorvale::agent::cloud_notify
