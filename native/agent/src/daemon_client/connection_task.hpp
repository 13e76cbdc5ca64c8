// connection_task.hpp: the one task that owns the daemon link for the life of the agent.
// Spawned once by DaemonClient::start, detached; it ends only after a Fatal item, or when it
// finds the daemon event queue's receiving end gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "async/notify.hpp"
#include "async/watch.hpp"
#include "daemon_client/client.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

// What callers see of the link, shared between the handle and the task.
struct LinkSignals {
    std::atomic<bool> connected{false};
    std::atomic<bool> connected_once{false};
    // Bumped at every good connection; callers wait on a copy of this receiver.
    async::WatchReceiver<std::uint64_t> ready;
    // Woken when a call is queued, when the request queue closes and when the link has a message.
    std::shared_ptr<async::Notify> wake = std::make_shared<async::Notify>();

    explicit LinkSignals(async::WatchReceiver<std::uint64_t> receiver) : ready(std::move(receiver)) {}
};

inline constexpr std::uint64_t kBackoffSteps[] = {1, 2, 5, 15, 30};
inline constexpr auto kQuickExitBackoff = std::chrono::seconds(120);
inline constexpr std::uint32_t kQuickExitLimit = 3;
inline constexpr auto kLaunchPause = std::chrono::milliseconds(50);

struct ConnectionTask {
    DaemonPaths paths;
    std::shared_ptr<SupervisorPort> supervisor;
    async::Receiver<DaemonCall> requests;
    async::Sender<DaemonLinkEvent> events;
    std::shared_ptr<LinkSignals> signals;
    async::WatchSender<std::uint64_t> ready;
    std::shared_ptr<LinkConnector> connector;
    async::Clock* clock;
};

net::awaitable<void> connection_task(ConnectionTask task);

}  // namespace quorvale::agent::daemon_client
