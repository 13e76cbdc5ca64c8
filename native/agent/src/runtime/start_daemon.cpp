// start_daemon.cpp: the engine's supervisor and the agent's client of it.
#include "runtime/start_daemon.hpp"

#include <string>
#include <utility>
#include <vector>

#include "async/dedicated.hpp"
#include "daemon_client/link_socket.hpp"
#include "daemon_client/paths.hpp"
#include "server_mode/run.hpp"
#include "state/paths.hpp"
#include "supervisor/client_port.hpp"

namespace quorvale::agent::runtime {

namespace {

// A configured URL must name a loopback IP address, which the launched daemon then binds: a host
// name ("localhost" included) ends the start with the check's text. The client's own check of the
// scheme follows when the client starts.
Result<std::optional<std::string>, Error> daemon_bind_of(const std::optional<std::string>& daemon_url) {
    if (!daemon_url) return std::optional<std::string>{};
    auto address = daemon_client::daemon_url::validate_configured(*daemon_url);
    if (!address.ok()) return Err(Error::message(std::move(address).error()));
    const auto& configured = address.value();
    const std::string port = std::to_string(configured.port);
    return std::optional<std::string>(configured.is_v6 ? "[" + configured.ip + "]:" + port : configured.ip + ":" + port);
}

}  // namespace

Result<DaemonStart, Error> start_daemon(const async::Executor& executor, const DaemonStartInputs& inputs,
                                        std::shared_ptr<supervisor::DaemonSupervisor>& supervision_out) {
    auto daemon_bind = daemon_bind_of(inputs.paths.daemon_url);
    if (!daemon_bind.ok()) return Err(std::move(daemon_bind).error());

    std::vector<std::pair<std::string, std::string>> daemon_env;
    if (inputs.server && inputs.server->demo == server_mode::DemoChoice::builtin) {
        daemon_env.emplace_back("QUORVALE_DEMO_URL", server_mode::builtin_demo_url(inputs.local));
    } else if (inputs.server && inputs.server->demo == server_mode::DemoChoice::external) {
        daemon_env.emplace_back("QUORVALE_DEMO_URL", inputs.server->demo_url);
    }
    auto supervision = supervisor::DaemonSupervisor::create(
        std::move(daemon_bind).value(), supervisor::SupervisorDeps{.runner = inputs.runner, .env = inputs.env});
    supervision->extra_env = std::move(daemon_env);
    supervision->stderr_log = inputs.paths.agent_data_dir / state::paths::kLogsDir / "vezazazoz.stderr.log";
    // A server has no one to wait for its engine: one that cannot come up at the first start (its
    // port taken, say) would leave it answering "still starting" for ever, so the server ends and
    // says why. An engine started again after the link was up is waited for and retried instead.
    std::shared_ptr<EngineStartFailure> engine_failure;
    if (inputs.server) {
        engine_failure = std::make_shared<EngineStartFailure>();
        supervision->on_exit_before_link = [engine_failure, shutdown = inputs.shutdown](const std::string& reason) {
            engine_failure->record(reason);
            shutdown.cancel();
        };
    }
    supervision_out = supervision;

    auto daemon_paths = daemon_client::DaemonPaths::create(inputs.paths.daemon_url, inputs.paths.daemon_token_file,
                                                           inputs.paths.engine_data_dir);
    // The link's task runs on a thread of its own, and its socket is read on another that does
    // nothing else: however many sessions keep the worker pool busy with the events it brings, and
    // however long the task takes over a burst of them, the reads keep the engine's pace and the
    // engine never drops the link.
    auto started = daemon_client::DaemonClient::start(
        async::dedicated_executor(executor), daemon_client::DaemonClient::Dependencies{
                      .paths = daemon_paths,
                      .supervisor = std::make_shared<supervisor::ClientPort>(supervision, *inputs.runner),
                      .shutdown = inputs.shutdown,
                      .connector = daemon_client::websocket_connector(async::reader_executor(executor))});
    if (!started.ok()) return Err(Error(std::move(started).error()));
    DaemonStart start{.supervision = supervision,
                      .engine_failure = std::move(engine_failure),
                      .client = std::move(started).value(),
                      .link_events = std::nullopt};
    start.link_events = start.client.take_link_events();
    return start;
}

}  // namespace quorvale::agent::runtime
