// client.cpp: DaemonClient, the one handle through which every part of the agent calls the daemon.
// A call never holds a lock while it waits; the connection task answers every call it takes.
#include "daemon_client/client.hpp"

#include <mutex>

#include <boost/json/object.hpp>

#include "async/notify.hpp"
#include "async/wait_any.hpp"
#include "async/watch.hpp"
#include "daemon_client/call_records.hpp"
#include "daemon_client/connection_task.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::daemon_client {

// Carries calls from many callers to one connection task and brings each reply back to its caller.
// start() builds the shared state, the queues and the readiness watch, then spawns the task with
// the opposite ends. call_value() and call_text() both go through call_on(), which waits for a
// first link if there was none, queues the call with its own reply channel, wakes the task and
// awaits the answer. Failures on this side take the same RpcErrorObject form as the daemon's own
// errors.
QUORVALE_JSON_CODEC_IMPL(AuthChallengeResult)

using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using protocol::RpcErrorObject;

namespace {

RpcErrorObject local_error(std::string message, RpcErrorCode code, bool retryable) {
    return RpcErrorObject{.code = protocol::kDomainErrorCode,
                          .message = std::move(message),
                          .data = RpcErrorData{.code = code, .retryable = retryable}};
}


}  // namespace

RpcErrorObject daemon_unavailable_error() { return local_error("daemon unavailable", RpcErrorCode::unavailable, true); }
RpcErrorObject invalid_params_error() { return local_error("invalid params", RpcErrorCode::internal, false); }
RpcErrorObject invalid_result_error() { return local_error("invalid daemon result", RpcErrorCode::internal, false); }

// An error without data reads as internal and not retryable, so a missing member never invites a
// repeat of the call.
RpcErrorData error_data_of(const RpcErrorObject& error) {
    if (error.data) return *error.data;
    return RpcErrorData{.code = RpcErrorCode::internal, .retryable = false};
}

// The state behind every copy of the handle. A pending call_on() owns a reference too, so the
// queue stays open until the last handle and the last waiting call are gone.
struct DaemonClient::Shared {
    DaemonPaths paths;
    async::ShutdownToken shutdown;
    async::Clock* clock = nullptr;
    std::shared_ptr<LinkSignals> signals;
    std::optional<async::Sender<DaemonCall>> requests;
    // Guards only the one-time handover of `events`.
    std::mutex events_mutex;
    std::optional<async::Receiver<DaemonLinkEvent>> events;
    std::shared_ptr<DaemonHttpClient> http;

    ~Shared() {
        // The last handle is gone: the queue closes, and the task must look at it.
        requests.reset();
        // Must follow the reset: a task woken earlier could find the queue still open and go back
        // to sleep. The signals are still alive here, as members are destroyed after this body.
        signals->wake->notify_one();
    }
};

Result<DaemonClient, DaemonClientError> DaemonClient::start(const async::Executor& executor, Dependencies deps) {
    // Checked before anything is created, so a bad URL returns a configuration error with no task
    // running.
    if (deps.paths.configured_url) {
        auto valid = daemon_url::validate(*deps.paths.configured_url);
        if (!valid.ok()) return Err(DaemonClientError(DaemonClientErrc::configuration, {valid.error()}));
    }
    if (!deps.connector) deps.connector = websocket_connector();
    if (!deps.http) deps.http = beast_http_client();
    if (!deps.clock) deps.clock = &async::system_clock();

    auto [call_sender, call_receiver] = async::channel<DaemonCall>(kRequestQueueCapacity);
    auto [event_sender, event_receiver] = async::channel<DaemonLinkEvent>(kLinkEventQueueCapacity);
    auto [ready_sender, ready_receiver] = async::watch<std::uint64_t>(0);

    auto shared = std::make_shared<Shared>();
    // Copied, because the original is moved into the task below.
    shared->paths = deps.paths;
    shared->shutdown = deps.shutdown;
    shared->clock = deps.clock;
    shared->http = std::move(deps.http);
    shared->signals = std::make_shared<LinkSignals>(std::move(ready_receiver));
    shared->requests.emplace(std::move(call_sender));
    shared->events.emplace(std::move(event_receiver));

    // The task shares the signals but gets no reference to Shared; otherwise the request queue
    // could not close while the task runs.
    ConnectionTask task{.paths = std::move(deps.paths),
                        .supervisor = std::move(deps.supervisor),
                        .requests = std::move(call_receiver),
                        .events = std::move(event_sender),
                        .signals = shared->signals,
                        .ready = std::move(ready_sender),
                        .connector = std::move(deps.connector),
                        .clock = deps.clock};
    // Detached: nobody joins the task.
    async::spawn_detached(executor, [task = std::move(task)]() mutable { return connection_task(std::move(task)); });
    return DaemonClient(std::move(shared));
}

std::optional<async::Receiver<DaemonLinkEvent>> DaemonClient::take_link_events() const {
    std::lock_guard lock(shared_->events_mutex);
    // The exchange leaves nullopt behind, so a second caller gets an empty optional; under the
    // lock, two callers at once cannot both take the receiver.
    return std::exchange(shared_->events, std::nullopt);
}

bool DaemonClient::connected() const noexcept { return shared_->signals->connected.load(); }
bool DaemonClient::connected_once() const noexcept { return shared_->signals->connected_once.load(); }
async::WatchReceiver<std::uint64_t> DaemonClient::link_ups() const { return shared_->signals->ready; }
std::optional<DaemonHttpAccess> DaemonClient::http_access() const { return shared_->paths.http_access->read(); }
DaemonHttpEndpoint DaemonClient::http_endpoint() const { return DaemonHttpEndpoint(shared_->paths.http_access, shared_->http); }
std::string DaemonClient::current_url() const { return shared_->paths.current_endpoint->read(); }
const DaemonPaths& DaemonClient::paths() const { return shared_->paths; }
const async::ShutdownToken& DaemonClient::shutdown() const { return shared_->shutdown; }

net::awaitable<DaemonReply> DaemonClient::call_value(std::string method, std::optional<json::value> params) const {
    return call_on(shared_, std::move(method), std::move(params));
}

net::awaitable<Result<std::string, RpcErrorObject>> DaemonClient::call_text(std::string method,
                                                                            std::optional<json::value> params) const {
    return as_text(call_on(shared_, std::move(method), std::move(params), true));
}

// Unwraps the string form that call_text() asks for: a result {"a":1} arrives as a JSON string
// holding those seven characters and leaves as plain text. An error reply passes through
// unchanged.
net::awaitable<Result<std::string, RpcErrorObject>> DaemonClient::as_text(net::awaitable<DaemonReply> pending) {
    auto reply = co_await std::move(pending);
    if (!reply.ok()) co_return Err(std::move(reply).error());
    // The link hands the result over as a string holding its text (DaemonCall::result_as_text).
    if (!reply.value().is_string()) co_return Err(invalid_result_error());
    co_return std::string(reply.value().get_string());
}

// Static, with `shared` taken by value: the coroutine frame owns the state, so the references
// below stay valid across each co_await even if the calling handle is destroyed meanwhile.
net::awaitable<DaemonReply> DaemonClient::call_on(std::shared_ptr<Shared> shared, std::string method,
                                                  std::optional<json::value> params, bool result_as_text) {
    auto& signals = *shared->signals;
    auto& clock = *shared->clock;

    // Before the first link a call may wait for it; after one, a link that is down fails at once.
    if (!signals.connected.load() && !signals.connected_once.load()) {
        auto ready = signals.ready;
        // Marks the present value as seen on this call's own copy, before the loop tests the
        // flags. A link that comes up in between is caught by the test, a later one by the change.
        ready.borrow_and_update();
        // Fixed once, so repeated wakeups do not lengthen the wait beyond 30 s in total.
        const auto deadline = clock.now() + kFirstLinkWait;
        while (!signals.connected.load() && !signals.connected_once.load() && clock.now() < deadline &&
               !shared->shutdown.is_cancelled()) {
            const auto woke =
                co_await async::wait_any_until(clock, deadline, ready.changed_source(), shared->shutdown.cancelled_source());
            // Index 0 is the readiness source; after any other wakeup the loop condition decides
            // whether the deadline or the shutdown ends the wait.
            if (woke != 0) continue;
            // Woken by the watch without a new value; waiting on it again could bring no link.
            if (!ready.has_changed()) break;  // the task has ended
            ready.borrow_and_update();
        }
    }
    // One exit for every case without a link: the wait timed out, shutdown came, the task ended,
    // or an earlier link is down now.
    if (!signals.connected.load()) co_return Err(daemon_unavailable_error());

    auto [reply_sender, reply_receiver] = async::oneshot<DaemonReply>();
    DaemonCall call{std::move(method), std::move(params), std::move(reply_sender), result_as_text};
    // Awaited because the queue is bounded at 64 calls; a failed send means that the receiving end
    // is gone.
    auto queued = co_await shared->requests->send(std::move(call));
    if (!queued.ok()) co_return Err(daemon_unavailable_error());
    // Rung only after the call is in the queue, so the woken task finds it there.
    signals.wake->notify_one();

    auto reply = co_await reply_receiver.receive();
    // Fails when the reply sender was dropped without an answer; the caller then gets the same
    // error as without a link.
    if (!reply.ok()) co_return Err(daemon_unavailable_error());
    co_return std::move(reply).value();
}

}  // namespace quorvale::agent::daemon_client
