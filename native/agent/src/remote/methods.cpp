// methods.cpp: agent.remote.list, agent.remote.dispatch and agent.remote.command for local
// clients, and the reconnect wake-up of the remote event stream.
// Each call captures the session generation once, so nothing of it lands in another account.
#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "base/random.hpp"
#include "base/text.hpp"
#include "protocol/platform_names.hpp"
#include "remote/log_target.hpp"
#include "remote/task_steps.hpp"

namespace quorvale::agent::remote {

namespace {

using protocol::RemoteCommandAction;
using protocol::RemoteTaskDto;

// The trimmed text, or nothing when only white space is left.
std::optional<std::string> method_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = text::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// An absent text is sent as an explicit JSON null, so the member is present in the request either
// way.
json::value method_text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::value(*text);
}

// The path style a device reports itself comes first. When it is missing or unknown, the style is
// derived from the platform name, and without that there is no style to judge by.
std::optional<protocol::PathStyle> method_path_style(const protocol::CloudDevice& device) {
    if (device.path_style && *device.path_style != protocol::PathStyle::unknown) return device.path_style;
    if (!device.platform) return std::nullopt;
    return protocol::platform_name::normalize(*device.platform);
}

// The answer may be the task itself or an object that holds it under `task`; both forms are read.
// The pointer only borrows from `answer`, which outlives this call.
RemoteResult<RemoteTaskDto> method_read_task(const json::value& answer) {
    const json::value* task = &answer;
    if (const auto* object = answer.if_object()) {
        if (const auto* member = object->if_contains("task")) task = member;
    }
    auto read = RemoteTaskDto::from_value(*task);
    if (!read.ok()) {
        const auto& error = read.error();
        return Err(response_failure(error.message(), error.line(), error.column()));
    }
    return std::move(read).value();
}

// Serves the local clients' calls. Each one takes the session generation before its first await
// and hands it to every later step, so a change of account in between makes the guard fail.
// `steps_` goes to the shared refresh and command code, which calls its helpers through that
// table; the other operations are called directly.
class GatewayRemote final : public ports::RemoteTasks {
public:
    GatewayRemote(TaskSteps steps, ContextPtr context) : steps_(std::move(steps)), context_(std::move(context)) {}

    net::awaitable<Result<json::value, RemoteError>> refresh() override {
        const auto generation = context_->client.current_generation();
        auto refreshing = refresh_remote_tasks_with(steps_, context_, generation);
        auto tasks = co_await std::move(refreshing);
        if (!tasks.ok()) co_return Err(std::move(tasks).error());
        co_return RemoteTaskDto::to_value_list(tasks.value());
    }

    net::awaitable<Result<json::value, RemoteError>> dispatch(protocol::RemoteDispatchParams params) override {
        const auto generation = context_->client.current_generation();
        const std::string own_id = co_await own_device_id(context_);
        // A dispatch goes through the cloud to another device, so this device is refused as its
        // own target before anything is sent.
        if (params.to_device == own_id) {
            co_return Err(argument_rejected("cannot dispatch a download to this device", "toDevice"));
        }
        if (text::is_blank(params.url)) co_return Err(argument_rejected("url is empty", "url"));
        const auto save_dir = method_trimmed(params.save_dir);
        const auto file_name = method_trimmed(params.file_name);
        // The trimmed directory is both the one checked and the one sent. One that is blank counts
        // as not given and travels as null.
        if (save_dir) {
            auto usable = check_target_save_dir(context_->hub, params.to_device, *save_dir);
            if (!usable.ok()) co_return Err(std::move(usable).error());
        }

        json::object body;
        body["deviceId"] = own_id;
        body["toDevice"] = params.to_device;
        body["url"] = params.url;
        body["fileName"] = method_text_or_null(file_name);
        body["saveDir"] = method_text_or_null(save_dir);
        const auto client = context_->client.clone(generation);
        auto sending = client.request("POST", "/api/v1/tasks/dispatch", json::value(std::move(body)));
        auto answer = co_await std::move(sending);
        if (!answer.ok()) co_return Err(cloud_failure(std::move(answer).error()));
        auto read = method_read_task(answer.value());
        if (!read.ok()) co_return Err(std::move(read).error());
        RemoteTaskDto task = std::move(read).value();

        {
            auto guard = co_await client.session_guard(generation);
            if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
            // The cloud may push its event for the new task before this answer is handled, so an
            // entry with the same id is replaced. Appending in every case would list the task
            // twice.
            auto& tasks = guard.value()->remote_tasks;
            const auto same = std::find_if(tasks.begin(), tasks.end(),
                                           [&](const RemoteTaskDto& each) { return each.id == task.id; });
            if (same != tasks.end()) {
                *same = task;
            } else {
                tasks.push_back(task);
            }
            // Bounding may drop the new task from the kept list. The result below is built from
            // the separate copy in `task`, so the caller still gets it.
            bound_remote_tasks(tasks, *guard.value());
            context_->hub.publish(protocol::AgentEvent::remote_tasks_changed(tasks));
        }
        auto saved = co_await context_->store.persist();
        // The cloud has already taken the dispatch, so a failed save is only logged. An error here
        // would invite the client to send the same download again.
        if (!saved.ok()) kLog.warn("projecting the dispatched task failed", {{"error", saved.error().display()}});
        json::object result;
        result["task"] = task.to_value();
        co_return json::value(std::move(result));
    }

    net::awaitable<Result<void, RemoteError>> command(protocol::RemoteCommandParams params) override {
        const auto generation = context_->client.current_generation();
        // A client that repeats a command with the same id gets it carried out once. Without a
        // usable id a new one is made, and every call then counts as a new command.
        const std::string command_id = params.command_id && !text::is_blank(*params.command_id)
                                           ? *params.command_id
                                           : Uuid::new_v4().hyphenated();
        {
            auto record = co_await context_->record->lock();
            // A remembered id is answered with success without doing the work again. The record is
            // locked only for this look and is free during the requests below.
            if (record->recent_command_ids.contains(command_id)) co_return Result<void, RemoteError>{};
        }
        const auto tasks = co_await snapshot_remote_tasks(context_);
        const auto found = std::find_if(tasks.begin(), tasks.end(),
                                        [&](const RemoteTaskDto& task) { return task.id == params.task_id; });
        if (found == tasks.end()) co_return Err(task_not_found(params.task_id));
        // A task whose status this agent does not know cannot be judged for a command, so it is
        // refused and neither the daemon nor the cloud is asked.
        if (found->status == protocol::RemoteTaskStatus::unknown) co_return Err(state_conflict(found->id));
        const std::string task_id = found->id;
        const std::string own_id = co_await own_device_id(context_);
        const bool local = found->to_device == own_id;
        // Cancel and delete end a task for good, so the cloud must hear of them even when the
        // download runs here. Pause and resume of a local task are done once they are applied
        // locally.
        const bool ends = params.action == RemoteCommandAction::cancel || params.action == RemoteCommandAction::delete_;

        if (local) {
            RemoteCommand applied{.task_id = task_id,
                                  .command_id = command_id,
                                  .action = params.action,
                                  .delete_files = params.delete_files};
            // A cancel or delete is remembered only once the cloud took it too, so a retry after a
            // failed request reaches the cloud instead of being answered from memory.
            auto applying = apply_local_command_with(steps_, context_, generation, std::move(applied), !ends);
            auto done = co_await std::move(applying);
            // A local pause returns here with its id already recorded. A local cancel that
            // succeeded goes on to the cloud request, and one that failed returns its error
            // without telling the cloud. A task on another device skips this block and is handled
            // by the request alone.
            if (!done.ok() || !ends) co_return done;
        }

        json::object body;
        body["action"] = protocol::wire_name(params.action);
        body["commandId"] = command_id;
        body["deleteFiles"] = params.delete_files;
        const auto client = context_->client.clone(generation);
        const std::string path = "/api/v1/tasks/" + cloud::url_encode_component(task_id) + "/command";
        auto sending = client.request("POST", path, json::value(std::move(body)));
        auto answer = co_await std::move(sending);
        if (!answer.ok()) {
            // A delete that meets a 404 has what it wanted, since the task is already gone, and
            // goes on to clean up the local list. For the other actions a 404 stays an error.
            const bool deleted_already = params.action == RemoteCommandAction::delete_ && answer.error().status == 404;
            if (!deleted_already) co_return Err(cloud_failure(std::move(answer).error()));
        }

        {
            // The session is checked again after the request, so an answer that arrives after a
            // change of account alters neither the list nor the remembered ids.
            auto guard = co_await client.session_guard(generation);
            if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
            // Only a delete takes the entry out of the list here. After another action the entry
            // stays as it is until the cloud's task event brings the new form.
            if (params.action == RemoteCommandAction::delete_) {
                auto& listed = guard.value()->remote_tasks;
                drop_remote_task(listed, task_id);
                context_->hub.publish(protocol::AgentEvent::remote_tasks_changed(listed));
            }
            // The id is remembered only now that the cloud has accepted the command, and while the
            // session guard is still held. The record lock is taken inside the guard; other code
            // that needs both should keep that order.
            auto record = co_await context_->record->lock();
            remember_command_id(record->recent_command_ids, command_id);
        }
        auto saved = co_await context_->store.persist();
        if (!saved.ok()) co_return Err(state_failure(saved.error()));
        co_return Result<void, RemoteError>{};
    }

    void notify_reconnect() override { context_->reconnect->raise(); }

private:
    TaskSteps steps_;
    ContextPtr context_;
};

}  // namespace

RemoteResult<void> check_target_save_dir(const event_hub::EventHub& hub, const std::string& to_device,
                                         const std::string& dir) {
    std::optional<protocol::PathStyle> style;
    {
        // The hub is locked only while the device is looked up. The style is copied out, so the
        // path is judged without the lock.
        auto locked = hub.lock();
        const auto& devices = locked.tables().view().cloud_devices;
        const auto device = std::find_if(devices.begin(), devices.end(),
                                         [&](const protocol::CloudDevice& each) { return each.device_id == to_device; });
        if (device != devices.end()) style = method_path_style(*device);
    }
    // A device missing from the roster, or one without a known style, passes: there is nothing
    // here to judge the path by. With a known style a relative path such as "downloads/films" is
    // rejected, because it has no fixed meaning on the other device.
    if (!style || protocol::path_style::is_absolute(*style, dir)) return {};
    return Err(argument_rejected("saveDir must be an absolute " + protocol::debug_name(*style) +
                                     " path on the target device",
                                 "saveDir", protocol::ErrorReason::save_dir_unavailable));
}

std::shared_ptr<ports::RemoteTasks> make_gateway_remote(ContextPtr context) {
    // The table is copied into the new object, so the shared one returned by real_task_steps is
    // not tied to it.
    return make_gateway_remote_with(real_task_steps(), std::move(context));
}

std::shared_ptr<ports::RemoteTasks> make_gateway_remote_with(TaskSteps steps, ContextPtr context) {
    return std::make_shared<GatewayRemote>(std::move(steps), std::move(context));
}

const TaskSteps& real_task_steps() {
    // The table is built on the first call, which the language makes safe between threads, and
    // lives until the program ends, so the returned reference stays valid.
    static const TaskSteps steps{.bound_local_task = bound_local_task,
                                 .rebuild_bindings = rebuild_bindings,
                                 .remove_binding = remove_binding,
                                 .run_daemon_command = run_daemon_command,
                                 .report_status = report_status,
                                 .remove_local_task = remove_local_task};
    return steps;
}

}  // namespace quorvale::agent::remote
