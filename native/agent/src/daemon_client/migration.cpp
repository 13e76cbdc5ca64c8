// migration.cpp: taking over, once, the gateway settings that an older daemon still holds.
// The state lock is never held across a daemon call: check, call, then apply under the lock.
#include "daemon_client/migration.hpp"

#include <boost/json/object.hpp>

#include "daemon_client/client.hpp"
#include "daemon_client/engine_client.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::daemon_client {

QUORVALE_JSON_CODEC_IMPL(GatewayMigrationExport)

protocol::AgentEvent gateway_changed_event(const protocol::GatewayStatusDto& status) {
    return protocol::AgentEvent::gateway_changed(status);
}

std::string MigrationError::display() const {
    if (const auto* error = state_error()) return error->display();
    return "daemon migration RPC failed: " + std::get<protocol::RpcErrorData>(kind_).debug_text();
}

const ErrorBase* MigrationError::source() const noexcept {
    if (const auto* error = state_error()) return error->source();
    return nullptr;
}

net::awaitable<Result<void, MigrationError>> import_gateway_settings(EngineClient& engine, AgentStateStore& store,
                                                                     EventHub& hub) {
    const auto migrated = co_await store.gateway_migration_revision();
    if (migrated) co_return Result<void, MigrationError>{};

    // Arguments are named before each await: g++ 12 destroys some temporaries of a co_await operand twice.
    std::string export_method = "daemon.migration.gatewayExport";
    auto exported = co_await engine.call_value(std::move(export_method), std::nullopt);
    if (!exported.ok()) {
        auto data = error_data_of(exported.error());
        // The daemon has nothing to hand over.
        if (data.code == protocol::RpcErrorCode::not_found) co_return Result<void, MigrationError>{};
        co_return Err(MigrationError::daemon(std::move(data)));
    }
    auto values = GatewayMigrationExport::from_value(exported.value());
    if (!values.ok()) co_return Err(MigrationError::daemon(error_data_of(invalid_result_error())));

    const std::function<void(const protocol::GatewayStatusDto&)> publish =
        [&hub](const protocol::GatewayStatusDto& status) { hub.publish(gateway_changed_event(status)); };
    auto applied = co_await store.apply_gateway_migration(values.value(), publish);
    if (!applied.ok()) co_return Err(MigrationError::state(std::move(applied).error()));

    std::string ack_method = "daemon.migration.gatewayAck";
    json::object ack;
    ack.emplace("revision", values->revision);
    auto acknowledged = co_await engine.call(std::move(ack_method), json::value(std::move(ack)));
    if (!acknowledged.ok()) co_return Err(MigrationError::daemon(std::move(acknowledged).error()));
    co_return Result<void, MigrationError>{};
}

}  // namespace quorvale::agent::daemon_client
