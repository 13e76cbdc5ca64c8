// migration.hpp: taking over, once, the gateway settings that an older daemon still holds.
// Reaches the agent state store and the event hub through the two small interfaces below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "async/wait_list.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::daemon_client {

namespace net = boost::asio;

// The result of "daemon.migration.gatewayExport"; every member required, unknown ones skipped.
struct GatewayMigrationExport {
    std::uint64_t revision = 0;
    bool takeover_enabled = false;
    bool jsonrpc_enabled = false;
    bool api_enabled = false;
    bool mcp_enabled = false;
    bool cors_enabled = false;
    bool user_token_configured = false;
    std::string user_token;

    bool operator==(const GatewayMigrationExport&) const = default;
    QUORVALE_JSON_CODEC(GatewayMigrationExport);

    static constexpr auto json_record() {
        using R = GatewayMigrationExport;
        return protocol::record("GatewayMigrationExport",
                                protocol::field("revision", &R::revision),
                                protocol::field("takeoverEnabled", &R::takeover_enabled),
                                protocol::field("jsonrpcEnabled", &R::jsonrpc_enabled),
                                protocol::field("apiEnabled", &R::api_enabled),
                                protocol::field("mcpEnabled", &R::mcp_enabled),
                                protocol::field("corsEnabled", &R::cors_enabled),
                                protocol::field("userTokenConfigured", &R::user_token_configured),
                                protocol::field("userToken", &R::user_token));
    }
};

// AgentStateStore: the persisted agent state as the gateway migration uses it.
class AgentStateStore {
public:
    virtual ~AgentStateStore() = default;

    // Takes the store's lock, reads `gatewayMigrationRevision` and releases the lock.
    virtual net::awaitable<std::optional<std::uint64_t>> gateway_migration_revision() = 0;

    // Under the store's lock: sets the six gateway switches of `values`, `gatewayUserToken` and
    // `gatewayMigrationRevision` in the state, persists it (next write generation), and on success
    // calls `after_persist` with the new `gateway` status before the lock is released. A failed
    // persist keeps the changed in-memory state and returns the store's error.
    virtual net::awaitable<Result<void, Error>> apply_gateway_migration(
        const GatewayMigrationExport& values,
        const std::function<void(const protocol::GatewayStatusDto&)>& after_persist) = 0;
};

// EventHub: publishing one agent event to every subscriber; never fails for the caller.
class EventHub {
public:
    virtual ~EventHub() = default;
    virtual void publish(protocol::AgentEvent event) = 0;
};

// The agent event "gatewayChanged" carrying `status`.
protocol::AgentEvent gateway_changed_event(const protocol::GatewayStatusDto& status);

class EngineClient;

// MigrationError: the store failed (its own error, kept as the cause chain's head), or the
// daemon call failed with the given data.
class MigrationError final : public ErrorBase {
public:
    static MigrationError state(Error error) { return MigrationError(std::move(error)); }
    static MigrationError daemon(protocol::RpcErrorData data) { return MigrationError(std::move(data)); }

    bool is_state() const noexcept { return kind_.index() == 0; }
    bool is_daemon() const noexcept { return kind_.index() == 1; }
    const Error* state_error() const noexcept { return std::get_if<Error>(&kind_); }
    const protocol::RpcErrorData* daemon_data() const noexcept { return std::get_if<protocol::RpcErrorData>(&kind_); }

    // The store error's own text, or "daemon migration RPC failed: RpcErrorData { ... }".
    std::string display() const override;
    // For a store error, the cause behind it (the I/O or JSON error), when it has one.
    const ErrorBase* source() const noexcept override;

private:
    explicit MigrationError(Error error) : kind_(std::move(error)) {}
    explicit MigrationError(protocol::RpcErrorData data) : kind_(std::move(data)) {}
    std::variant<Error, protocol::RpcErrorData> kind_;
};

// Takes over, once, the gateway settings an older daemon still holds: "daemon.migration.gatewayExport",
// the store's update with "gatewayChanged" published, then "daemon.migration.gatewayAck". A daemon
// with nothing to hand over (not found) counts as done.
net::awaitable<Result<void, MigrationError>> import_gateway_settings(EngineClient& engine, AgentStateStore& store,
                                                                     EventHub& hub);

}  // namespace quorvale::agent::daemon_client
