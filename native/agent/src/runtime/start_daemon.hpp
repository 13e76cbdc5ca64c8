// start_daemon.hpp: the engine's supervision and the agent's client of it. The supervisor is made
// here but launches nothing by itself: the client's connection task starts the engine when it
// finds none, with the bind address and environment chosen here.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <optional>

#include "async/channel.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "daemon_client/client.hpp"
#include "listener/transport.hpp"
#include "platform/process.hpp"
#include "runtime/start_prepare.hpp"
#include "server_mode/options.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvale::agent::runtime {

struct DaemonStartInputs {
    const std::optional<server_mode::ServerModeOptions>& server;
    const StartPaths& paths;
    // The gateway's bound address, which the built-in demo of server mode is served from.
    listener::SocketAddress local;
    const Environment* env = nullptr;
    platform::ProcessRunner* runner = nullptr;
    async::ShutdownToken shutdown;
};

// Why a server's engine never came up, written by the reaper that saw it end; read once the run
// has stopped.
class EngineStartFailure {
public:
    void record(const std::string& reason) {
        const std::lock_guard lock(mutex_);
        if (!reason_) reason_ = reason;
    }
    std::optional<std::string> reason() const {
        const std::lock_guard lock(mutex_);
        return reason_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
};

struct DaemonStart {
    std::shared_ptr<supervisor::DaemonSupervisor> supervision;
    // Server mode only: set when the engine it started ended before the agent linked to it, which
    // ends the run.
    std::shared_ptr<EngineStartFailure> engine_failure;
    daemon_client::DaemonClient client;
    // The link's events for the hub's projection; absent when another reader took them.
    std::optional<async::Receiver<daemon_client::DaemonLinkEvent>> link_events;
};

// Fails on a daemon URL that is not acceptable or a client that cannot start. `supervision_out`
// receives the supervisor as soon as it exists, so that the run can stop the engine whatever happens next.
[[nodiscard]] Result<DaemonStart, Error> start_daemon(const async::Executor& executor, const DaemonStartInputs& inputs,
                                                      std::shared_ptr<supervisor::DaemonSupervisor>& supervision_out);

}  // namespace quorvale::agent::runtime
