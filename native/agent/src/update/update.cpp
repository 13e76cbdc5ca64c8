// update.cpp: install kind, initial status and the update task.
// No update site is polled by this build: the task checks the record of an install begun before
// this start, then waits for the shutdown.
#include "update/update.hpp"

#include "async/blocking.hpp"
#include "protocol/agent_event.hpp"
#include "update/update_records.hpp"

namespace quorvale::agent::update {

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
                                      std::string running_version, std::function<void()> request_quit) {
    return std::make_shared<UpdateService>(UpdateService{.agent_data_dir = std::move(agent_data_dir),
                                                         .install_kind = kind,
                                                         .running_version = std::move(running_version),
                                                         .request_quit = std::move(request_quit)});
}

namespace {

// An install that did not take effect turns an idle status into the failed one.
boost::asio::awaitable<void> check_pending_install(std::shared_ptr<UpdateService> service, event_hub::EventHub hub) {
    protocol::UpdateStatusDto status = hub.lock().tables().view().update;
    const bool changed = co_await async::run_blocking([&service, &status] {
        return check_pending_record(updates_dir(service->agent_data_dir), service->running_version, status);
    });
    if (changed) hub.publish(protocol::AgentEvent::update_changed(std::move(status)));
}

boost::asio::awaitable<void> run(std::shared_ptr<UpdateService> service, event_hub::EventHub hub,
                                 async::ShutdownToken shutdown) {
    co_await check_pending_install(service, hub);
    co_await shutdown.cancelled();
}

}  // namespace

void spawn(const async::Executor& executor, std::shared_ptr<UpdateService> service, event_hub::EventHub hub,
           async::ShutdownToken shutdown) {
    (void)async::spawn(executor, run(std::move(service), std::move(hub), std::move(shutdown)));
}

}  // namespace quorvale::agent::update
