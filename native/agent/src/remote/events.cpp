// events.cpp: the one place where a pushed remote-task event takes effect. It keeps the stored
// copy of the account's remote tasks in step with the cloud, starts the local side of dispatches
// and commands, ends a revoked sign-in, forwards the notification events and tells the stream's
// connection whether it must end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "async/task.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/cloud_notify_state.hpp"
#include "remote/event_rules.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

namespace {

using protocol::RemoteTaskStatus;

// The stream may deliver any JSON value, so a body that is not an object reads like one without
// the member. The pointer leads into `event` and holds only while that value lives. A member that
// is present but JSON null still gives a non-null pointer, so callers check the kind themselves.
const json::value* member_of(const json::value& event, std::string_view name) {
    if (!event.is_object()) return nullptr;
    return event.as_object().if_contains(name);
}

// An absent member, JSON null and a value of another kind all read as nothing, while an empty
// string comes back as an empty string. Where empty must not count, as for the target and the task
// id of a command, the caller tests for it.
std::optional<std::string> string_member(const json::value& event, std::string_view name) {
    const json::value* found = member_of(event, name);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string(found->as_string());
}

RemoteError read_failure(const protocol::ReadError& error) {
    return response_failure(error.message(), error.line(), error.column());
}

// A pushed count: only an integer that fits a signed 64-bit number counts, never below zero.
std::optional<std::int64_t> count_of(const json::value* value) {
    // Nothing tells merge_progress_items to keep the stored number, which differs from a pushed
    // zero. For example -5 gives 0, whereas 5.0 is held as a double and gives nothing.
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return std::max<std::int64_t>(0, value->as_int64());
    // An unsigned value above 9223372036854775807 is refused here, since the cast below would turn
    // it negative.
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->as_uint64());
    }
    return std::nullopt;
}

// Progress may only touch a task for which this is true. The closed states are listed and
// everything else counts as running, so a status added to the enum is treated as running until it
// is named here.
bool is_running(RemoteTaskStatus status) {
    switch (status) {
    case RemoteTaskStatus::completed:
    case RemoteTaskStatus::failed:
    case RemoteTaskStatus::canceled:
    case RemoteTaskStatus::unknown:
        return false;
    default:
        return true;
    }
}

// A context may have no notification feed; the event is then dropped without an error.
void push_feed(const RemoteContext& context, cloud_notify::NotifyFeedEvent event) {
    if (context.notify_feed) cloud_notify::push_feed_event(*context.notify_feed, std::move(event));
}

// "task.dispatch" and "task.status": the cloud's current form of one task.
net::awaitable<RemoteResult<EventOutcome>> on_task_changed(ContextPtr context, const json::value& event,
                                                           std::uint64_t generation) {
    // The event body itself is read as the task, without a wrapping member. A body that does not
    // read ends the handling before any state has changed.
    auto read = protocol::RemoteTaskDto::from_value(event);
    if (!read.ok()) co_return Err(read_failure(read.error()));
    protocol::RemoteTaskDto task = std::move(read).value();
    // The task is moved into the list below, so its id is copied first for the removal step near
    // the end.
    const std::string task_id = task.id;
    bool canceled_here = false;
    std::vector<protocol::RemoteTaskDto> past_bound;
    // Only a cancellation needs this device's id, because only then may a local download have to
    // go. The answer is worked out before the guard is taken and before the task is moved away.
    if (task.status == RemoteTaskStatus::canceled) {
        auto own = own_device_id(context);
        canceled_here = task.to_device == co_await std::move(own);
    }
    {
        // Merging, bounding and publishing happen under one guard, so clients get the list exactly
        // as it is stored. The guard fails when `generation` is no longer current, and it is
        // released before the slower steps that follow.
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
        auto& tasks = guard.value()->remote_tasks;
        upsert_remote_task(tasks, std::move(task));
        // The list is trimmed in place before it is published. What comes back are the pending
        // dispatches to this device that fell out; acceptance would never see them, so they are
        // kept aside for the refusal below.
        past_bound = bound_remote_tasks(tasks, *guard.value());
        context->hub.publish(protocol::AgentEvent::remote_tasks_changed(tasks));
    }
    auto saved = co_await context->store.persist();
    if (!saved.ok()) co_return Err(state_failure(saved.error()));
    auto refusing = refuse_dispatches_past_bound(context, generation, std::move(past_bound));
    co_await std::move(refusing);
    // remove_local_task finds the download through the stored binding and returns without doing
    // anything when there is none, so a cancellation that is pushed twice does no harm.
    if (canceled_here) {
        auto removal = remove_local_task(context, generation, task_id);
        co_await std::move(removal);
    }
    // Bindings are rebuilt before acceptance, which creates a download for each pending task that
    // has none bound. In the other order, a task whose download already exists but is not yet
    // bound could be started a second time.
    auto rebuild = rebuild_bindings(context, generation);
    co_await std::move(rebuild);
    auto accept = accept_pending_dispatches(context, generation);
    co_await std::move(accept);
    co_return EventOutcome::none;
}

net::awaitable<RemoteResult<EventOutcome>> on_progress(ContextPtr context, const json::value& event,
                                                       std::uint64_t generation) {
    // The items are merged into a copy, and the whole list is then put back through
    // store_remote_tasks, which passes the guard again. When no item applied, nothing is stored or
    // published.
    auto snapshot = snapshot_remote_tasks(context);
    std::vector<protocol::RemoteTaskDto> tasks = co_await std::move(snapshot);
    if (!merge_progress_items(tasks, member_of(event, "items"))) co_return EventOutcome::none;
    // The last argument leaves out the write to disk: progress reaches the clients at once but is
    // not saved on its own.
    auto stored = store_remote_tasks(context, generation, std::move(tasks), false);
    auto outcome = co_await std::move(stored);
    if (!outcome.ok()) co_return Err(std::move(outcome).error());
    co_return EventOutcome::none;
}

net::awaitable<RemoteResult<EventOutcome>> on_command(ContextPtr context, const json::value& event,
                                                      std::uint64_t generation) {
    // The target is compared before the command is parsed, so a malformed command meant for
    // another device is ignored here and not reported as an error.
    const std::string to_device = string_member(event, "toDevice").value_or(std::string());
    auto own = own_device_id(context);
    const std::string device_id = co_await std::move(own);
    // A command without a target never applies here, also while this device's id is unknown.
    if (to_device.empty() || to_device != device_id) co_return EventOutcome::none;
    auto command = parse_command_event(event);
    if (!command.ok()) co_return Err(std::move(command).error());
    // With true, the command id is recorded as part of applying it. No cloud request has to
    // succeed first, unlike a cancel or delete that comes through the gateway.
    auto applied = apply_local_command(context, generation, std::move(command).value(), true);
    auto outcome = co_await std::move(applied);
    if (!outcome.ok()) co_return Err(std::move(outcome).error());
    co_return EventOutcome::none;
}

net::awaitable<RemoteResult<EventOutcome>> on_task_removed(ContextPtr context, const json::value& event,
                                                           std::uint64_t generation) {
    auto task_id = string_member(event, "taskId");
    if (!task_id) co_return EventOutcome::none;
    auto snapshot = snapshot_remote_tasks(context);
    std::vector<protocol::RemoteTaskDto> tasks = co_await std::move(snapshot);
    const std::size_t before = tasks.size();
    std::erase_if(tasks, [&](const protocol::RemoteTaskDto& each) { return each.id == *task_id; });
    // The list is published and saved only when an entry really went, so a repeated removal event
    // causes no needless write.
    if (tasks.size() != before) {
        auto stored = store_remote_tasks(context, generation, std::move(tasks), true);
        auto outcome = co_await std::move(stored);
        if (!outcome.ok()) co_return Err(std::move(outcome).error());
    }
    // This runs even when the list held no such task. The bindings are stored apart from the list,
    // so a local download may still be bound to the removed id.
    auto removal = remove_local_task(context, generation, *task_id);
    co_await std::move(removal);
    co_return EventOutcome::none;
}

// The event only says that something changed; its content is not used and the roster is fetched
// anew. A failed fetch is logged and still counts as handled, so it does not fail the stream.
net::awaitable<RemoteResult<EventOutcome>> on_roster_changed(ContextPtr context, std::uint64_t generation) {
    auto fetch = fetch_device_roster(context, generation);
    auto fetched = co_await std::move(fetch);
    if (!fetched.ok()) kLog.warn("cloud device roster refresh failed", {{"error", fetched.error().display()}});
    co_return EventOutcome::none;
}

// This runs as a task of its own beside the connection, so it takes its arguments by value and
// borrows nothing from the handler's frame. A failure is logged here because the handler ignores
// the result of the join.
net::awaitable<void> end_revoked_session(ContextPtr context, std::uint64_t generation,
                                         std::optional<protocol::ErrorReason> reason) {
    auto end = context->client.end_session(generation, reason);
    auto ended = co_await std::move(end);
    if (!ended.ok()) kLog.warn("clearing revoked session failed", {{"error", ended.error().display()}});
}

net::awaitable<RemoteResult<EventOutcome>> on_session_revoked(ContextPtr context, const json::value& event,
                                                              std::uint64_t generation) {
    // A named device limits the event to that device. Without a usable `deviceId` the event
    // applies to whichever device receives it.
    const auto device_id = string_member(event, "deviceId");
    if (device_id) {
        auto own = own_device_id(context);
        const auto own_id = co_await std::move(own);
        if (*device_id != own_id) co_return EventOutcome::none;
    }
    std::optional<protocol::ErrorReason> reason;
    // A changed password wins over the other reasons, also when a device is named. Otherwise a
    // named device gives device_untrusted and an unnamed one session_expired. A missing `reason`
    // compares unequal and takes the second branch.
    if (string_member(event, "reason") == std::optional<std::string>("passwordChanged")) {
        reason = protocol::ErrorReason::password_changed;
    } else {
        reason = device_id ? protocol::ErrorReason::device_untrusted : protocol::ErrorReason::session_expired;
    }
    {
        // The session is looked at in a scope of its own, so the result of the check is gone
        // before the end is started. An outdated generation stops here: the session that was
        // revoked is no longer the current one.
        auto checked = co_await context->client.check_session(generation);
        if (!checked.ok()) {
            kLog.warn("clearing revoked session failed", {{"error", checked.error().display()}});
            co_return EventOutcome::none;
        }
        // Without stored credentials there is no sign-in for the reason to explain, so the session
        // ends without one.
        if (!checked.value()->credentials) reason.reset();
    }
    // The end is published before it is written, and the connection that read this event ends on
    // that publication: the end runs as a task of its own, so ending the connection cannot cut the
    // write short and leave the revoked credentials on disk.
    auto executor = co_await net::this_coro::executor;
    auto ending = async::spawn(executor, end_revoked_session(context, generation, reason));
    (void)co_await ending.join();
    co_return EventOutcome::none;
}

// Only the device that the event names goes offline. handle_event drops an event without a
// `deviceId` earlier, which spares it from asking for the own id.
EventOutcome on_presence_kicked(const json::value& event, const std::string& device_id) {
    const auto named = string_member(event, "deviceId");
    return named && *named == device_id ? EventOutcome::taken_offline : EventOutcome::none;
}

RemoteResult<EventOutcome> on_deliveries(const RemoteContext& context, const json::value& event,
                                         std::uint64_t generation) {
    // A missing `items` member counts as nothing delivered, but one that is present and does not
    // read is an error. An empty list is not forwarded. The generation travels with the deliveries
    // and ties them to the session they came from.
    const json::value* items = member_of(event, "items");
    if (items == nullptr) return EventOutcome::none;
    auto read = protocol::CloudNotifyDeliveryDto::vec_from_value(*items);
    if (!read.ok()) return Err(read_failure(read.error()));
    if (!read.value().empty()) {
        push_feed(context, cloud_notify::NotifyFeedEvent{.kind = cloud_notify::NotifyFeedEvent::Kind::deliveries,
                                                                .items = std::move(read).value(),
                                                                .generation = generation});
    }
    return EventOutcome::none;
}

}  // namespace

bool merge_progress_items(std::vector<protocol::RemoteTaskDto>& tasks, const json::value* items) {
    if (items == nullptr || !items->is_array()) return false;
    bool applied = false;
    // Items apply in array order, so when two name the same task the later numbers win. An item
    // without a readable `taskId` is skipped and the rest still apply.
    for (const json::value& item : items->as_array()) {
        const auto task_id = string_member(item, "taskId");
        if (!task_id) continue;
        auto task = std::find_if(tasks.begin(), tasks.end(), [&](const auto& each) { return each.id == *task_id; });
        // Progress that arrives after a task has ended must not reopen it, so closed tasks are
        // passed over like unknown ids.
        if (task == tasks.end() || !is_running(task->status)) continue;
        // The item alone shows that the task is moving, so the status changes even when no number
        // follows. Each number that is missing or does not read leaves the stored one in place.
        task->status = RemoteTaskStatus::downloading;
        if (auto bytes = count_of(member_of(item, "downloadedBytes"))) task->downloaded_bytes = *bytes;
        if (auto speed = count_of(member_of(item, "speed"))) task->speed = *speed;
        if (const json::value* progress = member_of(item, "progress"); progress != nullptr && progress->is_number()) {
            const double value = progress->to_number<double>();
            // The stored share stays within 0 to 1: 1.7 becomes 1.0, -0.2 becomes 0.0, and a value
            // that is not finite becomes 0.0, since clamping would let a NaN through.
            task->progress = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
        }
        if (auto total = count_of(member_of(item, "totalBytes"))) task->total_bytes = *total;
        applied = true;
    }
    return applied;
}

void upsert_remote_task(std::vector<protocol::RemoteTaskDto>& tasks, protocol::RemoteTaskDto task) {
    // A known task keeps its place in the list but is replaced whole, including numbers that
    // earlier progress events merged into it.
    auto found = std::find_if(tasks.begin(), tasks.end(), [&](const auto& each) { return each.id == task.id; });
    if (found != tasks.end()) {
        *found = std::move(task);
    } else {
        tasks.push_back(std::move(task));
    }
}

RemoteResult<RemoteCommand> parse_command_event(const json::value& event) {
    RemoteCommand command;
    auto task_id = string_member(event, "taskId");
    if (!task_id || task_id->empty()) return Err(protocol_failure("task.command without taskId"));
    command.task_id = std::move(*task_id);
    // A missing action reads as the empty string, which matches no branch and ends in the same
    // error as an unknown word.
    const std::string action = string_member(event, "action").value_or(std::string());
    if (action == "pause") {
        command.action = protocol::RemoteCommandAction::pause;
    } else if (action == "resume") {
        command.action = protocol::RemoteCommandAction::resume;
    } else if (action == "cancel") {
        command.action = protocol::RemoteCommandAction::cancel;
    } else if (action == "delete") {
        command.action = protocol::RemoteCommandAction::delete_;
    } else {
        return Err(unknown_action(action));
    }
    auto command_id = string_member(event, "commandId");
    // The id is what lets a repeated command be recognised. A command without a usable one gets a
    // fresh id, so each delivery of it counts as new.
    command.command_id = command_id && !text::is_blank(*command_id) ? std::move(*command_id) : Uuid::new_v4().hyphenated();
    const json::value* delete_files = member_of(event, "deleteFiles");
    // Only a JSON true asks for the files to be deleted. A missing member, the number 1 or the
    // text "true" all keep them.
    command.delete_files = delete_files != nullptr && delete_files->is_bool() && delete_files->as_bool();
    return command;
}

net::awaitable<RemoteResult<void>> store_remote_tasks(ContextPtr context, std::uint64_t generation,
                                                      std::vector<protocol::RemoteTaskDto> tasks, bool persist) {
    {
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
        bound_remote_tasks(tasks, *guard.value());
        // The bounded list is copied into the state and then moved into the event, so both hold
        // the same tasks. Bounding after the copy would leave them different.
        guard.value()->remote_tasks = tasks;
        context->hub.publish(protocol::AgentEvent::remote_tasks_changed(std::move(tasks)));
    }
    if (persist) {
        auto saved = co_await context->store.persist();
        if (!saved.ok()) co_return Err(state_failure(saved.error()));
    }
    co_return RemoteResult<void>{};
}

net::awaitable<RemoteResult<EventOutcome>> handle_event(ContextPtr context, cloud::StreamEvent stream_event,
                                                        std::uint64_t generation) {
    {
        // An event of a session that has ended is turned away before any handler runs. The guard
        // is not held on, so handlers that change state later pass it again: the session may end
        // during any of their awaits.
        auto guard = co_await context->client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
    }
    // The handlers take the body by reference. It lives in this coroutine's frame, so each handler
    // must be awaited here and must not be left running after this function returns.
    const json::value& event = stream_event.body;
    const std::string& type = stream_event.type;
    if (type.empty()) co_return EventOutcome::none;
    if (type == "task.dispatch" || type == "task.status") {
        auto changed = on_task_changed(context, event, generation);
        co_return co_await std::move(changed);
    }
    if (type == "task.progress") {
        auto progress = on_progress(context, event, generation);
        co_return co_await std::move(progress);
    }
    if (type == "task.command") {
        auto command = on_command(context, event, generation);
        co_return co_await std::move(command);
    }
    if (type == "task.removed") {
        auto removed = on_task_removed(context, event, generation);
        co_return co_await std::move(removed);
    }
    if (type == "device.updated" || type == "presence") {
        auto roster = on_roster_changed(context, generation);
        co_return co_await std::move(roster);
    }
    if (type == "session.revoked") {
        auto revoked = on_session_revoked(context, event, generation);
        co_return co_await std::move(revoked);
    }
    if (type == "presence.kicked") {
        if (!string_member(event, "deviceId")) co_return EventOutcome::none;
        auto own = own_device_id(context);
        const std::string device_id = co_await std::move(own);
        co_return on_presence_kicked(event, device_id);
    }
    if (type == "resync") {
        // The feed learns of the resync before the outcome makes the connection end, so its reader
        // hears of it whatever becomes of the reconnect.
        push_feed(*context, cloud_notify::NotifyFeedEvent{.kind = cloud_notify::NotifyFeedEvent::Kind::resync});
        co_return EventOutcome::reconnect;
    }
    if (type == "notify.changed") {
        push_feed(*context, cloud_notify::NotifyFeedEvent{.kind = cloud_notify::NotifyFeedEvent::Kind::changed});
        co_return EventOutcome::none;
    }
    if (type == "notify.delivery") co_return on_deliveries(*context, event, generation);
    // A type that is not known here counts as handled, so a new kind of event from the cloud does
    // not end the stream.
    co_return EventOutcome::none;
}

}  // namespace quorvale::agent::remote
