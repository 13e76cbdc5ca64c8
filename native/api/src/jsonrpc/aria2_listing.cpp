// aria2_listing.cpp: the aria2 methods that describe downloads: one task's status, URIs, files and
// options, the active, waiting and stopped listings, the global statistics and the removal of
// finished results. Front ends poll these every second: the host hands over copies, and every
// JSON object is built after the copy is taken, with no lock held.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "aria2/records.hpp"
#include "jsonrpc/aria2_methods.hpp"
#include "jsonrpc/log_target.hpp"
#include "jsonrpc/parse.hpp"

namespace quorvale::api::aria2 {

namespace {

// A status outside these sets belongs to no listing and no count.
constexpr TaskStatusSet kActive = TaskStatusSet::of({1, 5});
constexpr TaskStatusSet kWaiting = TaskStatusSet::of({0, 2});
// Besides the stopped listing and its count, this set decides what may be deleted:
// purge_download_result deletes every task in it and remove_download_result refuses any task
// outside it.
constexpr TaskStatusSet kStopped = TaskStatusSet::of({3, 4});

// A missing map and a task absent from it both give a default TaskSpeeds, so a task is still
// described when no rates are at hand.
TaskSpeeds speeds_of(const std::optional<SpeedMap>& speeds, const std::string& task_id) {
    if (!speeds) return {};
    const auto found = speeds->find(task_id);
    return found != speeds->end() ? found->second : TaskSpeeds{};
}

json::value described(const protocol::TaskDto& task, const std::optional<SpeedMap>& speeds,
                      std::span<const std::string> keys) {
    const TaskSpeeds rates = speeds_of(speeds, task.task_id);
    // The full record is built first and then cut down to the keys, so no keys means every member
    // is sent.
    return filter_keys(status_record(task, rates.download, rates.upload), keys);
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> integer_param(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    // The bound is tested before the cast, since a larger value would come out negative.
    // 9223372036854775808 is therefore refused, as are a double such as 1.0 and a numeric string.
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

}  // namespace

// Returns positions rather than tasks, in the order they are to be listed. An offset from 0 up
// counts from the front and walks forward; a negative one counts from the end, -1 being the last
// task, and walks backwards. An offset outside the list gives nothing.
std::vector<std::size_t> listing_window(std::size_t count, std::int64_t offset, std::int64_t num) {
    std::vector<std::size_t> positions;
    if (num <= 0) return positions;
    const auto n = static_cast<std::int64_t>(count);
    if (offset >= 0) {
        if (offset >= n) return positions;
        // Compared by subtraction because offset + num could overflow for a huge num. With count
        // 5, offset 1 and num 10, 10 > 4 gives end 5 and positions 1 to 4.
        const std::int64_t end = num > n - offset ? n : offset + num;
        for (std::int64_t i = offset; i < end; ++i) positions.push_back(static_cast<std::size_t>(i));
        return positions;
    }
    // offset is negative and n at most the size of a vector, so neither sum overflows.
    const std::int64_t u = n + offset;
    if (u < 0) return positions;
    // With count 5, offset -1 and num 2, u is 4 and last is 3, giving positions 4, 3. A num above
    // u would reach past the front, so the walk then stops at 0.
    const std::int64_t last = num > u ? 0 : u - num + 1;
    for (std::int64_t i = u; i >= last; --i) positions.push_back(static_cast<std::size_t>(i));
    return positions;
}

// A bad GID parameter already comes back as a complete reply and is returned as it is, while an
// unresolved GID comes back as a text that failure wraps. The call is taken by value so that it
// stays alive in the coroutine across each co_await.
net::awaitable<json::value> tell_status(jsonrpc::RpcCall call) {
    auto gid = gid_param(call);
    if (!gid.ok()) co_return std::move(gid).error();
    const std::vector<std::string> keys = string_list(call.params.size() > 1 ? &call.params[1] : nullptr);
    auto task = co_await resolve_gid(*call.host, gid.value());
    if (!task.ok()) co_return failure(call, task.error());
    const std::optional<SpeedMap> speeds = co_await call.host->task_index_snapshot();
    co_return jsonrpc::result_response(*call.id, described(task.value(), speeds, keys));
}

// Serves several methods that differ only in the record they build from one resolved task. Any
// method name other than the two compared here gets the option record, so a new method routed here
// needs its own branch before the last return.
net::awaitable<json::value> task_record_method(jsonrpc::RpcCall call) {
    auto gid = gid_param(call);
    if (!gid.ok()) co_return std::move(gid).error();
    auto task = co_await resolve_gid(*call.host, gid.value());
    if (!task.ok()) co_return failure(call, task.error());
    if (call.method == "aria2.getUris") co_return jsonrpc::result_response(*call.id, uri_list(task->url));
    if (call.method == "aria2.getFiles") {
        // The result is a list of files, so the task's single record is wrapped in an array.
        json::array files;
        files.emplace_back(file_record(task.value()));
        co_return jsonrpc::result_response(*call.id, std::move(files));
    }
    co_return jsonrpc::result_response(*call.id, task_option_record(task.value()));
}

net::awaitable<json::value> tell_active(jsonrpc::RpcCall call) {
    const std::vector<std::string> keys = string_list(call.params.empty() ? nullptr : &call.params.front());
    auto tasks = co_await call.host->list_tasks_in(kActive);
    if (!tasks.ok()) co_return failure(call, tasks.error().display());
    // The rates are fetched once for the whole listing, after the tasks; a task missing from this
    // snapshot is listed with default speeds.
    const std::optional<SpeedMap> speeds = co_await call.host->task_index_snapshot();
    json::array listed;
    listed.reserve(tasks->size());
    for (const auto& task : tasks.value()) listed.emplace_back(described(task, speeds, keys));
    co_return jsonrpc::result_response(*call.id, std::move(listed));
}

// Both listings share this body and differ only in the status set. Parameters are checked in
// order, so a bad offset is reported before num is looked at, and all of them before the host is
// asked for tasks.
net::awaitable<json::value> tell_listing(jsonrpc::RpcCall call, bool stopped) {
    const json::array& params = call.params;
    if (params.empty()) co_return failure(call, "The parameter at 0 is required but missing.");
    const auto offset = integer_param(params[0]);
    if (!offset) co_return failure(call, "The parameter at 0 has wrong type.");
    if (params.size() < 2) co_return failure(call, "The parameter at 1 is required but missing.");
    const auto num = integer_param(params[1]);
    if (!num) co_return failure(call, "The parameter at 1 has wrong type.");
    // Only a negative num is refused; 0 passes and yields an empty list from listing_window.
    if (*num < 0) co_return failure(call, negative_num_message());
    const std::vector<std::string> keys = string_list(params.size() > 2 ? &params[2] : nullptr);

    auto tasks = co_await call.host->list_tasks_in(stopped ? kStopped : kWaiting);
    if (!tasks.ok()) co_return failure(call, tasks.error().display());
    const std::optional<SpeedMap> speeds = co_await call.host->task_index_snapshot();
    json::array listed;
    // The window applies to the tasks already filtered by status, so offsets count within this
    // listing and not among all tasks. Only the tasks inside it are turned into JSON.
    for (std::size_t position : listing_window(tasks->size(), *offset, *num)) {
        listed.emplace_back(described(tasks.value()[position], speeds, keys));
    }
    co_return jsonrpc::result_response(*call.id, std::move(listed));
}

net::awaitable<json::value> global_stat(jsonrpc::RpcCall call) {
    auto tasks = co_await call.host->list_tasks();
    if (!tasks.ok()) co_return failure(call, tasks.error().display());
    const std::optional<SpeedMap> speeds = co_await call.host->task_index_snapshot();
    std::int64_t active = 0, waiting = 0, stopped = 0;
    for (const auto& task : tasks.value()) {
        // The sets do not overlap, so a task adds to one count at most: statuses 1, 5, 0, 3 give 2
        // active, 1 waiting, 1 stopped.
        active += kActive.contains(task.status) ? 1 : 0;
        waiting += kWaiting.contains(task.status) ? 1 : 0;
        stopped += kStopped.contains(task.status) ? 1 : 0;
    }
    // Every entry of the rate map counts, listed or not, negative speeds as they are.
    std::int64_t download = 0, upload = 0;
    if (speeds) {
        for (const auto& [task_id, rates] : *speeds) {
            download += rates.download;
            upload += rates.upload;
        }
    }
    json::object stat;
    stat.reserve(6);
    stat.emplace("downloadSpeed", decimal(download));
    stat.emplace("uploadSpeed", decimal(upload));
    stat.emplace("numActive", decimal(active));
    stat.emplace("numWaiting", decimal(waiting));
    stat.emplace("numStopped", decimal(stopped));
    // The same count as numStopped, as no separate total is kept here.
    stat.emplace("numStoppedTotal", decimal(stopped));
    co_return jsonrpc::result_response(*call.id, std::move(stat));
}

net::awaitable<json::value> purge_download_result(jsonrpc::RpcCall call) {
    auto tasks = co_await call.host->list_tasks_in(kStopped);
    if (!tasks.ok()) co_return failure(call, tasks.error().display());
    std::optional<ApiHostError> first_failure;
    for (const auto& task : tasks.value()) {
        // delete_task gets a copy because the warning below still needs the task's own id.
        std::string task_id = task.task_id;
        auto deleted = co_await call.host->delete_task(std::move(task_id), false);
        if (deleted.ok()) continue;
        jsonrpc::kJsonRpcLog.warn("purging stopped download result failed",
                                  {{"task_id", task.task_id}, {"error", deleted.error().display()}});
        // A failure does not end the loop: the remaining tasks are still tried, and those deleted
        // stay deleted although the reply is an error. Only the first error is kept for that
        // reply; each one is logged, before the move empties it.
        if (!first_failure) first_failure = std::move(deleted).error();
    }
    if (first_failure) co_return failure(call, first_failure->display());
    // Also the answer when there was no stopped task to delete.
    co_return jsonrpc::result_response(*call.id, "OK");
}

net::awaitable<json::value> remove_download_result(jsonrpc::RpcCall call) {
    auto gid = gid_param(call);
    if (!gid.ok()) co_return std::move(gid).error();
    auto task = co_await resolve_gid(*call.host, gid.value());
    if (!task.ok()) co_return failure(call, task.error());
    // Keeps an active or waiting task from being deleted through this method. The refusal names
    // the GID computed from the task that was found, not the text the client sent.
    if (!kStopped.contains(task->status)) {
        co_return failure(call, fmt::format("Could not remove download result of GID#{}", gid_for_task(task->task_id)));
    }
    // The id can be moved out only here, after the refusal above has had its use of it.
    std::string task_id = std::move(task->task_id);
    auto deleted = co_await call.host->delete_task(std::move(task_id), false);
    co_return ok_reply(*call.id, deleted);
}

}  // namespace quorvale::api::aria2
