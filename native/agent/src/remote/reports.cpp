// reports.cpp: telling the cloud how a bound remote task stands, and settling a binding when the
// cloud refuses the report because it holds the task otherwise.
// A status the cloud already accepted is not sent again; byte counts alone never cause a report,
// they travel in the session's progress report.
#include "remote/reports.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "remote/bindings.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

// Sends a remote task's status to the cloud and brings local state in line with the answer.
// report_status skips a status already in the session record, builds the body, posts it, and then
// either records the accepted status or drops the binding or the local task, depending on the HTTP
// code. A 409 goes to resolve_status_conflict, which reads the refreshed task list to choose
// between those two removals. Both write last_reported_statuses only under a session guard
// followed by the record lock.
net::awaitable<Result<json::value, cloud::CloudError>> report_remote_status(const cloud::CloudApiClient& client,
                                                                            std::string remote_id, json::value body) {
    std::string path = "/api/v1/tasks/" + cloud::url_encode_component(remote_id) + "/status";
    auto requesting = client.request("POST", std::move(path), std::move(body));
    co_return co_await std::move(requesting);
}

namespace {

// The three final states: once the cloud has accepted one of them there is nothing more to report,
// so report_status removes the binding.
bool report_ends_binding(protocol::RemoteTaskStatus status) {
    using S = protocol::RemoteTaskStatus;
    return status == S::completed || status == S::failed || status == S::canceled;
}

// The id is taken by reference across a wait, so the caller must keep its string alive until this
// completes; report_status passes its own parameter. The record lock is released on return, before
// any request is sent.
net::awaitable<bool> status_already_reported(ContextPtr context, const std::string& remote_id,
                                      protocol::RemoteTaskStatus status) {
    auto locking = context->record->lock();
    auto record = co_await std::move(locking);
    const auto found = record->last_reported_statuses.find(remote_id);
    co_return found != record->last_reported_statuses.end() && found->second == status;
}

}  // namespace

json::value status_report_body(protocol::RemoteTaskStatus status, const std::optional<std::string>& error,
                               const std::optional<protocol::TaskDto>& local) {
    json::object body;
    body["status"] = protocol::wire_name(status);
    if (local) {
        body["totalBytes"] = local->total_bytes;
        // Only the downloaded count is clamped: -1 becomes 0, while total_bytes is passed on as it
        // is.
        body["downloadedBytes"] = std::max<std::int64_t>(local->downloaded_bytes, 0);
        body["fileName"] = local->file_name;
    } else {
        body["totalBytes"] = nullptr;
        body["downloadedBytes"] = nullptr;
        body["fileName"] = nullptr;
    }
    if (error) {
        body["error"] = *error;
    } else {
        body["error"] = nullptr;
    }
    return body;
}

// Success means the report was accepted, was not needed, or was refused in a way handled here
// (403, 404, 409). Any other failure is returned and leaves last_reported_statuses alone, so a
// later call with the same status sends it again.
net::awaitable<RemoteResult<void>> report_status(ContextPtr context, std::uint64_t generation, std::string remote_id,
                                                 protocol::RemoteTaskStatus status, std::optional<std::string> error,
                                                 std::optional<protocol::TaskDto> local) {
    auto checking = status_already_reported(context, remote_id, status);
    const bool reported = co_await std::move(checking);
    if (reported) co_return RemoteResult<void>{};

    json::value body = status_report_body(status, error, local);
    const cloud::CloudApiClient bound = context->client.clone(generation);
    auto sending = report_remote_status(bound, remote_id, std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) {
        const auto http_status = sent.error().status;
        // Refused for this device only: the binding goes, and remove_local_task is not called,
        // unlike for a 404.
        if (http_status == 403) {
            kLog.info("remote task no longer accepts reports from this device", {{"task", remote_id}});
            auto removing = remove_binding(context, generation, remote_id);
            co_await std::move(removing);
            co_return RemoteResult<void>{};
        }
        if (http_status == 404) {
            kLog.info("remote task no longer exists in VodaVuroz", {{"task", remote_id}});
            auto removing = remove_local_task(context, generation, remote_id);
            co_await std::move(removing);
            co_return RemoteResult<void>{};
        }
        if (http_status == 409) {
            auto resolving = resolve_status_conflict(context, generation, remote_id);
            co_await std::move(resolving);
            co_return RemoteResult<void>{};
        }
        co_return Err(cloud_failure(std::move(sent).error()));
    }

    {
        // The session may have changed while the request was under way, and the status must not
        // land in the record of a later session. The guard is taken before the record lock and
        // stays in scope through the write.
        auto guarded = context->client.session_guard(generation);
        auto checked = co_await std::move(guarded);
        if (!checked.ok()) co_return Err(cloud_failure(std::move(checked).error()));
        auto locking = context->record->lock();
        auto record = co_await std::move(locking);
        record->last_reported_statuses[remote_id] = status;
    }
    // The block above has ended, so neither the guard nor the record lock is held while the
    // binding is removed.
    if (report_ends_binding(status)) {
        auto removing = remove_binding(context, generation, remote_id);
        co_await std::move(removing);
    }
    co_return RemoteResult<void>{};
}

// Decides from the refreshed list what a refused report means, then remembers the cloud's status
// as if it had been reported. If the refresh fails, binding and record stay as they are.
net::awaitable<void> resolve_status_conflict(ContextPtr context, std::uint64_t generation, std::string remote_id) {
    auto refreshing = refresh_remote_tasks(context, generation);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed.ok()) {
        kLog.warn("refreshing tasks after a status conflict failed",
                  {{"task", remote_id}, {"error", refreshed.error().display()}});
        co_return;
    }
    // The refresh stored the list; the stored copy is what other steps see from now on.
    auto snapshot = snapshot_remote_tasks(context);
    const std::vector<protocol::RemoteTaskDto> tasks = co_await std::move(snapshot);
    std::optional<protocol::RemoteTaskStatus> held;
    for (const auto& task : tasks) {
        if (task.id == remote_id) {
            held = task.status;
            break;
        }
    }
    // A task the cloud's answer just missed stays listed for a while with its last known status;
    // refusing our report as well, the cloud no longer holds it: it is gone.
    if (held) {
        auto locking = context->record->lock();
        auto record = co_await std::move(locking);
        const auto missed = record->absence_counts.find(remote_id);
        if (missed != record->absence_counts.end() && missed->second > 0) held.reset();
    }
    // An unlisted task counts as canceled, and so does one whose absence count is above 0. For
    // example, a task listed as completed with a count of 1 has its held status reset and loses
    // its local task; with a count of 0 it only loses its binding.
    const protocol::RemoteTaskStatus found = held.value_or(protocol::RemoteTaskStatus::canceled);
    if (found == protocol::RemoteTaskStatus::canceled) {
        auto removing = remove_local_task(context, generation, remote_id);
        co_await std::move(removing);
    } else {
        // The cloud still holds the task for someone: stop reporting it, leave the download alone.
        auto removing = remove_binding(context, generation, remote_id);
        co_await std::move(removing);
    }

    step_seam::reach("conflict record");
    // The removal above waited, so the session is checked again before its record is written.
    auto guarded = context->client.session_guard(generation);
    auto checked = co_await std::move(guarded);
    if (!checked.ok()) {
        kLog.debug("discarding stale status conflict", {{"error", checked.error().display()}});
        co_return;
    }
    auto locking = context->record->lock();
    auto record = co_await std::move(locking);
    // Holds the cloud's status, not the refused one, so a later report of this same status is
    // skipped.
    record->last_reported_statuses[remote_id] = found;
}

}  // namespace quorvale::agent::remote
