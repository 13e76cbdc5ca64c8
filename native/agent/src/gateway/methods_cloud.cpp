// methods_cloud.cpp: the arms of the cloud-account methods: sign-in, profile, devices, remote
// tasks, settings sync, the cloud endpoint, plugin favourites and cloud notifications.
// The arms choose the operation and convert its outcome; the work is the cloud services'.
#include <boost/json/object.hpp>

#include "gateway/methods.hpp"
#include "ports/rpc_params.hpp"
#include "gateway/reply.hpp"
#include "ports/rpc_error.hpp"
#include "ports/cloud_api.hpp"
#include "ports/cloud_auth.hpp"
#include "ports/cloud_notify.hpp"
#include "ports/cloud_results.hpp"
#include "ports/remote_tasks.hpp"
#include "ports/sync_service.hpp"
#include "protocol/cloud_notify_params.hpp"
#include "protocol/gateway_params.hpp"

namespace quorvale::agent::gateway {

namespace {

using ports::CloudAuth;
using ports::CloudNotify;
using ports::HttpMethod;

// ---- sign-in ----

template <auto Operation>
net::awaitable<RpcOutcome> auth_step(MethodCall& call) {
    // Operation is a member pointer fixed at compile time, so each sign-in row gets a plain
    // function of its own whose address fits MethodHandler. A call without the service ends here,
    // before its params are touched.
    if (!call.services.cloud_auth) co_return Err(service_unavailable());
    // The raw pointer is taken because the standard smart pointers have no ->* operator. The
    // params go on as plain JSON, an empty object when there were none; this arm checks none of
    // their members, so bad ones can only come back through the operation's own outcome.
    co_return rpc_reply::from_cloud_result(co_await (call.services.cloud_auth.get()->*Operation)(call.take_object_params()));
}

// Not a row of auth_step, because that template converts with from_cloud_result, while this reply
// goes through ok_from_cloud_result, as logout's does.
net::awaitable<RpcOutcome> handle_reset_password(MethodCall& call) {
    if (!call.services.cloud_auth) co_return Err(service_unavailable());
    co_return rpc_reply::ok_from_cloud_result(co_await call.services.cloud_auth->reset_password(call.take_object_params()));
}

// Params sent with a logout are ignored rather than refused, since nothing here reads them.
net::awaitable<RpcOutcome> handle_logout(MethodCall& call) {
    if (!call.services.cloud_auth) co_return Err(service_unavailable());
    co_return rpc_reply::ok_from_cloud_result(co_await call.services.cloud_auth->logout());
}

// ---- profile ----

struct ProfileCall {
    // Views a string literal, so the table row built from it stays valid for the life of the
    // process.
    std::string_view method;
    // When false, whatever params the caller sent are dropped and the request carries no body at
    // all.
    bool with_body;
    HttpMethod http_method;
    std::string_view suffix;
    // Passed on to profile_call unchanged. It is true for the refresh and for the calls that
    // change the e-mail, password, origin id or nickname, and false for those that only send a
    // code or draw an id.
    bool replaces_user;
};

// Each profile call is one request to the account's profile on the cloud; its row below names it.
constexpr ProfileCall kAuthRefreshProfile{"agent.auth.refreshProfile", false, HttpMethod::get, "", true};
constexpr ProfileCall kProfileSendEmailCode{"agent.profile.sendEmailCode", false, HttpMethod::post, "/email/code", false};
// Differs from the row above in taking a body: the caller's params travel with the request instead
// of being dropped.
constexpr ProfileCall kProfileSendNewEmailCode{"agent.profile.sendNewEmailCode", true, HttpMethod::post, "/email/code/new", false};
constexpr ProfileCall kProfileChangeEmail{"agent.profile.changeEmail", true, HttpMethod::post, "/email", true};
constexpr ProfileCall kProfileSendPasswordCode{"agent.profile.sendPasswordCode", false, HttpMethod::post, "/password/code", false};
constexpr ProfileCall kProfileChangePassword{"agent.profile.changePassword", true, HttpMethod::post, "/password", true};
constexpr ProfileCall kProfileSendDeleteCode{"agent.profile.sendDeleteCode", false, HttpMethod::post, "/delete/code", false};
// Only asks for an id, so the user is not replaced; setting one is the separate PUT of
// changeOriginId.
constexpr ProfileCall kProfileRandomOriginId{"agent.profile.randomOriginId", false, HttpMethod::get, "/origin-id/random", false};
constexpr ProfileCall kProfileChangeOriginId{"agent.profile.changeOriginId", true, HttpMethod::put, "/origin-id", true};
constexpr ProfileCall kProfileChangeNickname{"agent.profile.changeNickname", true, HttpMethod::put, "/nickname", true};

// The parameter is a reference, so it needs a named object with static storage: this is why the
// profile calls are constants at namespace scope and not values written inside the table. Each
// constant yields one handler of its own.
template <const ProfileCall& Profile>
net::awaitable<RpcOutcome> handle_profile(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    // Left without a value when with_body is false, which is not the same as an empty object: a
    // call that takes a body but came without params still sends {}.
    std::optional<json::value> body;
    if (Profile.with_body) body = call.take_object_params();
    // The service already answers with a finished outcome, so it is returned without a conversion
    // from rpc_reply. The suffix is copied into a string for the call.
    co_return co_await call.services.cloud->profile_call(std::move(body), Profile.http_method,
                                                         std::string(Profile.suffix), Profile.replaces_user);
}

// Takes the name and the handler from the same constant, so a row cannot pair one call's name with
// another's request. Caller rules and match kind keep the MethodEntry defaults: an exact name, no
// platform permission needed, linked devices allowed.
template <const ProfileCall& Profile>
constexpr MethodEntry profile_row() {
    return MethodEntry{Profile.method, &handle_profile<Profile>, lane::account};
}

net::awaitable<RpcOutcome> handle_check_origin_id(MethodCall& call) {
    // A JSON integer that fits a signed 64-bit value; anything else names "value".
    const json::value params = call.take_object_params();
    // Params that are not an object and an object without the member both give null here, and so
    // end in the same error as a value of the wrong type.
    const json::value* value = params.is_object() ? params.as_object().if_contains("value") : nullptr;
    std::optional<std::int64_t> origin_id;
    // Negative integers pass this test as well; no range is checked beyond the 64-bit one. A
    // string such as "42" or a number held as a double such as 42.0 matches neither test and
    // leaves origin_id empty.
    if (value != nullptr && value->is_int64()) origin_id = value->as_int64();
    // Boost.JSON can hold an integer as unsigned, so that kind is accepted too, up to
    // 9223372036854775807. Without the bound, 9223372036854775808 would turn negative in the cast
    // and another id would be looked up.
    if (value != nullptr && value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        origin_id = static_cast<std::int64_t>(value->as_uint64());
    }
    // The value is checked before the service, so a bad one is reported as such even where the
    // cloud service does not run.
    if (!origin_id) co_return Err(ports::rpc_params::invalid_member("value"));
    if (!call.services.cloud) co_return Err(service_unavailable());
    // Only decimal digits and perhaps a minus sign enter the query, so nothing needs escaping: 42
    // gives "/origin-id/check?value=42". The last argument is false because a check leaves the
    // user as it is.
    co_return co_await call.services.cloud->profile_call(std::nullopt, HttpMethod::get,
                                                         "/origin-id/check?value=" + std::to_string(*origin_id), false);
}

// Separate from the profile rows because the service has its own operation for it, which takes the
// params directly instead of an HTTP method and a suffix.
net::awaitable<RpcOutcome> handle_delete_account(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return co_await call.services.cloud->delete_account(call.take_object_params());
}

// ---- devices ----

// Not signed in (never, or any more): the account's lists answer plainly so, as a reconnect does,
// rather than with the reason of an expired session, which would ask the user to sign in again.
protocol::RpcErrorData cloud_not_signed_in_error() {
    protocol::RpcErrorData error;
    error.code = protocol::RpcErrorCode::unauthorized;
    return error;
}

// The sign-in check's answer is kept in a variable before it is tested: g++ 12 built
// `if (!co_await …) co_return …;` in these arms into a resume that trapped (illegal instruction).
net::awaitable<RpcOutcome> handle_device_list(MethodCall& call) {
    // Must come first: the sign-in check below is itself a call on this service.
    if (!call.services.cloud) co_return Err(service_unavailable());
    const bool signed_in = co_await call.services.cloud->is_signed_in();
    if (!signed_in) co_return Err(cloud_not_signed_in_error());
    co_return co_await call.services.cloud->list_devices();
}

// Unlike the list, this arm asks for no sign-in first. The service's outcome is returned as it is,
// also for an account that is signed out; deleting and disconnecting a device work the same way.
net::awaitable<RpcOutcome> handle_device_rename(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return co_await call.services.cloud->rename_device(call.take_object_params());
}

net::awaitable<RpcOutcome> handle_device_delete(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return co_await call.services.cloud->delete_device(call.take_object_params());
}

net::awaitable<RpcOutcome> handle_device_disconnect(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return co_await call.services.cloud->disconnect_device(call.take_object_params());
}

// ---- remote tasks ----

net::awaitable<RpcOutcome> handle_remote_list(MethodCall& call) {
    // Only the remote service is required here. The cloud service is used just for the sign-in
    // check, and where it does not run the check is skipped and the refresh is tried anyway.
    if (!call.services.remote) co_return Err(service_unavailable());
    if (call.services.cloud) {
        const bool signed_in = co_await call.services.cloud->is_signed_in();
        if (!signed_in) co_return Err(cloud_not_signed_in_error());
    }
    // The list is refreshed on each call, and the caller waits for it; a failed refresh is
    // answered with its error, not with an older list.
    auto tasks = co_await call.services.remote->refresh();
    if (!tasks) co_return Err(rpc_error::from_remote(tasks.error()));
    co_return std::move(tasks).value();
}

// Params are read before the service is looked up, so a malformed request gets its own error
// whether or not remote tasks run here. The other arms that read a record keep the same order.
net::awaitable<RpcOutcome> handle_remote_dispatch(MethodCall& call) {
    auto params = call.read_params<protocol::RemoteDispatchParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.remote) co_return Err(service_unavailable());
    auto task = co_await call.services.remote->dispatch(std::move(params).value());
    if (!task) co_return Err(rpc_error::from_remote(task.error()));
    // The task that the dispatch produced is moved into the reply, so the caller sees it without
    // listing again.
    co_return std::move(task).value();
}

net::awaitable<RpcOutcome> handle_remote_command(MethodCall& call) {
    auto params = call.read_params<protocol::RemoteCommandParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.remote) co_return Err(service_unavailable());
    auto done = co_await call.services.remote->command(std::move(params).value());
    if (!done) co_return Err(rpc_error::from_remote(done.error()));
    // A command's success carries no data: the caller learns only that it was done.
    co_return ok_result();
}

net::awaitable<RpcOutcome> handle_remote_reconnect(MethodCall& call) {
    // Needs both services, unlike the list: the cloud one answers whether the account is signed
    // in, the remote one does the reconnecting.
    if (!call.services.cloud || !call.services.remote) co_return Err(service_unavailable());
    const bool signed_in = co_await call.services.cloud->is_signed_in();
    if (!signed_in) co_return Err(cloud_not_signed_in_error());
    // Not awaited and without a result, so the reply below says only that the request was
    // accepted. A reconnect that fails later cannot be seen in this answer.
    call.services.remote->notify_reconnect();
    co_return accepted_result();
}

// ---- settings sync ----

net::awaitable<RpcOutcome> handle_sync_get(MethodCall& call) {
    if (!call.services.sync) co_return Err(service_unavailable());
    co_return co_await call.services.sync->status();
}

// Enabling and disabling are two methods over the one set_enabled, which differ only in the flag;
// neither reads params.
net::awaitable<RpcOutcome> handle_sync_enable(MethodCall& call) {
    if (!call.services.sync) co_return Err(service_unavailable());
    co_return rpc_reply::ok_or_error(co_await call.services.sync->set_enabled(true));
}

net::awaitable<RpcOutcome> handle_sync_disable(MethodCall& call) {
    if (!call.services.sync) co_return Err(service_unavailable());
    co_return rpc_reply::ok_or_error(co_await call.services.sync->set_enabled(false));
}

net::awaitable<RpcOutcome> handle_sync_now(MethodCall& call) {
    if (!call.services.sync) co_return Err(service_unavailable());
    // The arm waits for the sync to return before it replies. Its row is on the account lane,
    // which runs one request at a time, so later account calls of the same connection wait behind
    // it.
    co_return rpc_reply::ok_or_error(co_await call.services.sync->sync_now());
}

net::awaitable<RpcOutcome> handle_sync_local_only(MethodCall& call) {
    auto params = call.read_params<protocol::SyncLocalOnlyParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.sync) co_return Err(service_unavailable());
    // The service's outcome goes back whole here, where the enable, disable and sync-now arms
    // reduce theirs through ok_or_error.
    co_return co_await call.services.sync->set_local_only(std::move(params).value());
}

// ---- cloud endpoint and plugin favourites ----

net::awaitable<RpcOutcome> handle_endpoint_get(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    protocol::CloudEndpointDto endpoint;
    // The address in use and the default are reported side by side, so a client can tell whether
    // they differ.
    endpoint.base_url = call.services.cloud->base_url_in_use();
    endpoint.default_base_url = call.services.cloud->default_base_url();
    // A constant, not something asked of the service.
    endpoint.editable = false;
    co_return endpoint.to_value();
}

net::awaitable<RpcOutcome> handle_endpoint_set(MethodCall& call) {
    auto params = call.read_params<protocol::CloudEndpointSetParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return rpc_reply::from_cloud_result(co_await call.services.cloud->set_endpoint(std::move(params).value()));
}

net::awaitable<RpcOutcome> handle_favorites_list(MethodCall& call) {
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return co_await call.services.cloud->list_plugin_favorites();
}

net::awaitable<RpcOutcome> handle_favorite_set(MethodCall& call) {
    auto params = call.read_params<protocol::PluginFavoriteSetRequest>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.cloud) co_return Err(service_unavailable());
    co_return co_await call.services.cloud->set_plugin_favorite(std::move(params).value());
}

// ---- cloud notifications ----

template <auto Operation>
net::awaitable<RpcOutcome> notify_plain(MethodCall& call) {
    // For the operations that take no argument: params sent with such a call are ignored.
    if (!call.services.cloud_notify) co_return Err(service_unavailable());
    co_return rpc_reply::from_cloud_result(co_await (call.services.cloud_notify.get()->*Operation)());
}

// Params is the record read from the request and must be what Operation accepts; a row that pairs
// the wrong two does not compile.
template <typename Params, auto Operation>
net::awaitable<RpcOutcome> notify_with(MethodCall& call) {
    auto params = call.read_params<Params>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.cloud_notify) co_return Err(service_unavailable());
    // Kept in a variable of its own by value, so that decltype below names the exact result type
    // and the operation is awaited once.
    auto outcome = co_await (call.services.cloud_notify.get()->*Operation)(std::move(params).value());
    // A void result holds no value to put in the reply, so it needs the plain ok answer. The
    // choice is made at compile time for each row, and the branch not taken is never instantiated.
    if constexpr (std::is_same_v<decltype(outcome), ports::CloudResult<void>>) {
        co_return rpc_reply::ok_from_cloud_result(outcome);
    } else {
        co_return rpc_reply::from_cloud_result(std::move(outcome));
    }
}

// The account's calls wait on the cloud for seconds: they queue on a lane of their own.
constexpr MethodEntry kCloudMethods[] = {
    {"agent.auth.login", &auth_step<&CloudAuth::login>, lane::account},
    {"agent.auth.loginVerify", &auth_step<&CloudAuth::login_verify>, lane::account},
    {"agent.auth.register", &auth_step<&CloudAuth::register_account>, lane::account},
    {"agent.auth.registerVerify", &auth_step<&CloudAuth::register_verify>, lane::account},
    {"agent.auth.verifyCode", &auth_step<&CloudAuth::verify_code>, lane::account},
    {"agent.auth.sendCode", &auth_step<&CloudAuth::send_code>, lane::account},
    {"agent.auth.sendPasswordResetCode", &auth_step<&CloudAuth::send_password_code>, lane::account},
    {"agent.auth.resetPassword", &handle_reset_password, lane::account},
    {"agent.auth.logout", &handle_logout, lane::account},
    profile_row<kAuthRefreshProfile>(),
    profile_row<kProfileSendEmailCode>(),
    profile_row<kProfileSendNewEmailCode>(),
    profile_row<kProfileChangeEmail>(),
    profile_row<kProfileSendPasswordCode>(),
    profile_row<kProfileChangePassword>(),
    profile_row<kProfileSendDeleteCode>(),
    profile_row<kProfileRandomOriginId>(),
    {"agent.profile.checkOriginId", &handle_check_origin_id, lane::account},
    profile_row<kProfileChangeOriginId>(),
    profile_row<kProfileChangeNickname>(),
    {"agent.profile.deleteAccount", &handle_delete_account, lane::account},
    {"agent.device.list", &handle_device_list, lane::account},
    {"agent.device.rename", &handle_device_rename, lane::account},
    {"agent.device.delete", &handle_device_delete, lane::account},
    {"agent.device.disconnect", &handle_device_disconnect, lane::account},
    {"agent.remote.list", &handle_remote_list, lane::account},
    {"agent.remote.dispatch", &handle_remote_dispatch, lane::account},
    {"agent.remote.command", &handle_remote_command, lane::account},
    // A reconnect runs on the ordinary lane, not behind the account's calls.
    {"agent.remote.reconnect", &handle_remote_reconnect},
    {"agent.sync.get", &handle_sync_get, lane::account},
    {"agent.sync.enable", &handle_sync_enable, lane::account},
    {"agent.sync.disable", &handle_sync_disable, lane::account},
    {"agent.sync.now", &handle_sync_now, lane::account},
    {"agent.sync.setLocalOnly", &handle_sync_local_only, lane::account},
    {"agent.cloud.endpointGet", &handle_endpoint_get},
    {"agent.cloud.endpointSet", &handle_endpoint_set},
    {"agent.pluginFavorite.list", &handle_favorites_list, lane::account},
    {"agent.pluginFavorite.set", &handle_favorite_set, lane::account},
    {"agent.cloudNotify.get", &notify_plain<&CloudNotify::get_state>},
    {"agent.cloudNotify.refresh", &notify_plain<&CloudNotify::refresh>},
    {"agent.cloudNotify.setReporting",
     &notify_with<protocol::CloudNotifyReportingParams, &CloudNotify::set_reporting>},
    {"agent.cloudNotify.setPrivacy", &notify_with<protocol::CloudNotifyPrivacyParams, &CloudNotify::set_privacy>},
    {"agent.cloudNotify.createChannel",
     &notify_with<protocol::CloudNotifyChannelCreateParams, &CloudNotify::create_channel>},
    {"agent.cloudNotify.updateChannel",
     &notify_with<protocol::CloudNotifyChannelUpdateParams, &CloudNotify::update_channel>},
    {"agent.cloudNotify.deleteChannel",
     &notify_with<protocol::CloudNotifyChannelIdParams, &CloudNotify::delete_channel>},
    {"agent.cloudNotify.testChannel", &notify_with<protocol::CloudNotifyChannelIdParams, &CloudNotify::test_channel>},
    {"agent.cloudNotify.sendEmailCode",
     &notify_with<protocol::CloudNotifyEmailCodeParams, &CloudNotify::send_email_code>},
    {"agent.cloudNotify.verifyEmail",
     &notify_with<protocol::CloudNotifyEmailVerifyParams, &CloudNotify::verify_email>},
    {"agent.cloudNotify.telegramBindStart", &notify_plain<&CloudNotify::telegram_bind_start>},
    {"agent.cloudNotify.telegramBindStatus",
     &notify_with<protocol::CloudNotifyTelegramBindStatusParams, &CloudNotify::telegram_bind_status>},
    {"agent.cloudNotify.deliveries", &notify_with<protocol::CloudNotifyDeliveriesParams, &CloudNotify::deliveries>},
};

}  // namespace

// The span views a constant array with static storage, so callers may keep it. Rows that name no
// lane, such as the endpoint and cloudNotify ones, take the ordinary lane by default and do not
// wait behind account calls.
std::span<const MethodEntry> cloud_methods() { return kCloudMethods; }

}  // namespace quorvale::agent::gateway
