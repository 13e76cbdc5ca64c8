// update.hpp: what the start uses of self-update: the install kind, the initial update status,
// the update service with its full-quit hook, and the update task.
// The update task is spawned once and never joined; it ends with the shutdown token.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "protocol/update_status.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::update {

// This copy's install kind: a server binary in server mode, the desktop application otherwise.
protocol::InstallKind detect_install_kind(bool server_mode);

// The update status the tables start with.
protocol::UpdateStatusDto initial_status(std::string_view version, protocol::InstallKind kind);

struct UpdateService {
    std::filesystem::path agent_data_dir;
    protocol::InstallKind install_kind = protocol::InstallKind::unknown;
    std::string running_version;
    // Asks for a full quit once an update is ready to install.
    std::function<void()> request_quit;
};

std::shared_ptr<UpdateService> create(std::filesystem::path agent_data_dir, protocol::InstallKind kind,
                                      std::string running_version, std::function<void()> request_quit);

// Checks the record of an install begun before this start (publishing the failed status when it
// did not take effect), then lives until the shutdown.
void spawn(const async::Executor& executor, std::shared_ptr<UpdateService> service, event_hub::EventHub hub,
           async::ShutdownToken shutdown);

}  // namespace quorvale::agent::update
