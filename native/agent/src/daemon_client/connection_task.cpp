// connection_task.cpp: the one task that owns the daemon link for the life of the agent.
// Find the endpoint, shake hands, serve calls and events, and on any failure launch, wait, stop
// a stale daemon or back off, as the failure's kind and the endpoint's source decide.
#include "daemon_client/connection_task.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "daemon_client/consumer.hpp"
#include "daemon_client/endpoint.hpp"
#include "daemon_client/handshake.hpp"
#include "daemon_client/stale_daemon.hpp"
#include "daemon_client/wire.hpp"

namespace quorvale::agent::daemon_client {

namespace {

using Kind = DaemonConnectError::Kind;

// How serve() ended. After dropped, go_live() tells the event consumer with a disconnected event;
// after queue_closed it skips that event and goes straight to the cleanup.
enum class LinkEnd { dropped, queue_closed };

// The failure data with which the task gives up on a daemon of the wrong kind.
protocol::RpcErrorData protocol_failure() {
    // Both stop branches of run() send this data when the stop helper answers give_up. It is not
    // retryable because the task ends right after sending it.
    return protocol::RpcErrorData{.code = protocol::RpcErrorCode::protocol_incompatible, .retryable = false};
}

// One instance lives as long as the task, so the members below carry the counters from one attempt
// to the next. What belongs to a single link is kept in the LinkState that go_live() creates, and
// goes away with it.
class Task {
public:
    explicit Task(ConnectionTask context) : ctx_(std::move(context)) {}

    net::awaitable<void> run();

private:
    // What step 3 decides for a failed attempt.
    struct Launch {
        // Set for TokenUnavailable. run() looks at it only after spawn_daemon() has answered
        // false, so a launch that did start something logs no warning.
        bool warn_not_ready = false;
        // The published endpoint answered, but not as this data directory's daemon.
        bool stale_endpoint = false;
    };
    struct BackOff {};
    struct StopLegacy {};
    struct StopIncompatible {};
    struct GiveUp {
        protocol::RpcErrorData data;
        // A view, not a copy: the text has to outlive the send in give_up(). The callers pass
        // string literals.
        std::string_view queue_gone_text;
    };
    using Decision = std::variant<Launch, BackOff, StopLegacy, StopIncompatible, GiveUp>;

    // Logs and chooses, but changes nothing: the counters, the sleeps and the supervisor calls
    // that follow from the choice are left to run().
    Decision decide(const DaemonConnectError& failure, const std::optional<ResolvedEndpoint>& endpoint) const;
    net::awaitable<bool> go_live(DaemonLink link);
    net::awaitable<LinkEnd> serve(LinkSocket& socket, LinkState& state);
    net::awaitable<bool> write_call(LinkSocket& socket, LinkState& state, DaemonCall call);
    net::awaitable<void> back_off();
    net::awaitable<void> give_up(protocol::RpcErrorData data, std::string_view queue_gone_text);
    void mark_down();
    // Reads the shared slot that read_published() fills. A lookup that finds no URL leaves the
    // slot as it was, so a log line may show the URL of an earlier attempt.
    std::string endpoint_text() const { return ctx_.paths.current_endpoint->read(); }

    ConnectionTask ctx_;
    // Position on the kBackoffSteps ladder. It returns to 0 on a good link and when a stop helper
    // reports the port released.
    std::uint64_t backoff_attempt_ = 0;
    // Handed to spawn_daemon() together with launch_count_. go_live() clears both, so launches
    // after a good link start from an empty record.
    std::optional<std::uint64_t> launch_generation_;
    std::uint64_t launch_count_ = 0;
    // Unlike the launch record, this and shutdown_requested_ are not reset by go_live(); they keep
    // what earlier stop attempts left in them for the life of the task.
    std::uint32_t legacy_stops_ = 0;
    bool shutdown_requested_ = false;
    std::uint64_t connections_ = 0;
};

Task::Decision Task::decide(const DaemonConnectError& failure, const std::optional<ResolvedEndpoint>& endpoint) const {
    // Empty when no endpoint was resolved. An empty optional equals no source, so the source tests
    // below are then all false.
    const auto source = endpoint ? std::optional(endpoint->source) : std::nullopt;
    switch (failure.kind) {
        case Kind::NotRunning:
            return Launch{false};
        // Also the value run() starts with, so a lookup that succeeds but knows no endpoint yet
        // ends here and leads to a launch.
        case Kind::TokenUnavailable:
            return Launch{true};
        // Covers an endpoint file that cannot be read or parsed as well as a failed connection.
        // Neither shows that a daemon is absent, so the answer is to wait rather than launch.
        case Kind::Failed:
            kLog.warn("daemon connection failed", {{"error", failure.text}, {"endpoint", endpoint_text()}});
            return BackOff{};
        case Kind::ProtocolIncompatible:
            return StopIncompatible{};
        // The source decides whose daemon this is. A published address may since have been taken
        // by another process, which must not be stopped, so a launch follows; on a default or
        // configured address the peer itself is stopped.
        case Kind::LegacyPeer:
            if (source == EndpointSource::published) {
                kLog.warn("the published quorvaled endpoint is held by another process; treating it as stale",
                          {{"endpoint", endpoint_text()}});
                return Launch{.stale_endpoint = true};
            }
            return StopLegacy{};
        case Kind::Rejected:
            break;
    }
    // A refused token is fatal only for a configured URL. A published endpoint counts as stale and
    // leads to a launch, and the default URL leads to a wait, since another daemon may rightly own
    // that port.
    if (failure.data.code == protocol::RpcErrorCode::unauthorized) {
        if (source == EndpointSource::published) {
            kLog.warn(
                "the process on the published quorvaled endpoint cannot prove daemon.token; treating the endpoint as "
                "stale",
                {{"endpoint", endpoint_text()}});
            return Launch{.stale_endpoint = true};
        }
        if (source == EndpointSource::default_url) {
            kLog.warn(
                "the default daemon port belongs to another quorvaled (another user or data directory); waiting for "
                "this data directory's quorvaled to publish its endpoint");
            return BackOff{};
        }
    }
    // Reached by a Rejected failure with any other code, and by unauthorized on a configured URL.
    // Trying again would meet the same answer, so the task ends.
    return GiveUp{failure.data, "daemon event consumer closed before fatal connection error"};
}

net::awaitable<void> Task::run() {
    // Values handed to coroutines are named: g++ 12 destroys some temporaries of a co_await
    // operand twice (braced aggregates, closures).
    const protocol::RpcErrorData protocol_failure_data = protocol_failure();
    for (;;) {
        // Sampled once per attempt and used twice: it keeps read_published() from offering the
        // default URL when the file is missing, and it keeps a stale endpoint from causing a
        // launch below.
        const bool running = co_await ctx_.supervisor->daemon_running();
        auto resolved = co_await read_published(ctx_.paths, running);

        std::optional<ResolvedEndpoint> endpoint;
        // This value stands when the lookup succeeds without finding an endpoint; the other paths
        // to decide() overwrite it.
        DaemonConnectError failure = DaemonConnectError::of(Kind::TokenUnavailable);
        if (!resolved.ok()) {
            failure = DaemonConnectError::failed(resolved.error());
        } else if (resolved.value()) {
            // Copied out of the lookup result so that decide() and the stop helpers still know the
            // source and URL after the handshake has failed.
            endpoint = *resolved.value();
            auto link = co_await handshake(*ctx_.connector, *ctx_.clock, endpoint->url, ctx_.paths.token,
                                           *ctx_.paths.http_access);
            if (link.ok()) {
                // go_live() put the ladder back to step 0, so the wait after a lost link is 1
                // second, unless the quick-exit limit has been reached in the meantime.
                const bool again = co_await go_live(std::move(link).value());
                if (!again) co_return;
                co_await back_off();
                continue;
            }
            failure = std::move(link).error();
        }

        const auto decision = decide(failure, endpoint);
        const std::optional<std::string> endpoint_url = endpoint ? std::optional(endpoint->url) : std::nullopt;
        if (const auto* launch = std::get_if<Launch>(&decision)) {
            // With a daemon of ours already running, a launch starts nothing, and the endpoint that
            // failed would be dialled again at once, for as long as the launch wait lasts: the
            // attempt backs off instead, and each failure is told once per step of the ladder.
            if (launch->stale_endpoint && running) {
                co_await back_off();
                continue;
            }
            const bool spawned = co_await ctx_.supervisor->spawn_daemon(launch_generation_, launch_count_);
            if (spawned) {
                // A short pause in place of back_off(): the ladder does not advance, and the next
                // turn looks up the endpoint again 50 ms later.
                co_await ctx_.clock->sleep_for(kLaunchPause);
                continue;
            }
            if (launch->warn_not_ready) {
                kLog.warn("vezazazoz is not ready yet: daemon.token or its published endpoint is missing",
                          {{"endpoint", endpoint_text()}});
            }
            co_await back_off();
        } else if (std::holds_alternative<BackOff>(decision)) {
            co_await back_off();
        } else if (std::holds_alternative<StopLegacy>(decision)) {
            // The supervisor is told before the stop begins, so it has heard of the stop by the
            // time the daemon goes away.
            ctx_.supervisor->stopping_daemon();
            const LegacyStop context{*ctx_.supervisor, *ctx_.connector, *ctx_.clock};
            const auto outcome = co_await stop_legacy_daemon(context, endpoint_url, legacy_stops_);
            if (outcome == StopOutcome::give_up) {
                co_await give_up(protocol_failure_data, "daemon event consumer closed before legacy-peer failure");
                co_return;
            }
            if (outcome == StopOutcome::port_released) {
                // With the port free there is nothing to wait for: the loop turns at once without
                // sleeping, and the next failure starts from the 1 second step.
                backoff_attempt_ = 0;
            } else {
                co_await back_off();
            }
        } else if (std::holds_alternative<StopIncompatible>(decision)) {
            ctx_.supervisor->stopping_daemon();
            const auto outcome = co_await stop_incompatible_daemon(ctx_.paths, *ctx_.connector, *ctx_.clock,
                                                                   endpoint_url, shutdown_requested_);
            if (outcome == StopOutcome::give_up) {
                co_await give_up(protocol_failure_data, "daemon event consumer closed before fatal protocol error");
                co_return;
            }
            if (outcome == StopOutcome::port_released) {
                backoff_attempt_ = 0;
            } else {
                co_await back_off();
            }
        } else {
            // The four other alternatives were tested above, so this get cannot throw. The
            // reference points into decision, which lives until the co_return.
            const auto& fatal = std::get<GiveUp>(decision);
            co_await give_up(fatal.data, fatal.queue_gone_text);
            co_return;
        }
    }
}

// Serves one good link to its end; false when the task must end (the projection is gone).
net::awaitable<bool> Task::go_live(DaemonLink link) {
    backoff_attempt_ = 0;
    ctx_.supervisor->reset_quick_exits();
    launch_generation_.reset();
    launch_count_ = 0;

    // Both flags are set before the new number is sent, so a caller woken by ready finds connected
    // already true.
    ctx_.signals->connected.store(true);
    ctx_.signals->connected_once.store(true);
    // Incremented before sending: the first good link sends 1, and each later link sends a number
    // the receivers have not seen.
    ctx_.ready.send(++connections_);

    LinkState state;
    // The closure holds its own shared_ptr to the supervisor, so it does not depend on the Task.
    state.quitting = [supervisor = ctx_.supervisor] { return supervisor->no_launch(); };
    // Epoch and cursor must be read before the snapshot is moved into the connected event below.
    // With a snapshot at sequence 40, early frames 39 and 40 are later skipped by consume_events()
    // as already contained, and 41 passes on.
    state.epoch = link.snapshot.epoch;
    state.cursor = link.snapshot.sequence;
    for (auto& frame : link.early_events) {
        // Events of another history than the snapshot's are not part of this link.
        if (frame.epoch == state.epoch) state.backlog.push_back(std::move(frame));
    }
    link.early_events.clear();

    auto connected = DaemonLinkEvent::connected(std::move(link.snapshot));
    // Sent before serve() starts, so the consumer has the snapshot before the first frame that
    // builds on it.
    auto announced = co_await ctx_.events.send(std::move(connected));
    if (!announced.ok()) {
        ctx_.signals->connected.store(false);
        ctx_.paths.http_access->replace(std::nullopt);
        co_await link.socket->close();
        co_return false;
    }

    const LinkEnd end = co_await serve(*link.socket, state);

    // These calls were written but not answered. Their ids mean something on this link only, so no
    // later link could complete them.
    fail_pending_calls(state.pending);
    co_await link.socket->close();
    link.socket.reset();

    if (end != LinkEnd::queue_closed) {
        auto disconnected = DaemonLinkEvent::disconnected(ctx_.supervisor->no_launch());
        auto dropped = co_await ctx_.events.send(std::move(disconnected));
        if (!dropped.ok()) {
            kLog.debug("daemon event consumer closed during disconnect");
            ctx_.signals->connected.store(false);
            ctx_.paths.http_access->replace(std::nullopt);
            co_return false;
        }
    }
    // Cleared before the queued calls are failed, so a caller that reacts to such a failure
    // already sees the link as down.
    ctx_.signals->connected.store(false);
    ctx_.paths.http_access->replace(std::nullopt);
    fail_queued_calls(ctx_.requests);
    co_return true;
}

net::awaitable<LinkEnd> Task::serve(LinkSocket& socket, LinkState& state) {
    auto wake = ctx_.signals->wake;
    // The callback has its own reference to the Notify, so it stays valid however long the socket
    // keeps it.
    socket.set_on_ready([wake] { wake->notify_one(); });
    auto& clock = *ctx_.clock;
    // Passes a frame on. While the event queue is full this waits, and the link is not read.
    auto pass_on = [&](protocol::EventFrame frame) -> net::awaitable<bool> {
        co_return co_await consume_events(std::move(frame), socket, state, ctx_.events, clock);
    };

    for (;;) {
        // Backlog frames are older than anything still unread on the socket, so they go first;
        // reading ahead of them would look like a sequence gap. Each is popped before it is passed
        // on, because a table reload inside pass_on() may append newer frames at the back.
        while (!state.backlog.empty()) {
            auto frame = std::move(state.backlog.front());
            state.backlog.pop_front();
            const bool passed = co_await pass_on(std::move(frame));
            if (!passed) co_return LinkEnd::dropped;
        }

        // Incoming messages come before outgoing calls: every message handled starts the loop
        // again, and a call is taken only when the backlog and the socket have nothing ready.
        if (auto message = socket.try_read()) {
            auto received = receive_loop(std::move(*message), state);
            if (std::holds_alternative<LinkLost>(received)) co_return LinkEnd::dropped;
            if (auto* response = std::get_if<protocol::RpcResponse>(&received)) {
                deliver_response(state.pending, std::move(*response));
            } else if (auto* frame = std::get_if<protocol::EventFrame>(&received)) {
                const bool passed = co_await pass_on(std::move(*frame));
                if (!passed) co_return LinkEnd::dropped;
            }
            continue;
        }

        auto call = ctx_.requests.try_recv();
        if (call.ok()) {
            const bool written = co_await write_call(socket, state, std::move(call).value());
            if (!written) co_return LinkEnd::dropped;
            continue;
        }
        // An empty queue is no end: only a closed one ends the link here, and otherwise the loop
        // goes on to wait.
        if (call.error() == async::ChannelErrc::closed) co_return LinkEnd::queue_closed;

        // The link keeps no time of its own: it waits, however long, for the engine's next frame
        // or the next call, each of which rings the wake.
        co_await wake->notified();
    }
}

net::awaitable<bool> Task::write_call(LinkSocket& socket, LinkState& state, DaemonCall call) {
    // Page requests in consumer.cpp draw from this same counter, which keeps their answers apart
    // from those to calls.
    const std::int64_t id = state.take_id();
    std::string text = request_text(protocol::RequestId(id), call.method, call.params);
    // A reused id (only possible at the counter's end) replaces, and so closes, the older entry.
    state.pending.insert_or_assign(id, std::move(call.reply));
    // Noted before the request is sent, so the mark is already in the link state when
    // receive_loop() reads the answer.
    if (call.result_as_text) state.text_results.insert(id);
    // The reply is already in pending at this point, so when the send fails, go_live() fails this
    // call together with the other unanswered ones.
    auto sent = co_await socket.write_text(std::move(text));
    if (!sent.ok()) {
        kLog.warn("daemon link dropped: request send failed", {{"error", sent.error()}});
        co_return false;
    }
    co_return true;
}

// Clears only the flag that callers see. The link's HTTP access is withdrawn by go_live().
void Task::mark_down() { ctx_.signals->connected.store(false); }

net::awaitable<void> Task::back_off() {
    mark_down();
    // The last index, used as a ceiling: attempts 0 to 4 wait 1, 2, 5, 15 and 30 seconds, and
    // attempt 7 is clamped to index 4 and waits 30 again.
    constexpr std::size_t kLast = std::size(kBackoffSteps) - 1;
    auto delay = std::chrono::duration_cast<async::Clock::duration>(
        std::chrono::seconds(kBackoffSteps[std::min<std::uint64_t>(backoff_attempt_, kLast)]));
    // From the third quick exit on, the wait is 120 seconds whatever the ladder says. The ladder
    // still advances below.
    if (ctx_.supervisor->quick_exits() >= kQuickExitLimit) {
        delay = kQuickExitBackoff;
        kLog.error("vezazazoz keeps exiting right after launch; see vezazazoz.stderr.log",
                   {{"retry_secs", std::chrono::duration_cast<std::chrono::seconds>(kQuickExitBackoff).count()}});
    }
    // Stops at the maximum, since wrapping to 0 would bring back the 1 second step.
    if (backoff_attempt_ < std::numeric_limits<std::uint64_t>::max()) ++backoff_attempt_;
    co_await ctx_.clock->sleep_for(delay);
}

net::awaitable<void> Task::give_up(protocol::RpcErrorData data, std::string_view queue_gone_text) {
    auto fatal = DaemonLinkEvent::fatal(std::move(data));
    // Sends the last event of the task. If the consumer is gone, a debug line is enough, because
    // every caller ends run() right after this.
    auto sent = co_await ctx_.events.send(std::move(fatal));
    if (!sent.ok()) kLog.debug(queue_gone_text);
    mark_down();
}

}  // namespace

// The context is taken by value and the Task sits in this coroutine's frame, so a detached run
// does not depend on anything in its caller's scope.
net::awaitable<void> connection_task(ConnectionTask context) {
    Task task(std::move(context));
    co_await task.run();
}

}  // namespace quorvale::agent::daemon_client
