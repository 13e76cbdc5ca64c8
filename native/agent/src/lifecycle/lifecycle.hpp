// lifecycle.hpp: the full quit, which stops the engine daemon first and then the agent.
// A quit runs at most once per agent run, and it always ends with the root token cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/result.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::supervisor {
class DaemonSupervisor;
}

namespace quorvale::agent::lifecycle {

inline constexpr std::chrono::seconds kShutdownCallLimit{5};
inline constexpr std::chrono::seconds kLeaseWait{20};
inline constexpr std::chrono::milliseconds kLeaseProbeInterval{100};
inline constexpr std::string_view kLeaseFile = "daemon.lock";
inline constexpr std::string_view kNoDaemonText = "no running quorvaled for this data directory";

// PublishedDaemon: the daemon as its published endpoint reaches it, apart from the client's link;
// the quit's fallback when that link could not stop it.
class PublishedDaemon {
public:
    virtual ~PublishedDaemon() = default;
    // The daemon's published endpoint: its URL, nothing when no daemon runs, or why the lookup failed.
    virtual boost::asio::awaitable<Result<std::optional<std::string>, std::string>> find_published() = 0;
    // A short authenticated link of its own that sends "system.shutdown".
    virtual boost::asio::awaitable<Result<void, std::string>> request_shutdown(std::string url) = 0;
};

// "system.shutdown" over the engine client's normal link; the failure is the error's data.
boost::asio::awaitable<Result<void, protocol::RpcErrorData>> call_shutdown(daemon_client::EngineClient& engine);

// LifecycleContext: one per run, shared by every caller of request_full_quit.
struct LifecycleContext {
    // Where the quit task runs.
    async::Executor executor;
    std::filesystem::path engine_data_dir;
    // The daemon as the client reaches it (a configured QUORVALE_DAEMON_URL included).
    std::shared_ptr<daemon_client::EngineClient> engine;
    // Its published endpoint; without it the quit skips its fallback.
    std::shared_ptr<PublishedDaemon> published;
    async::ShutdownToken shutdown;
    std::shared_ptr<supervisor::DaemonSupervisor> supervision;
    async::Clock* clock = &async::system_clock();

    // Set by the first quit request; never cleared.
    std::atomic<bool> requested{false};
    // The quit was asked for by the update service's hook.
    std::atomic<bool> for_update{false};
    // The shell's Restart action asked for the agent to come back after the quit.
    std::atomic<bool> restart_requested{false};
};

// Starts the full quit in the background on the first call; later calls do nothing.
void request_full_quit(const std::shared_ptr<LifecycleContext>& context);

// The full quit itself: stop the daemon, wait for its lease, cancel the root token.
boost::asio::awaitable<void> full_quit(std::shared_ptr<LifecycleContext> context);

// The direct shutdown used when the normal link could not stop the daemon.
boost::asio::awaitable<void> fallback_shutdown(LifecycleContext& context);

// Waits until no daemon holds the lease in `engine_data_dir`, for at most `limit`.
boost::asio::awaitable<void> wait_for_lease_release(async::Clock& clock, async::Clock::duration limit,
                                                    const std::filesystem::path& engine_data_dir);

// Server mode: turns the cancellation of the server's quit token into a full quit; the root
// token's own cancellation (a signal) does not quit the daemon.
boost::asio::awaitable<void> quit_on_shutdown_task(async::ShutdownToken quit, async::ShutdownToken root,
                                                   std::shared_ptr<LifecycleContext> context);

}  // namespace quorvale::agent::lifecycle
