// service.cpp: the remote-task service: the device's remote event stream kept open for the
// signed-in account, presence while it is up, reconnection with a back-off when it fails, and the
// cloud connection state that clients see. The reader, the presence loop, the session loop and the
// hub watch all run inside this one task and meet only at their waits, so a handler, a presence
// request and a status tick never run at the same moment.
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "cloud/event_stream.hpp"
#include "protocol/agent_event.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"
#include "remote/service.hpp"

namespace quorvale::agent::remote {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs passes for as long as the service lives: read the stored session, open the event stream,
// serve it until something ends it, then wait and try again. RemoteService::run races each attempt
// against shutdown, session changes, the hub and a requested reconnect; connect opens the stream
// and run_phase runs reader, presence and session loop side by side. How the stream ended goes as
// a StreamEnd to plan_outcome, which picks the delay, the failure count and the error to publish.
// The generation read at the start of a pass ties all its work to one session.
constexpr std::chrono::seconds kBackoffLadder[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                   std::chrono::seconds(60)};

// Nothing ever notifies this local object, so the wait ends only by cancellation. It lets one arm
// of a race stay pending without deciding the race.
net::awaitable<void> service_never_completes() {
    async::Notify never;
    co_await never.notified();
}

// Stays at the maximum instead of wrapping to 0, which would put the back-off at its first step
// again.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// A daemon event can arrive wrapped in an agent event or directly as the frame's own payload. The
// result points into the frame, so it is valid only while the frame lives, and is null for
// anything else.
const protocol::DaemonEvent* daemon_event_of(const protocol::EventFrame& frame) {
    if (const auto* agent_event = std::get_if<protocol::AgentEvent>(&frame.event.event)) {
        return agent_event->get_if<protocol::AgentEventKind::daemon>();
    }
    return std::get_if<protocol::DaemonEvent>(&frame.event.event);
}

// Completes once the session the connection was opened for has ended (any change of generation).
net::awaitable<void> wait_generation_moves(async::WatchReceiver<std::uint64_t> watch, std::uint64_t generation) {
    for (;;) {
        // Compared before waiting, so a generation that moved before this coroutine started is
        // noticed at once.
        if (watch.borrow_and_update() != generation) co_return;
        auto changed = co_await watch.changed();
        // A lost sender does not mean the session ended, and looping would spin on the same error,
        // so this waits to be cancelled instead.
        if (!changed) co_await service_never_completes();
    }
}

// True when the session-change signal changed, false when its sender is gone.
net::awaitable<bool> session_signal_changed(async::WatchReceiver<std::uint64_t>& watch) {
    auto changed = co_await watch.changed();
    co_return changed.ok();
}

StreamEnd stream_end(StreamEnd::Kind kind) { return StreamEnd{kind, std::nullopt}; }

// The pass's view of the stored session.
struct SignIn {
    bool signed_in = false;
    std::string device_id;
    std::optional<std::string> account;
    std::uint64_t generation = 0;
};

// Holds what must survive from one pass to the next, such as the failure count and whether the
// last pass was signed in. One coroutine chain drives it, so its plain fields have no lock.
class RemoteService {
public:
    RemoteService(ContextPtr context, async::ShutdownToken shutdown)
        : context_(std::move(context)),
          shutdown_(std::move(shutdown)),
          hub_events_(context_->hub.subscribe()),
          session_(context_->client.watch_generation()) {}

    net::awaitable<void> run() {
        for (;;) {
            if (shutdown_.is_cancelled()) co_return co_await stop();
            // Taken once per pass: after the device was put offline, the next attempt does not
            // publish "reconnecting" without an error over the reason clients are being shown.
            const bool suppress = halted_;
            halted_ = false;
            // Marks the present generation as seen before the session is read, so a change after
            // this point still wakes the races below.
            session_.borrow_and_update();
            // A fresh view of the hub for this pass: what happened before it is in the state
            // read next, so an old sign-out or account switch cannot end the new attempt.
            hub_events_ = context_->hub.subscribe();
            const SignIn sign_in = co_await read_sign_in();
            // Until connect fills this in again, the hub watch has no account to compare with and
            // ends only on a sign-out, a closed hub or a stale session.
            stream_account_.reset();
            if (!sign_in.signed_in) {
                if (was_signed_in_) {
                    // The sign-out (or revocation) reset the hub's record without an event of its
                    // own; clients still show the last state they were sent until this one.
                    context_->hub.publish(protocol::AgentEvent::cloud_connection_changed(
                        cloud_connection_record(protocol::CloudConnectionState::disconnected, nullptr)));
                } else {
                    publish_cloud_connection(context_->hub, protocol::CloudConnectionState::disconnected);
                }
                was_signed_in_ = false;
                co_await empty_record();
                const bool stopping = co_await wait(kSignedOutWait, sign_in.generation);
                if (stopping) co_return co_await stop();
                continue;
            }
            was_signed_in_ = true;
            if (!suppress) {
                publish_cloud_connection(context_->hub, failures_ == 0 ? protocol::CloudConnectionState::connecting
                                                                       : protocol::CloudConnectionState::reconnecting);
            }
            const auto attempt_start = clock().now();

            auto attempt = connect(sign_in);
            auto stop_wait = shutdown_.cancelled();
            auto session_wait = session_signal_changed(session_);
            auto watch = watch_service_hub(sign_in.generation);
            auto reconnect = context_->reconnect->rung();
            // The order of the operands fixes the index switched on below: 0 attempt, 1 shutdown,
            // 2 session signal, 3 hub watch, 4 reconnect request. The losing operands are
            // cancelled, which closes a stream still being served.
            auto race = std::move(attempt) || std::move(stop_wait) || std::move(session_wait) || std::move(watch) ||
                        std::move(reconnect);
            auto ended = co_await std::move(race);
            switch (ended.index()) {
                case 0: break;
                case 1: co_return co_await stop();
                case 2:
                    // False means the signal's sender is gone, so no session change could ever be
                    // seen again; the service stops.
                    if (!std::get<2>(ended)) co_return co_await stop();
                    co_await session_changed();
                    continue;
                // The hub showed the session to be over. The record is emptied as after a session
                // change, but the store is not persisted here.
                case 3:
                    co_await empty_record();
                    failures_ = 0;
                    continue;
                default:
                    context_->reconnect->take();
                    failures_ = 0;
                    continue;
            }
            const StreamEnd end = std::get<0>(std::move(ended));
            {
                // An attempt that ended because its session went away says nothing about the
                // connection: it is not published, not counted as a failure and not followed by a
                // delay.
                auto checked = co_await context_->client.check_session(sign_in.generation);
                if (!checked) {
                    failures_ = 0;
                    continue;
                }
            }
            const OutcomePlan plan = plan_outcome(end, failures_, clock().now() - attempt_start);
            // Leaves failures_ as it was; a shutdown is picked up at the top of the loop.
            if (plan.next_pass_now) continue;
            if (plan.warn_offline) kLog.warn("this device was taken offline by another device");
            if (plan.warn_failed && end.error) kLog.warn("remote task connection failed", {{"error", end.error->display()}});
            publish_cloud_connection(context_->hub, protocol::CloudConnectionState::reconnecting,
                                     plan.published_error ? &*plan.published_error : nullptr);
            halted_ = plan.halted;
            failures_ = plan.failures_after;
            const bool stopping = co_await wait(plan.delay, sign_in.generation);
            if (stopping) co_return co_await stop();
        }
    }

private:
    async::Clock& clock() const { return *context_->clock; }

    net::awaitable<SignIn> read_sign_in() {
        SignIn out;
        // Signed in means a session and both tokens are present; a session with an empty access or
        // refresh token is treated as signed out.
        auto locked = co_await context_->store.lock();
        // The generation moves only under this lock, so it names the session read with it.
        out.generation = context_->client.current_generation();
        out.device_id = locked->device_id;
        const auto& credentials = locked->credentials;
        out.signed_in = credentials && credentials->session && !credentials->access_token.empty() &&
                        !credentials->refresh_token.empty();
        if (credentials && credentials->session) out.account = credentials->session->user.id;
        co_return out;
    }

    // Replaces the whole record, so reported statuses, absence counts and task speeds of one
    // session cannot carry over to the next.
    net::awaitable<void> empty_record() {
        auto locked = co_await context_->record->lock();
        *locked = RemoteSessionRecord{};
    }

    net::awaitable<void> session_changed() {
        co_await empty_record();
        // A failed save is only logged; the next pass goes on with the session held in memory.
        if (auto saved = co_await context_->store.persist(); !saved) {
            kLog.error("persisting changed remote session failed", {{"error", saved.error().display()}});
        }
        failures_ = 0;
    }

    // Publishes while holding the record lock, so no other step is in the middle of using the
    // record when clients are told.
    net::awaitable<void> stop() {
        auto locked = co_await context_->record->lock();
        publish_cloud_connection(context_->hub, protocol::CloudConnectionState::disconnected);
    }

    // Uses the receiver subscribed at the start of the pass for the attempt and the wait after it,
    // so events that arrive between the two are still seen. The account goes by reference, so a
    // value set by connect takes effect in a watch already running.
    net::awaitable<void> watch_service_hub(std::uint64_t generation) {
        auto current = [this, generation]() -> net::awaitable<bool> {
            auto checked = co_await context_->client.check_session(generation);
            co_return checked.ok();
        };
        co_await watch_hub(hub_events_, *context_->record, current, stream_account_);
    }

    // Waits out a delay; true when the task stops.
    net::awaitable<bool> wait(std::chrono::seconds delay, std::uint64_t generation) {
        auto stop_wait = shutdown_.cancelled();
        auto session_wait = session_signal_changed(session_);
        auto watch = watch_service_hub(generation);
        auto reconnect = context_->reconnect->rung();
        auto sleep = clock().sleep_for(delay);
        auto race = std::move(stop_wait) || std::move(session_wait) || std::move(watch) || std::move(reconnect) ||
                    std::move(sleep);
        auto woken = co_await std::move(race);
        // Only shutdown and a lost session signal give true. A session change, the hub watch and a
        // reconnect request cut the delay short and clear the failure count; a delay that simply
        // runs out keeps it, so the back-off goes on climbing.
        switch (woken.index()) {
            case 0: co_return true;
            case 1:
                if (!std::get<1>(woken)) co_return true;
                co_await session_changed();
                co_return false;
            case 2:
                co_await empty_record();
                failures_ = 0;
                co_return false;
            case 3:
                context_->reconnect->take();
                failures_ = 0;
                co_return false;
            default: co_return false;
        }
    }

    // Opens the stream and hands it to run_phase. Each failure before that becomes a failed
    // StreamEnd, which run drops if the session has since changed.
    net::awaitable<StreamEnd> connect(const SignIn& sign_in) {
        const std::string path = "/api/v1/tasks/events?deviceId=" + cloud::url_encode_component(sign_in.device_id);
        auto opening = cloud::open_event_stream(context_->client, path, sign_in.generation);
        // Limits only the opening. The outer result says whether it finished in time, the inner
        // one whether the request worked.
        auto opened = co_await async::with_timeout(clock(), context_->stream_open_timeout, std::move(opening));
        if (!opened) {
            co_return StreamEnd{StreamEnd::Kind::failed, protocol_failure("remote SSE response headers timeout")};
        }
        if (!*opened) co_return StreamEnd{StreamEnd::Kind::failed, cloud_failure(std::move(*opened).error())};
        http_client::ResponseStream stream = std::move(*opened).value();

        if (context_->notify_feed) {
            cloud_notify::push_feed_event(*context_->notify_feed,
                                          cloud_notify::NotifyFeedEvent{.kind = cloud_notify::NotifyFeedEvent::Kind::stream_connected});
        }
        // Subscribed before the session check, so a sign-out or account switch just after the
        // check is still waiting in the receiver when run_phase starts watching.
        event_hub::EventReceiver connection_events = context_->hub.subscribe();
        auto [sender, receiver] = async::channel<cloud::StreamLine>(kLineQueueCapacity);
        {
            auto checked = co_await context_->client.check_session(sign_in.generation);
            if (!checked) co_return StreamEnd{StreamEnd::Kind::failed, cloud_failure(std::move(checked).error())};
            const auto& credentials = checked.value()->credentials;
            if (credentials && credentials->session) stream_account_ = credentials->session->user.id;
        }
        auto phase = run_phase(std::move(stream), connection_events, std::move(sender), std::move(receiver),
                               sign_in.generation);
        co_return co_await std::move(phase);
    }

    // Serves one open stream. The stream side fills a queue that the session loop empties; they
    // share the wake signals and the live flag declared here, which the ports and inputs reach by
    // reference or pointer, so these locals must outlive the race.
    net::awaitable<StreamEnd> run_phase(http_client::ResponseStream stream, event_hub::EventReceiver& connection_events,
                                        LineSender sender, LineReceiver receiver, std::uint64_t generation) {
        bool live = true;
        async::WakeSignal queued;
        async::WakeSignal roster;
        async::WakeSignal first_presence;
        // Optional so that the sender can be destroyed early: that closes the queue while the
        // session loop is still reading from it.
        std::optional<LineSender> lines(std::move(sender));
        // Why the stream side ended, kept until the session loop has worked off the queue.
        std::optional<StreamEnd> kept;
        const cloud::CloudApiClient client = context_->client.clone(generation);

        const ReaderPorts reader_ports = bind_reader_ports(context_, stream, generation);
        const SessionPorts session_ports = bind_session_ports(context_, generation, live);
        auto send_presence = [client]() -> net::awaitable<Result<void, CloudError>> {
            auto sending = client.request("POST", "/api/v1/tasks/presence");
            auto sent = co_await std::move(sending);
            if (!sent) co_return Err(std::move(sent).error());
            co_return Result<void, CloudError>{};
        };

        // The reader raced with the presence loop; whichever ends first ends the stream's side.
        auto stream_side = [&]() -> net::awaitable<void> {
            auto reading = read_event_stream(reader_ports, clock(), context_->stream_idle_timeout, *lines, queued, roster);
            auto presence = run_presence(send_presence, clock(), context_->stream_open_timeout, first_presence, roster);
            auto race = std::move(reading) || std::move(presence);
            auto ended = co_await std::move(race);
            kept = ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
            // The session loop handles what is still queued, then sees the queue closed.
            lines.reset();
            // Cleared, like the sender, before the wake-up, so the session loop finds both changes
            // when it runs.
            live = false;
            queued.raise();
            {
                // Clients hear of the loss now, not after the queue has drained, unless the
                // session is already over. Only a failure or being taken offline carries an error;
                // a plain reconnect does not.
                auto checked = co_await context_->client.check_session(generation);
                if (checked) {
                    std::optional<RemoteError> error;
                    if (kept->kind == StreamEnd::Kind::failed) error = kept->error;
                    if (kept->kind == StreamEnd::Kind::taken_offline) error = offline_failure();
                    publish_cloud_connection(context_->hub, protocol::CloudConnectionState::reconnecting,
                                             error ? &*error : nullptr);
                }
            }
            // Returning would win the race below and cancel the session loop with lines still
            // queued.
            co_await service_never_completes();
        };

        SessionInputs inputs{.lines = std::move(receiver),
                             .queued = &queued,
                             .roster = &roster,
                             .first_presence = &first_presence,
                             .live = &live,
                             .record = context_->record};
        auto current = [this, generation]() -> net::awaitable<bool> {
            auto checked = co_await context_->client.check_session(generation);
            co_return checked.ok();
        };
        // Indices in the race below: 0 shutdown, 1 hub watch, 2 stream side, 3 session loop. The
        // first two end the phase without waiting for queued lines.
        auto stop_wait = shutdown_.cancelled();
        auto watch = watch_hub(connection_events, *context_->record, current, stream_account_);
        auto side = stream_side();
        auto session = run_session(session_ports, std::move(inputs), clock());
        auto race = std::move(stop_wait) || std::move(watch) || std::move(side) || std::move(session);
        auto ended = co_await std::move(race);
        switch (ended.index()) {
            case 0: co_return stream_end(StreamEnd::Kind::shutdown);
            case 1: co_return stream_end(StreamEnd::Kind::session_changed);
            case 2: co_return stream_end(StreamEnd::Kind::shutdown);  // the stream side never ends by itself
            default: break;
        }
        StreamEnd end = std::get<3>(std::move(ended));
        // Drained alone would mean a new pass with no delay, so the stream's own end is returned
        // in its place. For example, a reader failure is kept, the queue drains, and run then sees
        // a failed end and backs off. Any other end of the session loop takes precedence.
        if (end.kind == StreamEnd::Kind::drained && kept) co_return std::move(*kept);
        co_return end;
    }

    // Must stay declared before hub_events_ and session_, whose initialisers read it.
    ContextPtr context_;
    async::ShutdownToken shutdown_;
    event_hub::EventReceiver hub_events_;
    async::WatchReceiver<std::uint64_t> session_;
    // Index into the back-off ladder for the next failure; also decides whether a pass announces
    // itself as connecting or reconnecting.
    std::uint64_t failures_ = 0;
    bool halted_ = false;
    bool was_signed_in_ = false;  // the last pass found a session
    // The user id the open stream belongs to; empty until connect has checked the session.
    std::optional<std::string> stream_account_;
};

}  // namespace

// Without an error only the state is set. With one, a reason is always filled in: the device limit
// when taken offline, the cloud's own reason if it has one, and otherwise cloud_unreachable.
protocol::CloudConnectionDto cloud_connection_record(protocol::CloudConnectionState state, const RemoteError* error) {
    protocol::CloudConnectionDto record;
    record.state = state;
    if (error == nullptr) return record;
    record.last_error = error->display();
    switch (error->kind) {
        case RemoteError::Kind::taken_offline: record.last_error_reason = protocol::ErrorReason::online_device_limit; break;
        case RemoteError::Kind::cloud:
            record.last_error_reason = error->cloud ? error->cloud->rpc_reason() : std::nullopt;
            if (!record.last_error_reason) record.last_error_reason = protocol::ErrorReason::cloud_unreachable;
            break;
        default: record.last_error_reason = protocol::ErrorReason::cloud_unreachable; break;
    }
    return record;
}

// Publishes only when the record differs from the one the hub holds, so repeated calls with the
// same state and error send no event. The hub lock is released before publishing.
void publish_cloud_connection(event_hub::EventHub& hub, protocol::CloudConnectionState state, const RemoteError* error) {
    protocol::CloudConnectionDto record = cloud_connection_record(state, error);
    {
        auto locked = hub.lock();
        if (locked.tables().view().cloud_connection == record) return;
    }
    hub.publish(protocol::AgentEvent::cloud_connection_changed(std::move(record)));
}

// Counts past the end stay on the last step: 0 gives 5 s, 1 gives 15 s, 2 gives 60 s, and 7 still
// gives 60 s.
std::chrono::seconds backoff_delay(std::uint64_t failures) {
    return kBackoffLadder[std::min<std::uint64_t>(failures, std::size(kBackoffLadder) - 1)];
}

// Pure decision, with no waiting or publishing. Quick failures in a row starting from 0 give 5 s,
// 15 s, 60 s and then 60 s again, while failures_after goes 1, 2, 3, 4.
OutcomePlan plan_outcome(const StreamEnd& end, std::uint64_t failures, std::optional<async::Clock::duration> attempt_age) {
    OutcomePlan plan;
    plan.failures_after = failures;
    switch (end.kind) {
        case StreamEnd::Kind::shutdown:
        case StreamEnd::Kind::session_changed:
        // Returns before the increment below, so these ends do not count as failures.
        case StreamEnd::Kind::drained: plan.next_pass_now = true; return plan;
        case StreamEnd::Kind::reconnect: plan.delay = kReconnectPause; break;
        case StreamEnd::Kind::taken_offline:
            plan.warn_offline = true;
            plan.published_error = offline_failure();
            plan.halted = true;
            plan.failures_after = 0;
            plan.delay = kOfflineWait;
            break;
        case StreamEnd::Kind::failed: {
            plan.warn_failed = true;
            plan.published_error = end.error ? end.error : std::optional<RemoteError>(protocol_failure("connection failed"));
            const RemoteError& error = *plan.published_error;
            // The cloud can also refuse the connection itself because of the device limit; that
            // gets the long offline wait, not the back-off ladder.
            const bool offline = error.kind == RemoteError::Kind::taken_offline ||
                                 (error.kind == RemoteError::Kind::cloud && error.cloud &&
                                  error.cloud->rpc_reason() == protocol::ErrorReason::online_device_limit);
            if (offline) {
                plan.halted = true;
                plan.failures_after = 0;
                plan.delay = kOfflineWait;
                break;
            }
            // An attempt that lasted long enough starts the ladder anew: with 3 earlier failures
            // the delay is 5 s and the count becomes 1. An unknown age leaves the count alone.
            if (attempt_age && *attempt_age >= kStableAttempt) plan.failures_after = 0;
            plan.delay = backoff_delay(plan.failures_after);
            break;
        }
    }
    plan.failures_after = saturating_increment(plan.failures_after);
    return plan;
}

// Sends the first presence at once and ends only on a refused or failed request. Each success
// raises both signals, so the roster is asked for again after every presence.
net::awaitable<StreamEnd> run_presence(std::function<net::awaitable<Result<void, CloudError>>()> send_presence,
                                       async::Clock& clock, std::chrono::seconds interval,
                                       async::WakeSignal& first_presence, async::WakeSignal& roster) {
    auto next = clock.now();
    for (;;) {
        co_await clock.sleep_until(next);
        // Counted from the last due time, not from the end of the request, so slow requests do not
        // shift the schedule. With a 10 s interval, a request due at 0 that ends at 12 is followed
        // at once by the one due at 10.
        next += interval;
        auto sending = send_presence();
        auto sent = co_await std::move(sending);
        if (sent) {
            first_presence.raise();
            roster.raise();
            continue;
        }
        const CloudError& error = sent.error();
        // The cloud no longer knows the stream this presence belongs to, so a fresh connection is
        // wanted, without an error for clients.
        if (error.status == 409 && error.code == "presence_connection_missing") co_return stream_end(StreamEnd::Kind::reconnect);
        co_return StreamEnd{StreamEnd::Kind::failed, cloud_failure(std::move(sent).error())};
    }
}

// Follows the hub until the session is over, and returning is the signal for that. Meanwhile it
// keeps local_task_speeds in step with the daemon's progress and deletion events, locking the
// record only for each change.
net::awaitable<void> watch_hub(event_hub::EventReceiver& events, SessionRecordCell& record,
                               std::function<net::awaitable<bool>()> session_current,
                               const std::optional<std::string>& stream_account) {
    for (;;) {
        // Waiting without taking: a race that ends this watch never loses an envelope.
        co_await events.readable();
        auto next = events.try_recv();
        if (!next) {
            if (next.error().kind == async::ChannelErrc::closed) co_return;
            // Events were dropped, perhaps a sign-out among them, so the session is asked for
            // directly.
            if (next.error().kind == async::ChannelErrc::lagged) {
                auto checking = session_current();
                const bool current = co_await std::move(checking);
                if (!current) co_return;
            }
            continue;
        }
        const auto& frame = next.value();
        if (!frame) continue;
        if (const auto* agent_event = std::get_if<protocol::AgentEvent>(&frame->event.event)) {
            if (const auto* session = agent_event->get_if<protocol::AgentEventKind::session_changed>()) {
                // A null session is a sign-out. The same user signing in again does not end the
                // watch.
                if (!*session) co_return;
                if (stream_account && (*session)->user.id != *stream_account) co_return;
                continue;
            }
            if (const auto* connected = agent_event->get_if<protocol::AgentEventKind::daemon_connection_changed>()) {
                // Speeds noted before the daemon connected are out of date; progress events fill
                // the map again.
                if (*connected) {
                    auto locked = co_await record.lock();
                    locked->local_task_speeds.clear();
                }
                continue;
            }
        }
        const protocol::DaemonEvent* daemon = daemon_event_of(*frame);
        if (daemon == nullptr) continue;
        if (const auto* engine = std::get_if<protocol::WsServerMsg>(&daemon->payload)) {
            const auto* progress = std::get_if<protocol::WsServerMsg::TaskProgress>(&engine->message);
            if (progress == nullptr) continue;
            auto locked = co_await record.lock();
            // The map holds active tasks only; progress with an inactive status removes the entry,
            // and erasing an absent id does nothing.
            if (is_active_local_status(progress->status)) {
                locked->local_task_speeds[progress->task_id] = progress->speed;
            } else {
                locked->local_task_speeds.erase(progress->task_id);
            }
        } else if (const auto* deleted = std::get_if<protocol::DaemonEvent::TaskDeleted>(&daemon->payload)) {
            auto locked = co_await record.lock();
            locked->local_task_speeds.erase(deleted->task_id);
        } else if (const auto* many = std::get_if<protocol::DaemonEvent::TasksDeleted>(&daemon->payload)) {
            auto locked = co_await record.lock();
            for (const auto& id : many->task_ids) locked->local_task_speeds.erase(id);
        }
    }
}

// The chunk source reads from the caller's stream, which must outlive the ports. The handlers
// capture context and generation by value, so events are handled for the session the stream was
// opened for.
ReaderPorts bind_reader_ports(const ContextPtr& context, http_client::ResponseStream& stream, std::uint64_t generation) {
    ReaderPorts ports;
    ports.next_chunk = cloud::chunks_of(stream);
    ports.handle_event = [context, generation](cloud::StreamEvent event) {
        return remote::handle_event(context, std::move(event), generation);
    };
    ports.session_ended = [context, generation]() {
        return wait_generation_moves(context->client.watch_generation(), generation);
    };
    return ports;
}

net::awaitable<void> run_service(ContextPtr context, async::ShutdownToken shutdown) {
    // The service lives in this coroutine's frame, so it exists until run has finished or been
    // cancelled.
    RemoteService service(std::move(context), std::move(shutdown));
    co_await service.run();
}

}  // namespace quorvale::agent::remote
