// cloud_services.hpp: what the cloud-account methods use of the cloud sign-in client, the cloud
// API client, settings sync, remote tasks and cloud notifications.
// Each operation returns its value already in JSON form; the gateway maps the failures.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "ports/cloud_errors.hpp"
#include "protocol/cloud_notify_params.hpp"
#include "protocol/gateway_params.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::agent::gateway {
struct GatewayCallContext;
}

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

template <typename T>
using CloudResult = Result<T, CloudError>;
using RpcResult = Result<json::value, protocol::RpcErrorData>;

// The cloud sign-in client. The sign-in steps answer the step's result value ({ok} or the
// device-verification step); the others the cloud's reply.
class CloudAuth {
public:
    virtual ~CloudAuth() = default;
    virtual net::awaitable<CloudResult<json::value>> login(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> login_verify(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> register_account(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> register_verify(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> verify_code(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> send_code(json::value params) = 0;
    virtual net::awaitable<CloudResult<json::value>> send_password_code(json::value params) = 0;
    virtual net::awaitable<CloudResult<void>> reset_password(json::value params) = 0;
    // The local session ends whatever the cloud answers.
    virtual net::awaitable<CloudResult<void>> logout() = 0;
};

enum class HttpMethod { get, post, put };

// The cloud API client: the account, its devices, plugin favourites and the endpoint.
class CloudApi {
public:
    virtual ~CloudApi() = default;
    // A request on /api/v1/me + `suffix`; with `replaces_user` the reply is the account record,
    // stored as the signed-in user, persisted and published.
    virtual net::awaitable<RpcResult> profile_call(std::optional<json::value> body, HttpMethod method,
                                                   std::string suffix, bool replaces_user) = 0;
    virtual net::awaitable<RpcResult> delete_account(json::value params) = 0;
    virtual net::awaitable<RpcResult> list_devices() = 0;
    virtual net::awaitable<RpcResult> rename_device(json::value params) = 0;
    virtual net::awaitable<RpcResult> delete_device(json::value params) = 0;
    virtual net::awaitable<RpcResult> disconnect_device(json::value params) = 0;
    // A session with both an access and a refresh token is stored.
    virtual net::awaitable<bool> is_signed_in() = 0;
    // Read under the client's lock on its current base URL.
    virtual std::string base_url_in_use() const = 0;
    virtual std::string default_base_url() const = 0;
    // Refuses every change ("VodaVuroz endpoint is fixed in release builds").
    virtual net::awaitable<CloudResult<json::value>> set_endpoint(protocol::CloudEndpointSetParams params) = 0;
    virtual net::awaitable<RpcResult> list_plugin_favorites() = 0;
    virtual net::awaitable<RpcResult> set_plugin_favorite(protocol::PluginFavoriteSetRequest request) = 0;
};

// Settings sync; failures come already through the sync service's own mapping.
class SyncService {
public:
    virtual ~SyncService() = default;
    virtual net::awaitable<RpcResult> status() = 0;
    virtual net::awaitable<Result<void, protocol::RpcErrorData>> set_enabled(bool enabled) = 0;
    virtual net::awaitable<Result<void, protocol::RpcErrorData>> sync_now() = 0;
    virtual net::awaitable<RpcResult> set_local_only(protocol::SyncLocalOnlyParams params) = 0;
    // The body of agent.preferences.patch with the params as they came.
    virtual net::awaitable<RpcResult> preferences_patch(std::optional<json::value> params,
                                                        const gateway::GatewayCallContext& context) = 0;
};

class RemoteTasks {
public:
    virtual ~RemoteTasks() = default;
    virtual net::awaitable<Result<json::value, RemoteTaskError>> refresh() = 0;
    virtual net::awaitable<Result<json::value, RemoteTaskError>> dispatch(protocol::RemoteDispatchParams params) = 0;
    virtual net::awaitable<Result<void, RemoteTaskError>> command(protocol::RemoteCommandParams params) = 0;
    // Wakes one waiting connection loop of the remote-task stream, or the next one to wait.
    virtual void notify_reconnect() = 0;
};

// Cloud notifications; values are the records' result forms.
class CloudNotify {
public:
    virtual ~CloudNotify() = default;
    virtual net::awaitable<CloudResult<json::value>> get_state() = 0;
    virtual net::awaitable<CloudResult<json::value>> refresh() = 0;
    virtual net::awaitable<CloudResult<json::value>> set_reporting(protocol::CloudNotifyReportingParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> set_privacy(protocol::CloudNotifyPrivacyParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> create_channel(protocol::CloudNotifyChannelCreateParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> update_channel(protocol::CloudNotifyChannelUpdateParams params) = 0;
    virtual net::awaitable<CloudResult<void>> delete_channel(protocol::CloudNotifyChannelIdParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> test_channel(protocol::CloudNotifyChannelIdParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> send_email_code(protocol::CloudNotifyEmailCodeParams params) = 0;
    virtual net::awaitable<CloudResult<void>> verify_email(protocol::CloudNotifyEmailVerifyParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> telegram_bind_start() = 0;
    virtual net::awaitable<CloudResult<json::value>> telegram_bind_status(
        protocol::CloudNotifyTelegramBindStatusParams params) = 0;
    virtual net::awaitable<CloudResult<json::value>> deliveries(protocol::CloudNotifyDeliveriesParams params) = 0;
};

}  // namespace quorvale::agent::ports
