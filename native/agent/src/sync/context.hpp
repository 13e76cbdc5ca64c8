// context.hpp: the handles every sync routine works with, one set per process, shared by the
// sync task and the gateway's preference and sync methods.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/wake_signal.hpp"
#include "base/result.hpp"
#include "cloud/client.hpp"
#include "event_hub/event_hub.hpp"
#include "protocol/rpc_error.hpp"
#include "state/state_store.hpp"

namespace quorvale::agent::sync {

namespace net = boost::asio;
namespace json = boost::json;

// Sends "daemon.config.patch" {values, expectedRevision}; the daemon's answer or its error.
using ConfigPatcher = std::function<net::awaitable<Result<json::value, protocol::RpcErrorObject>>(
    std::uint64_t expected_revision, std::map<std::string, std::string> values)>;

using WakeSignal = async::WakeSignal;

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct SyncContext {
    cloud::CloudApiClient client;
    // Publishing changes the hub's tables, also through a shared context.
    mutable event_hub::EventHub hub;
    state::AgentStateStore store;
    ConfigPatcher patch_config;
    // One cycle at a time in the process.
    std::shared_ptr<async::AsyncMutex> sync_lock = std::make_shared<async::AsyncMutex>();
    // Local synced values, the local-only keys or the sync switch changed.
    std::shared_ptr<WakeSignal> sync_wake = std::make_shared<WakeSignal>();
    // Sync was switched on, or a cycle asked for by a client succeeded.
    std::shared_ptr<WakeSignal> sync_resume = std::make_shared<WakeSignal>();
    // The task's waits and back-off; the system clock in the agent.
    async::Clock* clock = &async::system_clock();
};

}  // namespace quorvale::agent::sync
