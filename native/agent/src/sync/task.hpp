// task.hpp: the background task that keeps settings sync of the signed-in account running: a
// cycle before every connection, the sync event stream kept open, further cycles when the stream
// or a local change asks for one, and a back-off after failures.
// Its decisions (back-off, stream events) are plain functions so they can be checked alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/shutdown_token.hpp"
#include "cloud/event_stream.hpp"
#include "protocol/rpc_error.hpp"
#include "sync/context.hpp"
#include "sync/errors.hpp"

namespace quorvale::agent::sync {

inline constexpr std::chrono::seconds kIdleWait{30};
inline constexpr std::chrono::milliseconds kWakeDebounce{600};
inline constexpr std::chrono::seconds kResyncPause{1};
inline constexpr std::chrono::seconds kStreamIdleLimit{75};
inline constexpr std::chrono::seconds kDeviceLimitWait{30};
// A connection that lasted this long before it failed starts the back-off ladder afresh.
inline constexpr std::chrono::seconds kStableConnection{60};

// How long to wait after a failure, and what the wait listens for.
struct BackoffPlan {
    bool immediate = false;  // the device is untrusted: the next pass finds sync halted
    std::chrono::seconds delay{0};
    bool until_cloud_connected = false;  // the device limit: a connected cloud connection ends the wait
    std::uint64_t failures_after = 0;    // the failure count once the wait is planned
};

// The plan for a failure with `reason`, after `failures` earlier ones in a row; `connected_for` is
// how long the stream was open (none when the failure came before it opened).
BackoffPlan plan_backoff(std::optional<protocol::ErrorReason> reason, std::uint64_t failures,
                         std::optional<std::chrono::steady_clock::duration> connected_for);

// What a stream line asks for.
enum class LineAction { skip, not_utf8, not_json, resync, revision };
struct LineMeaning {
    LineAction action = LineAction::skip;
    std::uint64_t revision = 0;  // LineAction::revision
    std::string error;           // LineAction::not_json: the parser's text
};
// Reads one line (its line feed included): only "data:" lines carry an event, whose `kind`
// "cdn_config" is ignored, `type` "resync" reloads everything and `revision` names the server's
// revision; everything else is skipped.
LineMeaning read_line(std::string_view line);

// How a connection to the sync stream ended.
struct ConnectionEnd {
    enum class Kind { stop, recheck, resync, error };
    Kind kind = Kind::stop;
    std::optional<SyncError> error;  // Kind::error
};

// What a connection uses besides the clock, the hub and the signals; the task binds them to the
// open stream and the pass's session, tests to fakes.
struct ConnectionPorts {
    cloud::ChunkSource next_chunk;
    std::function<net::awaitable<Result<void, SyncError>>()> run_cycle;
    std::function<net::awaitable<bool>()> may_sync_now;
    // The pass's session is still the current one.
    std::function<net::awaitable<Result<void, SyncError>>()> check_session;
    std::function<net::awaitable<std::uint64_t>()> stored_revision;
    std::function<net::awaitable<bool>()> is_signed_in;
};

// Serves one open stream until it ends: chunks framed into lines, hub events, the wake signal and
// the idle limit, whichever comes first. `stream_account` is the account noted when it opened.
net::awaitable<ConnectionEnd> run_connection(const ConnectionPorts& ports, async::Clock& clock,
                                             event_hub::EventReceiver& events, WakeSignal& wake,
                                             const async::ShutdownToken& shutdown,
                                             const std::optional<std::string>& stream_account);

// Runs until `shutdown` is cancelled.
net::awaitable<void> task(std::shared_ptr<const SyncContext> context, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::sync
