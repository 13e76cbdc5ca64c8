// start_update.hpp: self-update's start: the update service, whose ready install asks for a full
// quit marked as one for the update, and its task.
#pragma once

#include <filesystem>
#include <memory>

#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "event_hub/event_hub.hpp"
#include "lifecycle/lifecycle.hpp"
#include "protocol/update_status.hpp"

namespace quorvale::agent::runtime {

void start_update(const async::Executor& executor, const std::filesystem::path& agent_dir,
                  protocol::InstallKind install_kind, std::shared_ptr<lifecycle::LifecycleContext> lifecycle,
                  event_hub::EventHub hub, async::ShutdownToken shutdown);

}  // namespace quorvale::agent::runtime
