// dispatch.cpp: the action table and the actions that belong to the dispatcher itself.
#include "nmh/dispatch.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "daemon_client/engine_calls.hpp"
#include "protocol/codec.hpp"
#include "protocol/rpc_error.hpp"
#include "nmh/actions.hpp"
#include "nmh/bridge_capture.hpp"
#include "server/list_turns.hpp"

namespace quorvale::agent::nmh {

namespace {

// The payload of "task_op", for example {"op": "pause", "taskId": "12"}. The op stays plain text
// here; task_operation decides which values it accepts.
struct TaskOperation {
    std::string op;
    std::string task_id;

    static constexpr auto json_record() {
        using R = TaskOperation;
        return protocol::record("TaskOperation", protocol::field("op", &R::op),
                                protocol::field("taskId", &R::task_id));
    }
};

// "12" is 12, "-5" is -5, "+3" is 3; anything else counts as 0.
std::int64_t numeric_task_id(std::string_view id) {
    std::string_view digits = id;
    // from_chars reads a minus sign but not a plus, so a leading plus is taken off first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Without this line "+-5" would lose its plus and then read as -5; it must count as 0.
    if (digits.starts_with('-') && id.starts_with('+')) return 0;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // All the text must be consumed: "12a" stops at the a and gives 0. A number too large for 64
    // bits sets the error and gives 0 as well.
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return 0;
    return number;
}

// Adds the request's id to an action's outcome, so the capture actions need not know about message
// ids.
PipeReply from_action(std::uint64_t msg_id, nmh::browser_bridge::ActionReply action) {
    PipeReply reply{.success = action.success, .message = std::move(action.message), .msg_id = msg_id};
    reply.data = std::move(action.data);
    return reply;
}

// The bytes a task's entry takes in the reply, its speed counted at its widest.
std::size_t entry_size(const protocol::TaskDto& task) {
    // Must fill the same fields as the entry in task_list_reply, or the page loop would stop on a
    // wrong estimate. The speed is not looked up yet, so the widest value, 20 digits, stands in
    // and the estimate is never below the written size. Negative byte counts become 0, since the
    // cast alone would turn -1 into a huge number.
    NmhTask entry{.task_id = task.task_id,
                  .file_name = task.file_name,
                  .status = task.status,
                  .downloaded_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(task.downloaded_bytes, 0)),
                  .total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(task.total_bytes, 0)),
                  .speed = UINT64_MAX,
                  .error_message = task.error_message,
                  .created_at = task.created_at};
    std::string text;
    write_nmh_task(text, entry);
    // The extra byte is for the comma between entries.
    return text.size() + 1;
}

// Pages through the daemon's listing, compacting after each page, then builds one reply from what
// was gathered. The loop ends on a short or empty page, on enough open tasks to fill a frame, or
// on a repeated cursor.
net::awaitable<PipeReply> list_tasks(std::uint64_t msg_id, const BridgeContext& context) {
    // The pages are read and held here: one listing per turn among all whole-list answers.
    auto turn = co_await api::whole_list_turn();
    // The turn is a local of this coroutine, so it is held until the reply is built. Without one,
    // the request is answered as busy instead of waiting further.
    if (!turn) co_return PipeReply::failure(msg_id, std::string(api::kWholeListBusy));
    std::vector<protocol::TaskDto> gathered;
    std::optional<std::string> cursor;
    std::set<std::string> cursors_seen;
    // The reply holds what fits one frame, the tasks that are not completed first: once these fill
    // it, no later page can change the reply, and none is read.
    std::size_t open_bytes = 0;
    while (true) {
        json::object params;
        // The first page is asked for with a null cursor, each later one with the last task id of
        // the page before.
        params.emplace("cursor", cursor ? json::value(*cursor) : json::value(nullptr));
        params.emplace("limit", kTaskPageSize);
        json::value params_value(std::move(params));
        auto page = co_await daemon_client::call_reduced<std::vector<protocol::TaskDto>>(
            *context.daemon, "daemon.task.list", std::move(params_value));
        // A failure on any page discards the pages already gathered; the extension gets the
        // error's code name, not a partial list.
        if (!page.ok()) co_return PipeReply::failure(msg_id, protocol::debug_name(page.error().code));
        auto tasks = std::move(page).value();
        const std::size_t received = tasks.size();
        // Taken before the tasks are moved out below, since afterwards the last task's id could no
        // longer be relied on.
        cursor = tasks.empty() ? std::nullopt : std::optional<std::string>(tasks.back().task_id);
        for (const auto& task : tasks) {
            // Completed tasks are left out of the sum: a later page may still displace them, so
            // they cannot show that the reply is settled.
            if (task.status != protocol::task_status::kCompleted) open_bytes += entry_size(task);
        }
        std::move(tasks.begin(), tasks.end(), std::back_inserter(gathered));
        // Compacting per page keeps at most 10 completed tasks between pages, however many the
        // engine lists. Nothing is lost by it: the ten highest of the whole list are also among
        // the ten highest of each part.
        gathered = compact_task_list(std::move(gathered));
        // A page of 4999 is taken as the last; a full page of 5000 leads to another request, which
        // may come back empty.
        if (received < kTaskPageSize || !cursor || open_bytes > kMaxFrameBody) break;
        // An engine that hands back a cursor it gave before would keep the connection listing for ever.
        if (!cursors_seen.insert(*cursor).second) break;
    }
    // Copied once, never locked per task.
    const api::SpeedMap speeds = context.task_events.speeds();
    gathered = compact_task_list(std::move(gathered));
    co_return task_list_reply(gathered, msg_id, speeds);
}

// Maps one op to one daemon method. An unreadable payload or an unknown op is answered before the
// daemon is called.
net::awaitable<PipeReply> task_operation(std::uint64_t msg_id, const json::object& payload,
                                         const BridgeContext& context) {
    auto read = protocol::from_value<TaskOperation>(json::value(payload));
    if (!read.ok()) co_return PipeReply::failure(msg_id, read.error().display());
    const TaskOperation& operation = read.value();
    std::string method;
    json::object params;
    params.emplace("taskId", operation.task_id);
    if (operation.op == "pause") {
        method = "daemon.task.pause";
    } else if (operation.op == "resume") {
        method = "daemon.task.resume";
    } else if (operation.op == "remove") {
        // Files are never deleted on a browser's word.
        method = "daemon.task.delete";
        params.emplace("deleteFiles", false);
    } else {
        co_return PipeReply::failure(msg_id, fill_placeholders("unknown task op: {}", {operation.op}));
    }
    json::value params_value(std::move(params));
    auto done =
        co_await daemon_client::call_reduced<json::value>(*context.daemon, std::move(method), std::move(params_value));
    // Only the code's name goes to the extension.
    if (!done.ok()) co_return PipeReply::failure(msg_id, protocol::debug_name(done.error().code));
    co_return PipeReply::ok(msg_id, "ok");
}

}  // namespace

std::vector<protocol::TaskDto> compact_task_list(std::vector<protocol::TaskDto> tasks) {
    std::vector<protocol::TaskDto> result;
    std::vector<protocol::TaskDto> completed;
    for (auto& task : tasks) {
        (task.status == protocol::task_status::kCompleted ? completed : result).push_back(std::move(task));
    }
    // Ids are compared as numbers, so "100" comes before "99"; as text the order would be
    // reversed.
    std::stable_sort(completed.begin(), completed.end(), [](const auto& a, const auto& b) {
        return numeric_task_id(a.task_id) > numeric_task_id(b.task_id);
    });
    if (completed.size() > kKeptCompletedTasks) completed.resize(kKeptCompletedTasks);
    // Completed tasks go behind the open ones, so task_list_reply, which cuts from the end, drops
    // them first.
    std::move(completed.begin(), completed.end(), std::back_inserter(result));
    return result;
}

// Also used by task_list_reply to measure its reserve, so a change of wording keeps the size
// estimate right.
std::string cut_task_list_message(std::size_t shown, std::size_t listed) {
    return fmt::format("showing {} of {} tasks: the rest do not fit one reply", shown, listed);
}

PipeReply task_list_reply(const std::vector<protocol::TaskDto>& tasks, std::uint64_t msg_id,
                          const api::SpeedMap& speeds) {
    PipeReply reply{.success = true, .msg_id = msg_id, .tasks = std::vector<NmhTask>{}};
    // Room is kept for the longest message a cut list could carry, so the reply fits with it.
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    PipeReply framing = reply;
    framing.message = cut_task_list_message(most, most);
    // The starting size is the reply with no entries but with that longest message. The reserve is
    // held back even when the list turns out whole and carries no message.
    std::size_t size = write_pipe_reply(framing).size();
    std::vector<NmhTask>& entries = *reply.tasks;
    std::string entry_text;
    for (const auto& task : tasks) {
        // A task without a known speed shows 0, and so does one with a negative rate.
        const auto rate = speeds.find(task.task_id);
        NmhTask entry{.task_id = task.task_id,
                      .file_name = task.file_name,
                      .status = task.status,
                      .downloaded_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(task.downloaded_bytes, 0)),
                      .total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(task.total_bytes, 0)),
                      .speed = rate == speeds.end() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(rate->second.download, 0)),
                      .error_message = task.error_message,
                      .created_at = task.created_at};
        entry_text.clear();
        write_nmh_task(entry_text, entry);
        // The first entry has no comma before it: entries of 100 and 120 bytes add 100 and then
        // 121.
        const std::size_t added = entry_text.size() + (entries.empty() ? 0 : 1);
        // A total equal to the limit still fits. The loop stops rather than skips, so the reply is
        // an unbroken run from the start of the list, even if a later, shorter entry would have
        // fitted.
        if (size + added > kMaxFrameBody) break;
        size += added;
        entries.push_back(std::move(entry));
    }
    // A list cut short says so: the extension can tell it from a list that holds every task.
    if (entries.size() < tasks.size()) reply.message = cut_task_list_message(entries.size(), tasks.size());
    return reply;
}

// The request is owned by this coroutine, but the context is only referenced, so the caller must
// keep it alive until the reply is ready.
net::awaitable<PipeReply> dispatch(PipeMessage request, const BridgeContext& context) {
    const std::uint64_t msg_id = request.msg_id;
    // A reference into the request: the branches below may move the payload out, but the action
    // text must stay in place, as it is still compared and quoted afterwards.
    const std::string& action = request.action;
    if (action == "ping") co_return PipeReply::ok(msg_id, "pong");
    if (action == "download" || action == "batch_download" || action == "capture_status") {
        // The capture actions take the payload by reference, so it is kept in a local that
        // outlives the awaits below.
        const json::value payload(std::move(request.payload));
        nmh::browser_bridge::ActionReply outcome;
        if (action == "download") {
            outcome = co_await nmh::browser_bridge::download_action(context.capture, payload);
        } else if (action == "batch_download") {
            outcome = co_await nmh::browser_bridge::batch_download_action(context.capture, payload);
        } else {
            outcome = co_await nmh::browser_bridge::capture_status_action(context.capture, payload);
        }
        co_return from_action(msg_id, std::move(outcome));
    }
    if (action == "tasks") co_return co_await list_tasks(msg_id, context);
    if (action == "task_op") co_return co_await task_operation(msg_id, request.payload, context);
    if (action == "open_file" || action == "reveal_file") {
        co_return co_await open_or_reveal_task(std::move(request.payload), action == "reveal_file", msg_id, context);
    }
    if (action == "capabilities") co_return co_await capabilities(msg_id, context);
    if (action == "sniff_rules") co_return co_await sniff_rules_action(std::move(request.payload), msg_id, context);
    if (action == "page_scripts") co_return co_await page_scripts(msg_id, context);
    if (action == "page_script_source") {
        co_return co_await page_script_source(std::move(request.payload), msg_id, context);
    }
    if (action == "plugin_invoke") co_return co_await invoke_plugin_page(std::move(request.payload), msg_id, context);
    // Names are matched exactly, case included; whatever matched none above is answered with a
    // failure that quotes it.
    co_return PipeReply::failure(msg_id, fill_placeholders("unknown action: {}", {action}));
}

}  // namespace quorvale::agent::nmh
