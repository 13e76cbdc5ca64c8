// methods.hpp: the preference and sync methods of the gateway, over the sync context.
// Every handler that changes sync state checks the session it started in before each change.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "ports/sync_service.hpp"
#include "protocol/gateway_params.hpp"
#include "sync/context.hpp"
#include "sync/errors.hpp"

namespace quorvale::agent::sync {

using RpcResult = Result<json::value, protocol::RpcErrorData>;

net::awaitable<RpcResult> preferences_patch(const SyncContext& context, const std::optional<json::value>& params);
net::awaitable<protocol::SyncStatusDto> status_get(const SyncContext& context);
net::awaitable<Result<void, SyncError>> set_enabled(const SyncContext& context, bool enabled);
net::awaitable<Result<void, SyncError>> sync_now(const SyncContext& context);
net::awaitable<Result<protocol::SyncStatusDto, SyncError>> set_local_only(const SyncContext& context,
                                                                         const protocol::SyncLocalOnlyParams& params);

// The gateway's settings-sync service over `context`.
std::shared_ptr<ports::SyncService> make_gateway_sync(std::shared_ptr<const SyncContext> context);

}  // namespace quorvale::agent::sync
