// service.hpp: the inside of the remote-task service: the stream reader, the presence loop, the
// session loop and the hub watch, each over a small set of ports so that the agent binds them to
// the cloud client, the daemon's mirrored tasks and the hub, and tests to fakes on a manual clock.
// All of them run inside the service's one task and meet only at their waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/wake_signal.hpp"
#include "base/result.hpp"
#include "cloud/event_stream.hpp"
#include "event_hub/event_hub.hpp"
#include "http_client/http_client.hpp"
#include "protocol/remote_task.hpp"
#include "protocol/task.hpp"
#include "remote/context.hpp"

namespace quorvale::agent::remote {

// A line of the stream, its line feed included, may be this long.
inline constexpr std::size_t kRemoteLineLimit = cloud::kStreamLineLimit;
// Lines the reader may queue ahead of the session loop; it waits while this many are queued.
inline constexpr std::size_t kLineQueueCapacity = 16;
inline constexpr std::chrono::seconds kRosterTick{5};
inline constexpr std::chrono::seconds kStatusTick{1};
inline constexpr std::chrono::seconds kSignedOutWait{30};
inline constexpr std::chrono::seconds kOfflineWait{30};
inline constexpr std::chrono::seconds kReconnectPause{1};
// A connection attempt that lasted this long before it failed starts the back-off afresh.
inline constexpr std::chrono::seconds kStableAttempt{60};
// Status ticks without its local task after which a bound remote task is given up.
inline constexpr std::uint8_t kMissingTickLimit = 3;

// The queued lines, each read once.
using LineSender = async::Sender<cloud::StreamLine>;
using LineReceiver = async::Receiver<cloud::StreamLine>;

// ---- the cloud connection as published ----

// The record publish_cloud_connection compares and publishes.
protocol::CloudConnectionDto cloud_connection_record(protocol::CloudConnectionState state, const RemoteError* error);

// ---- outcome of one connection ----

// The delay before the next connection attempt for a quick failure after `failures` earlier ones.
std::chrono::seconds backoff_delay(std::uint64_t failures);

// What the service does once a connection attempt ended (the session still being the same).
struct OutcomePlan {
    bool next_pass_now = false;  // Shutdown, SessionChanged: no publication, no wait
    std::optional<RemoteError> published_error;  // reconnecting is published with this (or none)
    bool warn_offline = false;   // log "this device was taken offline by another device"
    bool warn_failed = false;    // log "remote task connection failed" with the error
    bool halted = false;         // the next pass does not publish connecting / reconnecting
    std::chrono::seconds delay{0};
    std::uint64_t failures_after = 0;
};
// `attempt_age` is how long ago the attempt began; nothing when the clock cannot tell.
OutcomePlan plan_outcome(const StreamEnd& end, std::uint64_t failures,
                         std::optional<async::Clock::duration> attempt_age);

// ---- the stream reader ----

struct ReaderPorts {
    cloud::ChunkSource next_chunk;
    // "session.revoked" and "presence.kicked", handled before the lines still queued.
    std::function<net::awaitable<RemoteResult<EventOutcome>>(cloud::StreamEvent)> handle_event;
    // Completes once the account session of the connection has ended.
    std::function<net::awaitable<void>()> session_ended;
};

// Splits the body into lines: connection events handled at once, "device.updated" and
// "presence" raise `roster`, every other data line queued for the session loop (`queued` is
// raised after each). Ends only with how the connection ends.
net::awaitable<StreamEnd> read_event_stream(const ReaderPorts& ports, async::Clock& clock,
                                            std::chrono::seconds idle_timeout, LineSender& lines,
                                            async::WakeSignal& queued, async::WakeSignal& roster);

// ---- the presence loop ----

// POSTs presence at once and every `interval`; each success raises both signals. Ends with
// Reconnect for "presence_connection_missing", Failed for any other failure.
net::awaitable<StreamEnd> run_presence(std::function<net::awaitable<Result<void, CloudError>>()> send_presence,
                                       async::Clock& clock, std::chrono::seconds interval,
                                       async::WakeSignal& first_presence, async::WakeSignal& roster);

// ---- the session loop ----

// The remote status a local (daemon) task status is reported as.
protocol::RemoteTaskStatus remote_status_of(std::int32_t local_status);
// The local task downloads (the engine reports a live speed for it).
bool is_active_local_status(std::int32_t local_status);
// One item of the progress report.
json::object progress_item(const std::string& remote_id, const protocol::TaskDto& local, std::int64_t speed);

struct SessionPorts {
    std::function<net::awaitable<RemoteResult<EventOutcome>>(cloud::StreamEvent)> handle_event;
    // True when the roster was published.
    std::function<net::awaitable<bool>()> refresh_roster;
    std::function<net::awaitable<RemoteResult<void>>()> refresh_remote_tasks;
    std::function<net::awaitable<void>()> rebuild_bindings;
    std::function<net::awaitable<void>()> accept_pending;
    // The daemon's tasks; nothing while the daemon is not connected.
    std::function<std::optional<std::vector<protocol::TaskDto>>()> daemon_tasks;
    // remote task id -> local task id, read under the session guard.
    std::function<net::awaitable<RemoteResult<std::map<std::string, std::string>>>()> bindings;
    // The session guard, passed and released.
    std::function<net::awaitable<RemoteResult<void>>()> check_session;
    std::function<net::awaitable<RemoteResult<void>>(std::string, protocol::RemoteTaskStatus, std::optional<std::string>,
                                                     std::optional<protocol::TaskDto>)>
        report_status;
    std::function<net::awaitable<void>(std::string)> remove_binding;
    std::function<net::awaitable<RemoteResult<void>>(json::value)> send_progress;
};

struct SessionInputs {
    LineReceiver lines;
    async::WakeSignal* queued = nullptr;  // raised after every queued line and when the queue closes
    async::WakeSignal* roster = nullptr;
    async::WakeSignal* first_presence = nullptr;
    const bool* live = nullptr;
    std::shared_ptr<SessionRecordCell> record;
};

// The per-connection work: lines, roster refreshes, the task list, acceptance and the 1-second
// status and progress tick. Drained once the queue has closed and every line was handled.
net::awaitable<StreamEnd> run_session(const SessionPorts& ports, SessionInputs inputs, async::Clock& clock);

// One status and progress tick; its failure is what the tick logs.
net::awaitable<RemoteResult<void>> status_tick(const SessionPorts& ports, SessionRecordCell& record);

// ---- the hub watch ----

// Completes when the account session ended or changed (a sign-out, another account, a lag after
// which `session_current` fails) or the hub closed; keeps the record's local task speeds meanwhile.
net::awaitable<void> watch_hub(event_hub::EventReceiver& events, SessionRecordCell& record,
                               std::function<net::awaitable<bool>()> session_current,
                               const std::optional<std::string>& stream_account);

// The ports of one connection bound to the agent's cloud client, daemon and hub.
ReaderPorts bind_reader_ports(const ContextPtr& context, http_client::ResponseStream& stream, std::uint64_t generation);
SessionPorts bind_session_ports(const ContextPtr& context, std::uint64_t generation, const bool& live);

}  // namespace quorvale::agent::remote
