// local_removal_test.cpp: the removal of the local download of a canceled remote task: a finished
// download stays, the files always stay, and an unreachable daemon keeps the binding for a retry.
#include <gtest/gtest.h>

#include "bindings_rig.hpp"

namespace quorvale::agent::remote::local_removal_tests {
namespace {

using namespace rbind;
using protocol::RpcErrorCode;
using protocol::task_status::kCompleted;
using protocol::task_status::kDownloading;
using protocol::task_status::kError;

const std::string kUrl = "https://example.invalid/a.iso";
// Compared as a whole line, so the level, the wording and both ids are part of what is checked.
constexpr const char* kRemovingLine =
    "INFO remote task was canceled or deleted in VodaVuroz; removing the local task task=rt-1 local=t-1";
// Spells out deleteFiles as false, so the tests that expect this call also check that the files
// are kept.
constexpr const char* kDeleteCall = R"(daemon.task.delete {"taskId":"t-1","deleteFiles":false})";

// Each row gives the daemon's view of the tasks and its answer to the deletion, then checks the
// log, the calls, the binding and its timestamp, and the saved bindings.
TEST(RemoteLocalRemoval, DeletesTheDownloadUnlessFinishedAndKeepsTheBindingOnlyForAnAbsentDaemon) {
    const auto refused = agent::testing::FakeEngine::domain_error(RpcErrorCode::not_found);
    struct Row {
        const char* name;
        // Decides whether a deletion is tried: a bound task listed here as completed is left
        // alone, while a running or failed one is deleted.
        std::vector<protocol::TaskDto> view;
        // Empty in the row where no call is expected, so no answer is prepared for it.
        std::optional<Result<json::value, protocol::RpcErrorObject>> reply;
        std::vector<std::string> log;
        std::vector<std::string> daemon;
        // True only for an unavailable daemon. A refusal such as not_found is a final answer and
        // ends the binding, whereas no answer leaves something to retry.
        bool bound_after;
    };
    const std::vector<Row> rows = {
        {"finished download stays", {local_task("t-1", kUrl, "a.iso", "/dl", kCompleted)}, std::nullopt, {}, {}, false},
        {"running download goes", {local_task("t-1", kUrl, "a.iso", "/dl", kDownloading)}, json::value(nullptr),
         {kRemovingLine}, {kDeleteCall}, false},
        {"failed download goes", {local_task("t-1", kUrl, "a.iso", "/dl", kError)}, json::value("anything"),
         {kRemovingLine}, {kDeleteCall}, false},
        {"another finished task is no reason to keep it",
         {local_task("t-2", kUrl, "a.iso", "/dl", kCompleted)}, json::value(nullptr), {kRemovingLine}, {kDeleteCall}, false},
        {"daemon refusal still ends the binding", {local_task("t-1", kUrl, "a.iso", "/dl")}, Err(refused),
         {kRemovingLine, "WARN removing the local task of a canceled remote task failed task=rt-1 error=" +
                             daemon_client::error_data_of(refused).debug_text()},
         {kDeleteCall}, false},
        {"daemon unavailable keeps the binding", {local_task("t-1", kUrl, "a.iso", "/dl")},
         Err(agent::testing::FakeEngine::unavailable()),
         {kRemovingLine, "WARN daemon is unavailable; will retry removing the local task task=rt-1"}, {kDeleteCall}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RigSetup setup;
        // The second pair is a bystander that must survive. It also gives the finished task t-2 a
        // binding of its own, which must not be taken for the state of t-1.
        setup.bindings = {{"rt-1", "t-1"}, {"rt-2", "t-2"}};
        setup.daemon_tasks = row.view;
        BindingsRig rig(std::move(setup));
        if (row.reply) rig.daemon->push_reply_for("daemon.task.delete", *row.reply);
        RemoteSessionRecord record;
        // The timestamp sits in a separate record, so it has to be removed or kept in step with
        // the binding.
        record.binding_timestamps = {{"rt-1", rig.clock.now()}};
        rig.set_record(record);

        rig.run(remove_local_task(rig.context, rig.generation, "rt-1"));

        EXPECT_EQ(rig.remote_log(), row.log);
        EXPECT_EQ(rig.daemon_lines(), row.daemon);
        EXPECT_EQ(rig.bindings().contains("rt-1"), row.bound_after);
        EXPECT_TRUE(rig.bindings().contains("rt-2"));
        EXPECT_EQ(rig.record().binding_timestamps.contains("rt-1"), row.bound_after);
        const auto saved = rig.saved_bindings();
        // The bindings are saved when one was removed; a binding kept for a retry causes no write.
        EXPECT_EQ(saved.has_value(), !row.bound_after);
        if (saved) {
            EXPECT_EQ(json::serialize(*saved), R"({"rt-2":"t-2"})");
        }
    }
}

// The daemon holds a task t-1, but nothing ties it to rt-1. The local task is found through the
// binding alone, so no other task is deleted by guesswork.
TEST(RemoteLocalRemoval, WithoutABindingNothingHappens) {
    RigSetup setup;
    setup.bindings = {{"rt-2", "t-2"}};
    setup.daemon_tasks = {local_task("t-1", kUrl, "a.iso", "/dl")};
    BindingsRig rig(std::move(setup));
    rig.run(remove_local_task(rig.context, rig.generation, "rt-1"));
    EXPECT_TRUE(rig.remote_log().empty());
    EXPECT_TRUE(rig.daemon_lines().empty());
    EXPECT_FALSE(rig.saved_bindings().has_value());
}

// The daemon link is down and the hub has no task view: the deletion is still tried, the daemon
// client answers that the daemon is unavailable, and the binding waits for the next attempt.
TEST(RemoteLocalRemoval, DaemonGoneIsTriedAndTheBindingKept) {
    RigSetup setup;
    setup.bindings = {{"rt-1", "t-1"}};
    // Completed here, which would spare it in the table above. Without a task view that status is
    // not known, so the deletion is attempted anyway.
    setup.daemon_tasks = {local_task("t-1", kUrl, "a.iso", "/dl", kCompleted)};
    // Covers the hub's side of the broken link; the set_linked call below covers the daemon
    // client's side.
    setup.daemon_connected = false;
    BindingsRig rig(std::move(setup));
    rig.daemon->set_linked(false);

    rig.run(remove_local_task(rig.context, rig.generation, "rt-1"));

    EXPECT_EQ(rig.remote_log(),
              (std::vector<std::string>{kRemovingLine, "WARN daemon is unavailable; will retry removing the local task task=rt-1"}));
    // The binding is the only trace of the pending removal, so losing it here would leave the
    // download behind for good.
    EXPECT_EQ(rig.bindings(), (std::map<std::string, std::string>{{"rt-1", "t-1"}}));
    EXPECT_FALSE(rig.saved_bindings().has_value());
}

}  // namespace
}  // namespace quorvale::agent::remote::local_removal_tests
