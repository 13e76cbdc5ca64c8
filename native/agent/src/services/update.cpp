// update.cpp: install kind, initial status and the update task.
// No update site is polled by this build; the task waits for the shutdown.
#include "services/update.hpp"

namespace quorvale::agent::services::update {

protocol::InstallKind detect_install_kind(bool server_mode) {
    return server_mode ? protocol::InstallKind::server_binary : protocol::InstallKind::macos_app;
}

protocol::UpdateStatusDto initial_status(std::string_view version, protocol::InstallKind kind) {
    protocol::UpdateStatusDto status;
    status.current_version = std::string(version);
    status.install_kind = kind;
    return status;
}

std::shared_ptr<UpdateService> create(std::filesystem::path agent_data_dir, protocol::InstallKind kind,
                                      std::function<void()> request_quit) {
    return std::make_shared<UpdateService>(
        UpdateService{.agent_data_dir = std::move(agent_data_dir), .install_kind = kind, .request_quit = std::move(request_quit)});
}

namespace {
boost::asio::awaitable<void> run(std::shared_ptr<UpdateService> service, async::ShutdownToken shutdown) {
    (void)service;
    co_await shutdown.cancelled();
}
}  // namespace

void spawn(const async::Executor& executor, std::shared_ptr<UpdateService> service, async::ShutdownToken shutdown) {
    (void)async::spawn(executor, run(std::move(service), std::move(shutdown)));
}

}  // namespace quorvale::agent::services::update
