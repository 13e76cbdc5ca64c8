// gateway_services.cpp: the gateway's cloud sign-in and cloud API services over the one client.
#include "cloud/gateway_services.hpp"

#include "ports/rpc_error.hpp"

namespace quorvale::agent::cloud {

namespace {

// Adapts one cloud client to the two interfaces through which the gateway signs in and calls the
// cloud API. The adapters hold almost no logic: they pick a route or a helper in `auth`,
// `profile`, `devices` or `favorites`, pass the parameters on and return that helper's result. The
// classes are local to this file, so callers get them through the two factories at the end, as
// shared pointers to the interfaces.
template <typename T>
using CloudResult = ports::CloudResult<T>;

// The caller's parameters go to the cloud helpers unchanged. Sign-in, registration and code
// checking use `auth::submit`; sending codes and resetting the password use `auth::forward`.
class GatewayAuth final : public ports::CloudAuth {
public:
    explicit GatewayAuth(CloudApiClient client) : client_(std::move(client)) {}

    net::awaitable<CloudResult<json::value>> login(json::value params) override {
        return auth::submit(client_, "/api/v1/auth/login", std::move(params));
    }
    net::awaitable<CloudResult<json::value>> login_verify(json::value params) override {
        return auth::submit(client_, "/api/v1/auth/login/verify", std::move(params));
    }
    net::awaitable<CloudResult<json::value>> register_account(json::value params) override {
        return auth::submit(client_, "/api/v1/auth/register", std::move(params));
    }
    net::awaitable<CloudResult<json::value>> register_verify(json::value params) override {
        return auth::submit(client_, "/api/v1/auth/register/verify", std::move(params));
    }
    net::awaitable<CloudResult<json::value>> verify_code(json::value params) override {
        return auth::submit(client_, "/api/v1/auth/code/verify", std::move(params));
    }
    net::awaitable<CloudResult<json::value>> send_code(json::value params) override {
        return auth::forward(client_, "/api/v1/auth/code/send", std::move(params));
    }
    net::awaitable<CloudResult<json::value>> send_password_code(json::value params) override {
        return auth::forward(client_, "/api/v1/auth/password/code", std::move(params));
    }
    net::awaitable<CloudResult<void>> reset_password(json::value params) override {
        auto answer = co_await auth::forward(client_, "/api/v1/auth/password/reset", std::move(params));
        if (!answer.ok()) co_return Err(std::move(answer).error());
        // The interface promises only success or failure here, so the JSON of a successful reset
        // is dropped.
        co_return CloudResult<void>{};
    }
    net::awaitable<CloudResult<void>> logout() override { return auth::logout(client_); }

private:
    CloudApiClient client_;
};

// The returned view points at a string literal, so it stays valid after the call.
std::string_view method_name(ports::HttpMethod method) {
    switch (method) {
        case ports::HttpMethod::get: return "GET";
        case ports::HttpMethod::post: return "POST";
        case ports::HttpMethod::put: return "PUT";
    }
    return "GET";
}

class GatewayApi final : public ports::CloudApi {
public:
    GatewayApi(CloudApiClient client, DeviceWakeups wakeups) : client_(std::move(client)), wakeups_(std::move(wakeups)) {}

    net::awaitable<RpcResult> profile_call(std::optional<json::value> body, ports::HttpMethod method, std::string suffix,
                                           bool replaces_user) override {
        // The argument order changes here: the interface takes body, method, suffix, while
        // `profile::call` takes method, suffix, body.
        return profile::call(client_, std::string(method_name(method)), std::move(suffix), std::move(body), replaces_user);
    }
    net::awaitable<RpcResult> delete_account(json::value params) override {
        return profile::delete_account(client_, std::move(params));
    }
    net::awaitable<RpcResult> list_devices() override { return devices::list(client_); }
    net::awaitable<RpcResult> rename_device(json::value params) override {
        // Awaiting here, instead of returning the awaitable as the neighbours do, keeps `params`
        // alive in this coroutine's frame until the rename is done. It is passed without a move,
        // so a callee that holds a reference to it depends on this. Removing and disconnecting a
        // device follow the same pattern.
        co_return co_await devices::rename(client_, params);
    }
    net::awaitable<RpcResult> delete_device(json::value params) override {
        co_return co_await devices::remove(client_, params);
    }
    net::awaitable<RpcResult> disconnect_device(json::value params) override {
        co_return co_await devices::disconnect(client_, params, wakeups_);
    }
    net::awaitable<bool> is_signed_in() override { return client_.is_signed_in(); }
    std::string base_url_in_use() const override { return client_.base_url(); }
    std::string default_base_url() const override { return client_.initial_base_url(); }
    // Refuses without reading its argument or sending a request. Callers can tell this from a
    // failed call by the code "unsupported".
    net::awaitable<CloudResult<json::value>> set_endpoint(protocol::CloudEndpointSetParams) override {
        // The endpoint is chosen once at start-up; a running agent never moves its account elsewhere.
        ports::CloudError refused;
        refused.code = "unsupported";
        refused.message = "VodaVuroz endpoint is fixed in release builds";
        co_return Err(std::move(refused));
    }
    net::awaitable<RpcResult> list_plugin_favorites() override { return favorites::list(client_); }
    net::awaitable<RpcResult> set_plugin_favorite(protocol::PluginFavoriteSetRequest request) override {
        return favorites::set(client_, std::move(request));
    }

private:
    // The profile and favourites coroutines take this client by reference, so the adapter must
    // outlive the awaitables it returns.
    CloudApiClient client_;
    DeviceWakeups wakeups_;
};

}  // namespace

std::shared_ptr<ports::CloudAuth> make_gateway_auth(CloudApiClient client) {
    return std::make_shared<GatewayAuth>(std::move(client));
}

std::shared_ptr<ports::CloudApi> make_gateway_api(CloudApiClient client, DeviceWakeups wakeups) {
    return std::make_shared<GatewayApi>(std::move(client), std::move(wakeups));
}

}  // namespace quorvale::agent::cloud
