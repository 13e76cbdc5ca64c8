// account.hpp: what the account's user does through the cloud: signing in and out, the profile,
// the account's devices, plugin favourites and the page of notification deliveries. Each
// operation is one short sequence of calls through the cloud client.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "cloud/client.hpp"
#include "protocol/cloud_notify_params.hpp"
#include "protocol/cloud_notify_results.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::cloud {

using RpcResult = Result<json::value, protocol::RpcErrorData>;

namespace auth {
// A sign-in step: {status: "ok", session} or {status: "deviceVerificationRequired", ttlSeconds,
// willReplaceDevices}. The device members are added to an object body.
net::awaitable<Result<json::value, CloudError>> submit(const CloudApiClient& client, std::string path, json::value params);
// A public call whose answer is passed on.
net::awaitable<Result<json::value, CloudError>> forward(const CloudApiClient& client, std::string path, json::value params);
// The local session ends whatever the revocation at the cloud gave.
net::awaitable<Result<void, CloudError>> logout(const CloudApiClient& client);
}  // namespace auth

namespace profile {
net::awaitable<RpcResult> call(const CloudApiClient& client, std::string method, std::string suffix,
                               std::optional<json::value> body, bool apply_profile);
net::awaitable<RpcResult> delete_account(const CloudApiClient& client, json::value body);
}  // namespace profile

// The wake-ups a disconnect gives when the remote-task stream or sync is not connected.
struct DeviceWakeups {
    std::function<void()> remote_reconnect;
    std::function<void()> sync_change;
};

namespace devices {
net::awaitable<RpcResult> list(const CloudApiClient& client);
net::awaitable<RpcResult> rename(const CloudApiClient& client, const json::value& params);
net::awaitable<RpcResult> remove(const CloudApiClient& client, const json::value& params);
net::awaitable<RpcResult> disconnect(const CloudApiClient& client, const json::value& params, const DeviceWakeups& wake);
}  // namespace devices

namespace favorites {
net::awaitable<RpcResult> list(const CloudApiClient& client);
net::awaitable<RpcResult> set(const CloudApiClient& client, protocol::PluginFavoriteSetRequest request);
}  // namespace favorites

namespace deliveries {
// The path of one page: the limit clamped to 1..100 (50 when absent), the cursor encoded. The
// cloud-notification service asks for it and reads the page from the answer's text.
std::string page_path(const protocol::CloudNotifyDeliveriesParams& params);
}  // namespace deliveries

}  // namespace quorvale::agent::cloud
