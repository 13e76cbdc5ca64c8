// bindings_test.cpp: which daemon task a remote task binds to, the rebuild's order and what it
// persists, the removal of a binding, the daemon calls on a bound task and the steps that find
// the sign-in session changed.
#include <gtest/gtest.h>

#include "bindings_rig.hpp"

namespace quorvale::agent::remote::bindings_tests {
namespace {

using namespace rbind;
using protocol::task_status::kCompleted;
using protocol::task_status::kDownloading;

// The expected values fit a sum: the file name raises address plus folder from 12 to 16, and the
// folder raises address plus file name from 14 to 16. An equal address on its own gives 0, so one
// further field has to agree before a binding is possible.
TEST(RemoteMatchScore, AddressFileNameAndFolderMakeTheScore) {
    const std::string url = "https://example.invalid/a.iso";
    struct Row {
        const char* name;
        protocol::RemoteTaskDto remote;
        protocol::TaskDto local;
        int score;
    };
    // Two empty file names do not count as equal: with the same folder such a pair gets the 12 of
    // address and folder, and without a folder it gets 0. Addresses are compared exactly, so a
    // different letter case or a trailing slash is enough to bring 16 down to 0. The origin
    // address is a second chance for a task that downloads from a mirror.
    const Row rows[] = {
        {"all three", remote_task("r", url, "a.iso", "/dl"), local_task("l", url, "a.iso", "/dl"), 16},
        {"address and file name", remote_task("r", url, "a.iso", "/other"), local_task("l", url, "a.iso", "/dl"), 14},
        {"address and file name, no folder", remote_task("r", url, "a.iso", std::nullopt),
         local_task("l", url, "a.iso", "/dl"), 14},
        {"address and folder", remote_task("r", url, "b.iso", "/dl"), local_task("l", url, "a.iso", "/dl"), 12},
        {"empty file name binds by folder", remote_task("r", url, "", "/dl"), local_task("l", url, "", "/dl"), 12},
        {"empty file names are no match", remote_task("r", url, "", std::nullopt), local_task("l", url, "", "/dl"), 0},
        {"address alone", remote_task("r", url, "b.iso", "/x"), local_task("l", url, "a.iso", "/dl"), 0},
        {"address alone, folder absent", remote_task("r", url, "b.iso", std::nullopt),
         local_task("l", url, "a.iso", "/dl"), 0},
        {"origin address counts as the address", remote_task("r", url, "a.iso", "/dl"),
         local_task("l", "https://mirror.invalid/a.iso", "a.iso", "/dl", kDownloading, url), 16},
        {"other address", remote_task("r", url, "a.iso", "/dl"),
         local_task("l", "https://example.invalid/A.iso", "a.iso", "/dl"), 0},
        {"address with a trailing slash differs", remote_task("r", url + "/", "a.iso", "/dl"),
         local_task("l", url, "a.iso", "/dl"), 0},
        {"empty origin never matches a remote address", remote_task("r", "", "a.iso", "/dl"),
         local_task("l", "https://x.invalid/", "a.iso", "/dl"), 0},
    };
    for (const auto& row : rows) EXPECT_EQ(match_score(row.remote, row.local), row.score) << row.name;
}

// Three remote tasks compete for three free daemon tasks. Matching goes through the remote tasks
// in list order, takes the highest score and, between equal scores, the later daemon task; a
// daemon task once taken is gone for those that follow.
TEST(RemoteBindingRebuild, EqualMatchesGoLaterFirstAndNoDaemonTaskTwice) {
    const std::string url = "https://example.invalid/a.iso";
    RigSetup setup;
    // The list order carries the test. The pending task stands first and would take t-late if it
    // were eligible, and the task of device-2 stands before rt-2 and would take t-early.
    // Downloading, paused and accepted tasks of this device do get bindings.
    setup.remote_tasks = {
        remote_task("rt-pending", url, "a.iso", "/dl", RemoteTaskStatus::pending),
        remote_task("rt-1", url, "a.iso", "/dl"),
        remote_task("rt-elsewhere", url, "a.iso", "/dl", RemoteTaskStatus::downloading, "device-2"),
        remote_task("rt-2", url, "a.iso", "/dl", RemoteTaskStatus::paused),
        remote_task("rt-3", url, "a.iso", "/dl", RemoteTaskStatus::accepted),
        remote_task("rt-bound", url, "a.iso", "/dl"),
    };
    for (auto status : {RemoteTaskStatus::completed, RemoteTaskStatus::failed, RemoteTaskStatus::canceled,
                        RemoteTaskStatus::unknown}) {
        // The wire name makes the id, so a wrongly bound status shows up by name in the compared
        // map.
        setup.remote_tasks.push_back(remote_task("rt-" + std::string(protocol::wire_name(status)), url, "a.iso", "/dl", status));
    }
    // rt-bound keeps its binding although its local task is gone; t-taken is bound elsewhere.
    setup.bindings = {{"rt-bound", "t-gone"}, {"rt-other", "t-taken"}};
    // t-early and t-late score 16 and differ in position alone. t-weak has another file name and
    // scores 12, which makes it the last choice. t-taken would score 16 too, but an existing
    // binding holds it.
    setup.daemon_tasks = {local_task("t-early", url, "a.iso", "/dl"), local_task("t-taken", url, "a.iso", "/dl"),
                          local_task("t-weak", url, "x.iso", "/dl"), local_task("t-late", url, "a.iso", "/dl")};
    BindingsRig rig(std::move(setup));
    // Moving the clock after the rig is built tells a stamp taken during the rebuild from one
    // taken at construction.
    rig.clock.advance(5s);

    rig.run(rebuild_bindings(rig.context, rig.generation));

    // rt-1 finds two candidates with 16 and takes the later, t-late. rt-2 is left with t-early at
    // 16, and rt-3 with t-weak at 12. The two older bindings pass through untouched.
    const std::map<std::string, std::string> expected = {{"rt-1", "t-late"},      {"rt-2", "t-early"},
                                                         {"rt-3", "t-weak"},      {"rt-bound", "t-gone"},
                                                         {"rt-other", "t-taken"}};
    EXPECT_EQ(rig.bindings(), expected);
    ASSERT_TRUE(rig.saved_bindings().has_value());
    // The saved value is the whole map, older bindings included, and not just the three new
    // entries.
    EXPECT_EQ(json::serialize(*rig.saved_bindings()),
              R"({"rt-1":"t-late","rt-2":"t-early","rt-3":"t-weak","rt-bound":"t-gone","rt-other":"t-taken"})");
    const auto record = rig.record();
    // Stamps go to the bindings this rebuild made; rt-bound and rt-other had none before and get
    // none now.
    const std::map<std::string, async::Clock::time_point> stamped = {
        {"rt-1", rig.clock.now()}, {"rt-2", rig.clock.now()}, {"rt-3", rig.clock.now()}};
    EXPECT_EQ(record.binding_timestamps, stamped);
    // Matching works from the task lists already held, so a rebuild sends the daemon no command.
    EXPECT_TRUE(rig.daemon_lines().empty());
}

// A rebuild without a new binding must leave no trace: no write, no timestamp and no log line.
TEST(RemoteBindingRebuild, NothingNewIsNeitherPersistedNorStamped) {
    const std::string url = "https://example.invalid/a.iso";
    struct Row {
        const char* name;
        bool daemon_connected;
        std::vector<protocol::TaskDto> daemon_tasks;
    };
    // The first row has an equal address but another name and folder, which scores 0. The second
    // would score 16, so the missing daemon connection is the one thing that keeps it unbound.
    const Row rows[] = {
        {"only an address match", true, {local_task("t-1", url, "b.iso", "/else")}},
        {"daemon not connected", false, {local_task("t-1", url, "a.iso", "/dl")}},
        {"no daemon tasks", true, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RigSetup setup;
        setup.remote_tasks = {remote_task("rt-1", url, "a.iso", "/dl")};
        setup.daemon_tasks = row.daemon_tasks;
        setup.daemon_connected = row.daemon_connected;
        // A new rig for each row keeps one row's bindings and saved state from reaching the next.
        BindingsRig rig(std::move(setup));
        rig.run(rebuild_bindings(rig.context, rig.generation));
        EXPECT_TRUE(rig.bindings().empty());
        EXPECT_FALSE(rig.saved_bindings().has_value());
        EXPECT_TRUE(rig.record().binding_timestamps.empty());
        EXPECT_TRUE(rig.remote_log().empty());
    }
}

// The session ends after the rebuild bound a task and before it stamps it: the binding stays in
// memory only, and one line says why.
TEST(RemoteBindingRebuild, SessionEndingBeforeTheTimestampsKeepsThemOut) {
    const std::string url = "https://example.invalid/a.iso";
    RigSetup setup;
    setup.remote_tasks = {remote_task("rt-1", url, "a.iso", "/dl")};
    setup.daemon_tasks = {local_task("t-1", url, "a.iso", "/dl")};
    BindingsRig rig(std::move(setup));
    // This has to stand before the rebuild starts. Its label names the step at which the session
    // ends, the same words the log line uses for the dropped work.
    SessionEndsAt ending(rig, "binding timestamps");
    rig.run(rebuild_bindings(rig.context, rig.generation));
    // The binding was made while the session was still current, and it is not rolled back when the
    // later step is refused.
    EXPECT_EQ(rig.bindings(), (std::map<std::string, std::string>{{"rt-1", "t-1"}}));
    EXPECT_TRUE(rig.record().binding_timestamps.empty());
    // The write depends on the stamping step: once that is refused, the new binding is not saved
    // either.
    EXPECT_FALSE(rig.saved_bindings().has_value());
    EXPECT_EQ(rig.remote_log(), std::vector<std::string>{"DEBUG discarding stale binding timestamps "
                                                         "error=account-scoped response belongs to an ended session"});
}

TEST(RemoteBindingRemoval, RemovesWithTimestampAndPersistsOnlyARealRemoval) {
    RigSetup setup;
    setup.bindings = {{"rt-1", "t-1"}, {"rt-2", "t-2"}};
    BindingsRig rig(std::move(setup));
    RemoteSessionRecord record;
    // rt-9 has a timestamp but no binding, and rt-2 a binding but no timestamp, so the two maps
    // can be seen to change independently.
    record.binding_timestamps = {{"rt-1", rig.clock.now()}, {"rt-9", rig.clock.now()}};
    rig.set_record(record);

    // A leftover timestamp without its binding goes, and nothing is written.
    rig.run(remove_binding(rig.context, rig.generation, "rt-9"));
    // One timestamp is left, that of rt-1. The number of bindings stays at 2, which is why there
    // is nothing to save.
    EXPECT_EQ(rig.record().binding_timestamps.size(), 1u);
    EXPECT_EQ(rig.bindings().size(), 2u);
    EXPECT_FALSE(rig.saved_bindings().has_value());

    rig.run(remove_binding(rig.context, rig.generation, "rt-1"));
    EXPECT_TRUE(rig.record().binding_timestamps.empty());
    EXPECT_EQ(rig.bindings(), (std::map<std::string, std::string>{{"rt-2", "t-2"}}));
    ASSERT_TRUE(rig.saved_bindings().has_value());
    // Saving replaces the stored value with what remains, so the removed pair is absent and rt-2
    // is still there.
    EXPECT_EQ(json::serialize(*rig.saved_bindings()), R"({"rt-2":"t-2"})");
    EXPECT_TRUE(rig.remote_log().empty());
}

TEST(RemoteBindingLookup, FindsTheBoundTaskOrNothing) {
    RigSetup setup;
    setup.bindings = {{"rt-1", "t-1"}};
    BindingsRig rig(std::move(setup));
    auto found = rig.run(bound_local_task(rig.context, rig.generation, "rt-1"));
    ASSERT_TRUE(found.ok());
    // The result has two layers: the outer one tells whether the session was still current, the
    // inner optional whether a binding exists. A missing binding is therefore a success with an
    // empty value, not an error.
    EXPECT_EQ(found.value(), std::optional<std::string>("t-1"));
    auto missing = rig.run(bound_local_task(rig.context, rig.generation, "rt-2"));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value(), std::nullopt);

    // After the session ended the lookup says so and leaves the logging to its caller.
    rig.end_session();
    // The call passes the same generation as before, which now belongs to the ended session. The
    // existing binding of rt-1 is not handed out for it.
    auto stale = rig.run(bound_local_task(rig.context, rig.generation, "rt-1"));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, RemoteError::Kind::cloud);
    // The cloud part of the error is optional, so it has to be checked before the code is read
    // through it.
    ASSERT_TRUE(stale.error().cloud.has_value());
    EXPECT_EQ(stale.error().cloud->code, "session_changed");
    EXPECT_TRUE(rig.remote_log().empty());
}

TEST(RemoteDaemonCommand, OnlyADeletionCarriesTheFilesFlag) {
    BindingsRig rig(RigSetup{});
    struct Row {
        const char* method;
        bool delete_files;
        const char* sent;
    };
    // Pause and resume are called with the flag set to true and still send just the task id. For a
    // deletion the flag is sent in both cases, so false reaches the daemon explicitly and not as
    // an absent field.
    const Row rows[] = {
        {"daemon.task.pause", true, R"(daemon.task.pause {"taskId":"t-1"})"},
        {"daemon.task.resume", true, R"(daemon.task.resume {"taskId":"t-1"})"},
        {"daemon.task.delete", true, R"(daemon.task.delete {"taskId":"t-1","deleteFiles":true})"},
        {"daemon.task.delete", false, R"(daemon.task.delete {"taskId":"t-1","deleteFiles":false})"},
    };
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        // The reply is queued under the method name before the call, and the odd content shows
        // that the daemon's answer is passed on as it came.
        rig.daemon->push_reply_for(row.method, json::parse(R"({"done":1})"));
        auto result = rig.run(run_daemon_command(rig.context, rig.generation, row.method, "t-1", row.delete_files));
        ASSERT_TRUE(result.ok()) << row.sent;
        EXPECT_EQ(json::serialize(result.value()), R"({"done":1})");
        expected.push_back(row.sent);
    }
    // The lines are compared before the refused call below, which would add a fifth one.
    EXPECT_EQ(rig.daemon_lines(), expected);

    // The daemon's refusal comes back as its error data, unchanged.
    rig.daemon->push_reply_for("daemon.task.pause",
                               Err(agent::testing::FakeEngine::domain_error(protocol::RpcErrorCode::conflict, false, "taskId")));
    auto refused = rig.run(run_daemon_command(rig.context, rig.generation, "daemon.task.pause", "t-1", false));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (protocol::RpcErrorData{.code = protocol::RpcErrorCode::conflict, .field = "taskId"}));
}

// Every step that finds the session changed stops at once, changes nothing and says so in one line.
TEST(RemoteBindingStaleSession, EachStepDropsItsWorkWithOneLine) {
    const std::string url = "https://example.invalid/a.iso";
    struct Row {
        const char* line;
        // One signature for all the steps lets the same loop run them; what a step needs beyond
        // context and generation is fixed inside its lambda.
        std::function<net::awaitable<void>(ContextPtr, std::uint64_t)> step;
    };
    const Row rows[] = {
        {"DEBUG discarding stale binding rebuild error=account-scoped response belongs to an ended session",
         [](ContextPtr c, std::uint64_t g) { return rebuild_bindings(std::move(c), g); }},
        {"DEBUG discarding stale binding removal error=account-scoped response belongs to an ended session",
         [](ContextPtr c, std::uint64_t g) { return remove_binding(std::move(c), g, "rt-1"); }},
        {"DEBUG discarding stale local-task removal error=account-scoped response belongs to an ended session",
         [](ContextPtr c, std::uint64_t g) { return remove_local_task(std::move(c), g, "rt-1"); }},
        {"DEBUG discarding stale daemon command error=account-scoped response belongs to an ended session",
         [](ContextPtr c, std::uint64_t g) -> net::awaitable<void> {
             // This step returns a result, so it needs a coroutine of its own to look at it and
             // still fit the void signature. The lambda captures nothing and takes its parameters
             // by value, so they live in the coroutine frame until it ends.
             auto calling = run_daemon_command(std::move(c), g, "daemon.task.delete", "t-1", false);
             auto result = co_await std::move(calling);
             EXPECT_FALSE(result.ok());
             if (!result.ok()) {
                 // Callers of a daemon command get daemon error data, so an ended session appears
                 // here as unavailable and not as the cloud error that the binding lookup returns.
                 EXPECT_EQ(result.error(), (protocol::RpcErrorData{.code = protocol::RpcErrorCode::unavailable}));
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        RigSetup setup;
        // The state gives each step something to do: rt-2 and t-2 are a free pair for the rebuild,
        // while rt-1 has a binding and a timestamp to remove and a local task to delete.
        setup.remote_tasks = {remote_task("rt-1", url, "a.iso", "/dl"), remote_task("rt-2", url, "a.iso", "/dl")};
        setup.bindings = {{"rt-1", "t-1"}};
        setup.daemon_tasks = {local_task("t-1", url, "a.iso", "/dl"), local_task("t-2", url, "a.iso", "/dl")};
        BindingsRig rig(std::move(setup));
        RemoteSessionRecord record;
        record.binding_timestamps = {{"rt-1", rig.clock.now()}};
        rig.set_record(record);
        // The session ends after the setup, so the bindings and the timestamp are already in place
        // when the stale step runs.
        rig.end_session();

        rig.run(row.step(rig.context, rig.generation));

        EXPECT_EQ(rig.remote_log(), std::vector<std::string>{row.line});
        EXPECT_EQ(rig.bindings(), (std::map<std::string, std::string>{{"rt-1", "t-1"}}));
        EXPECT_EQ(rig.record().binding_timestamps.size(), 1u);
        EXPECT_FALSE(rig.saved_bindings().has_value());
        // The removal of a local task and the daemon command must notice the ended session before
        // they send a deletion.
        EXPECT_TRUE(rig.daemon_lines().empty());
    }
}

}  // namespace
}  // namespace quorvale::agent::remote::bindings_tests
