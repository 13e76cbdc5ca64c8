// service.cpp: the service's handle, its intake of task notices, the feed, the signed-out reset
// and the long-lived task that starts the child tasks on their triggers.
#include "cloud_notify/service.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "async/ready_choice.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"
#include "base/log.hpp"
#include "cloud_notify/log_target.hpp"

namespace quorvale::agent::cloud_notify {

using namespace boost::asio::experimental::awaitable_operators;

namespace {


// Whether some enabled channel of an enabled overview wants this kind, with reporting on and a
// catalog that is not known to be empty.
bool notify_wanted(const protocol::CloudNotifyStateDto& state, bool signed_in, std::string_view kind) {
    // A notice that fails any of these tests is dropped by submit, not kept for later.
    if (!signed_in || !state.reporting || kind == kNeverReported) return false;
    // A catalog not fetched yet lets the notice through; only one known to be empty stops it.
    if (state.catalog && state.catalog->empty()) return false;
    // Until the first overview is stored nothing is wanted, so notices that arrive before it are
    // not reported.
    if (!state.overview || !state.overview->enabled) return false;
    return std::any_of(state.overview->channels.begin(), state.overview->channels.end(), [&](const auto& channel) {
        return channel.enabled && std::find(channel.events.begin(), channel.events.end(), kind) != channel.events.end();
    });
}

// A plain cast would turn -1 into 18446744073709551615; here it becomes 0.
std::uint64_t notify_not_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

// ---- the feed ----

struct NotifyFeed::State {
    // Guards `items` and `closed`, which must be read and changed together so that nothing is
    // queued after the close.
    std::mutex mutex;
    std::deque<NotifyFeedEvent> items;
    bool closed = false;
    async::Notify arrived;
};

// Copies of a feed share this one state, which is why the methods can be const: they change what
// the pointer leads to, not the pointer.
NotifyFeed::NotifyFeed() : state_(std::make_shared<State>()) {}

bool NotifyFeed::push(NotifyFeedEvent event) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->items.push_back(std::move(event));
    }
    // Notified after the event is queued and the lock released, so a woken loop finds the event
    // and does not run into a held mutex.
    state_->arrived.notify_one();
    return true;
}

// Takes the oldest event first; an empty feed gives nothing instead of waiting.
std::optional<NotifyFeedEvent> NotifyFeed::try_take() const {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    NotifyFeedEvent event = std::move(state_->items.front());
    state_->items.pop_front();
    return event;
}

// Final, since nothing sets `closed` back: waiting events are discarded and each later push
// returns false.
void NotifyFeed::close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->items.clear();
}

bool NotifyFeed::pending() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty();
}

// The reference points into the shared state, so it is good only while some copy of the feed
// exists.
async::Notify& NotifyFeed::arrived() const { return state_->arrived; }

void push_feed_event(const NotifyFeed& feed, NotifyFeedEvent event) {
    if (!feed.push(std::move(event))) kLog.debug("cloud notify feed is closed; dropped an SSE event");
}

// ---- wire form of the report ----

NotifyReportEvent report_event(const protocol::TaskNoticeDto& notice, bool include_url, bool include_save_dir) {
    // The notice is flattened into its own copy here, so a later change of the privacy preferences
    // does not alter an event already queued.
    NotifyReportEvent event{.delivery_id = notice.delivery_id,
                            .event = notice.event,
                            .timestamp_ms = notify_not_negative(notice.timestamp_ms),
                            .queue_id = notice.queue_id,
                            .queue_name = notice.queue_name,
                            .task = std::nullopt};
    if (notice.task) {
        const auto& task = *notice.task;
        // Negative numbers are sent as 0, for example status -1 as 0. A withheld address or folder
        // is an empty optional, not an empty string, so report_body can tell it from a blank
        // value.
        event.task = NotifyReportTask{.file_name = task.file_name,
                                      .total_bytes = notify_not_negative(task.total_bytes),
                                      .status = task.status < 0 ? 0u : static_cast<std::uint32_t>(task.status),
                                      .error_message = task.error_message,
                                      .url = include_url ? std::optional<std::string>(task.url) : std::nullopt,
                                      .save_dir = include_save_dir ? std::optional<std::string>(task.save_dir) : std::nullopt};
    }
    return event;
}

// A JSON object keeps the order in which members are added, so the order of these assignments is
// the wire order. Members without a value are left out, not written as null.
json::value report_body(const std::vector<NotifyReportEvent>& batch) {
    json::array events;
    for (const auto& notice : batch) {
        json::object element;
        element["deliveryId"] = notice.delivery_id;
        element["event"] = notice.event;
        element["timestampMs"] = notice.timestamp_ms;
        element["queueId"] = notice.queue_id;
        element["queueName"] = notice.queue_name;
        if (notice.task) {
            json::object task;
            task["fileName"] = notice.task->file_name;
            task["totalBytes"] = notice.task->total_bytes;
            task["status"] = notice.task->status;
            task["errorMessage"] = notice.task->error_message;
            if (notice.task->url) task["url"] = *notice.task->url;
            if (notice.task->save_dir) task["saveDir"] = *notice.task->save_dir;
            element["task"] = std::move(task);
        }
        events.push_back(std::move(element));
    }
    return json::object{{"events", std::move(events)}};
}

// ---- the handle ----

CloudNotifyService::CloudNotifyService(CloudNotifyInputs inputs)
    : cloud_(std::move(inputs.cloud)),
      hub_(std::move(inputs.hub)),
      store_(std::move(inputs.store)),
      shutdown_(std::move(inputs.shutdown)),
      clock_(inputs.clock != nullptr ? inputs.clock : &async::system_clock()) {}

// The hub stays locked until the copy is made. The result is a snapshot and may be out of date
// once returned; to change the state, go through update_state.
protocol::CloudNotifyStateDto CloudNotifyService::current_state() const {
    auto guard = hub_.lock();
    return guard.tables().view().cloud_notify;
}

// Called by update_state with the state-update lock held, so the read, the edit and the publishing
// of one change are not mixed with those of another. The whole state is sent, not a difference.
void CloudNotifyService::publish(protocol::CloudNotifyStateDto state) {
    hub_.publish(protocol::AgentEvent::make<protocol::AgentEventKind::cloud_notify_changed>(std::move(state)));
}

// Filters the notice, turns it into its wire form and queues it. The sending is left to
// report_task, so the intake never waits for the report request.
net::awaitable<void> CloudNotifyService::submit(protocol::TaskNoticeDto notice) {
    const bool signed_in = co_await cloud_->is_signed_in();
    // Read after the wait, so the filter and the privacy switches use the preferences as they are
    // now.
    const protocol::CloudNotifyStateDto state = current_state();
    if (!notify_wanted(state, signed_in, notice.event)) co_return;
    NotifyReportEvent event = report_event(notice, state.include_url, state.include_save_dir);
    const std::uint64_t generation = cloud_->generation();
    std::size_t dropped = 0;
    bool wake = false;
    {
        std::lock_guard lock(lock_);
        auto& queue = guarded_.queue ? *guarded_.queue : guarded_.queue.emplace();
        // Notices queued under another session must not be sent for this one. An unset
        // queue_generation differs from every number, so the first notice after a reset also takes
        // this path.
        if (guarded_.queue_generation != generation) {
            queue.clear();
            guarded_.queue_generation = generation;
        }
        // Makes room before adding: with 256 queued, the oldest goes, 255 remain, and the new one
        // brings it back to 256.
        while (queue.size() >= kQueueLimit) {
            queue.pop_front();
            ++dropped;
        }
        queue.push_back(std::move(event));
        // Set under the same lock in which report_task finds the queue empty and clears it, so no
        // notice is stranded between the two. In a burst of three, the first wakes a report task
        // and the others just join the queue.
        if (!guarded_.report_pending) {
            guarded_.report_pending = true;
            wake = true;
        }
    }
    if (dropped > 0) kLog.warn("cloud notify queue is full; dropped the oldest event", {{"dropped", std::to_string(dropped)}});
    if (wake) wake_report();
}

// report_pending is left alone: a report task still under way clears it when it next finds the
// queue empty.
void CloudNotifyService::clear_queue() {
    std::lock_guard lock(lock_);
    if (guarded_.queue) guarded_.queue->clear();
    guarded_.queue_generation.reset();
}

// Counts waiting notices only; a batch that report_task has taken out is no longer included.
std::size_t CloudNotifyService::queued() const {
    std::lock_guard lock(lock_);
    return guarded_.queue ? guarded_.queue->size() : 0;
}

// exchange returns the old value, so only the first call gets true. Nothing sets the flag back, so
// a handle can run the service once.
bool CloudNotifyService::take_feed() { return !feed_taken_.exchange(true); }

// ---- session ----

void reset_signed_out(CloudNotifyService& service) {
    // The in-flight counts are kept, because refreshes still running will lower them when they
    // end.
    service.with_guarded([](CloudNotifyService::Guarded& guarded) {
        if (guarded.queue) guarded.queue->clear();
        guarded.queue_generation.reset();
        guarded.last_overview.reset();
    });
    // A second step outside with_guarded, since the service lock and the state-update lock are not
    // to be held together.
    service.update_state([](protocol::CloudNotifyStateDto& state) {
        state.overview.reset();
        state.loading = false;
        state.last_error_reason.reset();
        state.updated_at_unix_ms.reset();
        state.recent_deliveries.clear();
        state.recent_next_cursor.reset();
    });
}

// The reset comes first on sign-in too, so that a switch from one account to another does not
// leave the old overview and deliveries in view. The new overview is only requested here, not
// awaited.
net::awaitable<void> handle_session_change(std::shared_ptr<CloudNotifyService> service) {
    reset_signed_out(*service);
    const bool signed_in = co_await service->cloud().is_signed_in();
    if (signed_in) service->wake_overview();
}

// ---- the task ----

namespace {

// Submits one notice at a time, which keeps the queue in order of arrival. Returns when the intake
// yields no more, and that ends the service.
net::awaitable<void> notify_intake_loop(std::shared_ptr<CloudNotifyService> service, async::Receiver<protocol::TaskNoticeDto>& intake) {
    for (;;) {
        auto notice = co_await intake.recv();
        if (!notice) co_return;
        co_await service->submit(*notice);
    }
}

// Only the fact of a change matters, so the new value is not read; an error from changed() ends
// the loop and with it the service.
net::awaitable<void> notify_session_loop(std::shared_ptr<CloudNotifyService> service, async::WatchReceiver<std::uint64_t>& changes) {
    for (;;) {
        auto changed = co_await changes.changed();
        if (!changed.ok()) co_return;
        co_await handle_session_change(service);
    }
}

// An overview refresh fetches the deliveries page as well, so `changed` and `resync` need no
// second wake. Pushed deliveries are merged before returning, so that batches go in by order of
// arrival.
net::awaitable<void> notify_feed_event(std::shared_ptr<CloudNotifyService> service, NotifyFeedEvent event) {
    switch (event.kind) {
        case NotifyFeedEvent::Kind::changed:
        case NotifyFeedEvent::Kind::resync: service->wake_overview(); break;
        case NotifyFeedEvent::Kind::stream_connected: service->wake_deliveries(); break;
        case NotifyFeedEvent::Kind::deliveries:
            co_await merge_feed_deliveries(service, std::move(event.items), event.generation);
            break;
    }
}

// Handles one ready input per round and leaves the others flagged for the next. Refreshes and
// reports run as children, so a slow request does not hold up the loop.
net::awaitable<void> notify_trigger_loop(std::shared_ptr<CloudNotifyService> service, async::Notify& wake,
                                  std::vector<async::JoinHandle<void>>& children) {
    auto executor = co_await net::this_coro::executor;
    std::minstd_rand rng(std::random_device{}());
    const auto& shutdown = service->shutdown();
    for (;;) {
        // Finished children are dropped each round, or the list would grow for as long as the
        // service runs.
        std::erase_if(children, [](const auto& child) { return child.is_finished(); });
        // Ready inputs in the order: shutdown, overview, catalog, report, deliveries, feed.
        const std::array<bool, 6> ready = {shutdown.is_cancelled(),          service->overview_ready(),
                                           service->catalog_ready(),         service->report_ready(),
                                           service->deliveries_ready(),      service->feed().pending()};
        // Which source ended the wait does not matter: the loop goes round and reads the flags
        // again.
        if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
            (void)co_await async::wait_any(shutdown.cancelled_source(), wake.notified_source(),
                                           service->feed().arrived().notified_source());
            continue;
        }
        // The index refers to the order of `ready`, so the array and the cases below must be
        // changed together.
        const std::size_t branch = async::pick_ready(ready, rng);
        switch (branch) {
            case 0: co_return;
            case 1:
                // Taking the trigger clears it before the task starts, so a wake that comes during
                // the refresh starts another one.
                if (service->take_overview()) children.push_back(async::spawn(executor, overview_refresh_task(service)));
                break;
            case 2:
                if (service->take_catalog()) children.push_back(async::spawn(executor, catalog_refresh_task(service)));
                break;
            case 3:
                if (service->take_report()) children.push_back(async::spawn(executor, report_task(service)));
                break;
            case 4:
                if (service->take_deliveries()) children.push_back(async::spawn(executor, deliveries_refresh_task(service)));
                break;
            default:
                // Awaited here, not spawned, so the next event is not taken until this one is
                // done.
                if (auto event = service->feed().try_take()) co_await notify_feed_event(service, std::move(*event));
                break;
        }
    }
}

}  // namespace

net::awaitable<void> service(std::shared_ptr<CloudNotifyService> handle, async::Receiver<protocol::TaskNoticeDto> intake) {
    if (!handle->take_feed()) {
        kLog.error("cloud notify service started twice");
        co_return;
    }
    // The receiver is taken before the first reset, so a session change during startup is left for
    // the session loop to see.
    auto changes = handle->cloud().session_changes();
    (void)changes.borrow_and_update();
    co_await handle_session_change(handle);
    const bool signed_in = co_await handle->cloud().is_signed_in();
    // The overview refresh woken for a signed-in user brings the catalog along; signed out, it
    // needs its own wake.
    if (!signed_in) handle->wake_catalog();
    // Owned here, not in the trigger loop, so the children can still be aborted and joined after
    // that loop is cancelled.
    std::vector<async::JoinHandle<void>> children;
    // The three inputs run side by side on this task; the first to end ends the service.
    co_await (notify_trigger_loop(handle, handle->loop_wake(), children) || notify_intake_loop(handle, intake) ||
              notify_session_loop(handle, changes));
    // Closed first, so that new events are refused while the children wind down.
    handle->feed().close();
    // Abort goes to all children before the first join, so they stop side by side and the service
    // returns only after each has ended.
    for (auto& child : children) child.abort();
    for (auto& child : children) (void)co_await child.join();
}

}  // namespace quorvale::agent::cloud_notify
