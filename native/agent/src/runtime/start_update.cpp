// start_update.cpp: the update service and its task.
#include "runtime/start_update.hpp"

#include <string>
#include <utility>

#include "lifecycle/version.hpp"
#include "update/update.hpp"

namespace quorvale::agent::runtime {

void start_update(const async::Executor& executor, const std::filesystem::path& agent_dir,
                  protocol::InstallKind install_kind, std::shared_ptr<lifecycle::LifecycleContext> lifecycle,
                  event_hub::EventHub hub, async::ShutdownToken shutdown) {
    auto service = update::create(agent_dir, install_kind, std::string(kAgentVersion), [lifecycle] {
        lifecycle->for_update.store(true);
        lifecycle::request_full_quit(lifecycle);
    });
    update::spawn(executor, std::move(service), std::move(hub), std::move(shutdown));
}

}  // namespace quorvale::agent::runtime
