// task.cpp: the settings-sync task: Idle, Halted, Cycling, Connecting, Connected, Resync pause
// and Back-off, one pass of the main loop at a time.
// The state lock is never held across a wait, a request or a cycle; every write goes through the
// session guard, so a write meant for an account that signed out meanwhile is dropped.
#include "sync/task.hpp"

#include <array>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/wait_any.hpp"
#include "base/text.hpp"
#include "cloud/event_stream.hpp"
#include "cloud/stream_flood.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/tape.hpp"
#include "sync/cycle.hpp"
#include "sync/log_target.hpp"

namespace quorvale::agent::sync {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Indexed by the count of earlier failures in plan_backoff; counts past the end stay on the last
// step.
constexpr std::chrono::seconds kBackoffLadder[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                   std::chrono::seconds(60), std::chrono::seconds(300)};

ConnectionEnd end_with(ConnectionEnd::Kind kind) { return ConnectionEnd{kind, std::nullopt}; }
// Ends of kind error always carry their error: SyncTask::run dereferences it without a test.
ConnectionEnd end_with_error(SyncError error) { return ConnectionEnd{ConnectionEnd::Kind::error, std::move(error)}; }
ConnectionEnd end_with_text(std::string text) { return end_with_error(SyncError::protocol(std::move(text))); }

// Null for an empty frame and for hub events of other kinds, which callers skip.
const protocol::AgentEvent* agent_event_of(const event_hub::SharedEventFrame& frame) {
    return frame ? std::get_if<protocol::AgentEvent>(&frame->event.event) : nullptr;
}

// What the sync task waits for on the hub besides its wakes: a sign-in, or the cloud connected.
enum class HubCue { sign_in, cloud_connected };

// Takes what the hub has queued: true once it held the cue, or when the subscription lagged
// (the cue may be among what it lost; for the connection the tables tell). `open` turns false
// once the hub is gone, which disables the wait on it.
bool cue_queued(event_hub::EventReceiver& events, const event_hub::EventHub& hub, HubCue cue, bool& open) {
    // Reads until the queue is empty or a cue turns up, so events that are not the cue do not wake
    // the task again one by one.
    for (;;) {
        auto next = events.try_recv();
        if (!next) {
            if (next.error().kind == async::ChannelErrc::closed) open = false;
            if (next.error().kind != async::ChannelErrc::lagged) return false;
            if (cue == HubCue::sign_in) return true;
            // The lost events may have held the connection change, so the current state is read
            // from the hub's tables. If it is not connected, the loop goes on with what is still
            // queued.
            if (hub.lock().tables().view().cloud_connection.state == protocol::CloudConnectionState::connected) return true;
            continue;
        }
        const auto* event = agent_event_of(next.value());
        if (event == nullptr) continue;
        if (cue == HubCue::sign_in) {
            const auto* session = event->get_if<protocol::AgentEventKind::session_changed>();
            // The event also announces a sign-out, with an empty session, and that is no cue.
            if (session && *session) return true;
        } else {
            const auto* connection = event->get_if<protocol::AgentEventKind::cloud_connection_changed>();
            if (connection && connection->state == protocol::CloudConnectionState::connected) return true;
        }
    }
}

// Owns the loop and what must outlast one pass: the hub subscription, the failure count and
// whether the hub is still open. The rest is read again on each pass, so a wait need only end for
// a change of account or flags to take effect.
class SyncTask {
public:
    SyncTask(std::shared_ptr<const SyncContext> context, async::ShutdownToken shutdown)
        : context_(std::move(context)), shutdown_(std::move(shutdown)), events_(context_->hub.subscribe()) {}

    net::awaitable<void> run() {
        for (;;) {
            if (shutdown_.is_cancelled()) co_return;
            // Read before the sign-in check. If the account changes after this point, the writes
            // guarded by this number are dropped and the next pass starts with the new one.
            const std::uint64_t generation = client().current_generation();
            const bool signed_in = co_await client().is_signed_in();
            if (!signed_in) {
                const bool stopping = co_await idle_wait(generation);
                if (stopping) co_return;
                continue;
            }
            // Comes before the flags are read, so a fresh sign-in goes on to a cycle in this same
            // pass.
            co_await enable_after_sign_in(generation);
            bool enabled = false;
            bool halted = false;
            {
                // The flags are copied out so the lock is gone before any of the waits below.
                auto locked = co_await context_->store.lock();
                enabled = locked->sync.enabled;
                halted = locked->sync.halted;
            }
            if (!enabled) {
                const bool stopping = co_await idle_wait(generation);
                if (stopping) co_return;
                continue;
            }
            if (halted) {
                const bool stopping = co_await halted_wait(generation);
                if (stopping) co_return;
                continue;
            }
            // A full cycle comes before the stream opens, to catch up on changes made while no
            // stream was listening.
            auto cycled = co_await run_cycle(*context_, generation);
            if (!cycled) {
                const bool stopping = co_await failure(cycled.error(), generation, std::nullopt);
                if (stopping) co_return;
                continue;
            }
            // Measured from before the request, and passed to failure() so a connection that
            // lasted can reset the back-off. A failed cycle above passes no time, so it can never
            // reset it.
            const auto connected_at = clock().now();
            std::string device_id;
            {
                auto locked = co_await context_->store.lock();
                device_id = locked->device_id;
            }
            auto opened = co_await cloud::open_event_stream(
                client(), "/api/v1/sync/events?deviceId=" + cloud::url_encode_component(device_id),
                client().current_generation());
            if (!opened) {
                const bool stopping =
                    co_await failure(SyncError::cloud(std::move(opened).error()), generation, connected_at);
                if (stopping) co_return;
                continue;
            }
            // Declared outside the scope so it outlives the stream, which is closed before the
            // disconnected state is published or a back-off begins.
            ConnectionEnd end;
            {
                http_client::ResponseStream stream = std::move(opened).value();
                co_await set_connected(generation, true);
                // Remembered so the connection can tell a renewed session of the same account,
                // which it survives, from a switch to another one.
                const auto account = co_await client().current_account_id();
                const ConnectionPorts ports = bind_ports(stream, generation);
                end = co_await run_connection(ports, clock(), events_, *context_->sync_wake, shutdown_, account);
            }
            co_await set_connected(generation, false);
            switch (end.kind) {
                case ConnectionEnd::Kind::stop: co_return;
                // No delay here: the flags or the account changed, and the top of the loop picks
                // the matching wait.
                case ConnectionEnd::Kind::recheck: continue;
                case ConnectionEnd::Kind::resync: {
                    const bool stopping = co_await resync_pause(generation);
                    if (stopping) co_return;
                    continue;
                }
                case ConnectionEnd::Kind::error: {
                    const bool stopping = co_await failure(*end.error, generation, connected_at);
                    if (stopping) co_return;
                    continue;
                }
            }
        }
    }

private:
    const cloud::CloudApiClient& client() const { return context_->client; }
    async::Clock& clock() const { return *context_->clock; }

    // The ports hold `this` and the stream by reference, so they must not outlive the pass that
    // opened the stream; run() declares the stream first for that reason. The cycle and the
    // session check are bound to this pass's generation, while may_sync_now, is_signed_in and
    // stored_revision look at the current state.
    ConnectionPorts bind_ports(http_client::ResponseStream& stream, std::uint64_t generation) {
        ConnectionPorts ports;
        ports.next_chunk = cloud::chunks_of(stream);
        ports.run_cycle = [this, generation]() { return sync::run_cycle(*context_, generation); };
        ports.may_sync_now = [this]() { return may_sync_now(); };
        ports.check_session = [this, generation]() -> net::awaitable<Result<void, SyncError>> {
            auto checked = co_await client().check_session(generation);
            if (!checked) co_return Err(SyncError::cloud(std::move(checked).error()));
            co_return Result<void, SyncError>{};
        };
        ports.stored_revision = [this]() -> net::awaitable<std::uint64_t> {
            auto locked = co_await context_->store.lock();
            co_return locked->sync.revision;
        };
        ports.is_signed_in = [this]() { return client().is_signed_in(); };
        return ports;
    }

    net::awaitable<bool> may_sync_now() {
        {
            // The lock is dropped before the sign-in check, which is itself a wait.
            auto locked = co_await context_->store.lock();
            if (!locked->sync.enabled || locked->sync.halted) co_return false;
        }
        co_return co_await client().is_signed_in();
    }

    net::awaitable<void> set_connected(std::uint64_t generation, bool connected) {
        auto checked = co_await client().check_session(generation);
        if (!checked) {
            kLog.debug("discarding stale sync connection state", {{"error", checked.error().message}});
            co_return;
        }
        auto& state = *checked.value();
        // No event goes out when nothing changed. idle_wait calls this on every round, so
        // subscribers would otherwise get a repeat each time.
        if (state.sync.connected == connected) co_return;
        state.sync.connected = connected;
        context_->hub.publish(protocol::AgentEvent::sync_changed(state.sync));
    }

    // Sync switches on after a sign-in unless the user switched it off.
    net::awaitable<void> enable_after_sign_in(std::uint64_t generation) {
        bool changed = false;
        {
            auto checked = co_await client().check_session(generation);
            if (!checked) {
                kLog.warn("enabling config sync after login failed", {{"error", checked.error().message}});
                co_return;
            }
            auto& state = *checked.value();
            if (!state.sync.enabled && !state.sync_user_disabled) {
                state.sync.enabled = true;
                context_->hub.publish(protocol::AgentEvent::sync_changed(state.sync));
                changed = true;
            }
        }
        if (!changed) co_return;
        // A failed save is only logged: sync stays enabled in memory and the pass continues.
        if (auto saved = co_await persist_state(*context_); !saved) {
            kLog.warn("enabling config sync after login failed", {{"error", saved.error().display()}});
        }
    }

    enum class Woken { stop, bell, deadline, cue };

    // One wait on the token, `bell`, the deadline when there is one and `cue` on the hub: in a race
    // of them each hub event would resume a branch, and the branches that lose end by unwinding.
    net::awaitable<Woken> wait_for(async::WakeSignal& bell, std::optional<async::Clock::time_point> deadline,
                                   HubCue cue) {
        // Hub events that are not the cue come back here. The deadline is a fixed point in time,
        // so such events never lengthen the wait.
        for (;;) {
            // Indices as with the hub's source: token, bell, hub, deadline.
            std::size_t woken = 0;
            if (hub_open_ && deadline) {
                woken = co_await async::wait_any_until(clock(), *deadline, shutdown_.cancelled_source(),
                                                       bell.rung_source(), events_.readable_source());
            } else if (hub_open_) {
                woken = co_await async::wait_any(shutdown_.cancelled_source(), bell.rung_source(),
                                                 events_.readable_source());
            } else if (deadline) {
                woken = co_await async::wait_any_until(clock(), *deadline, shutdown_.cancelled_source(),
                                                       bell.rung_source());
                // Without the hub the deadline is the third source and comes back as 2, the hub's
                // number in the full list. It is moved to 3, or the code below would take it for a
                // hub event.
                if (woken == 2) woken = 3;
            } else {
                woken = co_await async::wait_any(shutdown_.cancelled_source(), bell.rung_source());
            }
            if (woken == 0) co_return Woken::stop;
            if (woken == 1) co_return Woken::bell;
            if (woken == 3) co_return Woken::deadline;
            if (cue_queued(events_, context_->hub, cue, hub_open_)) co_return Woken::cue;
        }
    }

    // True when the task stops.
    net::awaitable<bool> idle_wait(std::uint64_t generation) {
        co_await set_connected(generation, false);
        // A raise that came before this wait is used up here, and the caller rereads the state at
        // once.
        if (context_->sync_wake->take()) co_return false;
        const auto woken = co_await wait_for(*context_->sync_wake, clock().now() + kIdleWait, HubCue::sign_in);
        // Clears the bell whichever source won, since the next pass starts from fresh state anyway
        // and a leftover raise would only cut a later wait short.
        context_->sync_wake->take();
        co_return woken == Woken::stop;
    }

    // Has no deadline: a halted sync stays so until a resume, a sign-in or shutdown. After a bell
    // the main loop reads the halted flag again and returns here if it is still set.
    net::awaitable<bool> halted_wait(std::uint64_t generation) {
        if (context_->sync_resume->take()) co_return false;
        const auto woken = co_await wait_for(*context_->sync_resume, std::nullopt, HubCue::sign_in);
        if (woken == Woken::stop) co_return true;
        if (woken == Woken::bell && !context_->sync_resume->take()) co_return false;
        // Uses the generation current now and not the one passed in, because the sign-in that woke
        // this wait may have started a new session.
        if (woken == Woken::cue) co_await resume(*context_, client().current_generation());
        (void)generation;
        co_return false;
    }

    net::awaitable<bool> resync_pause(std::uint64_t generation) {
        kLog.info("sync SSE asked for resync; reloading everything");
        {
            auto checked = co_await client().check_session(generation);
            if (!checked) {
                kLog.debug("discarding stale sync resync request", {{"error", checked.error().message}});
            } else {
                // Both are reset together under the guard, so the next cycle starts from revision
                // 0 as if nothing had been pulled yet.
                checked.value()->sync.revision = 0;
                checked.value()->sync_pulled = false;
            }
        }
        // The pause keeps a server that repeats its resync request from driving full reloads back
        // to back. Index 0 is the token and 1 the deadline; sync_wake does not cut it short.
        const std::size_t woken = co_await async::wait_any_until(clock(), clock().now() + kResyncPause, shutdown_.cancelled_source());
        co_return woken == 0;
    }

    // Records the failure and waits its back-off; true when the task stops.
    net::awaitable<bool> failure(const SyncError& error, std::uint64_t generation,
                                 std::optional<async::Clock::time_point> connected_at) {
        // The error is recorded before the wait, so the status shows it during the whole back-off.
        co_await on_cycle_error(error, *context_, generation);
        std::optional<std::chrono::steady_clock::duration> connected_for;
        if (connected_at) connected_for = clock().now() - *connected_at;
        const BackoffPlan plan = plan_backoff(error.reason(), failures_, connected_for);
        failures_ = plan.failures_after;
        // The main loop runs again without a wait and reads the flags afresh.
        if (plan.immediate) co_return false;
        const auto deadline = clock().now() + plan.delay;
        if (plan.until_cloud_connected) {
            // Besides the deadline and the wake, a hub event that the cloud is connected ends this
            // wait early.
            const auto woken = co_await wait_for(*context_->sync_wake, deadline, HubCue::cloud_connected);
            context_->sync_wake->take();
            co_return woken == Woken::stop;
        }
        const auto woken = co_await async::wait_any_until(clock(), deadline, shutdown_.cancelled_source(),
                                                          context_->sync_wake->rung_source());
        context_->sync_wake->take();
        co_return woken == 0;
    }

    // Must stay declared before events_: members are initialised in declaration order, and events_
    // subscribes through context_, the constructor's parameter being moved from by then.
    std::shared_ptr<const SyncContext> context_;
    async::ShutdownToken shutdown_;
    event_hub::EventReceiver events_;
    // Survives from pass to pass. A successful cycle does not reset it; only a failure after a
    // connection of at least kStableConnection starts the ladder again.
    std::uint64_t failures_ = 0;
    // Goes false once and never back, after which wait_for leaves the hub out of its sources.
    bool hub_open_ = true;
};

// What a line read once asks of the sync: only "data:" lines carry an event, whose `kind`
// "cdn_config" is ignored, `type` "resync" reloads everything and `revision` names the server's
// revision.
LineMeaning meaning_of(cloud::StreamLine line) {
    LineMeaning meaning;
    switch (line.kind) {
        case cloud::StreamLine::Kind::other: return meaning;
        case cloud::StreamLine::Kind::not_utf8: meaning.action = LineAction::not_utf8; return meaning;
        case cloud::StreamLine::Kind::not_json:
            meaning.action = LineAction::not_json;
            meaning.error = std::move(line.error);
            return meaning;
        case cloud::StreamLine::Kind::event: break;
    }
    const auto* object = line.event.body.if_object();
    if (object == nullptr) return meaning;
    // Tested before the type, so a "cdn_config" event is ignored even if its type is "resync".
    if (const auto* kind = object->if_contains("kind"); kind && kind->is_string() && kind->get_string() == "cdn_config") {
        return meaning;
    }
    if (line.event.type == "resync") {
        meaning.action = LineAction::resync;
        return meaning;
    }
    if (const auto* revision = object->if_contains("revision")) {
        // The parser gives 7 as a signed integer and uses the unsigned kind only for values above
        // the signed range, so both are accepted. Negative numbers, 7.0 and strings name no
        // revision and the line is skipped.
        if (revision->is_uint64() || (revision->is_int64() && revision->get_int64() >= 0)) {
            meaning.action = LineAction::revision;
            meaning.revision = revision->is_uint64() ? revision->get_uint64() : static_cast<std::uint64_t>(revision->get_int64());
        }
    }
    return meaning;
}

// What the lines of one chunk ask for: go on (with one cycle when any revision line named a
// revision other than the stored one), or how the connection ends. Revision lines coalesce: the
// pull that follows fetches everything newer, however many lines announced it.
struct ChunkLines {
    // Wins over `pull`: run_connection looks at it first, so a pull asked for earlier in the same
    // chunk is dropped when a later line ends the connection.
    std::optional<ConnectionEnd> end;
    bool pull = false;
};

// The brake and the run of unreadable lines belong to the connection: they span its chunks.
struct LineGuards {
    cloud::StreamFloodBrake flood;
    cloud::UnreadableRun unreadable;
};

net::awaitable<ChunkLines> handle_lines(const ConnectionPorts& ports, async::Clock& clock,
                                        cloud::EventStreamSession& stream, LineGuards& guards) {
    ChunkLines out;
    // Read at the first revision line and kept for the chunk, so many revision lines take the lock
    // once.
    std::optional<std::uint64_t> stored;
    bool session_checked = false;
    for (;;) {
        // The sync's stream takes a line that arrives whole whatever its length, so no line ends it.
        auto next = stream.next_line();
        if (!next || !next.value()) break;
        std::optional<std::string> line = std::move(next).value();
        // Counted before the line is parsed or the session checked, so lines that carry nothing
        // count too and a flood costs little work per line.
        if (!guards.flood.admits(clock.now())) {
            out.end = end_with_text(fmt::format("sync SSE flood: more than {} lines a second", cloud::kStreamFloodLines));
            co_return out;
        }
        // Once per chunk is enough here, and a chunk without a complete line costs no check. A
        // stale session ends the connection before any line is acted on.
        if (!session_checked) {
            if (auto current = co_await ports.check_session(); !current) {
                out.end = end_with_error(std::move(current).error());
                co_return out;
            }
            session_checked = true;
        }
        cloud::StreamLine read = cloud::read_stream_line(std::move(*line));
        // Asked for every line, readable ones included, and before `read` is moved from below.
        // Only the first unreadable line of a run is logged, so a broken stream cannot fill the
        // log.
        const bool logged = guards.unreadable.first_of_run(read);
        LineMeaning meaning = meaning_of(std::move(read));
        switch (meaning.action) {
            case LineAction::skip: break;
            case LineAction::not_utf8:
                if (logged) kLog.warn("sync SSE line is not UTF-8; skipped");
                break;
            case LineAction::not_json:
                if (logged) kLog.warn("sync SSE event is not JSON; skipped", {{"error", meaning.error}});
                break;
            case LineAction::resync:
                out.end = end_with(ConnectionEnd::Kind::resync);
                co_return out;
            case LineAction::revision:
                if (!stored) stored = co_await ports.stored_revision();
                // Any difference asks for a pull, a lower number too. With 40 stored, lines naming
                // 40, 41 and 42 give one pull, and a lone 40 gives none.
                if (*stored != meaning.revision) out.pull = true;
                break;
        }
    }
    co_return out;
}

}  // namespace

// Pure arithmetic on its arguments, which failure() stores back. With no stable connection, counts
// 0, 1, 2 and 3 wait 5, 15, 60 and 300 seconds, and later ones stay at 300. A count of 7 after a
// stable connection drops to 0, waits 5 seconds and leaves 1.
BackoffPlan plan_backoff(std::optional<protocol::ErrorReason> reason, std::uint64_t failures,
                         std::optional<std::chrono::steady_clock::duration> connected_for) {
    BackoffPlan plan;
    plan.failures_after = failures;
    // Returns before the count is touched, so this error neither climbs the ladder nor resets it.
    if (reason == protocol::ErrorReason::device_untrusted) {
        plan.immediate = true;
        return plan;
    }
    if (connected_for && *connected_for >= kStableConnection) plan.failures_after = 0;
    // Has its own fixed wait and does not raise the count, so a later ordinary failure continues
    // from where the ladder stood.
    if (reason == protocol::ErrorReason::online_device_limit) {
        plan.delay = kDeviceLimitWait;
        plan.until_cloud_connected = true;
        return plan;
    }
    constexpr std::size_t kLast = std::size(kBackoffLadder) - 1;
    plan.delay = kBackoffLadder[std::min<std::uint64_t>(plan.failures_after, kLast)];
    // Stops at the maximum, since a wrap to 0 would send the ladder back to its first step.
    if (plan.failures_after != std::numeric_limits<std::uint64_t>::max()) ++plan.failures_after;
    return plan;
}

LineMeaning read_line(std::string_view line) { return meaning_of(cloud::read_stream_line(std::string(line))); }

// Serves one open stream until something ends it, and reports why instead of waiting or retrying
// itself. Each pass picks one source by number: 0 token, 1 idle deadline, 2 hub, 3 wake, 4 stream
// chunk. It handles that source fully before the next pass, so cycles never overlap within a
// connection.
net::awaitable<ConnectionEnd> run_connection(const ConnectionPorts& ports, async::Clock& clock,
                                             event_hub::EventReceiver& events, WakeSignal& wake,
                                             const async::ShutdownToken& shutdown,
                                             const std::optional<std::string>& stream_account) {
    cloud::EventStreamSession stream(ports.next_chunk, "sync");
    LineGuards guards{.flood = cloud::StreamFloodBrake(clock.now()), .unreadable = {}};
    // Only a chunk moves this on; hub events and wake-ups do not, so a silent stream still times
    // out while the rest of the agent is busy.
    auto idle_deadline = clock.now() + kStreamIdleLimit;
    // A read that loses the race may still have taken its chunk off the stream; the session keeps
    // it and its outcome waits here, so nothing read is dropped. The other inputs only signal
    // readiness and lose nothing.
    std::optional<Result<void, cloud::StreamStop>> read_ahead;
    auto read_next = [&]() -> net::awaitable<void> {
        auto piece = co_await stream.read();
        // A read stopped because another input won ends in an error that says only that.
        const auto state = co_await net::this_coro::cancellation_state;
        // Kept are every success, every other kind of stop, and a failed read when nothing
        // cancelled it. Only a read failure under cancellation is dropped; kept, it would end a
        // healthy connection each time a hub event won the race.
        if (piece.ok() || piece.error().kind != cloud::StreamStop::Kind::read_failed ||
            state.cancelled() == net::cancellation_type::none) {
            read_ahead = std::move(piece);
        }
    };
    for (;;) {
        // A raise that came while something else was handled is taken here, rung or not.
        std::size_t source = 3;
        std::optional<Result<void, cloud::StreamStop>> chunk;
        if (read_ahead) {
            source = 4;
        } else if (!wake.take()) {
            // Sources in the order: token, idle deadline, hub, wake-up, stream. Those that only
            // signal readiness share one wait; the read runs beside it.
            if (shutdown.is_cancelled() || clock.now() < idle_deadline) {
                auto ready = co_await (async::wait_any_until(clock, idle_deadline, shutdown.cancelled_source(),
                                                             events.readable_source(), wake.rung_source()) ||
                                       read_next());
                // Maps the wait's own indices (token, hub, wake, deadline) to the source numbers:
                // index 1, the hub, becomes 2, and index 3, the deadline, becomes 1.
                static constexpr std::array<std::size_t, 4> kSourceOf = {0, 2, 3, 1};
                source = ready.index() == 0 ? kSourceOf[std::get<0>(ready)] : 4;
            } else {
                source = 1;
            }
            // What won besides a chunk that came too is still pending and taken on the next pass.
            if (read_ahead && source != 0) source = 4;
            // A ring alone is not enough: another holder of the signal may have taken the raise
            // already, and then there is nothing to do.
            if (source == 3 && !wake.take()) continue;
        }
        if (source == 4) {
            chunk = std::move(read_ahead);
            // Needed because a moved-from optional still holds a value; without the reset the next
            // pass would see source 4 again and handle an empty shell.
            read_ahead.reset();
        }
        switch (source) {
            case 0: co_return end_with(ConnectionEnd::Kind::stop);
            case 1: co_return end_with_text("sync SSE idle timeout");
            case 2: {
                auto next = events.try_recv();
                if (!next) {
                    if (next.error().kind == async::ChannelErrc::closed) co_return end_with_text("agent event hub closed");
                    if (next.error().kind == async::ChannelErrc::lagged) {
                        // The lost events may have included a sign-out, so the sign-in state is
                        // asked for directly.
                        const bool signed_in = co_await ports.is_signed_in();
                        if (!signed_in) co_return end_with(ConnectionEnd::Kind::recheck);
                    }
                    continue;
                }
                const auto* event = agent_event_of(next.value());
                if (event == nullptr) continue;
                if (const auto* session = event->get_if<protocol::AgentEventKind::session_changed>()) {
                    // An empty session is a sign-out. If no account was known when the stream
                    // opened, there is nothing to compare and any signed-in session keeps the
                    // connection.
                    if (!*session || (stream_account && (*session)->user.id != *stream_account)) {
                        co_return end_with(ConnectionEnd::Kind::recheck);
                    }
                }
                continue;
            }
            case 3: {
                const bool may_sync = co_await ports.may_sync_now();
                if (!may_sync) co_return end_with(ConnectionEnd::Kind::recheck);
                // Gathers quick successive edits into one cycle. Only shutdown interrupts it.
                const std::size_t paused = co_await async::wait_any_until(clock, clock.now() + kWakeDebounce, shutdown.cancelled_source());
                if (paused == 0) co_return end_with(ConnectionEnd::Kind::stop);
                // Asked again because sync may have been switched off or halted, or the user
                // signed out, during the pause.
                const bool may_sync_still = co_await ports.may_sync_now();
                if (!may_sync_still) co_return end_with(ConnectionEnd::Kind::recheck);
                auto cycled = co_await ports.run_cycle();
                if (!cycled) co_return end_with_error(std::move(cycled).error());
                continue;
            }
            default: break;
        }
        // The end of the stream and read errors both arrive here and become a protocol error,
        // which SyncTask::run answers with a back-off.
        if (!*chunk) co_return end_with_text(std::move(chunk->error().text));
        idle_deadline = clock.now() + kStreamIdleLimit;
        ChunkLines asked = co_await handle_lines(ports, clock, stream, guards);
        if (asked.end) co_return std::move(*asked.end);
        if (asked.pull) {
            // The lines were read under a checked session, but sync may have been disabled or
            // halted since, so the flags are asked before the cycle starts.
            const bool may_sync = co_await ports.may_sync_now();
            if (!may_sync) co_return end_with(ConnectionEnd::Kind::recheck);
            auto cycled = co_await ports.run_cycle();
            if (!cycled) co_return end_with_error(std::move(cycled).error());
        }
    }
}

// The SyncTask lives in this coroutine's frame, which keeps the `this` held by run() and its ports
// valid until the loop returns.
net::awaitable<void> task(std::shared_ptr<const SyncContext> context, async::ShutdownToken shutdown) {
    SyncTask running(std::move(context), std::move(shutdown));
    co_await running.run();
}

}  // namespace quorvale::agent::sync
