// errors.hpp: the failure of a sync operation, its display texts, the reason the sync status
// records for it, and its form as a gateway error.
#pragma once

#include <optional>
#include <string>

#include "cloud/errors.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::sync {

struct SyncError {
    enum class Kind { cloud, daemon_rejected, protocol, state, disabled, account_changed, invalid_value, not_synced };

    Kind kind = Kind::protocol;
    std::optional<cloud::CloudError> cloud_error;  // kind cloud
    std::optional<protocol::RpcErrorData> daemon;  // kind daemon_rejected
    std::string text;  // protocol and invalid_value: the detail; state: the store's text; not_synced: the key

    static SyncError cloud(cloud::CloudError error);
    static SyncError daemon_rejected(protocol::RpcErrorData data);
    static SyncError protocol(std::string text);
    static SyncError state(std::string store_error);
    static SyncError disabled();
    static SyncError account_changed();
    static SyncError invalid_value(std::string text);
    static SyncError not_synced(std::string key);

    std::string display() const;
    // What `lastErrorReason` records: the cloud error's reason or the daemon's; none otherwise.
    std::optional<protocol::ErrorReason> reason() const;
};

// The gateway's error data for a failed sync method.
protocol::RpcErrorData error_to_rpc(const SyncError& error);

}  // namespace quorvale::agent::sync
