// session_loop.cpp: the work of one connection besides reading: the queued lines handed to the
// event handler one at a time, the device roster once presence is confirmed, the remote task list
// once per connection, acceptance of dispatched tasks, and every second the status of the bound
// tasks and the progress of those downloading. The ready work is chosen at random each pass so
// that a busy stream cannot starve the ticks, nor the ticks the stream.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "async/ready_choice.hpp"
#include "async/wait_any.hpp"
#include "base/text.hpp"
#include "cloud/stream_flood.hpp"
#include "protocol/tape.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"
#include "remote/service.hpp"

namespace quorvale::agent::remote {

namespace {

// Handles one queued line; an outcome other than none ends the loop.
net::awaitable<EventOutcome> handle_line(const SessionPorts& ports, cloud::StreamLine line, cloud::UnreadableRun& unreadable) {
    // Runs for every line, readable events included, so the tracker sees the whole sequence; its
    // answer only decides whether the two warnings below are logged.
    const bool logged = unreadable.first_of_run(line);
    switch (line.kind) {
        case cloud::StreamLine::Kind::other: co_return EventOutcome::none;
        case cloud::StreamLine::Kind::not_utf8:
            if (logged) kLog.warn("remote SSE line is not UTF-8; skipped", {{"error", line.error}});
            co_return EventOutcome::none;
        case cloud::StreamLine::Kind::not_json:
            if (logged) kLog.warn("remote SSE event is not JSON; skipped", {{"error", line.error}});
            co_return EventOutcome::none;
        case cloud::StreamLine::Kind::event: break;
    }
    // Copied first because the event is moved into the handler on the next line and the warning
    // below still needs its type.
    const std::string name = line.event.type;
    auto handling = ports.handle_event(std::move(line.event));
    auto handled = co_await std::move(handling);
    // A failed handler is logged and counted as no outcome, so one event that cannot be handled
    // does not cost the connection.
    if (!handled) {
        kLog.warn("remote SSE event handling failed", {{"event", name}, {"error", handled.error().display()}});
        co_return EventOutcome::none;
    }
    co_return handled.value();
}

// Call it only for an outcome other than none: everything except taken_offline becomes a
// reconnect, and none would too.
StreamEnd end_of_outcome(EventOutcome outcome) {
    return StreamEnd{outcome == EventOutcome::taken_offline ? StreamEnd::Kind::taken_offline : StreamEnd::Kind::reconnect,
                     std::nullopt};
}

}  // namespace

// Statuses 1 and 5 both count as downloading; a number without a case, such as 0 or 7, is reported
// as accepted rather than refused.
protocol::RemoteTaskStatus remote_status_of(std::int32_t local_status) {
    using S = protocol::RemoteTaskStatus;
    switch (local_status) {
        case 1:
        case 5: return S::downloading;
        case 2: return S::paused;
        case 3: return S::completed;
        case 4: return S::failed;
        default: return S::accepted;
    }
}

// Keep this pair equal to the cases remote_status_of maps to downloading, or progress would be
// sent for tasks reported in another state.
bool is_active_local_status(std::int32_t local_status) { return local_status == 1 || local_status == 5; }

json::object progress_item(const std::string& remote_id, const protocol::TaskDto& local, std::int64_t speed) {
    double progress = 0.0;
    // A total of zero or less leaves progress at 0.0 and avoids the division. Otherwise 50 of 200
    // bytes gives 0.25, and 300 of 200 is clamped to 1.0.
    if (local.total_bytes > 0) {
        const double quotient = static_cast<double>(local.downloaded_bytes) / static_cast<double>(local.total_bytes);
        if (std::isfinite(quotient)) progress = std::clamp(quotient, 0.0, 1.0);
    }
    json::object item;
    item["taskId"] = remote_id;
    // Negative counts are raised to 0 before the cast; -1 would otherwise wrap to the largest
    // unsigned 64-bit value.
    item["downloadedBytes"] = static_cast<std::uint64_t>(std::max<std::int64_t>(local.downloaded_bytes, 0));
    item["speed"] = static_cast<std::uint64_t>(std::max<std::int64_t>(speed, 0));
    item["progress"] = progress;
    return item;
}

// Takes one snapshot of the local tasks and one of the bindings, then reports binding by binding.
// The first failed port call that returns a result ends the tick: later ids wait for the next one,
// and progress items gathered so far are not sent.
net::awaitable<RemoteResult<void>> status_tick(const SessionPorts& ports, SessionRecordCell& record) {
    const auto tasks = ports.daemon_tasks();
    // Without a daemon connection nothing is known about the tasks, so the tick succeeds without
    // reporting and leaves the missing counts as they are.
    if (!tasks) co_return RemoteResult<void>{};
    auto read = ports.bindings();
    auto bindings = co_await std::move(read);
    if (!bindings) co_return Err(std::move(bindings).error());

    json::array items;
    // std::map keeps the remote ids in ascending order.
    for (const auto& [remote_id, local_id] : bindings.value()) {
        const auto found = std::find_if(tasks->begin(), tasks->end(),
                                        [&local_id = local_id](const protocol::TaskDto& task) { return task.task_id == local_id; });
        if (found == tasks->end()) {
            std::uint8_t missing = 0;
            {
                // The lock is confined to this block so that it is not held while the report below
                // is awaited.
                auto locked = co_await record.lock();
                auto& count = locked->missing_counts[remote_id];
                // Stops at 255 because the count is read into 8 bits: 256 would become 0 and fall
                // back under the limit.
                if (count < 255) ++count;
                missing = count;
            }
            // With the limit at 3, the first two ticks without the task pass silently and the
            // third reports it as failed.
            if (missing < kMissingTickLimit) continue;
            auto reporting = ports.report_status(remote_id, protocol::RemoteTaskStatus::failed,
                                                 std::string("local task disappeared"), std::nullopt);
            auto reported = co_await std::move(reporting);
            // Returning before the binding is removed keeps it for a later tick, which finds the
            // count still at the limit or above and reports again.
            if (!reported) co_return Err(std::move(reported).error());
            auto removing = ports.remove_binding(remote_id);
            co_await std::move(removing);
            continue;
        }
        // Checked before the record is touched, so a session that has ended stops the tick here.
        auto checking = ports.check_session();
        auto checked = co_await std::move(checking);
        if (!checked) co_return Err(std::move(checked).error());
        std::int64_t speed = 0;
        {
            auto locked = co_await record.lock();
            // Seeing the task again clears its count, so missing, missing, found, missing leaves
            // 1, not 3.
            locked->missing_counts.erase(remote_id);
            // A task with no recorded speed is reported with 0.
            if (auto known = locked->local_task_speeds.find(local_id); known != locked->local_task_speeds.end()) {
                speed = known->second;
            }
        }
        // Points into the snapshot held by this coroutine, so it stays valid across the awaits
        // below.
        const protocol::TaskDto& local = *found;
        std::optional<std::string> error_text;
        if (!local.error_message.empty()) error_text = local.error_message;
        auto reporting = ports.report_status(remote_id, remote_status_of(local.status), error_text, local);
        auto reported = co_await std::move(reporting);
        if (!reported) co_return Err(std::move(reported).error());
        // Added only after the status report succeeded, and only for downloading tasks; a paused
        // or finished one gets a status but no progress item.
        if (is_active_local_status(local.status)) items.push_back(progress_item(remote_id, local, speed));
    }
    // With nothing downloading, no progress request is made.
    if (items.empty()) co_return RemoteResult<void>{};
    json::object body;
    body["items"] = std::move(items);
    auto sending = ports.send_progress(json::value(std::move(body)));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err(std::move(sent).error());
    co_return RemoteResult<void>{};
}

net::awaitable<StreamEnd> run_session(const SessionPorts& ports, SessionInputs inputs, async::Clock& clock) {
    // The values index the ready array and are what the switch receives back, so a new branch goes
    // before kBranches, which is the array size.
    enum Branch : std::size_t { first_presence, roster_tick, roster_signal, status_tick_branch, line_queue, kBranches };
    std::mt19937 random{std::random_device{}()};
    // Both deadlines start at the present, so the first roster and status ticks are due as soon as
    // the connection is live.
    auto next_roster = clock.now();
    auto next_status = clock.now();
    bool roster_started = false;
    // True while the last roster refresh failed or none has run; the roster tick reads it to
    // decide on another try.
    bool roster_retry = true;
    bool snapshot_pending = true;
    // Read afresh through the reference on each pass, so the flag behind it must outlive this
    // coroutine.
    const bool& live = *inputs.live;
    std::optional<cloud::StreamLine> held;
    cloud::UnreadableRun unreadable;

    auto refresh_roster = [&]() -> net::awaitable<void> {
        auto refreshing = ports.refresh_roster();
        roster_retry = !co_await std::move(refreshing);
    };

    for (;;) {
        // Cleared before the queue is looked at. A ring left from a line already taken would end
        // the wait for nothing, and clearing after the look could drop the ring of a line that had
        // just arrived.
        inputs.queued->take();
        std::array<bool, kBranches> ready{};
        const auto now = clock.now();
        // All branches except the queue require live; until then lines are still handled and a
        // closed queue still ends the loop.
        ready[first_presence] = live && !roster_started && inputs.first_presence->pending();
        ready[roster_tick] = live && now >= next_roster;
        ready[roster_signal] = live && roster_started && inputs.roster->pending();
        ready[status_tick_branch] = live && now >= next_status;
        // A line taken while looking is kept for its turn; a closed, empty queue is the end.
        bool closed = false;
        // At most one line is held and no other is taken until it is handled, which keeps the
        // stream's order and lets the close show only after the last line.
        if (!held) {
            auto peek = inputs.lines.try_recv();
            if (peek) {
                held = std::move(peek).value();
            } else {
                closed = peek.error() == async::ChannelErrc::closed;
            }
        }
        ready[line_queue] = held.has_value() || closed;

        if (std::none_of(ready.begin(), ready.end(), [](bool on) { return on; })) {
            // One wait on the bells and the next tick: this runs for every line the stream brings.
            if (live) {
                (void)co_await async::wait_any_until(clock, std::min(next_roster, next_status),
                                                     inputs.queued->rung_source(), inputs.first_presence->rung_source(),
                                                     inputs.roster->rung_source());
            } else {
                (void)co_await async::wait_any(inputs.queued->rung_source(), inputs.first_presence->rung_source(),
                                               inputs.roster->rung_source());
            }
            // The wait's result is ignored: whatever ended it, the next pass works out readiness
            // from the beginning.
            continue;
        }

        switch (async::pick_ready(std::span<const bool>(ready), random)) {
            case first_presence: {
                inputs.first_presence->take();
                // Set before the refresh and whatever its result, which opens the roster signal
                // branch and lets the roster tick retry a failure.
                roster_started = true;
                co_await refresh_roster();
                break;
            }
            case roster_tick: {
                // Advances from the old deadline, not from now, so late ticks are caught up. If
                // the tick due at 5 s runs at 17 s, those of 10 and 15 s are due at once and the
                // next falls at 20 s.
                next_roster += kRosterTick;
                if (roster_retry && roster_started) co_await refresh_roster();
                // Stays set after a failure, so the list is tried again at the next roster tick;
                // one success ends the attempts for this connection.
                if (snapshot_pending) {
                    auto refreshing = ports.refresh_remote_tasks();
                    auto refreshed = co_await std::move(refreshing);
                    if (!refreshed) {
                        kLog.warn("remote task snapshot refresh failed; retry scheduled",
                                  {{"error", refreshed.error().display()}});
                    } else {
                        snapshot_pending = false;
                        auto rebuilding = ports.rebuild_bindings();
                        co_await std::move(rebuilding);
                    }
                }
                // Runs at every roster tick, even when the task list could not be refreshed.
                auto accepting = ports.accept_pending();
                co_await std::move(accepting);
                break;
            }
            case roster_signal: {
                // Taken before the refresh so that a signal raised while it runs stays pending and
                // brings another one.
                inputs.roster->take();
                co_await refresh_roster();
                break;
            }
            case status_tick_branch: {
                next_status += kStatusTick;
                auto ticking = status_tick(ports, *inputs.record);
                auto ticked = co_await std::move(ticking);
                // A failed tick is only logged; the loop goes on and the next status tick starts
                // over with fresh snapshots.
                if (!ticked) kLog.warn("remote progress report failed", {{"error", ticked.error().display()}});
                break;
            }
            case line_queue: {
                // This branch is ready with no held line only when the queue was found closed and
                // empty.
                if (!held) co_return StreamEnd{StreamEnd::Kind::drained, std::nullopt};
                cloud::StreamLine line = std::move(*held);
                // Moving the line out leaves the optional engaged, so without the reset the
                // emptied line would be handled again and no new one fetched.
                held.reset();
                auto handling = handle_line(ports, std::move(line), unreadable);
                const EventOutcome outcome = co_await std::move(handling);
                // Ends the loop at once; lines still queued are not handled.
                if (outcome != EventOutcome::none) co_return end_of_outcome(outcome);
                break;
            }
            default: break;
        }
    }
}

// The closures keep their own copies of the context pointer and generation, but refresh_roster
// holds live by reference, so that flag must outlive the ports. The ports must in turn outlive any
// call in progress, since the coroutine lambdas read their captures from the closure.
SessionPorts bind_session_ports(const ContextPtr& context, std::uint64_t generation, const bool& live) {
    SessionPorts ports;
    // Bound to this generation and used by send_progress alone; the other ports go through the
    // context.
    const cloud::CloudApiClient client = context->client.clone(generation);
    ports.handle_event = [context, generation](cloud::StreamEvent event) {
        return remote::handle_event(context, std::move(event), generation);
    };
    ports.refresh_roster = [context, generation, &live]() {
        return remote::refresh_device_roster(context, generation, live);
    };
    ports.refresh_remote_tasks = [context, generation]() -> net::awaitable<RemoteResult<void>> {
        auto refreshing = remote::refresh_remote_tasks(context, generation);
        auto refreshed = co_await std::move(refreshing);
        if (!refreshed) co_return Err(std::move(refreshed).error());
        co_return RemoteResult<void>{};
    };
    ports.rebuild_bindings = [context, generation]() { return remote::rebuild_bindings(context, generation); };
    ports.accept_pending = [context, generation]() { return remote::accept_pending_dispatches(context, generation); };
    ports.daemon_tasks = [context]() { return remote::daemon_tasks(context->hub); };
    ports.bindings = [context, generation]() -> net::awaitable<RemoteResult<std::map<std::string, std::string>>> {
        auto guard = co_await context->client.session_guard(generation);
        if (!guard) co_return Err(cloud_failure(std::move(guard).error()));
        // The map is copied out and the guard released on return, so the tick walks its own copy
        // without holding the session during its reports.
        co_return guard.value()->remote_bindings;
    };
    ports.check_session = [context, generation]() -> net::awaitable<RemoteResult<void>> {
        auto guard = co_await context->client.session_guard(generation);
        if (!guard) co_return Err(cloud_failure(std::move(guard).error()));
        // The guard is dropped on return, so success speaks only for the moment of the check.
        co_return RemoteResult<void>{};
    };
    ports.report_status = [context, generation](std::string remote_id, protocol::RemoteTaskStatus status,
                                                std::optional<std::string> error,
                                                std::optional<protocol::TaskDto> local) {
        return remote::report_status(context, generation, std::move(remote_id), status, std::move(error),
                                     std::move(local));
    };
    ports.remove_binding = [context, generation](std::string remote_id) {
        return remote::remove_binding(context, generation, std::move(remote_id));
    };
    ports.send_progress = [client](json::value body) -> net::awaitable<RemoteResult<void>> {
        auto sending = client.request("POST", "/api/v1/tasks/progress", std::move(body));
        auto sent = co_await std::move(sending);
        if (!sent) co_return Err(cloud_failure(std::move(sent).error()));
        co_return RemoteResult<void>{};
    };
    return ports;
}

}  // namespace quorvale::agent::remote
