// commands.cpp: a pause, resume, cancel or delete of a remote task carried out on the local
// download bound to it, applied once per command id however often the command arrives.
#include <utility>

#include "remote/log_target.hpp"
#include "remote/task_steps.hpp"

namespace quorvale::agent::remote {

namespace {

using protocol::RemoteCommandAction;

// Cancel and delete share one daemon method; what sets them apart is the file flag that the caller
// passes along with it.
const char* command_daemon_method(RemoteCommandAction action) {
    switch (action) {
        case RemoteCommandAction::pause: return "daemon.task.pause";
        case RemoteCommandAction::resume: return "daemon.task.resume";
        case RemoteCommandAction::cancel:
        case RemoteCommandAction::delete_: return "daemon.task.delete";
    }
    return "daemon.task.delete";
}

bool command_ends_task(RemoteCommandAction action) {
    return action == RemoteCommandAction::cancel || action == RemoteCommandAction::delete_;
}

// Looks the binding up, and on a miss rebuilds once and looks again. The rebuild returns nothing,
// so only the second lookup shows whether it helped; an empty result then means no local task was
// found. A lookup error returns at once without a rebuild. `steps` and `remote_id` are references,
// so the caller must keep both alive until the await finishes.
net::awaitable<RemoteResult<std::optional<std::string>>> command_local_task(const TaskSteps& steps, ContextPtr context,
                                                                        std::uint64_t generation,
                                                                        const std::string& remote_id) {
    auto lookup = steps.bound_local_task(context, generation, remote_id);
    auto bound = co_await std::move(lookup);
    if (!bound.ok() || bound.value().has_value()) co_return bound;
    auto rebuild = steps.rebuild_bindings(context, generation);
    co_await std::move(rebuild);
    auto again = steps.bound_local_task(context, generation, remote_id);
    co_return co_await std::move(again);
}

}  // namespace

// Not a coroutine itself: the arguments move straight into the coroutine it returns, which owns
// them across its suspensions.
net::awaitable<RemoteResult<void>> apply_local_command(ContextPtr context, std::uint64_t generation,
                                                       RemoteCommand command, bool record_id) {
    return apply_local_command_with(real_task_steps(), std::move(context), generation, std::move(command), record_id);
}

net::awaitable<RemoteResult<void>> apply_local_command_with(TaskSteps steps, ContextPtr context,
                                                            std::uint64_t generation, RemoteCommand command,
                                                            bool record_id) {
    {
        // Scoped so that the session guard is released before the lookup, which passes the guard
        // itself, and before the daemon call.
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
    }
    {
        auto record = co_await context->record->lock();
        // A repeated id counts as success and touches nothing, even when `record_id` is false.
        if (record->recent_command_ids.contains(command.command_id)) co_return RemoteResult<void>{};
    }

    auto bound = co_await command_local_task(steps, context, generation, command.task_id);
    if (!bound.ok()) co_return Err(std::move(bound).error());
    const std::optional<std::string> local_id = std::move(bound).value();

    if (!local_id) {
        // With nothing bound, a pause or resume has no target and fails, while a cancel or delete
        // already has its end state and goes on to have its id remembered.
        if (!command_ends_task(command.action)) {
            co_return Err(protocol_failure("no local task is bound to remote task " + command.task_id));
        }
        kLog.debug("no local task to remove for this remote task", {{"task", command.task_id}});
    } else {
        // A cancel keeps the files: only an explicit delete may take them.
        const bool delete_files = command.action == RemoteCommandAction::delete_ && command.delete_files;
        auto call = steps.run_daemon_command(context, generation, command_daemon_method(command.action), *local_id, delete_files);
        auto done = co_await std::move(call);
        // Leaving here keeps the id unrecorded and the binding in place, so the same command can
        // be tried again.
        if (!done.ok()) co_return Err(daemon_failure(std::move(done).error()));

        if (command_ends_task(command.action)) {
            auto unbind = steps.remove_binding(context, generation, command.task_id);
            co_await std::move(unbind);
            auto report = steps.report_status(context, generation, command.task_id,
                                              protocol::RemoteTaskStatus::canceled, std::nullopt, std::nullopt);
            auto reported = co_await std::move(report);
            // The daemon has already accepted the deletion, so a failed report is only logged and
            // the command still counts as applied.
            if (!reported.ok()) {
                kLog.warn("reporting canceled status failed",
                          {{"task", command.task_id}, {"error", reported.error().display()}});
            }
        }
    }

    if (!record_id) co_return RemoteResult<void>{};
    // The session may have changed during the awaits above, so the guard is passed again and held
    // while the id is written, taking agent state before record as the lock order requires. A
    // stale session yields an error although the local work is done.
    auto guard = co_await context->client.session_guard(generation);
    if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
    {
        auto record = co_await context->record->lock();
        remember_command_id(record->recent_command_ids, command.command_id);
    }
    co_return RemoteResult<void>{};
}

}  // namespace quorvale::agent::remote
