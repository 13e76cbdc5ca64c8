// start_update.cpp: the install kind, the update service, its task and its gateway methods.
#include "runtime/start_update.hpp"

#include <string>
#include <utility>

#include "program/version.hpp"
#include "runtime/start_diagnostics.hpp"
#include "update/service.hpp"

namespace quorvale::agent::runtime {

namespace {

// The gateway's view of the update service: errors become their error data, results the status.
class GatewayUpdates final : public ports::UpdateService {
public:
    explicit GatewayUpdates(std::shared_ptr<update::UpdateService> service) : service_(std::move(service)) {}

    // Passes on only the channel and turns the answer into a JSON value, whereas `download` and
    // `install` return the typed status.
    boost::asio::awaitable<Result<boost::json::value, protocol::RpcErrorData>> check(
        protocol::UpdateCheckParams params) override {
        auto checked = co_await service_->check_rpc(std::move(params.channel));
        if (!checked) co_return Err(checked.error().rpc_data());
        co_return checked->to_value();
    }
    boost::asio::awaitable<Result<protocol::UpdateStatusDto, protocol::RpcErrorData>> download() override {
        auto started = co_await service_->download_rpc();
        if (!started) co_return Err(started.error().rpc_data());
        co_return std::move(started).value();
    }
    boost::asio::awaitable<Result<protocol::UpdateStatusDto, protocol::RpcErrorData>> install() override {
        auto started = co_await service_->install_rpc();
        if (!started) co_return Err(started.error().rpc_data());
        co_return std::move(started).value();
    }
    // Calls the service directly, with nothing to await and no error path: the caller simply gets
    // the resulting status.
    boost::asio::awaitable<protocol::UpdateStatusDto> cancel() override { co_return service_->cancel_rpc(); }

private:
    std::shared_ptr<update::UpdateService> service_;
};

}  // namespace

// The steps depend on each other: the deployment supplies the container marker for install
// detection, and both feed the first status.
UpdateDetection detect_update(bool server_mode, const Environment& env) {
    UpdateDetection detection{.deployment = update::update_deployment(env)};
    detection.install =
        update::install::detect::detect_install_kind(server_mode, env, detection.deployment.container_marker);
    detection.initial = update::initial_status(program::kAgentVersion, detection.install, detection.deployment.changelog_page);
    return detection;
}

// The callbacks below capture their own copies of the lifecycle and the store, because the service
// can call them after `start` is gone.
std::shared_ptr<ports::UpdateService> start_update(const async::Executor& executor, UpdateStart start) {
    auto lifecycle = start.lifecycle;
    auto store = start.store;
    auto service = update::UpdateService::create(update::UpdateServiceConfig{
        .executor = executor,
        .agent_data_dir = start.agent_dir,
        .install_context = start.detection.install,
        .deployment = start.detection.deployment,
        .hub = start.hub,
        .planner = egress_plan_source(start.daemon),
        .quit_requester =
            [lifecycle] {
                // Set before the quit is requested, so that code reacting to the quit already
                // finds it marked as one for the update.
                lifecycle->for_update.store(true);
                lifecycle::request_full_quit(lifecycle);
            },
        .running_version = std::string(program::kAgentVersion),
        .stored_channel = [store]() -> boost::asio::awaitable<std::optional<std::string>> {
            // Looks the setting up on every call, so a changed channel is seen without a restart.
            // `values` refers into the locked state; the string is copied out before the lock is
            // released.
            auto locked = co_await store.lock();
            const auto& values = locked->preferences.values;
            const auto found = values.find("general.update_channel");
            // A missing entry and one of another type are treated alike: a stored number 3 gives
            // no channel, just as no entry does.
            if (found == values.end() || !found->second.is_string()) co_return std::nullopt;
            co_return std::string(found->second.as_string());
        },
    });
    // The task gets its own reference to the service before the next line moves this one into the
    // gateway adapter.
    update::spawn(service, start.shutdown.child(), executor);
    return std::make_shared<GatewayUpdates>(std::move(service));
}

}  // namespace quorvale::agent::runtime
