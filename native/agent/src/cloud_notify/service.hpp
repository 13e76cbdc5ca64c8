// service.hpp: the cloud-notification service. It keeps the notification state every client sees
// (preferences, catalog, overview, recent deliveries) and reports the engine's task notices to the
// cloud, which delivers them to the user's channels. Only notices some enabled channel wants leave
// the machine, and a task's address and folder only while the user allows it.
//
// Locks: the service lock and the state-update lock are plain mutexes, never held across a wait
// and never held together; the agent-state lock, when taken, comes before both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/notify.hpp"
#include "async/shutdown_token.hpp"
#include "async/watch.hpp"
#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"
#include "event_hub/event_hub.hpp"
#include "protocol/cloud_notify_results.hpp"
#include "protocol/cloud_notify_state.hpp"
#include "protocol/task_notice.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::cloud_notify {

namespace net = boost::asio;
namespace json = boost::json;
using cloud::CloudError;
using Instant = async::Clock::time_point;

inline constexpr std::size_t kQueueLimit = 256;
inline constexpr std::size_t kBatchLimit = 50;
inline constexpr std::chrono::seconds kFirstReportWait{1};
inline constexpr std::chrono::seconds kStaleAfter{30};
inline constexpr std::string_view kNeverReported = "queue.started";

// What the service needs of the cloud client, apart so that its rules run against a fake.
class NotifyCloud {
public:
    virtual ~NotifyCloud() = default;
    // Both tokens of a session are stored.
    virtual net::awaitable<bool> is_signed_in() = 0;
    virtual std::uint64_t generation() const = 0;
    // Changes whenever the stored session is replaced or cleared.
    virtual async::WatchReceiver<std::uint64_t> session_changes() const = 0;
    // Account-scoped; an answer that arrives after `generation` ended is refused.
    virtual net::awaitable<Result<json::value, CloudError>> request(std::string method, std::string path,
                                                                    std::optional<json::value> body,
                                                                    std::uint64_t generation) = 0;
    // Without a session: the device headers only.
    virtual net::awaitable<Result<json::value, CloudError>> public_request(std::string method, std::string path) = 0;
    // The same two giving the text of a success answer, for records read from the text: they
    // refuse a repeated member ("duplicate field"), which a parsed value no longer shows. A port
    // without the text gives its parsed answer written out again.
    virtual net::awaitable<Result<std::string, CloudError>> request_text(std::string method, std::string path,
                                                                         std::optional<json::value> body,
                                                                         std::uint64_t generation);
    virtual net::awaitable<Result<std::string, CloudError>> public_request_text(std::string method, std::string path);
    // When `generation` is still current: a hold of the agent-state lock, kept while results are
    // stored; else the session-changed error.
    virtual net::awaitable<Result<std::shared_ptr<void>, CloudError>> session_guard(std::uint64_t generation) = 0;
};

std::shared_ptr<NotifyCloud> cloud_port(cloud::CloudApiClient client);

// The record an answer's text reads as; "invalidResponse" with the reader's text when it does not.
template <typename Record>
Result<Record, CloudError> read_answer_text(Result<std::string, CloudError> answer) {
    if (!answer.ok()) return Err(std::move(answer).error());
    auto read = Record::from_json(answer.value());
    if (!read.ok()) return Err(cloud::invalid_response(read.error().display()));
    return std::move(read).value();
}

// One queued notice, as it is sent. url and saveDir are decided when it is queued.
struct NotifyReportTask {
    std::string file_name;
    std::uint64_t total_bytes = 0;
    std::uint32_t status = 0;
    std::string error_message;
    std::optional<std::string> url;
    std::optional<std::string> save_dir;

    bool operator==(const NotifyReportTask&) const = default;
};

struct NotifyReportEvent {
    std::string delivery_id;
    std::string event;
    std::uint64_t timestamp_ms = 0;
    std::string queue_id;
    std::string queue_name;
    std::optional<NotifyReportTask> task;

    bool operator==(const NotifyReportEvent&) const = default;
};

NotifyReportEvent report_event(const protocol::TaskNoticeDto& notice, bool include_url, bool include_save_dir);
// {"events": [...]} with each notice's members in their wire order.
json::value report_body(const std::vector<NotifyReportEvent>& batch);

// What the remote event stream hands to this service.
struct NotifyFeedEvent {
    enum class Kind { changed, resync, stream_connected, deliveries };
    Kind kind = Kind::changed;
    std::vector<protocol::CloudNotifyDeliveryDto> items;  // deliveries only
    std::uint64_t generation = 0;                         // deliveries only: the session they came in
};

// The notify feed: unbounded, never waits. The sending side is for the remote-task service.
class NotifyFeed {
public:
    NotifyFeed();
    // False once the service has ended (the event is dropped with a DEBUG line).
    bool push(NotifyFeedEvent event) const;
    std::optional<NotifyFeedEvent> try_take() const;
    bool pending() const;
    void close() const;
    async::Notify& arrived() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The remote-task service calls this for "notify.changed", "resync", "notify.delivery" (with its
// items) and each reconnect of its stream.
void push_feed_event(const NotifyFeed& feed, NotifyFeedEvent event);

// A single-permit wake-up: any number of wakes before it is taken count as one.
class Trigger {
public:
    void wake(async::Notify& loop) {
        woken_.store(true);
        loop.notify_one();
    }
    bool ready() const { return woken_.load(); }
    bool take() { return woken_.exchange(false); }

private:
    std::atomic<bool> woken_{false};
};

struct CloudNotifyInputs {
    std::shared_ptr<NotifyCloud> cloud;
    event_hub::EventHub hub;
    state::AgentStateStore store;
    async::ShutdownToken shutdown;
    async::Clock* clock = nullptr;  // the system clock when null
};

// The service's shared handle: the service task, its child tasks and the gateway methods use it.
class CloudNotifyService {
public:
    explicit CloudNotifyService(CloudNotifyInputs inputs);

    NotifyCloud& cloud() const { return *cloud_; }
    const event_hub::EventHub& hub() const { return hub_; }
    const state::AgentStateStore& store() const { return store_; }
    const async::ShutdownToken& shutdown() const { return shutdown_; }
    async::Clock& clock() const { return *clock_; }
    const NotifyFeed& feed() const { return feed_; }

    // A copy of the published state.
    protocol::CloudNotifyStateDto current_state() const;
    // The state change rule: under the state-update lock, `change` edits a copy of the current
    // state; a copy that differs is published. True when it published.
    template <typename F>
    bool update_state(F&& change) {
        std::lock_guard lock(state_update_);
        protocol::CloudNotifyStateDto next = current_state();
        const protocol::CloudNotifyStateDto before = next;
        change(next);
        if (next == before) return false;
        publish(std::move(next));
        return true;
    }

    // ---- under the service lock ----
    struct Guarded {
        std::optional<std::uint64_t> queue_generation;
        std::optional<std::deque<NotifyReportEvent>> queue;  // made on first use
        std::optional<Instant> last_overview;
        std::optional<Instant> last_catalog;
        std::uint64_t catalog_in_flight = 0;
        std::uint64_t overview_in_flight = 0;
        bool report_pending = false;
    };
    template <typename F>
    auto with_guarded(F&& use) {
        std::lock_guard lock(lock_);
        return use(guarded_);
    }

    // ---- triggers ----
    void wake_overview() { overview_.wake(loop_wake_); }
    void wake_deliveries() { deliveries_.wake(loop_wake_); }
    void wake_catalog() { catalog_.wake(loop_wake_); }
    void wake_report() { report_.wake(loop_wake_); }
    bool overview_ready() const { return overview_.ready(); }
    bool deliveries_ready() const { return deliveries_.ready(); }
    bool catalog_ready() const { return catalog_.ready(); }
    bool report_ready() const { return report_.ready(); }
    bool take_overview() { return overview_.take(); }
    bool take_deliveries() { return deliveries_.take(); }
    bool take_catalog() { return catalog_.take(); }
    bool take_report() { return report_.take(); }
    // Wakes the service task when a trigger is woken.
    async::Notify& loop_wake() { return loop_wake_; }

    // The intake step for one notice.
    net::awaitable<void> submit(protocol::TaskNoticeDto notice);
    // Drops every queued notice and forgets whose session they were.
    void clear_queue();
    std::size_t queued() const;

    // Takes the feed's receiving side; false when it was already taken.
    bool take_feed();

private:
    void publish(protocol::CloudNotifyStateDto state);

    std::shared_ptr<NotifyCloud> cloud_;
    event_hub::EventHub hub_;
    state::AgentStateStore store_;
    async::ShutdownToken shutdown_;
    async::Clock* clock_;
    NotifyFeed feed_;
    mutable std::mutex lock_;
    Guarded guarded_;
    std::mutex state_update_;
    async::Notify loop_wake_;
    Trigger overview_;
    Trigger deliveries_;
    Trigger catalog_;
    Trigger report_;
    std::atomic<bool> feed_taken_{false};
};

// The signed-out reset: the queue and the overview time forgotten; the account's part of the
// state cleared (the preferences and the catalog stay).
void reset_signed_out(CloudNotifyService& service);
// The reset, then an overview refresh when someone is signed in.
net::awaitable<void> handle_session_change(std::shared_ptr<CloudNotifyService> service);

// The long-lived task. Ends with the shutdown token, the session source or the intake.
net::awaitable<void> service(std::shared_ptr<CloudNotifyService> handle, async::Receiver<protocol::TaskNoticeDto> intake);

// ---- child tasks and refreshes ----
net::awaitable<void> report_task(std::shared_ptr<CloudNotifyService> service);
net::awaitable<void> overview_refresh_task(std::shared_ptr<CloudNotifyService> service);
net::awaitable<void> catalog_refresh_task(std::shared_ptr<CloudNotifyService> service);
net::awaitable<void> deliveries_refresh_task(std::shared_ptr<CloudNotifyService> service);
net::awaitable<void> refresh_catalog(std::shared_ptr<CloudNotifyService> service);
net::awaitable<Result<protocol::CloudNotifyStateDto, CloudError>> refresh(std::shared_ptr<CloudNotifyService> service);
net::awaitable<void> refresh_after_change(std::shared_ptr<CloudNotifyService> service);
// Pushed deliveries of `generation` merged into the recent list (replace by id, sort, cut).
net::awaitable<void> merge_feed_deliveries(std::shared_ptr<CloudNotifyService> service,
                                           std::vector<protocol::CloudNotifyDeliveryDto> items, std::uint64_t generation);

// The recent list's order: createdAt, then id, both descending byte by byte.
void sort_recent(std::vector<protocol::CloudNotifyDeliveryDto>& items);

}  // namespace quorvale::agent::cloud_notify
