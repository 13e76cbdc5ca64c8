// context.hpp: what every remote-task operation shares: the handles (cloud client, daemon client,
// event hub, agent state), the in-memory working memory of the signed-in session, how one
// connection of the remote event stream ended, and the one error of remote-task operations.
//
// Work that began under one sign-in session is never applied to another: each operation takes
// the session generation its caller captured and passes the cloud client's session guard with it
// before it touches the agent state. Lock order: the agent state (through the guard) before the
// session record; the record is released first; neither is held across a request, a daemon call
// or a file write.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/wake_signal.hpp"
#include "base/result.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"
#include "cloud_notify/service.hpp"
#include "daemon_client/engine_client.hpp"
#include "event_hub/event_hub.hpp"
#include "ports/cloud_errors.hpp"
#include "protocol/remote_task.hpp"
#include "protocol/rpc_error.hpp"
#include "state/state_error.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::remote {

namespace net = boost::asio;
namespace json = boost::json;

using CloudError = cloud::CloudError;
// The gateway receives the same record, so a method's failure passes on unchanged.
using RemoteError = ports::RemoteTaskError;
template <typename T>
using RemoteResult = Result<T, RemoteError>;

RemoteError cloud_failure(CloudError error);
RemoteError daemon_failure(protocol::RpcErrorData error);
RemoteError offline_failure();
// A record that does not read: the reader's message, with " at line {} column {}" when a line is known.
RemoteError response_failure(std::string message, std::size_t line = 0, std::size_t column = 0);
RemoteError state_failure(const state::AgentStateError& error);
RemoteError unknown_action(std::string action);
RemoteError protocol_failure(std::string message);
RemoteError task_not_found(std::string task_id);
RemoteError state_conflict(std::string task_id);
RemoteError argument_rejected(std::string message, std::string field,
                              std::optional<protocol::ErrorReason> reason = std::nullopt);

inline constexpr std::chrono::seconds kStreamIdleTimeout{75};
// Also the presence interval.
inline constexpr std::chrono::seconds kStreamOpenTimeout{20};
inline constexpr std::size_t kRecentCommandLimit = 512;

// The newest command ids applied on this device, oldest first.
struct RecentCommandIds {
    std::deque<std::string> order;
    std::set<std::string> ids;

    bool contains(const std::string& id) const { return ids.contains(id); }
};
// Records `id` unless known, then forgets the oldest beyond the limit.
void remember_command_id(RecentCommandIds& recent, std::string id);

// The working memory of one sign-in session; never persisted, replaced by an empty one whenever
// the session ends or changes.
struct RemoteSessionRecord {
    std::map<std::string, std::int64_t> local_task_speeds;  // local task id -> bytes per second
    std::map<std::string, std::uint8_t> missing_counts;     // remote task id -> status ticks without its local task
    std::map<std::string, async::Clock::time_point> binding_timestamps;  // remote task id -> when bound
    std::map<std::string, protocol::RemoteTaskStatus> last_reported_statuses;
    std::map<std::string, std::uint8_t> absence_counts;  // remote task id -> refreshes that missed it
    RecentCommandIds recent_command_ids;
};

// The record behind its asynchronous lock.
class SessionRecordCell {
public:
    class Locked {
    public:
        RemoteSessionRecord& operator*() const noexcept { return *record_; }
        RemoteSessionRecord* operator->() const noexcept { return record_; }

    private:
        friend class SessionRecordCell;
        Locked(async::AsyncLockGuard guard, RemoteSessionRecord* record) : guard_(std::move(guard)), record_(record) {}
        async::AsyncLockGuard guard_;
        RemoteSessionRecord* record_;
    };

    net::awaitable<Locked> lock() {
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(guard), &record_);
    }

private:
    async::AsyncMutex mutex_;
    RemoteSessionRecord record_;
};

// How one connection of the remote event stream ended.
struct StreamEnd {
    enum class Kind { shutdown, drained, reconnect, session_changed, taken_offline, failed };
    Kind kind = Kind::shutdown;
    std::optional<RemoteError> error;  // Kind::failed
};

// What an event asks of the connection that delivered it.
enum class EventOutcome { none, reconnect, taken_offline };

// Built once at start; shared by the service, its connections and the gateway's methods.
struct RemoteContext {
    cloud::CloudApiClient client;
    std::chrono::seconds stream_idle_timeout = kStreamIdleTimeout;
    std::chrono::seconds stream_open_timeout = kStreamOpenTimeout;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    // Publishing changes the hub's tables, also through a shared context.
    mutable event_hub::EventHub hub;
    state::AgentStateStore store;
    // Present while the cloud-notification service runs.
    std::optional<cloud_notify::NotifyFeed> notify_feed;
    // Raised by agent.remote.reconnect: a new connection at once.
    std::shared_ptr<async::WakeSignal> reconnect = std::make_shared<async::WakeSignal>();
    // Replaced as a whole (under its lock) when the session ends or changes.
    std::shared_ptr<SessionRecordCell> record = std::make_shared<SessionRecordCell>();
    // Waits, ticks, deadlines and binding instants; the system clock in the agent.
    async::Clock* clock = &async::system_clock();
};

using ContextPtr = std::shared_ptr<const RemoteContext>;

}  // namespace quorvale::agent::remote
