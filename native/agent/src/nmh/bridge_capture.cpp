// bridge_capture.cpp: the bridge's capture actions over the one capture entry.
// The status query holds the pending lock, then the outcome lock, for one consistent answer.
#include "nmh/bridge_capture.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "protocol/bridge_capture.hpp"

namespace quorvale::agent::nmh::browser_bridge {

namespace {

using agent::capture::CaptureOutcome;

// Each refusal in these actions goes through here, so a failed reply has a message and leaves data
// empty.
ActionReply failed(std::string message) { return ActionReply{false, std::move(message), std::nullopt}; }

// Turns the capture entry's result into the action's reply. The message is used only on success;
// on an error it is dropped and the error's own display text goes out instead.
ActionReply from_submission(Result<json::value, agent::capture::CaptureConfirmError> outcome, std::string message) {
    if (!outcome) return failed(outcome.error().display());
    return ActionReply{true, std::move(message), std::move(outcome).value()};
}

std::string_view status_name(std::optional<CaptureOutcome> outcome) {
    if (!outcome) return "unknown";
    switch (*outcome) {
        case CaptureOutcome::created: return "accepted";
        case CaptureOutcome::declined: return "rejected";
        case CaptureOutcome::failed: return "failed";
    }
    // No outcome recorded and a value outside the three cases both read as "unknown", so an
    // unlisted outcome still yields a status.
    return "unknown";
}

}  // namespace

net::awaitable<ActionReply> download_action(std::shared_ptr<capture::CaptureService> capture, const json::value& payload) {
    auto request = protocol::DownloadRequest::from_value(payload);
    if (!request) co_return failed(request.error().display());
    // The service pointer is a by-value parameter moved into the call, so the submission holds its
    // own reference while it is suspended.
    auto outcome =
        co_await agent::capture::submit(std::move(capture), std::move(request).value(), agent::capture::SubmitMode::bridge);
    co_return from_submission(std::move(outcome), "download accepted");
}

net::awaitable<ActionReply> batch_download_action(std::shared_ptr<capture::CaptureService> capture,
                                                  const json::value& payload) {
    auto batch = protocol::BatchDownloadPayload::from_value(payload);
    if (!batch) co_return failed(batch.error().display());
    // Read before the items are moved out below; both the refusal and the success text use this
    // copy.
    const std::size_t count = batch->items.size();
    // 0 and 1001 items are refused here, before any is submitted; 1 and 1000 pass.
    if (count < 1 || count > kMaxBatchItems) {
        std::string message = fill_placeholders("invalid batch size: {}", {std::to_string(count)});
        co_return failed(std::move(message));
    }
    std::string accepted = fill_placeholders("batch accepted ({} items)", {std::to_string(count)});
    auto outcome = co_await agent::capture::run_submission(std::move(capture), std::move(batch->items),
                                                           agent::capture::SubmitMode::bridge);
    co_return from_submission(std::move(outcome), std::move(accepted));
}

net::awaitable<ActionReply> capture_status_action(std::shared_ptr<capture::CaptureService> capture,
                                                  const json::value& payload) {
    auto query = protocol::CaptureStatusPayload::from_value(payload);
    if (!query) co_return failed(query.error().display());
    const auto& ids = query->transaction_ids;
    if (ids.empty() || ids.size() > kMaxStatusIds) {
        std::string message = fill_placeholders("invalid transaction count: {}", {std::to_string(ids.size())});
        co_return failed(std::move(message));
    }
    json::object statuses;
    {
        // The guard lives to the end of this block, so the pending queue cannot change between the
        // lookups for different ids. Code that needs both locks must take them in this same order,
        // or the two can deadlock.
        auto queue = co_await capture->pending->lock();
        // The result is read by position: outcomes[i] belongs to ids[i], repeats included.
        const auto outcomes = capture->outcomes->lookup_all(ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Ids a, b, a give two entries: the second a is skipped, so it neither moves nor
            // rewrites the first.
            if (statuses.contains(ids[i])) continue;
            const bool pending = queue.find(ids[i]) != queue.entries().end();
            // The pending queue wins: an id still queued there reads "pending" even if an outcome
            // is also recorded for it.
            statuses[ids[i]] = pending ? std::string_view("pending") : status_name(outcomes[i]);
        }
    }
    co_return ActionReply{true, "ok", json::value(json::object{{"statuses", std::move(statuses)}})};
}

}  // namespace quorvale::agent::nmh::browser_bridge
