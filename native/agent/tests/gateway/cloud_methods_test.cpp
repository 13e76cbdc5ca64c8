// cloud_methods_test.cpp: the cloud-account arms: which profile request each method makes, the
// origin-id check, the reconnect signal, the endpoint, sync acknowledgements and error mapping.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gateway/dispatch.hpp"
#include "ports/cloud_api.hpp"
#include "ports/cloud_results.hpp"
#include "ports/remote_tasks.hpp"
#include "ports/sync_service.hpp"
#include "gateway_test_support.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

using ports::CloudError;
using ports::CloudResult;
using ports::HttpMethod;
using ports::RpcResult;

// One recorded profile_call. The body is optional so that a request with no body stays distinct
// from one that sends "{}". The members keep the order of profile_call's parameters, because the
// fake fills this struct by position.
struct ProfileRequest {
    std::optional<json::value> body;
    HttpMethod method;
    std::string suffix;
    bool replaces_user;
};

// Stands in for the cloud account. Only the profile calls are recorded; the other methods give
// fixed answers or hand their params back. A fresh fake is signed out, so a test that needs an
// account sets signed_in first.
class FakeCloud final : public ports::CloudApi {
public:
    bool signed_in = false;
    std::vector<ProfileRequest> profile_requests;

    net::awaitable<RpcResult> profile_call(std::optional<json::value> body, HttpMethod method, std::string suffix,
                                           bool replaces_user) override {
        // The suffix is copied into the record, not moved, because the answer below still reads
        // it.
        profile_requests.push_back({body, method, suffix, replaces_user});
        co_return json::value(json::object{{"suffix", suffix}});
    }
    net::awaitable<RpcResult> delete_account(json::value) override { co_return json::value(nullptr); }
    net::awaitable<RpcResult> list_devices() override { co_return json::value(json::array()); }
    net::awaitable<RpcResult> rename_device(json::value params) override { co_return params; }
    net::awaitable<RpcResult> delete_device(json::value params) override { co_return params; }
    net::awaitable<RpcResult> disconnect_device(json::value params) override { co_return params; }
    net::awaitable<bool> is_signed_in() override { co_return signed_in; }
    std::string base_url_in_use() const override { return "https://override.example"; }
    std::string default_base_url() const override { return "https://cloud.example"; }
    // Fails whatever the params are. An endpointSet that ends in another error than the one mapped
    // from this CloudError was therefore refused before it got here.
    net::awaitable<CloudResult<json::value>> set_endpoint(protocol::CloudEndpointSetParams) override {
        co_return Err(CloudError{"VodaVuroz endpoint is fixed in release builds"});
    }
    net::awaitable<RpcResult> list_plugin_favorites() override { co_return json::value(json::array()); }
    net::awaitable<RpcResult> set_plugin_favorite(protocol::PluginFavoriteSetRequest request) override {
        co_return json::value(json::object{{"pluginId", request.plugin_id}, {"favorited", request.favorited}});
    }
};

class FakeRemote final : public ports::RemoteTasks {
public:
    int reconnects = 0;
    net::awaitable<Result<json::value, ports::RemoteTaskError>> refresh() override { co_return json::value(json::array()); }
    // Fails on purpose with a kind and a field name, so that a test can follow both into the RPC
    // error data.
    net::awaitable<Result<json::value, ports::RemoteTaskError>> dispatch(protocol::RemoteDispatchParams) override {
        ports::RemoteTaskError error;
        error.kind = ports::RemoteTaskError::Kind::invalid_argument;
        error.field = "toDevice";
        error.text = "unknown device";
        co_return Err(error);
    }
    net::awaitable<Result<void, ports::RemoteTaskError>> command(protocol::RemoteCommandParams) override {
        co_return Result<void, ports::RemoteTaskError>();
    }
    void notify_reconnect() override { ++reconnects; }
};

class FakeSync final : public ports::SyncService {
public:
    // The argument of each set_enabled call, in call order. It shows which way the switch was
    // thrown, which the bare acknowledgement does not.
    std::vector<bool> switched;
    net::awaitable<RpcResult> status() override { co_return json::value(json::object{{"enabled", true}}); }
    net::awaitable<Result<void, RpcErrorData>> set_enabled(bool enabled) override {
        switched.push_back(enabled);
        co_return Result<void, RpcErrorData>();
    }
    // Carries the true flag next to the code, so a mapping that kept the code but dropped the flag
    // would show in the comparison.
    net::awaitable<Result<void, RpcErrorData>> sync_now() override {
        co_return Err(error_data(RpcErrorCode::unavailable, true));
    }
    // Succeeds for whatever params reach it, so an error from agent.sync.setLocalOnly must come
    // from reading the params and not from this service.
    net::awaitable<RpcResult> set_local_only(protocol::SyncLocalOnlyParams params) override {
        co_return json::value(json::object{{"keys", params.keys.size()}});
    }
    // Takes the raw params rather than a parsed type and echoes them, with null standing for
    // absent ones. The answer thus shows exactly what was handed over.
    net::awaitable<RpcResult> preferences_patch(std::optional<json::value> params, const GatewayCallContext&) override {
        co_return params ? *params : json::value(nullptr);
    }
};

// The tests keep the same shared pointers that the services hold, so they can change a fake or
// read its records between calls. services_ is declared before the fakes, yet the constructor body
// may assign them because the members are initialized before the body runs.
class CloudMethodsTest : public ::testing::Test {
protected:
    CloudMethodsTest() {
        services_.cloud = cloud_;
        services_.remote = remote_;
        services_.sync = sync_;
    }

    // Sends one request as the agent token, without platform permission, and waits for its
    // outcome. Leaving params out gives a request with no params at all, which differs from
    // passing the text "null".
    RpcOutcome call(std::string method, std::optional<std::string> params = std::nullopt) {
        std::optional<json::value> value;
        // A typo in a test's JSON throws here, before anything is dispatched.
        if (params) value = json::parse(*params);
        auto context = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, false);
        return run(*runtime_, dispatch(request(std::move(method), std::move(value)), services_, context));
    }

    GatewayServices services_;
    std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
    std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
    std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

TEST_F(CloudMethodsTest, ProfileRequests) {
    struct Case {
        const char* method;
        std::optional<std::string> params;
        std::optional<std::string> body;  // serialized, when one is sent
        HttpMethod http_method;
        const char* suffix;
        bool replaces_user;
    };
    // Params and body are listed apart because they need not agree: sendEmailCode gets {"x":1} and
    // sends no body, sendNewEmailCode gets nothing and sends "{}", and checkOriginId moves its
    // value into the query of the suffix. The row with -1 shows that a negative integer is
    // accepted.
    const Case cases[] = {
        {"agent.auth.refreshProfile", std::nullopt, std::nullopt, HttpMethod::get, "", true},
        {"agent.profile.sendEmailCode", R"({"x":1})", std::nullopt, HttpMethod::post, "/email/code", false},
        {"agent.profile.sendNewEmailCode", std::nullopt, "{}", HttpMethod::post, "/email/code/new", false},
        {"agent.profile.changeEmail", R"({"email":"a@b"})", R"({"email":"a@b"})", HttpMethod::post, "/email", true},
        {"agent.profile.randomOriginId", std::nullopt, std::nullopt, HttpMethod::get, "/origin-id/random", false},
        {"agent.profile.changeNickname", R"({"nickname":"n"})", R"({"nickname":"n"})", HttpMethod::put, "/nickname", true},
        {"agent.profile.checkOriginId", R"({"value":42})", std::nullopt, HttpMethod::get, "/origin-id/check?value=42", false},
        {"agent.profile.checkOriginId", R"({"value":-1})", std::nullopt, HttpMethod::get, "/origin-id/check?value=-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The fixture lives through the whole loop, so the record is emptied for the count of one
        // and index 0 to mean this row's request.
        cloud_->profile_requests.clear();
        auto outcome = call(c.method, c.params);
        ASSERT_TRUE(outcome.ok()) << text_of(outcome);
        // An ASSERT rather than an EXPECT, since the next line would read past the end of an empty
        // vector.
        ASSERT_EQ(cloud_->profile_requests.size(), 1u);
        const auto& sent = cloud_->profile_requests[0];
        // Comparing optionals of text keeps "no body" and "{}" apart; a default such as an empty
        // string would blur them.
        EXPECT_EQ(sent.body ? std::optional<std::string>(json::serialize(*sent.body)) : std::nullopt, c.body);
        EXPECT_EQ(sent.method, c.http_method);
        EXPECT_EQ(sent.suffix, c.suffix);
        EXPECT_EQ(sent.replaces_user, c.replaces_user);
    }
}

TEST_F(CloudMethodsTest, OriginIdThatIsNoInteger) {
    // Four ways to miss a signed 64-bit integer: a number written as text, a fraction,
    // 9223372036854775808, which is one above the largest such value, and an array in place of an
    // object. The error names the field "value" in each case, even for the array, which has no
    // such member.
    for (const char* params : {R"({"value":"42"})", R"({"value":3.5})", R"({"value":9223372036854775808})", "[42]"}) {
        SCOPED_TRACE(params);
        auto outcome = call("agent.profile.checkOriginId", std::string(params));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::invalid_argument, false, "value"));
    }
    auto absent = call("agent.profile.checkOriginId");
    ASSERT_FALSE(absent.ok());
    // The record is not cleared in this test, so this covers the four refused values and the call
    // without params together.
    EXPECT_TRUE(cloud_->profile_requests.empty());
}

TEST_F(CloudMethodsTest, AccountListsAnswerPlainlyWhenNotSignedIn) {
    // Not signed in: unauthorized without the reason of an expired session; nothing is asked.
    for (const char* method : {"agent.device.list", "agent.remote.list", "agent.remote.reconnect"}) {
        SCOPED_TRACE(method);
        auto refused = call(method);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), error_data(RpcErrorCode::unauthorized));
        EXPECT_FALSE(refused.error().reason.has_value());
    }
    cloud_->signed_in = true;
    // Reconnect is left out of this second loop because it answers an acknowledgement and not a
    // list; the next test covers it.
    for (const char* method : {"agent.device.list", "agent.remote.list"}) {
        SCOPED_TRACE(method);
        auto listed = call(method);
        ASSERT_TRUE(listed.ok()) << text_of(listed);
        EXPECT_EQ(json::serialize(listed.value()), "[]");
    }
}

TEST_F(CloudMethodsTest, ReconnectNeedsASignedInAccount) {
    auto refused = call("agent.remote.reconnect");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), error_data(RpcErrorCode::unauthorized));
    // The refusal must also keep the signal from being sent, which the error alone would not
    // prove.
    EXPECT_EQ(remote_->reconnects, 0);

    cloud_->signed_in = true;
    // Two calls must give two signals. A dispatcher that merged repeated reconnects would still
    // answer both calls, but the count below would be 1.
    for (int i = 0; i < 2; ++i) {
        auto accepted = call("agent.remote.reconnect");
        ASSERT_TRUE(accepted.ok());
        EXPECT_EQ(json::serialize(accepted.value()), R"({"accepted":true})");
    }
    EXPECT_EQ(remote_->reconnects, 2);
}

TEST_F(CloudMethodsTest, EndpointIsNeverEditable) {
    auto endpoint = call("agent.cloud.endpointGet");
    ASSERT_TRUE(endpoint.ok());
    // The fake's two addresses differ, so swapping the one in use with the default would change
    // this text.
    EXPECT_EQ(json::serialize(endpoint.value()),
              R"({"baseUrl":"https://override.example","defaultBaseUrl":"https://cloud.example","editable":false})");
    auto set = call("agent.cloud.endpointSet", R"({"baseUrl":"https://mine"})");
    ASSERT_FALSE(set.ok());
    // The fake's CloudError text does not appear in the expected error data, which holds the code
    // alone.
    EXPECT_EQ(set.error(), error_data(RpcErrorCode::internal));
    // A null address yields invalid_argument where the fake's failure above yields internal, so it
    // was turned away while the params were read.
    auto null_url = call("agent.cloud.endpointSet", R"({"baseUrl":null})");
    ASSERT_FALSE(null_url.ok());
    EXPECT_EQ(null_url.error(), error_data(RpcErrorCode::invalid_argument));
}

TEST_F(CloudMethodsTest, SyncAcknowledgesAndPassesErrorsOn) {
    auto disabled = call("agent.sync.disable");
    ASSERT_TRUE(disabled.ok());
    EXPECT_EQ(json::serialize(disabled.value()), R"({"ok":true})");
    // The braces make a list of one element, false: exactly one call, and it switched sync off.
    EXPECT_EQ(sync_->switched, std::vector<bool>{false});
    auto now = call("agent.sync.now");
    ASSERT_FALSE(now.ok());
    EXPECT_EQ(now.error(), error_data(RpcErrorCode::unavailable, true));
    // The number 1 among the keys makes the params unreadable as a list of texts. The fake would
    // have accepted the call, so the refusal comes earlier.
    auto local = call("agent.sync.setLocalOnly", R"({"keys":["a",1],"localOnly":true})");
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error(), error_data(RpcErrorCode::invalid_argument));
    auto preferences = call("agent.preferences.patch", R"([1])");
    ASSERT_TRUE(preferences.ok());
    EXPECT_EQ(json::serialize(preferences.value()), "[1]") << "passed on unread";
}

TEST_F(CloudMethodsTest, RemoteErrorsAreMapped) {
    auto outcome = call("agent.remote.dispatch", R"({"toDevice":"d","url":"https://x"})");
    ASSERT_FALSE(outcome.ok());
    // The field set by the fake must come through, so that a client can tell which of its params
    // was at fault.
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::invalid_argument, false, "toDevice"));
    auto command = call("agent.remote.command", R"({"taskId":"t","action":"pause"})");
    ASSERT_TRUE(command.ok());
    // A void success has no value to serialize, so the client gets this fixed acknowledgement
    // instead.
    EXPECT_EQ(json::serialize(command.value()), R"({"ok":true})");
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
