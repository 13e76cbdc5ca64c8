/*
 * Drives one AgentStateTables value through daemon, engine and agent events and compares the
 * resulting view with the rows, samples and records expected after each step. The fixture seeds
 * three task rows, its apply overloads wrap a payload until it is an AgentEvent, and small readers
 * turn the snapshot into ids or a sample pointer. Look-ups by id and listings by status are held
 * against the plain row list, since both must follow it through replacement, removal and append.
 * Steps within a test build on the state the earlier ones left, so their order matters.
 */
#include "event_hub/state_tables.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "hub_test_support.hpp"

namespace quorvale::agent::event_hub {
namespace {

using namespace hub_testing;
namespace status = protocol::task_status;

// Transfers, peers and active segments are all set, so a table that settles a sample for a paused
// task changes something the test can see. The total of 1000 tells this sample from later messages
// that carry another total.
protocol::TaskRuntimeDto sample(std::string id, std::uint64_t sequence, std::size_t segments = 2) {
    protocol::TaskRuntimeDto out;
    out.task_id = std::move(id);
    out.sample_sequence = sequence;
    out.active_transfers = 4;
    out.connected_peers = 7;
    out.total_bytes = 1000;
    // The segments share the byte range 0 to 10 and differ only in index, so a check on ranges
    // could not tell them apart.
    for (std::size_t i = 0; i < segments; ++i) {
        out.segments.push_back({.index = static_cast<std::int32_t>(i), .start_byte = 0, .end_byte = 10,
                                .downloaded_bytes = 5, .active = true});
    }
    return out;
}

WsServerMsg::TaskProgress progress(std::string id, std::int32_t task_status) {
    WsServerMsg::TaskProgress out;
    out.task_id = std::move(id);
    out.status = task_status;
    out.downloaded_bytes = 50;
    out.total_bytes = 100;
    return out;
}

// GoogleTest builds a new fixture for each test, so each one starts from these three rows and
// nothing carries over.
class Tables : public ::testing::Test {
protected:
    // Rows a (downloading), b (paused) and c (completed).
    Tables() {
        // The list order a, b, c is the table order that later checks of row_ids rely on. No
        // look-up happens here, so the first find_task of a test is also the first on these
        // tables.
        apply(daemon_event(DaemonEvent{std::vector<protocol::TaskDto>{
            task("a", status::kDownloading), task("b", status::kPaused), task("c", status::kCompleted)}}));
    }
    // The other two overloads end here. Tests spell out DaemonEvent{...} or WsServerMsg{...} so
    // that overload resolution picks the matching wrapper.
    void apply(const AgentEvent& event) { tables_.apply_event(event); }
    void apply(DaemonEvent event) { apply(daemon_event(std::move(event))); }
    void apply(WsServerMsg message) { apply(engine(std::move(message))); }

    const protocol::DaemonSnapshot& daemon() const { return tables_.daemon(); }
    // Null means there is no entry. The pointer leads into the live map, so tests ask again after
    // an event instead of keeping it.
    const protocol::TaskRuntimeDto* runtime(const std::string& id) const {
        const auto found = daemon().task_runtime.find(id);
        return found == daemon().task_runtime.end() ? nullptr : &found->second;
    }
    // Ids are copied in table order, so one comparison checks order and count as well as
    // membership.
    std::vector<std::string> row_ids() const {
        std::vector<std::string> ids;
        for (const auto& row : daemon().tasks) ids.push_back(row.task_id);
        return ids;
    }
    std::vector<std::string> queue_ids() const {
        std::vector<std::string> ids;
        for (const auto& entry : daemon().queue_positions) ids.push_back(entry.task_id);
        return ids;
    }

    AgentStateTables tables_;
};

// Two things decide here. The sequence number decides whether a sample is newer: 5 is stored, a
// second 5 is dropped, 6 is taken. The status of the row decides whether it is kept as sent (a),
// kept with its activity cleared (b) or not kept at all (c).
TEST_F(Tables, RuntimeSamplesFollowTheSampleRule) {
    apply(DaemonEvent{sample("a", 5)});
    ASSERT_NE(runtime("a"), nullptr);
    EXPECT_EQ(runtime("a")->active_transfers, 4u);

    // Same sequence but a total of 1 instead of 1000, so the check below can tell which of the two
    // samples is stored.
    apply(DaemonEvent{[] {
        auto s = sample("a", 5);
        s.total_bytes = 1;
        return s;
    }()});
    EXPECT_EQ(runtime("a")->total_bytes, 1000) << "an equal sample sequence is ignored";

    apply(DaemonEvent{sample("a", 6, 0)});
    EXPECT_EQ(runtime("a")->sample_sequence, 6u);
    EXPECT_EQ(runtime("a")->segments.size(), 2u) << "a sample without segments keeps the stored ones";

    apply(DaemonEvent{sample("ghost", 1)});
    EXPECT_EQ(runtime("ghost"), nullptr) << "no row, no sample";
    apply(DaemonEvent{sample("c", 1)});
    EXPECT_EQ(runtime("c"), nullptr) << "completed tasks keep no sample";

    apply(DaemonEvent{sample("b", 1)});
    ASSERT_NE(runtime("b"), nullptr);
    EXPECT_EQ(runtime("b")->active_transfers, 0u) << "a paused task has nothing active";
    for (const auto& segment : runtime("b")->segments) EXPECT_EQ(segment.active, false);
}

// Here the status changes after the sample has arrived, the reverse of the paused case above, and
// the stored entry must be settled all the same.
TEST_F(Tables, TaskChangesSettleTheRuntimeEntry) {
    apply(DaemonEvent{sample("a", 1)});
    apply(DaemonEvent{task("a", status::kPaused)});
    ASSERT_NE(runtime("a"), nullptr);
    EXPECT_EQ(runtime("a")->active_transfers, 0u);
    EXPECT_EQ(runtime("a")->connected_peers, 0u);
    for (const auto& segment : runtime("a")->segments) EXPECT_EQ(segment.active, false);
    EXPECT_EQ(tables_.find_task("a")->status, status::kPaused);

    // Makes the entry active again before completion. Sequence 1 is already stored, so the new
    // sample carries 2; a repeat of 1 would be ignored.
    apply(DaemonEvent{task("a", status::kDownloading)});
    apply(DaemonEvent{sample("a", 2)});
    apply(DaemonEvent{task("a", status::kCompleted)});
    EXPECT_EQ(runtime("a"), nullptr) << "completion drops the runtime entry";

    apply(DaemonEvent{task("d", status::kPending)});
    EXPECT_EQ(row_ids(), (std::vector<std::string>{"a", "b", "c", "d"})) << "new rows go to the end";
}

// One message type has two effects: an error status with the text "disk full" updates the row in
// place, while the text "deleted" removes the row and its runtime entry.
TEST_F(Tables, TaskProgressUpdatesRowsOrRemovesDeletedTasks) {
    auto failed = progress("a", status::kError);
    failed.error_message = "disk full";
    failed.file_name = "";
    failed.url = "https://x/new";
    apply(WsServerMsg{failed});
    const auto* row = tables_.find_task("a");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, status::kError);
    EXPECT_EQ(row->error_message, "disk full");
    EXPECT_EQ(row->downloaded_bytes, 50);
    EXPECT_EQ(row->file_name, "a.bin") << "an empty file name keeps the row's";
    EXPECT_EQ(row->url, "https://x/new");

    // Gives b a runtime entry first, so the null check below proves a removal and not that there
    // never was one.
    apply(DaemonEvent{sample("b", 3)});
    auto deleted = progress("b", status::kError);
    deleted.error_message = "deleted";
    apply(WsServerMsg{deleted});
    EXPECT_EQ(tables_.find_task("b"), nullptr);
    EXPECT_EQ(runtime("b"), nullptr);
    EXPECT_EQ(row_ids(), (std::vector<std::string>{"a", "c"}));
    // With b gone, c moves from index 2 to index 1; a remembered 2 would point past the two
    // remaining rows.
    EXPECT_NE(tables_.find_task("c"), nullptr) << "the index follows the shrunk list";
}

// TablesReloading names a table by giving its coming size. Its rows go at once and the total holds
// the announced count until a list arrives; a table left at nullopt is not touched.
TEST_F(Tables, ReloadingDropsRowsUntilTheNextTaskList) {
    apply(DaemonEvent{DaemonEvent::TablesReloading{.tasks = 5000, .queue = std::nullopt}});
    EXPECT_TRUE(daemon().tasks.empty());
    EXPECT_EQ(daemon().task_total, 5000u);
    EXPECT_EQ(tables_.find_task("a"), nullptr);

    apply(WsServerMsg{WsServerMsg::TasksSnapshot{tasks(5000)}});
    EXPECT_EQ(daemon().tasks.size(), 5000u);
    EXPECT_FALSE(daemon().task_total.has_value());
    // The last look-up ran on an empty table, so this id is found only if the index was renewed
    // for the new list.
    ASSERT_NE(tables_.find_task("t4999"), nullptr);
    EXPECT_EQ(tables_.find_task("t4999")->task_id, "t4999");

    apply(WsServerMsg{WsServerMsg::QueuePositionsChanged{positions(3)}});
    apply(DaemonEvent{DaemonEvent::TablesReloading{.tasks = std::nullopt, .queue = 9}});
    EXPECT_TRUE(daemon().queue_positions.empty());
    EXPECT_EQ(daemon().queue_total, 9u);
    EXPECT_EQ(daemon().tasks.size(), 5000u) << "only the named table is dropped";
}

// The status column of the index answers listings by status: after each kind of change it must
// keep the rows a walk over every row would keep, in table order.
TEST_F(Tables, ListingsByStatusFollowEveryChangeOfARow) {
    // Two statuses count as running, so the listing has to mix rows of both in table order instead
    // of returning one status after the other.
    const auto running = [](std::int32_t s) { return s == status::kDownloading || s == status::kPreparing; };
    const auto ids_of = [](const std::vector<protocol::TaskDto>& rows) {
        std::vector<std::string> ids;
        for (const auto& row : rows) ids.push_back(row.task_id);
        return ids;
    };
    // The reference answer, computed from the rows as they stand at the time of the call, without
    // the index.
    const auto walked = [&] {
        std::vector<std::string> ids;
        for (const auto& row : daemon().tasks) {
            if (running(row.status)) ids.push_back(row.task_id);
        }
        return ids;
    };
    // The steps run in this order on one table. The running rows after each are: a; a; a b; b; b
    // c; b c d; c d; a c d; y.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"before the index exists", [] {}},
        {"the index built by a look-up", [&] { (void)tables_.find_task("b"); }},
        {"progress starts a paused row", [&] { apply(WsServerMsg{progress("b", status::kDownloading)}); }},
        {"progress pauses a running row", [&] { apply(WsServerMsg{progress("a", status::kPaused)}); }},
        {"a changed row replaces the old one", [&] { apply(DaemonEvent{task("c", status::kPreparing)}); }},
        {"a new row is appended", [&] { apply(DaemonEvent{task("d", status::kDownloading)}); }},
        {"a running row is removed", [&] { apply(DaemonEvent{DaemonEvent::TaskDeleted{.task_id = "b"}}); }},
        {"progress after a removal", [&] { apply(WsServerMsg{progress("a", status::kDownloading)}); }},
        {"a new list of the same length",
         [&] {
             // The table holds a, c and d at this point, so a list of three has the same length
             // and the row count alone would not reveal a stale index.
             apply(WsServerMsg{WsServerMsg::TasksSnapshot{
                 {task("x", status::kPaused), task("y", status::kDownloading), task("z", status::kPaused)}}});
         }},
    };
    for (const auto& [what, change] : changes) {
        change();
        // Checked after each step, because the full replacement at the end would wipe out the
        // traces of an earlier mistake.
        EXPECT_EQ(ids_of(tables_.rows_with_status(running)), walked()) << what;
    }
    // States the end result by value too, since the comparison in the loop would also hold with
    // both sides empty.
    EXPECT_EQ(ids_of(tables_.rows_with_status(running)), (std::vector<std::string>{"y"}));
}

TEST_F(Tables, AReplacedTaskListOfTheSameLengthIsFoundByItsNewIds) {
    // Looking up a before the replacement makes sure that anything remembered for look-ups belongs
    // to the old list.
    ASSERT_NE(tables_.find_task("a"), nullptr);
    apply(WsServerMsg{WsServerMsg::TasksSnapshot{{task("x"), task("y"), task("z")}}});
    EXPECT_EQ(tables_.find_task("a"), nullptr);
    ASSERT_NE(tables_.find_task("y"), nullptr);
    EXPECT_EQ(tables_.find_task("y")->task_id, "y");

    // The second replacement arrives as a whole snapshot instead of a task list, again with three
    // rows, so the rule is checked on both paths.
    protocol::DaemonSnapshot snapshot;
    snapshot.tasks = {task("p"), task("q"), task("r")};
    apply(AgentEvent::daemon_snapshot_replaced(snapshot));
    ASSERT_NE(tables_.find_task("r"), nullptr);
    EXPECT_EQ(tables_.find_task("x"), nullptr);
    apply(DaemonEvent{task("q", status::kPaused)});
    EXPECT_EQ(row_ids(), (std::vector<std::string>{"p", "q", "r"})) << "upsert replaced, did not append";
}

// Segment messages carry no sample sequence, so they may fill an entry only until a numbered
// sample has set it. The totals 900, 1000 and 1 show which source the stored value came from.
TEST_F(Tables, SegmentProgressFillsOnlyUnnumberedEntries) {
    WsServerMsg::SegmentProgress segments{.task_id = "a", .total_bytes = 900, .segment_count = 2,
                                          .segments = {{0, 0, 10, 5}, {1, 10, 20, 0}}};
    apply(WsServerMsg{segments});
    ASSERT_NE(runtime("a"), nullptr);
    EXPECT_EQ(runtime("a")->total_bytes, 900);
    ASSERT_EQ(runtime("a")->segments.size(), 2u);
    EXPECT_FALSE(runtime("a")->segments[0].active.has_value()) << "a running task leaves `active` open";

    // Task b is paused, so its entry is made with the segments marked inactive instead of left
    // open.
    segments.task_id = "b";
    apply(WsServerMsg{segments});
    ASSERT_NE(runtime("b"), nullptr);
    EXPECT_EQ(runtime("b")->segments[1].active, false);

    segments.task_id = "c";
    apply(WsServerMsg{segments});
    EXPECT_EQ(runtime("c"), nullptr);

    // Sample 4 takes over the entry that the segment message made with 900 bytes. From then on the
    // entry is numbered, and the total of 1 below does not get in.
    apply(DaemonEvent{sample("a", 4)});
    segments.task_id = "a";
    segments.total_bytes = 1;
    apply(WsServerMsg{segments});
    EXPECT_EQ(runtime("a")->total_bytes, 1000) << "a numbered sample wins over segment messages";
}

// The third number of an entry is its order key. Removing A leaves C at 20 and D at 30, so B with
// 25 lands between them.
TEST_F(Tables, QueueOrderChangesMergeByOrderKey) {
    apply(WsServerMsg{WsServerMsg::QueuePositionsChanged{
        {{"A", 1, 10}, {"C", 2, 20}, {"D", 3, 30}}}});
    apply(WsServerMsg{WsServerMsg::QueueOrderChanged{.removed = {"A"}, .added = {{"B", 25}}}});
    EXPECT_EQ(queue_ids(), (std::vector<std::string>{"C", "B", "D"}));
    // Positions are renumbered from 1 after the merge: C drops from 2 to 1, B arrived without a
    // position and gets 2, D keeps 3.
    for (std::size_t i = 0; i < daemon().queue_positions.size(); ++i) {
        EXPECT_EQ(daemon().queue_positions[i].position, static_cast<std::int32_t>(i + 1));
    }

    // If the first entry for E counted, its key 99 would put it behind D. With 20 it ties with C
    // and follows it.
    apply(WsServerMsg{WsServerMsg::QueueOrderChanged{.removed = {}, .added = {{"E", 99}, {"E", 20}}}});
    EXPECT_EQ(queue_ids(), (std::vector<std::string>{"C", "E", "B", "D"}))
        << "the later entry for E counts, and an equal key goes after the existing entry";
}

TEST_F(Tables, DaemonListsConfigAndSelections) {
    // RssChanged sets a revision and RssItemsChanged adds one to it, counting from zero for a
    // source not yet known: 7 becomes 8, and "new" becomes 1.
    apply(DaemonEvent{DaemonEvent::RssChanged{"feed", 7}});
    apply(WsServerMsg{WsServerMsg::RssItemsChanged{.source_id = "feed"}});
    apply(WsServerMsg{WsServerMsg::RssItemsChanged{.source_id = "new"}});
    EXPECT_EQ(daemon().rss_item_revisions.at("feed"), 8u);
    EXPECT_EQ(daemon().rss_item_revisions.at("new"), 1u);
    // At the largest 64-bit value the count has to stay put; wrapping to 0 would make the revision
    // run backwards.
    apply(DaemonEvent{DaemonEvent::RssChanged{"top", std::numeric_limits<std::uint64_t>::max()}});
    apply(WsServerMsg{WsServerMsg::RssItemsChanged{.source_id = "top"}});
    EXPECT_EQ(daemon().rss_item_revisions.at("top"), std::numeric_limits<std::uint64_t>::max());

    apply(WsServerMsg{WsServerMsg::PriorityTaskChanged{.priority_task_id = "a", .auto_paused_count = 2}});
    EXPECT_EQ(daemon().priority, std::vector<std::string>{"a"});
    apply(WsServerMsg{WsServerMsg::PriorityTaskChanged{.priority_task_id = "", .auto_paused_count = 0}});
    EXPECT_TRUE(daemon().priority.empty());

    // Two plugins, so that the test also shows the one not named staying equal to what was sent.
    protocol::PluginDto plugin{.identity = "p1", .enabled = true};
    protocol::PluginDto other{.identity = "p2", .enabled = true};
    apply(DaemonEvent{std::vector<protocol::PluginDto>{plugin, other}});
    apply(WsServerMsg{WsServerMsg::PluginAutoDisabled{.identity = "p1", .reason = "crashed"}});
    EXPECT_FALSE(daemon().plugins[0].enabled);
    EXPECT_EQ(daemon().plugins[0].disabled_reason, "crashed");
    EXPECT_EQ(daemon().plugins[1], other);

    // There is no row for ghost. Its entry adds none, as the list of ids at the end shows, and the
    // entry for a still applies.
    apply(WsServerMsg{WsServerMsg::FileMissingChanged{{{"a", true}, {"ghost", true}}}});
    EXPECT_TRUE(tables_.find_task("a")->file_missing);
    apply(WsServerMsg{WsServerMsg::TaskQueueChanged{"a", "q9"}});
    apply(WsServerMsg{WsServerMsg::TaskRouteChanged{"a", "cdn"}});
    EXPECT_EQ(tables_.find_task("a")->queue_id, "q9");
    EXPECT_EQ(tables_.find_task("a")->auto_route, "cdn");

    apply(DaemonEvent{DaemonEvent::TasksDeleted{{"a", "c"}}});
    EXPECT_EQ(row_ids(), std::vector<std::string>{"b"});
}

// The request id is the key, not the task id. A repeated request drops the old entry and is
// appended, so r1, r2, r1 leaves r2 followed by r1 with the newer task c.
TEST_F(Tables, SelectionsAreKeptOncePerRequest) {
    auto pending = [](std::string request, std::string task_id) {
        protocol::SelectionRequestDto selection;
        selection.request_id = std::move(request);
        selection.task_id = std::move(task_id);
        return selection;
    };
    apply(DaemonEvent{pending("r1", "a")});
    apply(DaemonEvent{pending("r2", "b")});
    apply(DaemonEvent{pending("r1", "c")});
    ASSERT_EQ(daemon().pending_selections.size(), 2u);
    EXPECT_EQ(daemon().pending_selections[0].request_id, "r2");
    EXPECT_EQ(daemon().pending_selections[1].task_id, "c") << "the repeated request moved to the end";
    apply(DaemonEvent{DaemonEvent::SelectionResolved{"r2"}});
    ASSERT_EQ(daemon().pending_selections.size(), 1u);
    EXPECT_EQ(daemon().pending_selections[0].request_id, "r1");
}

// Taking an event must leave the tables as applying it does, and the event as broadcast as before.
TEST_F(Tables, TakingAnEventChangesTheTablesAndItsBroadcastFormAsApplyingItDoes) {
    // Three shapes of snapshot: one with rows, queue, samples and priority, one with rows but only
    // a count for the queue, and one with counts alone.
    protocol::DaemonSnapshot full;
    full.tasks = {task("x", status::kPaused), task("y", status::kDownloading)};
    full.queue_positions = positions(3);
    full.task_runtime.emplace("y", sample("y", 4));
    full.priority = {"y", "x"};
    protocol::DaemonSnapshot tasks_only;
    tasks_only.tasks = tasks(4, "r");
    tasks_only.queue_total = 12;
    protocol::DaemonSnapshot rowless;
    rowless.task_total = 5000;
    rowless.queue_total = 7;

    const std::pair<const char*, AgentEvent> cases[] = {
        {"snapshot replaced with rows", AgentEvent::daemon_snapshot_replaced(full)},
        {"snapshot replaced, tasks only", AgentEvent::daemon_snapshot_replaced(tasks_only)},
        {"snapshot replaced without rows", AgentEvent::daemon_snapshot_replaced(rowless)},
        {"daemon snapshot event with rows", daemon_event(DaemonEvent{protocol::Box<protocol::DaemonSnapshot>(full)})},
        {"daemon snapshot event without rows",
         daemon_event(DaemonEvent{protocol::Box<protocol::DaemonSnapshot>(rowless)})},
        {"a task list", engine(WsServerMsg{WsServerMsg::TasksSnapshot{tasks(3, "s")}})},
        {"a task row", daemon_event(DaemonEvent{task("b", status::kCompleted)})},
    };
    for (const auto& [name, original] : cases) {
        SCOPED_TRACE(name);
        // Both sides start from a copy of the fixture's tables, so the cases do not build on each
        // other.
        AgentStateTables applied = tables_;
        applied.apply_event(original);
        AgentStateTables taken = tables_;
        // take_event works on a copy it may change, while the original stays whole for the
        // broadcast comparison below.
        AgentEvent event = original;
        taken.take_event(event);

        EXPECT_EQ(taken.view(), applied.view());
        // The taken event itself need not equal the original any more; only the reduced forms have
        // to match.
        EXPECT_EQ(reduce_for_broadcast(event), reduce_for_broadcast(original));
        for (const auto& row : applied.daemon().tasks) {
            const auto* found = taken.find_task(row.task_id);
            ASSERT_NE(found, nullptr) << row.task_id;
            EXPECT_EQ(*found, row);
        }
    }
}

// Connects first, so that the later event is a real change from connected to disconnected.
TEST_F(Tables, ADaemonDisconnectionEmptiesTheRuntimeButKeepsTheRows) {
    apply(AgentEvent::daemon_connection_changed(true));
    apply(DaemonEvent{sample("a", 1)});
    apply(AgentEvent::daemon_connection_changed(false));
    EXPECT_FALSE(tables_.view().daemon_connected);
    EXPECT_TRUE(daemon().task_runtime.empty());
    EXPECT_EQ(daemon().tasks.size(), 3u);
}

TEST_F(Tables, SigningOutClearsTheAccountsViewAndKeepsNotificationPreferences) {
    protocol::CloudDevice current;
    current.id = "me";
    current.is_current = true;
    current.is_online = true;
    protocol::CloudDevice peer;
    peer.id = "peer";
    peer.is_online = true;
    apply(AgentEvent::session_changed(protocol::AgentSessionDto{}));
    apply(AgentEvent::cloud_devices_changed({current, peer}));
    apply(AgentEvent::remote_tasks_changed({protocol::RemoteTaskDto{}}));
    apply(AgentEvent::cloud_connection_changed({protocol::CloudConnectionState::connected, std::nullopt, std::nullopt}));

    // Losing the cloud connection turns only the entry marked is_current offline; the peer keeps
    // its last reported state.
    apply(AgentEvent::cloud_connection_changed(
        {protocol::CloudConnectionState::reconnecting, "timeout", std::nullopt}));
    EXPECT_FALSE(tables_.view().cloud_devices[0].is_online) << "this device is offline without a connection";
    EXPECT_TRUE(tables_.view().cloud_devices[1].is_online);

    // Sets two preferences beside a loading flag, a cursor and a time, so the checks after signing
    // out show which group survives.
    protocol::CloudNotifyStateDto notify;
    notify.reporting = true;
    notify.include_url = true;
    notify.loading = true;
    notify.recent_next_cursor = "c";
    notify.updated_at_unix_ms = 5;
    apply(AgentEvent::cloud_notify_changed(notify));

    apply(AgentEvent::session_changed(std::nullopt));
    const auto& view = tables_.view();
    EXPECT_FALSE(view.session.has_value());
    EXPECT_TRUE(view.cloud_devices.empty());
    EXPECT_TRUE(view.remote_tasks.empty());
    EXPECT_EQ(view.cloud_connection, protocol::CloudConnectionDto{});
    EXPECT_TRUE(view.cloud_notify.reporting);
    EXPECT_TRUE(view.cloud_notify.include_url);
    EXPECT_FALSE(view.cloud_notify.loading);
    EXPECT_FALSE(view.cloud_notify.recent_next_cursor.has_value());
    EXPECT_FALSE(view.cloud_notify.updated_at_unix_ms.has_value());
}

TEST_F(Tables, AgentRecordsAreReplacedAndCaptureNoticesChangeNothing) {
    protocol::GatewayStatusDto gateway;
    gateway.port = 1234;
    apply(AgentEvent::gateway_changed(gateway));
    protocol::AgentPreferencesDto preferences;
    preferences.revision = 3;
    preferences.values["locale"] = "de";
    apply(AgentEvent::preferences_changed(preferences));
    EXPECT_EQ(tables_.view().gateway, gateway);
    EXPECT_EQ(tables_.view().preferences, preferences);

    // This must be a copy: a reference to the live view would compare equal to itself whatever the
    // events did.
    const auto before = tables_.view();
    // Rows a and b both exist in the fixture, so an effect on them would show in the final
    // comparison.
    apply(AgentEvent::capture_tasks_started({"a"}));
    apply(AgentEvent::capture_tasks_resumed({"b"}));
    apply(AgentEvent::session_revoked(protocol::ErrorReason::unknown));
    apply(DaemonEvent{protocol::TaskNoticeDto{}});
    EXPECT_EQ(tables_.view(), before);
}

}  // namespace
}  // namespace quorvale::agent::event_hub
