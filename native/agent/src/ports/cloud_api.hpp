// cloud_api.hpp: what the cloud-account methods use of the cloud API client.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "ports/cloud_results.hpp"
#include "protocol/gateway_params.hpp"

namespace quorvale::agent::ports {

namespace json = boost::json;
namespace net = boost::asio;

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

}  // namespace quorvale::agent::ports
