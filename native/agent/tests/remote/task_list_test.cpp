// task_list_test.cpp: reading the cloud's list answer, and the refresh's carry-over of tasks that
// vanish from it: two refreshes of grace for bound and unbound tasks alike, terminal tasks gone at
// once, bindings made while the refresh ran left alone, and an unreadable answer changing nothing.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "task_rig.hpp"

namespace quorvale::agent::remote {
namespace {

using protocol::RemoteTaskStatus;
using task_rig::remote_task;
using task_rig::RemoteRig;

TEST(RemoteTaskListAnswer, ReadsTheTaskArrayOrRefusesTheAnswer) {
    const std::string one = R"({"id":"rt-1","toDevice":"d","url":"u","status":"pending"})";
    struct Row {
        std::string answer;
        std::optional<std::vector<std::string>> ids;  // none: refused
    };
    // A "tasks" key decides alone once present: an empty array there gives an empty list although
    // "value" holds a task, and an object there refuses the answer instead of falling back to
    // "value". "value" is read when "tasks" is absent. A bare array is refused too, even though
    // its one element would read.
    const Row rows[] = {
        {R"({"tasks":[)" + one + "]}", std::vector<std::string>{"rt-1"}},
        {R"({"value":[)" + one + "]}", std::vector<std::string>{"rt-1"}},
        {R"({"tasks":[],"value":[)" + one + "]}", std::vector<std::string>{}},
        {R"({"tasks":{},"value":[)" + one + "]}", std::nullopt},
        {R"({"tasks":null})", std::nullopt},
        {R"({"items":[]})", std::nullopt},
        {R"({})", std::nullopt},
        {"[" + one + "]", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& row : rows) {
        auto read = read_task_list(json::parse(row.answer));
        // Both outcomes must match before going on, because the code below takes either error() or
        // value() and each exists on one side alone. The answer text is printed as the row's name.
        ASSERT_EQ(read.ok(), row.ids.has_value()) << row.answer;
        if (!read.ok()) {
            EXPECT_EQ(read.error().kind, RemoteError::Kind::json) << row.answer;
            continue;
        }
        std::vector<std::string> ids;
        for (const auto& task : read.value()) ids.push_back(task.id);
        EXPECT_EQ(ids, *row.ids) << row.answer;
    }
}

TEST(RemoteTaskListAnswer, SkipsAnElementThatDoesNotReadWithOneWarning) {
    log::ScopedCapture logs;
    // Two of the four elements fail, the object without an id and the number 7, and they must not
    // take their neighbours with them. The good ones carry an id and nothing else, so an id is
    // enough for an element to read.
    auto read = read_task_list(json::parse(R"({"tasks":[{"id":"a"},{"url":"no id"},7,{"id":"b"}]})"));
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read.value().size(), 2u);
    EXPECT_EQ(read.value()[0].id, "a");
    EXPECT_EQ(read.value()[1].id, "b");
    // One warning per skipped element, so two here.
    EXPECT_EQ(logs.count("skipping malformed remote task"), 2u);
    // The capture may hold other records as well, so only those with the warning's text are
    // checked for the item name.
    for (const auto& record : logs.records()) {
        if (record.message == "skipping malformed remote task") {
            EXPECT_EQ(record.field("item"), "remote task");
        }
    }
}

TEST(RemoteTaskListBound, KeepsBoundThenThisDevicesTasksWithinTheBoundInListOrder) {
    state::AgentState state;
    state.device_id = "me";
    // The url length sets how heavy a task is: the default of 20 bytes keeps a row within the byte
    // bound so that the count decides, while 60,000 makes the bytes run out first.
    const auto make = [](std::string id, std::string to, RemoteTaskStatus status, std::size_t url_bytes = 20) {
        protocol::RemoteTaskDto task;
        task.id = std::move(id);
        task.from_device = "other";
        task.to_device = std::move(to);
        task.status = status;
        task.url = std::string(url_bytes, 'u');
        return task;
    };
    struct Row {
        const char* name;
        std::vector<protocol::RemoteTaskDto> tasks;
        // An upper limit that may be missed by one, as the two size checks in the loop allow.
        std::size_t kept;
        std::vector<std::string> first_ids;  // the kept ids that must be there
        std::vector<std::string> refused;    // the ids handed back to be refused
    };
    std::vector<protocol::RemoteTaskDto> many;
    // 500 tasks past the count bound, all completed and for another device, so they have the
    // weakest claim to a place.
    for (std::size_t i = 0; i < kKeptRemoteTasks + 500; ++i) {
        many.push_back(make("o" + std::to_string(i), "elsewhere", RemoteTaskStatus::completed));
    }
    // This device's tasks go in last, behind more foreign ones than fit. Cutting the list at its
    // end would lose all three, so the row passes only if they are chosen ahead of the others.
    auto with_own = many;
    with_own.push_back(make("mine-done", "me", RemoteTaskStatus::completed));
    with_own.push_back(make("mine-new", "me", RemoteTaskStatus::pending));
    with_own.push_back(make("bound", "me", RemoteTaskStatus::downloading));
    std::vector<protocol::RemoteTaskDto> large;
    // 40 foreign tasks and one of this device's make 41 urls of 60,000 bytes, 2,460,000 bytes in
    // all. The last one must still be among the kept.
    for (int i = 0; i < 40; ++i) large.push_back(make("l" + std::to_string(i), "elsewhere", RemoteTaskStatus::completed, 60'000));
    large.push_back(make("mine-large", "me", RemoteTaskStatus::pending, 60'000));
    // Dispatches here that fill the bytes: those that do not fit come back to be refused, and only
    // the pending ones (one already downloading is not this step's to refuse).
    std::vector<protocol::RemoteTaskDto> full;
    // Twenty pending dispatches compete for the bytes in list order. With p17, p18 and p19 handed
    // back, p0 to p16 are the seventeen that found room. The downloading task at the end must not
    // appear among the refused, whether it fits or not.
    for (int i = 0; i < 20; ++i) full.push_back(make("p" + std::to_string(i), "me", RemoteTaskStatus::pending, 60'000));
    full.push_back(make("late-downloading", "me", RemoteTaskStatus::downloading, 60'000));
    // The byte rows divide the byte bound by the url length alone. A task's other fields take room
    // too, so the real number can come out one lower than the quotient.
    const Row rows[] = {
        {"under the bound: unchanged", {make("a", "elsewhere", RemoteTaskStatus::completed), make("b", "me", RemoteTaskStatus::pending)}, 2, {"a", "b"}, {}},
        {"past the count", many, kKeptRemoteTasks, {"o0"}, {}},
        {"this device's first", with_own, kKeptRemoteTasks, {"bound", "mine-new", "mine-done"}, {}},
        {"past the bytes", large, kKeptRemoteTaskBytes / 60'000, {"mine-large"}, {}},
        {"dispatches here past the bytes", full, kKeptRemoteTaskBytes / 60'000, {"p0"}, {"p17", "p18", "p19"}},
    };
    // Gives the task named "bound" its binding, which must be in the state before the loop calls
    // bound_remote_tasks. The other rows have no task with that id.
    state.remote_bindings["bound"] = "local-1";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because bound_remote_tasks shortens the list it is given, and row.tasks is
        // needed below as the record of the original order.
        auto tasks = row.tasks;
        const auto refused = bound_remote_tasks(tasks, state);
        std::vector<std::string> refused_ids;
        for (const auto& task : refused) refused_ids.push_back(task.id);
        EXPECT_EQ(refused_ids, row.refused);
        EXPECT_LE(tasks.size(), row.kept);
        // Together with the check above this accepts kept or kept - 1. The first row is still
        // exact, since both of its ids must also be found. Adding on the left avoids subtracting
        // from an unsigned number.
        EXPECT_GE(tasks.size() + 1, row.kept);
        for (const auto& id : row.first_ids) {
            EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [&](const auto& task) { return task.id == id; })) << id;
        }
        // The kept tasks keep the order they had.
        std::vector<std::size_t> positions;
        for (const auto& task : tasks) {
            // Ids are unique within a row, so the first match is the task's original place.
            // Choosing by claim must not reorder: "bound" wins a place early but still stands
            // after the foreign tasks it was listed behind.
            const auto at = std::find_if(row.tasks.begin(), row.tasks.end(), [&](const auto& each) { return each.id == task.id; });
            positions.push_back(static_cast<std::size_t>(at - row.tasks.begin()));
        }
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    }
}

// Builds the answer with the protocol's own list writer, so the refresh reads tasks in the same
// wire form that the DTO produces.
std::string tl_list_answer(const std::vector<protocol::RemoteTaskDto>& tasks) {
    json::object answer;
    answer["tasks"] = protocol::RemoteTaskDto::to_value_list(tasks);
    return json::serialize(answer);
}

class RemoteListRefresh : public ::testing::Test {
protected:
    // Scripts one good answer and runs a whole refresh against it. The generation is read at the
    // time of the call, and state, absence counts and step log stay in the rig, so repeated calls
    // act as successive refreshes of one session.
    RemoteResult<std::vector<protocol::RemoteTaskDto>> refresh_with(const std::vector<protocol::RemoteTaskDto>& fresh) {
        rig.server.serve("/api/v1/tasks/remote", 200, tl_list_answer(fresh));
        return rig.run(refresh_remote_tasks_with(rig.steps, rig.context, rig.generation()));
    }
    RemoteRig rig;
};

TEST_F(RemoteListRefresh, VanishedTasksGetTwoRefreshesOfGraceWhetherBoundOrNot) {
    // Taken before the clock moves, so the binding of "bound" is one second older than the
    // refreshes. The manual clock then stands still, which keeps "fresh-bind" at the refresh's own
    // instant in all the rounds.
    const auto before = rig.clock.now();
    rig.clock.advance(std::chrono::seconds(1));
    rig.seed({remote_task("bound", RemoteTaskStatus::downloading), remote_task("free", RemoteTaskStatus::pending),
              remote_task("done", RemoteTaskStatus::completed), remote_task("failed", RemoteTaskStatus::failed),
              remote_task("back", RemoteTaskStatus::paused), remote_task("fresh-bind", RemoteTaskStatus::accepted)},
             {{"bound", "loc-1"}, {"fresh-bind", "loc-2"}},
             // "fresh-bind" was bound at the refresh's own instant, so while it ran.
             {{"bound", before}, {"fresh-bind", rig.clock.now()}});
    const auto back = remote_task("back", RemoteTaskStatus::paused);

    // One refresh: what the cloud answers, then the listed ids, the bound ids and the steps
    // expected after it.
    struct Round {
        std::vector<protocol::RemoteTaskDto> answer;
        std::vector<std::string> listed;
        std::vector<std::string> bound;
        std::vector<std::string> steps;
    };
    // Misses counted through the rounds: "bound" and "free" reach 1, 2 and 3 and go in the third.
    // "back" has 1, is cleared by the second answer, then has 1, 2 and 3 and goes in the fifth.
    // "fresh-bind" is missing from all five answers and stays. Tasks in the answer come first and
    // the carried-over ones follow in their earlier order, which is why "back" moves to the front
    // in the second round.
    const Round rounds[] = {
        // First miss: terminal tasks go at once, every other one stays.
        {{}, {"bound", "free", "back", "fresh-bind"}, {"bound", "fresh-bind"}, {}},
        // "back" is seen again, which restarts its count.
        {{back}, {"back", "bound", "free", "fresh-bind"}, {"bound", "fresh-bind"}, {}},
        // Third miss of "bound" and "free": gone, the bound one with its download and binding.
        {{}, {"back", "fresh-bind"}, {"fresh-bind"}, {"remove-local bound"}},
        {{}, {"back", "fresh-bind"}, {"fresh-bind"}, {}},
        {{}, {"fresh-bind"}, {"fresh-bind"}, {}},
    };
    int index = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(index++);
        auto refreshed = refresh_with(round.answer);
        ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
        std::vector<std::string> returned;
        for (const auto& task : refreshed.value()) returned.push_back(task.id);
        // The returned list, the stored state and the published roster must agree after each
        // refresh.
        EXPECT_EQ(returned, round.listed);
        EXPECT_EQ(rig.task_ids(), round.listed);
        EXPECT_EQ(rig.published_ids(), round.listed);
        std::vector<std::string> bound;
        // Held in a variable because state() returns a copy: looping straight over a member of
        // that temporary would read it after its end. The bindings are a sorted map, so the ids
        // come out in alphabetical order.
        const auto state = rig.state();
        for (const auto& binding : state.remote_bindings) bound.push_back(binding.first);
        EXPECT_EQ(bound, round.bound);
        // Reading the log also empties it, so a round sees its own steps alone. "free" leaves in
        // the same round as "bound" but has no local download, hence a single removal.
        EXPECT_EQ(rig.log->taken(), round.steps);
    }
    const auto record = rig.record();
    // The instant goes together with the binding. Left behind, it would describe a binding that no
    // longer exists.
    EXPECT_FALSE(record.binding_timestamps.contains("bound"));
    EXPECT_TRUE(record.binding_timestamps.contains("fresh-bind"));
}

TEST_F(RemoteListRefresh, CanceledBoundTaskHasItsLocalDownloadRemoved) {
    rig.clock.advance(std::chrono::seconds(1));
    rig.seed({remote_task("c", RemoteTaskStatus::downloading), remote_task("d", RemoteTaskStatus::downloading)},
             {{"c", "loc-c"}, {"d", "loc-d"}}, {});
    // Both tasks are in the answer, so no absence is involved: the canceled status alone triggers
    // the removal, at once and without grace. "d" comes back as it was and gets no step.
    auto refreshed = refresh_with({remote_task("c", RemoteTaskStatus::canceled),
                                   remote_task("d", RemoteTaskStatus::downloading)});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
    // The fake removal only writes its line and leaves the state alone, so the bindings checked
    // next show what the refresh itself did to them.
    EXPECT_EQ(rig.log->taken(), std::vector<std::string>{"remove-local c"});
    // The removal owns the canceled task's binding (it keeps it while the engine is away).
    EXPECT_EQ(rig.state().remote_bindings, (std::map<std::string, std::string>{{"c", "loc-c"}, {"d", "loc-d"}}));
    // A canceled task stays listed as long as the cloud still lists it.
    EXPECT_EQ(rig.task_ids(), (std::vector<std::string>{"c", "d"}));
}

TEST_F(RemoteListRefresh, AnswerWithoutATaskArrayChangesNothing) {
    const std::vector<protocol::RemoteTaskDto> listed = {remote_task("a", RemoteTaskStatus::downloading),
                                                         remote_task("b", RemoteTaskStatus::pending)};
    rig.seed(listed, {{"a", "loc-a"}}, {});
    // Each answer is valid JSON with status 200 but has no array under "tasks", so it is the
    // reading that fails and not the request. Taking one for an empty list would start the count
    // against both tasks.
    for (const char* answer : {R"({"tasks":{"a":1}})", R"({"ok":true})", R"([])", R"({"tasks":"none"})"}) {
        SCOPED_TRACE(answer);
        rig.server.serve("/api/v1/tasks/remote", 200, answer);
        auto refreshed = rig.run(refresh_remote_tasks_with(rig.steps, rig.context, rig.generation()));
        ASSERT_FALSE(refreshed.ok());
        EXPECT_EQ(refreshed.error().kind, RemoteError::Kind::json);
        EXPECT_EQ(rig.state().remote_tasks, listed);
        EXPECT_EQ(rig.state().remote_bindings, (std::map<std::string, std::string>{{"a", "loc-a"}}));
        // An unreadable answer must not count as a miss, or a few of them would use up the grace
        // of tasks the cloud still has.
        EXPECT_TRUE(rig.record().absence_counts.empty());
        EXPECT_TRUE(rig.log->taken().empty());
        // seed() writes the store and the session record but not the hub, so an empty roster here
        // means the refresh published nothing.
        EXPECT_TRUE(rig.published_ids().empty());
    }
}

TEST_F(RemoteListRefresh, CloudFailureEndsTheRefreshBeforeAnyChange) {
    rig.seed({remote_task("a", RemoteTaskStatus::downloading)}, {{"a", "loc-a"}}, {});
    // The failure has a readable body, yet the error must be of the cloud kind and carry the HTTP
    // status, unlike the json kind given for a 200 that cannot be read.
    rig.server.serve("/api/v1/tasks/remote", 503, R"({"code":"maintenance","message":"down"})");
    auto refreshed = rig.run(refresh_remote_tasks_with(rig.steps, rig.context, rig.generation()));
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error().kind, RemoteError::Kind::cloud);
    // Stops the test here if the detail is absent, since the next line dereferences it.
    ASSERT_TRUE(refreshed.error().cloud.has_value());
    EXPECT_EQ(refreshed.error().cloud->status, 503);
    EXPECT_EQ(rig.task_ids(), std::vector<std::string>{"a"});
    EXPECT_TRUE(rig.record().absence_counts.empty());
}

}  // namespace
}  // namespace quorvale::agent::remote
