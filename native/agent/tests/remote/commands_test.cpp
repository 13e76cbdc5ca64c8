// commands_test.cpp: a command applied on the local download bound to a remote task: which engine
// call it makes, what a missing binding, an engine failure and a refused report do, and the
// command ids that make a repeated command a no-op.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "task_rig.hpp"

namespace quorvale::agent::remote {
namespace {

using protocol::RemoteCommandAction;
using task_rig::RemoteRig;

// The defaults describe the common case, a command for rt-1 that keeps the files.
RemoteCommand cmd_command_of(RemoteCommandAction action, std::string command_id, bool delete_files = false,
                         std::string task_id = "rt-1") {
    return RemoteCommand{.task_id = std::move(task_id),
                         .command_id = std::move(command_id),
                         .action = action,
                         .delete_files = delete_files};
}

// The full sequence is lookup, engine call, unbind, report. Pause and resume stop after the engine
// call. Without a binding the command rebuilds once and looks again before it decides.
TEST(RemoteLocalCommand, RulesByActionBindingAndOutcome) {
    protocol::RpcErrorData engine_refusal;
    engine_refusal.code = protocol::RpcErrorCode::not_found;
    engine_refusal.field = "taskId";

    struct Row {
        const char* name;
        RemoteCommandAction action;
        bool delete_files;
        bool bound;
        std::optional<protocol::RpcErrorData> daemon_error;
        bool report_fails;
        // False leaves it to the caller to remember the command id; the command itself runs in the
        // same way.
        bool record_id;
        // Outcome.
        std::optional<RemoteError::Kind> error;
        // The expected calls of all the steps in one list, so their order is checked as well as
        // their presence.
        std::vector<std::string> steps;
        bool recorded;
        const char* log;  // one line expected, or none
    };
    // Pause and cancel set the delete flag although it must not reach the engine, and expect
    // keepFiles. Unbound, a pause is an error because nothing can be paused, while a cancel
    // succeeds because the download it should remove is already absent; that path reports nothing.
    // An engine refusal ends the command before unbind and report.
    const Row rows[] = {
        {"pause bound", RemoteCommandAction::pause, true, true, std::nullopt, false, true, std::nullopt,
         {"lookup rt-1", "daemon daemon.task.pause loc-1 keepFiles"}, true, nullptr},
        {"resume bound", RemoteCommandAction::resume, false, true, std::nullopt, false, true, std::nullopt,
         {"lookup rt-1", "daemon daemon.task.resume loc-1 keepFiles"}, true, nullptr},
        {"cancel never deletes files", RemoteCommandAction::cancel, true, true, std::nullopt, false, true, std::nullopt,
         {"lookup rt-1", "daemon daemon.task.delete loc-1 keepFiles", "unbind rt-1", "report rt-1 canceled"}, true,
         nullptr},
        {"delete passes deleteFiles", RemoteCommandAction::delete_, true, true, std::nullopt, false, true, std::nullopt,
         {"lookup rt-1", "daemon daemon.task.delete loc-1 deleteFiles", "unbind rt-1", "report rt-1 canceled"}, true,
         nullptr},
        {"delete keeping files", RemoteCommandAction::delete_, false, true, std::nullopt, false, true, std::nullopt,
         {"lookup rt-1", "daemon daemon.task.delete loc-1 keepFiles", "unbind rt-1", "report rt-1 canceled"}, true,
         nullptr},
        {"pause unbound fails", RemoteCommandAction::pause, false, false, std::nullopt, false, true,
         RemoteError::Kind::protocol, {"lookup rt-1", "rebuild", "lookup rt-1"}, false, nullptr},
        {"cancel unbound succeeds", RemoteCommandAction::cancel, false, false, std::nullopt, false, true, std::nullopt,
         {"lookup rt-1", "rebuild", "lookup rt-1"}, true, "no local task to remove for this remote task"},
        {"engine refusal", RemoteCommandAction::cancel, false, true, engine_refusal, false, true,
         RemoteError::Kind::daemon, {"lookup rt-1", "daemon daemon.task.delete loc-1 keepFiles"}, false, nullptr},
        {"refused report still succeeds", RemoteCommandAction::cancel, false, true, std::nullopt, true, true,
         std::nullopt,
         {"lookup rt-1", "daemon daemon.task.delete loc-1 keepFiles", "unbind rt-1", "report rt-1 canceled"}, true,
         "reporting canceled status failed"},
        {"caller records the id", RemoteCommandAction::delete_, false, true, std::nullopt, false, false, std::nullopt,
         {"lookup rt-1", "daemon daemon.task.delete loc-1 keepFiles", "unbind rt-1", "report rt-1 canceled"}, false,
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RemoteRig rig;
        // Without this entry the first lookup finds nothing, and since no row scripts a binding
        // for the rebuild, the second finds nothing either.
        if (row.bound) rig.script->bound["rt-1"] = "loc-1";
        rig.script->daemon_error = row.daemon_error;
        rig.script->report_fails = row.report_fails;
        log::ScopedCapture logs;
        auto applied = rig.run(apply_local_command_with(rig.steps, rig.context, rig.generation(),
                                                        cmd_command_of(row.action, "cmd-1", row.delete_files), row.record_id));
        // Stopping here on a mismatch matters, because the lines below read the error and need it
        // to exist.
        ASSERT_EQ(applied.ok(), !row.error.has_value());
        if (row.error) {
            EXPECT_EQ(applied.error().kind, *row.error);
            if (*row.error == RemoteError::Kind::protocol) {
                EXPECT_EQ(applied.error().text, "no local task is bound to remote task rt-1");
            }
            if (*row.error == RemoteError::Kind::daemon) {
                // The engine's error data is carried along whole, with both its code and its
                // field.
                EXPECT_EQ(applied.error().daemon, engine_refusal);
            }
        }
        EXPECT_EQ(rig.log->taken(), row.steps);
        // The id is remembered once the engine call succeeded or there was nothing to remove, even
        // when the report was refused. After a failure it is not, so the same command can run
        // again.
        EXPECT_EQ(rig.record().recent_command_ids.contains("cmd-1"), row.recorded);
        // A failed command leaves the binding for the next try.
        if (row.bound && row.error) {
            EXPECT_EQ(rig.script->bound.count("rt-1"), 1u);
        }
        // Lines of the target are counted as well as searched for, so an extra message fails the
        // row, also where none is expected.
        std::size_t remote_lines = 0;
        for (const auto& record : logs.records()) {
            if (record.target == "quorvale_agent::remote") ++remote_lines;
        }
        EXPECT_EQ(remote_lines, row.log ? 1u : 0u);
        if (row.log) {
            ASSERT_EQ(logs.count(row.log), 1u);
            for (const auto& record : logs.records()) {
                if (record.message == row.log) {
                    EXPECT_EQ(record.field("task"), "rt-1");
                }
            }
        }
    }
}

TEST(RemoteLocalCommand, BindingFoundByTheRebuildIsUsed) {
    RemoteRig rig;
    // The binding is offered through the rebuild alone, so the first lookup misses and the second
    // one gives loc-9.
    rig.script->rebuilt["rt-1"] = "loc-9";
    auto applied = rig.run(apply_local_command_with(rig.steps, rig.context, rig.generation(),
                                                    cmd_command_of(RemoteCommandAction::resume, "cmd-r"), true));
    ASSERT_TRUE(applied.ok()) << applied.error().display();
    EXPECT_EQ(rig.log->taken(), (std::vector<std::string>{"lookup rt-1", "rebuild", "lookup rt-1",
                                                          "daemon daemon.task.resume loc-9 keepFiles"}));
}

TEST(RemoteLocalCommand, NewestFiveHundredTwelveIdsAreRemembered) {
    RemoteRig rig;
    rig.script->bound["rt-1"] = "loc-1";
    // Applies one pause and tells whether it caused any step. Reading the steps also clears them,
    // so each call judges its own command; a repeated id still succeeds but leaves the list empty.
    auto apply = [&](const std::string& id) {
        auto applied = rig.run(apply_local_command_with(rig.steps, rig.context, rig.generation(),
                                                        cmd_command_of(RemoteCommandAction::pause, id), true));
        EXPECT_TRUE(applied.ok()) << id;
        return rig.log->taken().size() > 0;  // the lookup happens only for a command not yet applied
    };
    // 513 ids are one more than the limit of 512, so adding id-512 pushes out id-0 and leaves id-1
    // as the oldest.
    for (int n = 0; n < 513; ++n) ASSERT_TRUE(apply("id-" + std::to_string(n)));
    const auto record = rig.record();
    // The ids are held twice, in order for forgetting the oldest and as a set for the lookup. Both
    // must shrink together, or a forgotten id would still block its command.
    EXPECT_EQ(record.recent_command_ids.order.size(), kRecentCommandLimit);
    EXPECT_EQ(record.recent_command_ids.ids.size(), kRecentCommandLimit);
    EXPECT_EQ(record.recent_command_ids.order.front(), "id-1");
    // The newest 512 are no-ops; the first one was forgotten and runs again.
    EXPECT_FALSE(apply("id-1"));
    EXPECT_FALSE(apply("id-512"));
    // Running id-0 again records it as the newest and pushes out id-1. The repeat of id-1 just
    // before did not renew its place, or id-2 would have gone instead.
    EXPECT_TRUE(apply("id-0"));
    EXPECT_FALSE(rig.record().recent_command_ids.contains("id-1"));
}

TEST(RemoteLocalCommand, EndedSessionAppliesNothing) {
    RemoteRig rig;
    rig.script->bound["rt-1"] = "loc-1";
    // The generation has to be read before the session ends, so that the command carries the
    // number of the old session.
    const auto stale = rig.generation();
    auto ended = rig.run(rig.context->client.end_session(std::nullopt, std::nullopt));
    ASSERT_TRUE(ended.ok());
    auto applied = rig.run(apply_local_command_with(rig.steps, rig.context, stale,
                                                    cmd_command_of(RemoteCommandAction::cancel, "cmd-s"), true));
    ASSERT_FALSE(applied.ok());
    ASSERT_EQ(applied.error().kind, RemoteError::Kind::cloud);
    EXPECT_EQ(applied.error().cloud->code, "session_changed");
    // Not even the lookup runs, so the check comes before any work on the binding or the engine.
    EXPECT_TRUE(rig.log->taken().empty());
}

}  // namespace
}  // namespace quorvale::agent::remote
