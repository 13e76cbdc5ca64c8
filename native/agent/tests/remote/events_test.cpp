// events_test.cpp: what each pushed remote-task event does to the stored tasks, the engine, the
// session and the notification feed, and what it asks of the stream's connection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include <boost/json/parse.hpp>

#include "protocol/cloud_notify_state.hpp"
#include "remote/event_rules.hpp"
#include "events_rig.hpp"

namespace quorvale::agent::remote {
namespace {

namespace json = boost::json;
using protocol::RemoteTaskStatus;
using events_rig::EventsRig;
using events_rig::events_task;

// Each row builds a one-task list, merges a one-item list into it and checks the return value and
// all the merged fields, so a row shows what must stay as well as what must change.
TEST(RemoteProgressMerge, ItemsFollowTheMergeRules) {
    struct Row {
        RemoteTaskStatus status;
        // Held as a value rather than as text, because some rows carry numbers that JSON text
        // cannot express.
        json::value item;  // for task "a"
        // The merge's return value. It is true for the row that names task "a" and nothing else,
        // since the status still moves to downloading. It is false when the stored status is
        // completed, failed, canceled or unknown, when the id is not in the list or is not a
        // string, and when the item is not an object.
        bool applied;
        // An applied item turns pending, accepted and paused into downloading. The statuses that
        // refuse an item keep their value, so a late progress item cannot bring a finished task
        // back to life.
        RemoteTaskStatus status_after;
        // A negative count becomes 0, so -5 gives 0, while a value that is no 64-bit signed
        // integer is skipped and 7 stays: 12.5 has a fraction and 18446744073709551615 is too
        // large. The largest value that fits, 9223372036854775807, is stored as it is.
        std::int64_t downloaded;
        // Follows the same pattern as the byte count: -1 becomes 0, the string "9" is skipped and
        // leaves 3, and 40 is stored. A skipped member does not stop the other members of its item
        // from being applied.
        std::int64_t speed;
        // Finite values are clamped to the range 0 to 1, so 1.7 gives 1.0 and -0.5 gives 0.0. NaN
        // and infinity both give 0.0, so infinity is not treated as a large number that clamps to
        // 1.0. An item without the member keeps 0.25.
        double progress;
        // Starts out empty and stays so unless the item carries a total. A total of -3 is stored
        // as 0, which is a known total of zero and not the same as an empty one.
        std::optional<std::int64_t> total;
    };
    // JSON text has no form for NaN or infinity, so the rows that use them build their object
    // directly instead of parsing it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The stored task starts with downloaded 7, speed 3, progress 0.25, no total.
    const std::vector<Row> rows = {
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":"a","progress":1.7})"), true, RemoteTaskStatus::downloading, 7, 3, 1.0, std::nullopt},
        {RemoteTaskStatus::pending, json::object{{"taskId", "a"}, {"progress", nan}}, true, RemoteTaskStatus::downloading, 7, 3, 0.0, std::nullopt},
        {RemoteTaskStatus::accepted, json::object{{"taskId", "a"}, {"progress", inf}}, true, RemoteTaskStatus::downloading, 7, 3, 0.0, std::nullopt},
        {RemoteTaskStatus::paused, json::parse(R"({"taskId":"a","progress":-0.5})"), true, RemoteTaskStatus::downloading, 7, 3, 0.0, std::nullopt},
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":"a","progress":1})"), true, RemoteTaskStatus::downloading, 7, 3, 1.0, std::nullopt},
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":"a","downloadedBytes":-5})"), true, RemoteTaskStatus::downloading, 0, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":"a","downloadedBytes":12.5})"), true, RemoteTaskStatus::downloading, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::downloading, json::parse(R"({"taskId":"a","downloadedBytes":18446744073709551615,"speed":-1})"), true, RemoteTaskStatus::downloading, 7, 0, 0.25, std::nullopt},
        {RemoteTaskStatus::downloading, json::parse(R"({"taskId":"a","downloadedBytes":9223372036854775807,"speed":"9"})"), true, RemoteTaskStatus::downloading, 9223372036854775807, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::downloading, json::parse(R"({"taskId":"a","totalBytes":100,"speed":40})"), true, RemoteTaskStatus::downloading, 7, 40, 0.25, 100},
        {RemoteTaskStatus::downloading, json::parse(R"({"taskId":"a","totalBytes":-3})"), true, RemoteTaskStatus::downloading, 7, 3, 0.25, 0},
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":"a"})"), true, RemoteTaskStatus::downloading, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::completed, json::parse(R"({"taskId":"a","progress":0.5})"), false, RemoteTaskStatus::completed, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::failed, json::parse(R"({"taskId":"a","progress":0.5})"), false, RemoteTaskStatus::failed, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::canceled, json::parse(R"({"taskId":"a","progress":0.5})"), false, RemoteTaskStatus::canceled, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::unknown, json::parse(R"({"taskId":"a","progress":0.5})"), false, RemoteTaskStatus::unknown, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":"b","progress":0.5})"), false, RemoteTaskStatus::pending, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::pending, json::parse(R"({"taskId":1,"progress":0.5})"), false, RemoteTaskStatus::pending, 7, 3, 0.25, std::nullopt},
        {RemoteTaskStatus::pending, json::parse(R"("a")"), false, RemoteTaskStatus::pending, 7, 3, 0.25, std::nullopt},
    };
    // Counts by index so that a failed check can name its row; the rows have no label of their
    // own.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // A fresh task for each row keeps one row's merge from leaking into the next.
        auto task = events_task("a");
        task.status = row.status;
        task.downloaded_bytes = 7;
        task.speed = 3;
        task.progress = 0.25;
        std::vector<protocol::RemoteTaskDto> tasks{task};
        // The merge takes the whole list by pointer, which lets a null pointer stand for an event
        // that has no list.
        const json::value items = json::array{row.item};
        EXPECT_EQ(merge_progress_items(tasks, &items), row.applied) << "row " << i;
        EXPECT_EQ(tasks[0].status, row.status_after) << "row " << i;
        EXPECT_EQ(tasks[0].downloaded_bytes, row.downloaded) << "row " << i;
        EXPECT_EQ(tasks[0].speed, row.speed) << "row " << i;
        // Exact comparison works here because 0, 0.25 and 1 have exact binary forms. It would also
        // catch a stored NaN, which never equals anything.
        EXPECT_EQ(tasks[0].progress.value, row.progress) << "row " << i;
        EXPECT_EQ(tasks[0].total_bytes, row.total) << "row " << i;
    }
}

// Covers lists of more than one item, and the two inputs that count as having no items at all.
TEST(RemoteProgressMerge, ItemsApplyInOrderAndAMissingListIsEmpty) {
    std::vector<protocol::RemoteTaskDto> tasks{events_task("a"), events_task("b")};
    const json::value items = json::parse(
        R"([{"taskId":"a","downloadedBytes":10,"progress":0.1},{"taskId":"a","downloadedBytes":20},{"taskId":"b","speed":5}])");
    EXPECT_TRUE(merge_progress_items(tasks, &items));
    // The second item for "a" overwrites the 10 of the first with 20.
    EXPECT_EQ(tasks[0].downloaded_bytes, 20);
    // The second item for "a" has no progress, so the 0.1 from the first one remains. Items are
    // merged member by member and do not replace the task.
    EXPECT_EQ(tasks[0].progress.value, 0.1);
    EXPECT_EQ(tasks[1].speed, 5);
    // An object that would be a valid item is still not a list, so it is not applied as if it were
    // a list of one.
    const json::value not_a_list = json::parse(R"({"taskId":"a"})");
    EXPECT_FALSE(merge_progress_items(tasks, &not_a_list));
    EXPECT_FALSE(merge_progress_items(tasks, nullptr));
}

// The position of a task in the list is part of the result: an update must not move it, and a new
// id must not push the others back.
TEST(RemoteTaskUpsert, NewTasksGoLastAndAKnownIdIsReplacedInPlace) {
    std::vector<protocol::RemoteTaskDto> tasks{events_task("a"), events_task("b")};
    upsert_remote_task(tasks, events_task("c"));
    // Keeps the id "a" but differs in target device and status, so the replacement can be told
    // from the task it replaces.
    auto changed = events_task("a", "other", RemoteTaskStatus::paused);
    upsert_remote_task(tasks, changed);
    ASSERT_EQ(tasks.size(), 3u);
    // Compares the whole task, because an upsert takes over all the members of the new one, unlike
    // a progress merge.
    EXPECT_EQ(tasks[0], changed);
    EXPECT_EQ(tasks[1].id, "b");
    EXPECT_EQ(tasks[2].id, "c");
}

// A row either names the expected error text or gives the members that must be read. The rows also
// fix which error wins: when neither the task id nor the action can be read, as in [1], the
// missing task id is reported.
TEST(RemoteCommandEvent, ReadsTheFourMembersOrFails) {
    struct Row {
        const char* event;
        // The action is matched with its case, so "Pause" fails and is quoted in the message. An
        // action that is missing or not a string gives the same message with nothing after the
        // colon.
        const char* error;  // display text; empty when it reads
        // Blanks decide only whether an id was given: " c2 " is kept with its spaces, while one of
        // blanks alone, a number or a missing member is replaced by a fresh id.
        const char* command_id;  // "uuid": a fresh version-4 id
        // Left at its default in the rows that fail, where the loop moves on before comparing it.
        protocol::RemoteCommandAction action;
        // The string "yes" and a missing member both read as false, so files are not deleted on a
        // value that is not a JSON boolean.
        bool delete_files;
    };
    const Row rows[] = {
        {R"({"taskId":"r1","action":"pause","commandId":"c1"})", "", "c1", protocol::RemoteCommandAction::pause, false},
        {R"({"taskId":"r1","action":"delete","commandId":" c2 ","deleteFiles":true})", "", " c2 ", protocol::RemoteCommandAction::delete_, true},
        {R"({"taskId":"r1","action":"cancel","commandId":" \t ","deleteFiles":"yes"})", "", "uuid", protocol::RemoteCommandAction::cancel, false},
        {R"({"taskId":"r1","action":"resume","commandId":7})", "", "uuid", protocol::RemoteCommandAction::resume, false},
        {R"({"taskId":"r1","action":"resume"})", "", "uuid", protocol::RemoteCommandAction::resume, false},
        {R"({"action":"pause"})", "remote task protocol error: task.command without taskId", "", {}, false},
        {R"({"taskId":"","action":"pause"})", "remote task protocol error: task.command without taskId", "", {}, false},
        {R"({"taskId":5,"action":"pause"})", "remote task protocol error: task.command without taskId", "", {}, false},
        {R"([1])", "remote task protocol error: task.command without taskId", "", {}, false},
        {R"({"taskId":"r1","action":"Pause"})", "invalid remote action: Pause", "", {}, false},
        {R"({"taskId":"r1"})", "invalid remote action: ", "", {}, false},
        {R"({"taskId":"r1","action":3})", "invalid remote action: ", "", {}, false},
    };
    // The 4 that opens the third group marks version 4, and the 8, 9, a or b that opens the fourth
    // marks the standard variant. Upper-case digits do not match.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& row : rows) {
        auto read = parse_command_event(json::parse(row.event));
        // An empty error text marks a row that must read, so a non-empty one sends it down the
        // failure path.
        if (*row.error != '\0') {
            ASSERT_FALSE(read.ok()) << row.event;
            EXPECT_EQ(read.error().display(), row.error) << row.event;
            continue;
        }
        ASSERT_TRUE(read.ok()) << row.event << ": " << read.error().display();
        EXPECT_EQ(read.value().task_id, "r1");
        EXPECT_EQ(read.value().action, row.action) << row.event;
        EXPECT_EQ(read.value().delete_files, row.delete_files) << row.event;
        // Made a std::string so that the text is compared; comparing two char pointers would
        // compare addresses.
        if (std::string(row.command_id) == "uuid") {
            EXPECT_TRUE(std::regex_match(read.value().command_id, uuid)) << read.value().command_id;
        } else {
            EXPECT_EQ(read.value().command_id, row.command_id);
        }
    }
    // Two fresh ids differ.
    const json::value bare = json::parse(R"({"taskId":"r1","action":"pause"})");
    // Both calls read the same value, so the ids can differ only if each call makes its own.
    EXPECT_NE(parse_command_event(bare).value().command_id, parse_command_event(bare).value().command_id);
}

// Sends one event for an unknown id and one for a known id, then compares the three places the
// list ends up in: memory, the state file and the published events.
TEST(RemoteEvents, StatusEventsUpsertPersistAndPublishTheWholeList) {
    EventsRig rig({events_task("a")});
    // The task is meant for another device and is stored all the same; the list is not limited to
    // this device's downloads.
    auto outcome = rig.handle(R"({"type":"task.status","id":"b","toDevice":"other","url":"u","status":"downloading"})");
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value(), EventOutcome::none);
    // A dispatch event goes through the same upsert as a status event, so it replaces "a" at its
    // old place in front of "b".
    outcome = rig.handle(R"({"type":"task.dispatch","id":"a","toDevice":"other","url":"u2","status":"paused"})");
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // This snapshot is also the reference for the file below and for the failed event at the end.
    const auto state = rig.state();
    ASSERT_EQ(state.remote_tasks.size(), 2u);
    EXPECT_EQ(state.remote_tasks[0].id, "a");
    EXPECT_EQ(state.remote_tasks[0].url, "u2");
    EXPECT_EQ(state.remote_tasks[0].status, RemoteTaskStatus::paused);
    EXPECT_EQ(state.remote_tasks[1].id, "b");
    // Written to the file, and published as the whole list each time.
    auto file = state::AgentState::from_json(rig.state_file());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value().remote_tasks, state.remote_tasks);
    // Picks out the list events by their type name, so other published events would not disturb
    // the count.
    std::vector<std::string> lists;
    for (const auto& text : rig.published()) {
        if (text.find("remoteTasksChanged") != std::string::npos) lists.push_back(text);
    }
    ASSERT_EQ(lists.size(), 2u);
    // The first event named only "b", so finding "a" here shows that the untouched tasks are sent
    // along.
    EXPECT_NE(lists[0].find(R"("id":"a")"), std::string::npos);
    EXPECT_NE(lists[0].find(R"("id":"b")"), std::string::npos);
    // A task that does not read is the caller's error and changes nothing.
    auto bad = rig.handle(R"({"type":"task.status","toDevice":"x"})");
    // The event has no id, which a task cannot be read without. The error goes back to the caller
    // before the stored list is touched.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, RemoteError::Kind::json);
    EXPECT_EQ(rig.state().remote_tasks, state.remote_tasks);
}

// Progress changes memory and reaches the subscribers, but the state file stays as it was.
TEST(RemoteEvents, ProgressIsPublishedWithoutWritingTheFile) {
    EventsRig rig({events_task("a"), events_task("done", "device-1", RemoteTaskStatus::completed)});
    // Keeps the file's content from before the event, so that any write which changes it shows up
    // below.
    const std::string before = rig.state_file();
    auto outcome = rig.handle(R"({"type":"task.progress","items":[{"taskId":"a","progress":1.7,"downloadedBytes":5}]})");
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    const auto state = rig.state();
    EXPECT_EQ(state.remote_tasks[0].status, RemoteTaskStatus::downloading);
    EXPECT_EQ(state.remote_tasks[0].progress.value, 1.0);
    EXPECT_EQ(state.remote_tasks[0].downloaded_bytes, 5);
    // Reading the published events also empties them, which is why the next check sees only what
    // the second event caused.
    EXPECT_EQ(rig.published().size(), 1u);
    // From here on the list in memory is ahead of the one in the file.
    EXPECT_EQ(rig.state_file(), before);
    // Only a finished task named: nothing is published.
    outcome = rig.handle(R"({"type":"task.progress","items":[{"taskId":"done","progress":0.5}]})");
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(rig.published().empty());
    // The completed task refused the 0.5, so its progress is still the initial 0.
    EXPECT_EQ(rig.state().remote_tasks[1].progress.value, 0.0);
}

// Two effects are checked apart from each other: the list change, which is stored and published,
// and the deletion of the bound local task, which depends on the binding and not on the list.
TEST(RemoteEvents, RemovedTasksLeaveTheListAndTheirLocalTaskGoes) {
    EventsRig rig({events_task("a"), events_task("b")});
    // The context is passed as an argument by value, so the coroutine frame owns its copy; a
    // capture would live in the lambda object instead.
    rig.run([](ContextPtr context) -> net::awaitable<void> {
        auto locked = co_await context->store.lock();
        locked->remote_bindings["a"] = "local-a";
        // Bound but not in the task list, to reach the case where there is a download to remove
        // and no list entry.
        locked->remote_bindings["gone"] = "local-gone";
    }(rig.context));
    auto outcome = rig.handle(R"({"type":"task.removed","taskId":"a"})");
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    auto state = rig.state();
    ASSERT_EQ(state.remote_tasks.size(), 1u);
    EXPECT_EQ(state.remote_tasks[0].id, "b");
    // The binding goes together with the local task, so the remote id no longer points at a
    // deleted download.
    EXPECT_FALSE(state.remote_bindings.contains("a"));
    EXPECT_EQ(state::AgentState::from_json(rig.state_file()).value().remote_tasks, state.remote_tasks);
    // An id the list does not hold publishes nothing but still removes its local task.
    rig.published();
    outcome = rig.handle(R"({"type":"task.removed","taskId":"gone"})");
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(rig.published().empty());
    EXPECT_FALSE(rig.state().remote_bindings.contains("gone"));
    const auto lines = rig.daemon_lines();
    // The deletion asks the daemon to leave the files on disk. The exact count shows that each
    // removal reached the daemon once and did not repeat the other's.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(daemon.task.delete {"taskId":"local-a","deleteFiles":false})"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(daemon.task.delete {"taskId":"local-gone","deleteFiles":false})"), 1);
}

// The same cancel is sent for a task of this device, "device-1", and for one of another device. A
// binding exists in both runs, so the target alone decides whether the local task is deleted.
TEST(RemoteEvents, ACancelRemovesTheLocalTaskOnlyOnItsTargetDevice) {
    for (const std::string target : {"device-1", "other"}) {
        EventsRig rig({events_task("a", target, RemoteTaskStatus::downloading)});
        rig.run([](ContextPtr context) -> net::awaitable<void> {
            auto locked = co_await context->store.lock();
            locked->remote_bindings["a"] = "local-a";
        }(rig.context));
        // The event leaves out the url and still reads, so a missing url is no reason to refuse a
        // status event.
        auto outcome = rig.handle(R"({"type":"task.status","id":"a","toDevice":")" + target + R"(","status":"canceled"})");
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        // The canceled status is stored for both targets; the difference lies in the daemon call.
        EXPECT_EQ(rig.state().remote_tasks[0].status, RemoteTaskStatus::canceled);
        const auto lines = rig.daemon_lines();
        const bool deleted = std::find(lines.begin(), lines.end(),
                                       R"(daemon.task.delete {"taskId":"local-a","deleteFiles":false})") != lines.end();
        EXPECT_EQ(deleted, target == "device-1") << target;
    }
}

// These events must succeed with no outcome and no side effect, because an error here would turn
// traffic meant for others into a failure of the stream.
TEST(RemoteEvents, EventsThatDoNotConcernThisDeviceAreIgnored) {
    EventsRig rig({events_task("a")});
    // The order of checks shows in the command for "other": its action "Pause" would not read, but
    // the target is compared first and the event is dropped without an error. A command or a kick
    // that names no device is ignored too, while a revocation that names none ends the session, as
    // a later test shows.
    for (const char* event : {R"([1,2])", R"("text")", R"({"id":"a"})", R"({"type":7})", R"({"type":"task.unknown"})",
                              R"({"type":"TASK.STATUS","id":"z"})", R"({"type":"presence.kicked","deviceId":"other"})",
                              R"({"type":"presence.kicked"})", R"({"type":"task.command","taskId":"a","action":"pause"})",
                              R"({"type":"task.command","toDevice":"other","action":"Pause"})",
                              R"({"type":"session.revoked","deviceId":"other","reason":"passwordChanged"})",
                              R"({"type":"task.removed"})", R"({"type":"notify.delivery"})"}) {
        auto outcome = rig.handle(event);
        ASSERT_TRUE(outcome.ok()) << event << ": " << outcome.error().display();
        EXPECT_EQ(outcome.value(), EventOutcome::none) << event;
    }
    EXPECT_TRUE(rig.published().empty());
    EXPECT_TRUE(rig.daemon_lines().empty());
    EXPECT_TRUE(rig.cloud_requests().empty());
    // Compares the whole task, so a change to any member would be seen and not just a change in
    // the number of tasks.
    EXPECT_EQ(rig.state().remote_tasks, std::vector<protocol::RemoteTaskDto>{events_task("a")});
    EXPECT_TRUE(rig.state().credentials.has_value());
}

// Checks the two results an event can have for the stream side: the outcome returned to the caller
// and the entry put into the notification feed.
TEST(RemoteEvents, ConnectionOutcomesAndTheNotificationFeed) {
    struct Row {
        const char* event;
        EventOutcome outcome;
        // Empty when nothing may be fed, which includes a delivery with an empty list.
        std::optional<cloud_notify::NotifyFeedEvent::Kind> fed;
    };
    using Kind = cloud_notify::NotifyFeedEvent::Kind;
    const Row rows[] = {
        {R"({"type":"presence.kicked","deviceId":"device-1"})", EventOutcome::taken_offline, std::nullopt},
        {R"({"type":"resync"})", EventOutcome::reconnect, Kind::resync},
        {R"({"type":"notify.changed"})", EventOutcome::none, Kind::changed},
        {R"({"type":"notify.delivery","items":[]})", EventOutcome::none, std::nullopt},
    };
    // Runs the rows without a feed as well, since the outcome must be the same and a missing feed
    // must not turn an event into an error.
    for (const bool with_feed : {false, true}) {
        EventsRig rig({}, true, with_feed);
        for (const auto& row : rows) {
            auto outcome = rig.handle(row.event);
            ASSERT_TRUE(outcome.ok()) << row.event;
            EXPECT_EQ(outcome.value(), row.outcome) << row.event;
            if (!with_feed) continue;
            // Taking the entry after each event keeps it from being mistaken for the result of the
            // next row.
            auto fed = rig.feed->try_take();
            EXPECT_EQ(fed.has_value(), row.fed.has_value()) << row.event;
            // Tests both sides so that a mismatch is reported by the check above and does not read
            // an empty optional here.
            if (fed && row.fed) {
                EXPECT_EQ(fed->kind, *row.fed) << row.event;
            }
        }
    }
}

// A delivery is fed as a whole or not at all, along with the session generation it was handled
// under.
TEST(RemoteEvents, DeliveriesReachTheFeedWithTheSessionOrFailToRead) {
    EventsRig rig({}, true, true);
    protocol::CloudNotifyDeliveryDto first;
    first.id = "d1";
    first.created_at = "2026-01-01";
    protocol::CloudNotifyDeliveryDto second = first;
    second.id = "d2";
    // The items are written by the type's own to_value, so the test does not repeat the member
    // names of a delivery.
    const json::value event{{"type", "notify.delivery"}, {"items", json::array{first.to_value(), second.to_value()}}};
    auto outcome = rig.run(handle_event(rig.context, cloud::StreamEvent::of(event), rig.generation()));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    auto fed = rig.feed->try_take();
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(fed->kind, cloud_notify::NotifyFeedEvent::Kind::deliveries);
    ASSERT_EQ(fed->items.size(), 2u);
    EXPECT_EQ(fed->items[0].id, "d1");
    // The generation given to the handler travels with the items, which ties them to the session
    // they arrived in.
    EXPECT_EQ(fed->generation, rig.generation());
    // The first value is a bare delivery where a list belongs; the second is a list whose last
    // item is a number. Both fail, in contrast to an event with no items member, which is ignored.
    for (const json::value& bad : {json::value(first.to_value()), json::value(json::array{first.to_value(), 7})}) {
        const json::value event{{"type", "notify.delivery"}, {"items", bad}};
        auto failed = rig.run(handle_event(rig.context, cloud::StreamEvent::of(event), rig.generation()));
        ASSERT_FALSE(failed.ok()) << json::serialize(event);
        EXPECT_EQ(failed.error().kind, RemoteError::Kind::json) << json::serialize(event);
        // In the second case the first item was good, yet it is not fed on its own. Nothing is
        // queued until the whole list has been read.
        EXPECT_FALSE(rig.feed->pending()) << json::serialize(event);
    }
}

// The same kind of faulty command that is ignored for another device is an error once toDevice
// names this one.
TEST(RemoteEvents, CommandsForThisDeviceThatDoNotReadAreReturned) {
    EventsRig rig;
    auto missing = rig.handle(R"({"type":"task.command","toDevice":"device-1","action":"pause"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "remote task protocol error: task.command without taskId");
    auto capital = rig.handle(R"({"type":"task.command","toDevice":"device-1","taskId":"a","action":"Pause"})");
    ASSERT_FALSE(capital.ok());
    EXPECT_EQ(capital.error().display(), "invalid remote action: Pause");
    // Both commands fail while being read, so neither gets as far as the daemon.
    EXPECT_TRUE(rig.daemon_lines().empty());
}

// Follows a revocation to its end: a new generation, a fixed series of published events, and a
// state file without credentials or tasks.
TEST(RemoteEvents, ARevokedSessionEndsWithTheReasonItNames) {
    struct Row {
        const char* event;
        // Holds serialized JSON, so the quotes belong to the expected text.
        const char* revoked;  // the sessionRevoked data; empty when none is published
    };
    // A revocation that names no device and no reason falls back to sessionExpired. One that names
    // this device falls back to deviceUntrusted when its reason is not recognized or is not a
    // string. The reason passwordChanged is passed on in both forms.
    const Row rows[] = {
        {R"({"type":"session.revoked"})", R"("sessionExpired")"},
        {R"({"type":"session.revoked","reason":"passwordChanged"})", R"("passwordChanged")"},
        {R"({"type":"session.revoked","deviceId":"device-1","reason":"passwordChanged"})", R"("passwordChanged")"},
        {R"({"type":"session.revoked","deviceId":"device-1","reason":"other"})", R"("deviceUntrusted")"},
        {R"({"type":"session.revoked","deviceId":"device-1","reason":7})", R"("deviceUntrusted")"},
    };
    for (const auto& row : rows) {
        // A new rig for each row, because handling the event ends the rig's session.
        EventsRig rig({events_task("a")});
        const std::uint64_t before = rig.generation();
        auto outcome = rig.handle(row.event);
        ASSERT_TRUE(outcome.ok()) << row.event;
        EXPECT_EQ(outcome.value(), EventOutcome::none);
        // The changed generation is what makes later work of the old session recognizable as
        // stale.
        EXPECT_NE(rig.generation(), before) << row.event;
        std::vector<std::string> types;
        for (const auto& text : rig.published()) {
            auto value = json::parse(text);
            types.emplace_back(value.at("type").as_string());
            if (types.back() == "sessionRevoked") {
                EXPECT_EQ(json::serialize(value.at("data")), row.revoked) << row.event;
            }
        }
        // The order is checked as well as the content: the reason comes first, before the events
        // that report the session and its lists as changed.
        const std::vector<std::string> expected{"sessionRevoked", "sessionChanged", "remoteTasksChanged", "cloudDevicesChanged",
                                                "syncChanged"};
        EXPECT_EQ(types, expected) << row.event;
        auto file = state::AgentState::from_json(rig.state_file());
        ASSERT_TRUE(file.ok());
        // Read back from the file, so a restart would not find the ended session again.
        EXPECT_FALSE(file.value().credentials.has_value());
        EXPECT_TRUE(file.value().remote_tasks.empty());
    }
}

// Events can still be on their way when a session ends. They carry the old generation and must be
// refused before they have any effect.
TEST(RemoteEvents, AnEventOfAnEndedSessionChangesNothing) {
    EventsRig rig({events_task("a")});
    // Must be read before the session ends, because ending it changes the generation.
    const std::uint64_t old = rig.generation();
    auto ended = rig.run(rig.context->client.end_session(std::nullopt, std::nullopt));
    ASSERT_TRUE(ended.ok());
    // Drops the events that ending the session published, so the final check sees only what the
    // stale events caused.
    rig.published();
    // One event that would change the list, one that would ask for a reconnect and one that would
    // end a session. The last matters most, since a late revocation must not sign out whoever has
    // signed in since.
    for (const char* event : {R"({"type":"task.status","id":"b","status":"pending"})", R"({"type":"resync"})",
                              R"({"type":"session.revoked"})"}) {
        auto outcome = rig.run(handle_event(rig.context, cloud::StreamEvent::of(json::parse(event)), old));
        ASSERT_FALSE(outcome.ok()) << event;
        ASSERT_TRUE(outcome.error().cloud.has_value());
        EXPECT_EQ(outcome.error().cloud->code, "session_changed");
    }
    EXPECT_TRUE(rig.published().empty());
    // The list was cleared when the session ended, and the stale event for "b" did not put
    // anything back.
    EXPECT_TRUE(rig.state().remote_tasks.empty());
}

// Calls the store step directly with the same generation before and after the end of the session,
// so the session is the one thing that differs.
TEST(RemoteEvents, StoringForAnEndedSessionDropsTheList) {
    EventsRig rig({events_task("a")});
    const std::uint64_t old = rig.generation();
    auto stored = rig.run(store_remote_tasks(rig.context, old, {events_task("x")}, true));
    ASSERT_TRUE(stored.ok());
    // The given list replaces the stored one completely: "a" is gone because it was not in it.
    EXPECT_EQ(rig.state().remote_tasks, std::vector<protocol::RemoteTaskDto>{events_task("x")});
    EXPECT_EQ(state::AgentState::from_json(rig.state_file()).value().remote_tasks.size(), 1u);
    ASSERT_TRUE(rig.run(rig.context->client.end_session(std::nullopt, std::nullopt)).ok());
    rig.published();
    // The generation is now out of date, so the new list is refused, with nothing published and
    // nothing stored.
    auto stale = rig.run(store_remote_tasks(rig.context, old, {events_task("y")}, true));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().cloud->code, "session_changed");
    EXPECT_TRUE(rig.published().empty());
    EXPECT_TRUE(rig.state().remote_tasks.empty());
}

}  // namespace
}  // namespace quorvale::agent::remote
