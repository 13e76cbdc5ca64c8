// session.cpp: the life of one `/rpc` WebSocket connection after admission.
// The socket reader, the lanes' replies, the shutdown token, the credential watches and the
// writer's end all post to one queue that the session drains in arrival order. The reader reads
// the next message only after the session has handled the last one, so a client that does not
// read its replies stops being read instead of filling memory.
#include "gateway/session.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "async/channel.hpp"
#include "async/notify.hpp"
#include "base/constant_time.hpp"
#include "base/log.hpp"
#include "ports/link_service.hpp"
#include "ports/power.hpp"
#include "protocol/agent_event.hpp"
#include "event_pump/coalescer.hpp"
#include "event_pump/session_pump.hpp"
#include "gateway/log_target.hpp"

namespace quorvale::agent::gateway {

namespace {

// Room for the reply channel's 256 replies plus the handful of other sources.
constexpr std::size_t kSessionQueueCapacity = 256 + 16;

// One type for every source, so that a single queue keeps their order. The kind decides which
// field means anything: message for incoming, reply for reply, lane for lane_ended; the other
// kinds carry no data.
struct SessionEvent {
    enum class Kind { incoming, reply, shutdown, credential_changed, lane_ended, writer_ended };
    Kind kind = Kind::incoming;
    api::http::WsConnection::Message message;
    std::optional<GatewayReply> reply;
    LaneEnd lane;
};

using EventSender = async::Sender<SessionEvent>;

// g++ 12 destroys some temporaries of a co_await expression twice (a braced aggregate handed to a
// coroutine, a reply built in the call): events and replies are always named values, moved.
SessionEvent event_of(SessionEvent::Kind kind) {
    // Only the kind is set; the caller fills in the matching field before sending.
    SessionEvent event;
    event.kind = kind;
    return event;
}

// The lanes' way back into the session's queue.
class QueueLaneSink final : public LaneSink {
public:
    explicit QueueLaneSink(EventSender events) : events_(std::move(events)) {}

    // The result tells the lane whether the session's queue took the reply. It turns false once
    // close_sequence has closed the receiving end, and the reply is then lost.
    net::awaitable<bool> deliver(GatewayReply reply) override {
        SessionEvent event = event_of(SessionEvent::Kind::reply);
        event.reply.emplace(std::move(reply));
        auto sent = co_await events_.send(std::move(event));
        co_return sent.ok();
    }

    // A failed send is ignored here because a closing session learns of lane ends from the lanes'
    // join instead.
    net::awaitable<void> lane_ended(LaneEnd end) override {
        SessionEvent event = event_of(SessionEvent::Kind::lane_ended);
        event.lane = std::move(end);
        (void)co_await events_.send(std::move(event));
    }

private:
    EventSender events_;
};

// The event pump's view of the socket: it is the session's only writer.
class WsSessionWriter final : public event_pump::SessionWriter {
public:
    explicit WsSessionWriter(std::shared_ptr<api::http::WsConnection> socket) : socket_(std::move(socket)) {}

    net::awaitable<Result<void, Error>> write(event_pump::OutgoingMessage message) override {
        using Kind = event_pump::OutgoingMessage::Kind;
        // Starts as false so that a kind without a case is reported as a closed connection and not
        // as a successful write.
        bool written = false;
        switch (message.kind) {
            case Kind::text: written = co_await socket_->write_text(std::move(message.payload)); break;
            case Kind::ping: written = co_await socket_->write_ping(std::move(message.payload)); break;
            case Kind::pong: written = co_await socket_->write_pong(std::move(message.payload)); break;
            // The close frame is the only kind that uses the message's code; its payload is the
            // reason text.
            case Kind::close: written = co_await socket_->write_close(message.code, std::move(message.payload)); break;
        }
        if (!written) co_return Err(Error::message("gateway connection closed"));
        co_return Result<void, Error>{};
    }

    net::awaitable<Result<void, Error>> write_texts(std::vector<std::string> texts) override {
        const bool written = co_await socket_->write_texts(std::move(texts));
        if (!written) co_return Err(Error::message("gateway connection closed"));
        co_return Result<void, Error>{};
    }

private:
    std::shared_ptr<api::http::WsConnection> socket_;
};

// Runs one connection as a single loop over events_, so the state below is changed by one handler
// at a time and needs no lock. The spawned tasks capture copies of the shared handles they need,
// not the session, and reach it only by posting events. Messages go out through outgoing_ to the
// pump, which owns the writer.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The context must not be null, as it is dereferenced here. The call context is filled once
    // and then passed to the lanes and to the first snapshot, so both run with the same credential
    // and platform permission.
    Session(std::shared_ptr<api::http::WsConnection> socket, std::shared_ptr<const GatewayContext> context,
            async::ShutdownToken shutdown, std::shared_ptr<SessionCredential> credential, bool local_platform,
            async::Executor executor)
        : socket_(std::move(socket)),
          context_(std::move(context)),
          shutdown_(std::move(shutdown)),
          credential_(std::move(credential)),
          local_platform_(local_platform),
          executor_(std::move(executor)),
          events_(async::channel<SessionEvent>(kSessionQueueCapacity)),
          pump_queue_(event_pump::EventPumpQueue::create()),
          reader_ack_(std::make_shared<async::Notify>()) {
        call_context_.credential = credential_;
        call_context_.allow_platform = local_platform_;
        const GatewayTransportState* transport = context_->transport.get();
        if (transport != nullptr && transport->dispatcher) {
            dispatcher_ = transport->dispatcher;
        } else {
            // The fallback dispatcher holds its own reference to the context, so a copy of it
            // given to the lanes does not depend on this session object.
            dispatcher_ = [context = context_](protocol::RpcRequest request, const GatewayCallContext& call) {
                return dispatch(std::move(request), *context, call);
            };
        }
    }

    net::awaitable<void> run();

private:
    // May be null, so each use checks it first and treats a missing transport as a missing
    // service.
    const GatewayTransportState* transport() const { return context_->transport.get(); }

    void start_writer();
    void watch_credential();
    void start_reader();
    void start_shutdown_watch();
    template <typename F>
    void spawn_helper(F make_task) {
        // The handles are kept because close_sequence aborts the helpers through them; a task
        // spawned any other way would not be stopped there.
        helpers_.push_back(async::spawn(executor_, std::move(make_task)));
    }

    // Handles one event; false once the close sequence must run.
    net::awaitable<bool> handle(SessionEvent event);
    net::awaitable<bool> handle_text(std::string text);
    net::awaitable<bool> handle_before_hello(protocol::RpcRequest request);
    net::awaitable<bool> accept_hello(protocol::RpcRequest request, protocol::ClientHello hello);
    net::awaitable<bool> serve_first_snapshot(protocol::RpcRequest request);
    net::awaitable<bool> queue_reply(const GatewayReply& reply) { return send_reply(*outgoing_, reply); }
    net::awaitable<bool> queue_close(std::uint16_t code, std::string_view reason) {
        return send_close(*outgoing_, code, reason);
    }
    net::awaitable<void> close_sequence();

    json::value service_hello() const;

    std::shared_ptr<api::http::WsConnection> socket_;
    std::shared_ptr<const GatewayContext> context_;
    async::ShutdownToken shutdown_;
    std::shared_ptr<SessionCredential> credential_;
    const bool local_platform_;
    async::Executor executor_;
    GatewayCallContext call_context_;
    Dispatcher dispatcher_;

    std::pair<EventSender, async::Receiver<SessionEvent>> events_;
    std::shared_ptr<event_pump::EventPumpQueue> pump_queue_;
    // Set by start_writer and emptied by close_sequence. queue_reply and queue_close dereference
    // it without a check, so they may be called only between those two.
    std::optional<event_pump::OutgoingSender> outgoing_;
    async::JoinHandle<void> pump_;
    // Shared with the pump task, which sets it when the pump returns.
    std::shared_ptr<std::atomic<bool>> pump_done_ = std::make_shared<std::atomic<bool>>(false);
    event_pump::CoalescerGuard coalescer_;
    std::shared_ptr<async::Notify> reader_ack_;
    std::vector<async::JoinHandle<void>> helpers_;

    bool hello_done_ = false;
    bool selection_client_ = false;
    // Becomes true after the first successful snapshot of a selection client, and is reported to
    // the shell when that client leaves.
    bool intents_served_ = false;
    std::optional<protocol::ClientHello> client_hello_;
    // Null until a hello is accepted, so closing before that point has no lanes to join.
    std::unique_ptr<GatewayRequestLanes> lanes_;
    // Lanes whose end has already been logged; close_sequence skips them so that one failure is
    // not logged twice.
    std::set<std::size_t> reported_lanes_;
};

// Must run before anything is queued, as it creates outgoing_; even the refusal of a revoked
// credential goes out through it.
void Session::start_writer() {
    // A client that stops reading holds the writer in its write: once the write has stalled, the
    // session ends with 4009 "event-gap" if the client still takes it, and is dropped if not.
    socket_->on_write_stall([queue = pump_queue_, peer = socket_->peer()] {
        // The callback holds the queue and the peer by value, so it does not rely on the session
        // still being there when a write stalls.
        kLog.warn("gateway client stopped reading; closing with 4009 event-gap", {{"peer", peer.to_string()}});
        queue->end_stalled();
    });
    event_pump::Outgoing channel = event_pump::outgoing_channel(pump_queue_);
    outgoing_.emplace(std::move(channel.sender));
    pump_ = async::spawn(executor_, [socket = socket_, receiver = std::move(channel.receiver), queue = pump_queue_,
                                     events = events_.first, done = pump_done_]() mutable -> net::awaitable<void> {
        std::unique_ptr<event_pump::SessionWriter> writer = std::make_unique<WsSessionWriter>(socket);
        co_await event_pump::session_pump(std::move(writer), std::move(receiver), queue);
        // Set before the event is posted, because that send can fail on a closed queue.
        // close_sequence reads the flag to tell a finished writer from one still stuck in a write.
        done->store(true);
        SessionEvent ended = event_of(SessionEvent::Kind::writer_ended);
        (void)co_await events.send(std::move(ended));
    });
}

// Chooses the source that can revoke this principal: the live settings for an access key, the
// link's roster for a linked device. Other principals, and sessions whose source is absent, get no
// watch. The receiver is taken here and not inside the task, so a change that comes before the
// task first runs falls after the subscription.
void Session::watch_credential() {
    const auto principal = credential_->principal();
    if (!principal) return;
    const GatewayTransportState* state = transport();
    std::optional<async::WatchReceiver<std::uint64_t>> changes;
    if (principal->is_access_key() && state != nullptr && state->live_settings) {
        changes.emplace(state->live_settings->credential_changes());
    } else if (principal->is_linked_device() && state != nullptr && state->link) {
        changes.emplace(state->link->roster_changes());
    }
    if (!changes) return;
    spawn_helper([changes = std::move(*changes), events = events_.first]() mutable -> net::awaitable<void> {
        // A source that has closed never fires again; the session then runs without the watch.
        for (;;) {
            const auto fired = co_await changes.changed();
            if (!fired.ok()) co_return;
            // The event says only that something changed. The session checks its own credential
            // again, so a change that concerns another device does no harm.
            SessionEvent changed = event_of(SessionEvent::Kind::credential_changed);
            const auto sent = co_await events.send(std::move(changed));
            if (!sent.ok()) co_return;
        }
    });
}

void Session::start_reader() {
    spawn_helper([socket = socket_, events = events_.first, ack = reader_ack_]() mutable -> net::awaitable<void> {
        for (;;) {
            api::http::WsConnection::Message message = co_await socket->read();
            // Anything but text is the reader's last message: it is still posted, so the session
            // learns of the end, and then the reader stops.
            const bool last = message.kind != api::http::WsConnection::Message::Kind::text;
            SessionEvent incoming = event_of(SessionEvent::Kind::incoming);
            incoming.message = std::move(message);
            const auto sent = co_await events.send(std::move(incoming));
            if (!sent.ok() || last) co_return;
            // Pairs with the notify in the incoming case of handle. Without this wait the reader
            // could fill the queue with requests ahead of the session.
            co_await ack->notified();
        }
    });
}

void Session::start_shutdown_watch() {
    spawn_helper([shutdown = shutdown_, events = events_.first]() mutable -> net::awaitable<void> {
        co_await shutdown.cancelled();
        SessionEvent stop = event_of(SessionEvent::Kind::shutdown);
        (void)co_await events.send(std::move(stop));
    });
}

// The watch starts before the first credential check. In the other order, a change between the
// check and the subscription would go unseen and the session would run on with a revoked
// credential. The reader starts only after the check, so no request from a revoked client is read.
net::awaitable<void> Session::run() {
    start_writer();
    watch_credential();
    const bool valid = co_await credential_still_valid(*context_, *credential_);
    if (!valid) {
        (void)co_await queue_close(kClosePolicyViolation, kReasonCredentialRevoked);
        co_await close_sequence();
        co_return;
    }
    start_shutdown_watch();
    start_reader();
    for (;;) {
        auto event = co_await events_.second.recv();
        // An empty result means that the queue gives no more events; the session then closes as it
        // does after a handler returns false.
        if (!event) break;
        const bool go_on = co_await handle(std::move(*event));
        if (!go_on) break;
    }
    co_await close_sequence();
}

// A false result means only that the loop must stop. A case that wants the client to see a code
// queues its close frame first, since close_sequence flushes the queue but adds no frame of its
// own.
net::awaitable<bool> Session::handle(SessionEvent event) {
    switch (event.kind) {
        case SessionEvent::Kind::shutdown: {
            // Without a flags callback the default flags choose the close reason.
            const LifecycleFlags flags = (transport() != nullptr && transport()->lifecycle_flags)
                                             ? transport()->lifecycle_flags()
                                             : LifecycleFlags{};
            (void)co_await queue_close(kCloseGoingAway, shutdown_close_reason(flags));
            co_return false;
        }
        case SessionEvent::Kind::writer_ended:
            // No close frame is queued, because the writer that would send it has ended.
            co_return false;
        case SessionEvent::Kind::incoming: {
            if (event.message.kind != api::http::WsConnection::Message::Kind::text) co_return false;
            const bool keep_going = co_await handle_text(std::move(event.message.data));
            // Given after handling, whatever the result, so that the reader is released for the
            // next message only when this one is done.
            reader_ack_->notify_one();
            co_return keep_going;
        }
        case SessionEvent::Kind::reply:
            // A reply that can no longer be queued ends the session.
            co_return co_await queue_reply(*event.reply);
        case SessionEvent::Kind::credential_changed: {
            const bool valid = co_await credential_still_valid(*context_, *credential_);
            if (valid) co_return true;
            (void)co_await queue_close(kClosePolicyViolation, kReasonCredentialRevoked);
            co_return false;
        }
        case SessionEvent::Kind::lane_ended: {
            // The lanes' own record answers for the set of lane tasks: the next one that ended,
            // or none when the set holds nothing any more.
            const std::optional<LaneEnd> end = lanes_ ? lanes_->take_end() : std::nullopt;
            log_lane_end(end);
            if (end) reported_lanes_.insert(end->lane);
            // The end of any one lane ends the whole session, even when it did not fail: requests
            // routed to that lane would have nothing to run them.
            co_return false;
        }
    }
    co_return false;
}

// Takes one text from parsing to its route. Text that cannot be parsed gets an error reply and the
// connection stays open. Before the hello only handle_before_hello sees requests, so lanes_ is set
// by the time route is called.
net::awaitable<bool> Session::handle_text(std::string text) {
    auto request = protocol::RpcRequest::from_text(text);
    if (!request.ok()) {
        const GatewayReply refused = parse_error_reply(request.error());
        co_return co_await queue_reply(refused);
    }
    if (!hello_done_) co_return co_await handle_before_hello(std::move(request).value());
    // This snapshot runs inside the session loop instead of in a lane, which lets the session
    // queue the reply before it publishes the waiting intents. Other events wait meanwhile. If it
    // fails, the flag stays false and the next snapshot comes here again.
    if (selection_client_ && !intents_served_ && request->method == "system.snapshot") {
        co_return co_await serve_first_snapshot(std::move(request).value());
    }
    // A value here is an immediate refusal. For a request that was accepted the reply comes later,
    // as a reply event from the lane sink.
    if (auto refused = lanes_->route(std::move(request).value())) co_return co_await queue_reply(*refused);
    co_return true;
}

net::awaitable<bool> Session::handle_before_hello(protocol::RpcRequest request) {
    // A shutdown request is accepted without a hello. One with a different jsonrpc value falls
    // through and is judged as a hello.
    if (request.method == "system.shutdown" && request.jsonrpc == protocol::kJsonRpcVersion) {
        json::object ok;
        ok["ok"] = true;
        const GatewayReply acknowledged = success_reply(request.id, std::move(ok));
        const bool queued = co_await queue_reply(acknowledged);
        // The quit is requested only once its acknowledgement is queued, so a client whose
        // connection has failed does not stop the agent without an answer.
        if (!queued) {
            kLog.debug("gateway shutdown acknowledgement failed; quit not requested");
            co_return false;
        }
        if (context_->lifecycle) context_->lifecycle->request_full_quit();
        co_return true;
    }
    auto hello = protocol::ClientHello::deserialize(request);
    if (!hello.ok()) {
        // hello_done_ stays false after a rejection, so the client may try another hello on the
        // same connection.
        const GatewayReply rejected = hello_rejected_reply(request.id, std::move(hello).error());
        co_return co_await queue_reply(rejected);
    }
    co_return co_await accept_hello(std::move(request), std::move(hello).value());
}

// The capabilities are searched before the hello is moved away. The lanes exist before this
// returns, and the loop handles no other request in between, so hello_done_ being true implies
// that lanes_ is set for the next one.
net::awaitable<bool> Session::accept_hello(protocol::RpcRequest request, protocol::ClientHello hello) {
    hello_done_ = true;
    selection_client_ = std::find(hello.capabilities.begin(), hello.capabilities.end(), kSelectionCapability) !=
                        hello.capabilities.end();
    client_hello_ = std::move(hello);
    if (selection_client_ && transport() != nullptr && transport()->shell) {
        // Balanced by selection_client_left in close_sequence, which tests the same flag and
        // shell.
        co_await transport()->shell->selection_client_joined();
    }
    // Subscribed before the hello reply is queued: the client misses nothing published after it.
    std::optional<event_hub::EventReceiver> subscription;
    if (context_->hub) subscription.emplace(context_->hub->subscribe());
    lanes_ = std::make_unique<GatewayRequestLanes>(executor_, dispatcher_, call_context_,
                                                   std::make_shared<QueueLaneSink>(events_.first));
    if (subscription) coalescer_ = event_pump::start(executor_, std::move(*subscription), pump_queue_);
    const GatewayReply accepted = success_reply(request.id, service_hello());
    co_return co_await queue_reply(accepted);
}

json::value Session::service_hello() const {
    protocol::ServiceHello hello = transport() != nullptr ? transport()->identity : protocol::ServiceHello{};
    // Added to this session's copy of the identity, so sessions that are not on the local platform
    // do not announce it.
    if (local_platform_) hello.capabilities.emplace_back(kOpenTaskFilesCapability);
    return hello.to_value();
}

net::awaitable<bool> Session::serve_first_snapshot(protocol::RpcRequest request) {
    GatewayReply reply = co_await run_request(std::move(request), dispatcher_, call_context_);
    const bool queued = co_await queue_reply(reply);
    if (!queued) co_return false;
    // An error reply keeps the session open but leaves the intents untaken for a later snapshot.
    if (reply.is_error()) co_return true;
    // Published only after the snapshot reply is queued, so the client has its snapshot first.
    if (transport() != nullptr && transport()->shell) {
        std::optional<event_hub::EventHub> hub = context_->hub;
        // The callback borrows the local hub by reference, so it may be called only during this
        // call and must not be stored. Each task id is published as its own event: two waiting ids
        // give two events with one id each.
        transport()->shell->take_task_window_intents([&hub](std::string task_id) {
            if (!hub) return;
            std::vector<std::string> ids;
            ids.push_back(std::move(task_id));
            hub->publish(protocol::AgentEvent::capture_tasks_started(std::move(ids)));
        });
    }
    // Set even when there was no shell to ask, so later snapshots go through the lanes.
    intents_served_ = true;
    co_return true;
}

// Called once by run, on its early exit as well as its normal one, so each step allows for a part
// that was never started. The order matters: the writer is flushed while the socket still works,
// and the lanes are joined before the socket goes.
net::awaitable<void> Session::close_sequence() {
    // Nothing the session would still react to may hold up the writer or the lanes: replies not
    // yet taken are dropped from here on (their lanes then end as the session closes them).
    events_.second.close();
    // 1. The writer puts out what is queued (a close frame included), but not for ever.
    if (outgoing_) {
        // The sender is moved out and the member emptied, so this frame holds the last use of it
        // while the writer drains.
        event_pump::OutgoingSender last = std::move(*outgoing_);
        outgoing_.reset();
        co_await event_pump::close_and_join(std::move(last), std::move(pump_));
        // A writer stalled on a peer that reads nothing ends only with the socket.
        if (!pump_done_->load()) socket_->shutdown();
    }
    // 2. No more events are gathered.
    coalescer_ = event_pump::CoalescerGuard();
    // 3. The shell stops counting this desktop client.
    if (selection_client_ && transport() != nullptr && transport()->shell) {
        co_await transport()->shell->selection_client_left(intents_served_);
    }
    // 4. The lanes close.
    if (lanes_) {
        lanes_->close();
        // 5. Every lane finishes what it runs; their replies are dropped.
        const auto ends = co_await lanes_->join();
        for (const auto& end : ends) {
            // If lane 2 fails during the session, its event logs the failure and records 2, and
            // the join result for 2 is passed over here. A lane that fails only while closing is
            // logged here for the first time.
            if (end.failed && !reported_lanes_.contains(end.lane)) {
                kLog.error("gateway request lane failed during close", {{"error", end.error}});
            }
        }
    }
    // 6. The socket goes. The reader ends with it (it is not aborted while it waits on the socket);
    // the watches are aborted.
    socket_->shutdown();
    // The reader may be waiting for its acknowledgement and not on the socket, where the shutdown
    // alone would not wake it.
    reader_ack_->notify_one();
    for (auto& helper : helpers_) helper.abort();
}

}  // namespace

// ---- LiveGatewaySettings ----

LiveGatewaySettings::LiveGatewaySettings(std::string token, ports::EndpointToggles toggles)
    : LiveGatewaySettings(std::make_shared<agent::ports::CurrentTokenCell>(std::move(token)),
                          std::make_shared<agent::ports::ApiEndpointToggles>(toggles)) {}

// Both cells are shared with whoever else holds them, so a token replaced through another holder
// is the one the next credential check reads.
LiveGatewaySettings::LiveGatewaySettings(agent::ports::SharedTokenCell token, agent::ports::SharedApiEndpointToggles toggles)
    : token_(std::move(token)), toggles_(std::move(toggles)) {}

ports::EndpointToggles LiveGatewaySettings::toggles() const { return toggles_->load(); }

void LiveGatewaySettings::apply_toggles(const ports::EndpointToggles& toggles) { toggles_->store(toggles); }

std::string LiveGatewaySettings::current_token() const { return token_->read(); }

void LiveGatewaySettings::store_token(std::string token) { token_->replace(std::move(token)); }

void LiveGatewaySettings::signal_credential_change() { token_->signal_change(); }

// ---- Entry points ----

net::awaitable<bool> credential_still_valid(const GatewayContext& context, const SessionCredential& credential) {
    const auto principal = credential.principal();
    // A credential without a principal counts as revoked.
    if (!principal) co_return false;
    const GatewayTransportState* transport = context.transport.get();
    // The agent token is not compared again after admission, so such a session cannot be ended by
    // a credential check.
    if (std::holds_alternative<ClientPrincipal::AgentToken>(principal->value)) co_return true;
    if (const auto* access = std::get_if<ClientPrincipal::AccessKey>(&principal->value)) {
        if (transport == nullptr || !transport->live_settings) co_return false;
        const std::string current = transport->live_settings->current_token();
        // Both sides must be non-empty, or a cleared token would match an empty key. With key
        // "abc" and a current token of "abd" the session is refused, and the comparison time does
        // not show where they differ.
        co_return !access->key.empty() && !current.empty() && constant_time_equals(access->key, current);
    }
    // std::get throws if the principal is of another kind, so a new kind needs its own branch
    // above this line.
    const auto& device = std::get<ClientPrincipal::LinkedDevice>(principal->value);
    if (transport == nullptr || !transport->link) co_return false;
    auto verified = co_await transport->link->verify_control_credential(device.credential);
    // Verification must also name the same device: a credential that now resolves to another
    // device ends the session.
    co_return verified && *verified == device.device;
}

net::awaitable<void> serve_session(std::shared_ptr<api::http::WsConnection> socket, std::shared_ptr<const GatewayContext> context,
                                   async::ShutdownToken shutdown, std::shared_ptr<SessionCredential> credential,
                                   bool local_platform) {
    auto executor = co_await net::this_coro::executor;
    // The session is owned by this frame, which waits for run to finish, so it outlives its own
    // close sequence. Its helpers and lanes get the executor of the calling coroutine.
    auto session = std::make_shared<Session>(std::move(socket), std::move(context), std::move(shutdown),
                                             std::move(credential), local_platform, std::move(executor));
    co_await session->run();
}

}  // namespace quorvale::agent::gateway
