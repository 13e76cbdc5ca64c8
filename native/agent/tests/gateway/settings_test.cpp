// settings_test.cpp: agent.gateway.patch: the token rules, the checks of port and token, and every
// rollback path of a port change against a store, a listener and a device link that fail on cue.
// After any failure the settings, the files and the serving listener must agree with each other.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/session.hpp"
#include "gateway/settings.hpp"
#include "gateway_test_support.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

using protocol::ErrorReason;
using protocol::GatewayPatchParams;
using ports::GatewaySettings;

// The baseline is used twice: as the fake store's starting state and as the expected value in
// expect_untouched(). Its port and token are repeated as literals in PatchTest (listener, endpoint
// address, live token), so change them together.
GatewaySettings initial_settings() {
    GatewaySettings settings;
    settings.status.takeover_enabled = true;
    settings.status.jsonrpc_enabled = true;
    settings.status.user_token_configured = true;
    settings.status.port = 17800;
    settings.user_token = "old-token-1";
    return settings;
}

// Checks the shape only: exactly 64 characters of 0-9 or a-f, so upper-case hex fails. A generated
// value cannot be written into a table of expected results.
bool is_generated_token(const std::string& token) {
    return token.size() == 64 &&
           std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The gateway's live settings are views of the agent's one token cell and one set of switches:
// whatever the settings change writes is what admission and the management API read next.
TEST(LiveSettingsCells, WritesReachTheSharedCellsAndWakeTheSessions) {
    // The test keeps its own handles to the cell and the switches, so it can check writes in both
    // directions: through the view and behind its back.
    auto cell = std::make_shared<agent::ports::CurrentTokenCell>("first-key-1");
    auto switches = std::make_shared<agent::ports::ApiEndpointToggles>();
    LiveGatewaySettings live(cell, switches);
    // Subscribed before the first write, so that a wake caused by store_token() alone would show
    // up below.
    auto changes = live.credential_changes();

    live.store_token("second-key-2");
    EXPECT_EQ(cell->read(), "second-key-2");
    // Storing a token does not wake anyone; the signal is a separate call. A writer can therefore
    // put the new token in place first, and whoever wakes reads the new value.
    EXPECT_FALSE(changes.has_changed());
    live.signal_credential_change();
    EXPECT_TRUE(changes.has_changed());

    live.apply_toggles({.takeover = true, .jsonrpc = false, .api = true, .mcp = false, .cors = true});
    // jsonrpc and mcp are left out of the expected value, so their defaults must equal the false
    // that was applied.
    EXPECT_EQ(switches->load(), (ports::EndpointToggles{.takeover = true, .api = true, .cors = true}));

    // A writer of the cell itself (the readiness task) is seen through the view.
    cell->replace("third-key-3");
    EXPECT_EQ(live.current_token(), "third-key-3");
    // A stored key of white space alone is no key: nobody can present it.
    for (std::string blank : {" ", "  \t\r\n", "\u3000"}) {
        cell->replace(blank);
        EXPECT_EQ(live.current_token(), "");
        EXPECT_EQ(agent::ports::CurrentTokenCell(blank).read(), "");
    }
    cell->replace(" key with spaces ");
    EXPECT_EQ(live.current_token(), " key with spaces ") << "a token that is more than white space stays as it is";
    // A store replaces the whole set: takeover, api and cors from the earlier apply_toggles() are
    // gone and mcp alone is on.
    switches->store({.mcp = true});
    EXPECT_EQ(live.toggles(), (ports::EndpointToggles{.mcp = true}));
}

// Runs apply_gateway_patch() directly on a settings value, with no store, listener or runtime, so
// the rows show how the token and the API switches depend on each other.
TEST(TokenRules, AppliedInOrder) {
    struct Case {
        const char* name;
        GatewaySettings before;
        GatewayPatchParams patch;
        bool server_mode;
        // Expected: a generated token, or this exact token.
        std::optional<std::string> token;
        bool configured;
        bool api;
        bool mcp;
    };
    // Takeover reachable over the LAN is what calls for a token here: outside server mode even an
    // empty patch generates one, while in server mode the token stays empty and unconfigured.
    GatewaySettings lan_without_token;
    lan_without_token.status.lan_enabled = true;
    lan_without_token.status.takeover_enabled = true;
    // Starts with API and MCP both on, so the rows that clear the token can show that both are
    // switched off with it.
    GatewaySettings with_api = initial_settings();
    with_api.status.api_enabled = true;
    with_api.status.mcp_enabled = true;

    // The order matters where a patch says two things. An empty token alone closes the API, but
    // together with apiEnabled true it yields a generated token and an open API. A regeneration
    // beats the given "mine". A blank "  " is stored as it stands, yet counts as not configured
    // and closes API and MCP.
    const Case cases[] = {
        {"empty patch, LAN with takeover and no token", lan_without_token, {}, false, std::nullopt, true, false, false},
        {"the same in server mode", lan_without_token, {}, true, "", false, false, false},
        {"empty token clears and closes the API", with_api, {.user_token = ""}, false, "", false, false, false},
        {"blank token counts as empty", with_api, {.user_token = "  "}, false, "  ", false, false, false},
        {"empty token while switching the API on", initial_settings(),
         {.api_enabled = true, .user_token = ""}, false, std::nullopt, true, true, false},
        {"regenerate wins over a given token", initial_settings(),
         {.user_token = "mine", .regenerate_user_token = true}, false, std::nullopt, true, false, false},
        {"a given token", initial_settings(), {.user_token = "mine"}, false, "mine", true, false, false},
        {"switching MCP on keeps an existing token", initial_settings(), {.mcp_enabled = true}, false,
         "old-token-1", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewaySettings settings = c.before;
        // The patch changes its argument in place, so it works on a copy and c.before stays
        // available for the comparison below.
        apply_gateway_patch(settings, c.patch, c.server_mode);
        if (c.token) {
            EXPECT_EQ(settings.user_token, *c.token);
        } else {
            EXPECT_TRUE(is_generated_token(settings.user_token)) << settings.user_token;
            EXPECT_NE(settings.user_token, c.before.user_token);
        }
        EXPECT_EQ(settings.status.user_token_configured, c.configured);
        EXPECT_EQ(settings.status.api_enabled, c.api);
        EXPECT_EQ(settings.status.mcp_enabled, c.mcp);
    }
}

TEST(TokenRules, ServerTokens) {
    struct Case {
        std::string token;
        bool accepted;
    };
    // The rows pin the length at 8 to 128 bytes: 127 letters and a digit pass, 128 letters and a
    // digit do not, and "abcdef1" is one short. Letters alone, digits alone, a space and non-ASCII
    // bytes are refused. The literal with \xA9 is split because a hex escape takes in every hex
    // digit after it and would swallow the 1.
    const Case cases[] = {
        {"abcdefg1", true},
        {std::string(127, 'a') + "1", true},
        {"abcdef1", false},
        {"abcd efg1", false},
        {"abcdefg\xC3\xA9" "1", false},
        {"abcdefgh", false},
        {"12345678", false},
        {std::string(128, 'a') + "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(is_acceptable_server_token(c.token), c.accepted);
    }
}

// Sends real requests through dispatch() to fakes that record their calls and fail when told to.
// The store, the listener and the live token start out agreeing on port 17800 and "old-token-1";
// each test then breaks one step and checks that they agree again.
class PatchTest : public ::testing::Test {
protected:
    PatchTest() {
        services_.hub.emplace(event_hub::AgentStateTables{});
        services_.settings_store = store_;
        services_.listener = listener_;
        services_.link = link_;
        services_.live_api = live_;
        live_->token = "old-token-1";
    }

    // Without params the request carries none at all, which differs from an empty object. The
    // context is rebuilt for each call and kept in a member, so a test can look at the caller's
    // credential after the dispatch.
    RpcOutcome patch(std::optional<std::string> params, std::optional<ClientPrincipal> who = ClientPrincipal{
                                                            ClientPrincipal::AgentToken{}}) {
        std::optional<json::value> value;
        if (params) value = json::parse(*params);
        context_ = context_for(who, false);
        return run(*runtime_, dispatch(request("agent.gateway.patch", std::move(value)), services_, context_));
    }

    // The hub is new for each test, so 0 means nothing was published and 1 means a single
    // publication.
    std::uint64_t published() { return services_.hub->lock().sequence(); }

    // Nothing changed anywhere: memory, files, listener, live settings, clients.
    void expect_untouched() {
        EXPECT_EQ(store_->settings(), initial_settings());
        EXPECT_EQ(store_->persisted_settings(), initial_settings());
        EXPECT_EQ(store_->endpoint_file(), "ws://127.0.0.1:17800/rpc");
        EXPECT_EQ(listener_->serving_port(), 17800);
        // A preparation left behind counts as a change too: a failed port change has to give up
        // the listener it prepared.
        EXPECT_FALSE(listener_->has_prepared());
        EXPECT_EQ(live_->token, "old-token-1");
        EXPECT_EQ(live_->credential_signals, 0);
        EXPECT_EQ(published(), 0u);
    }

    GatewayServices services_;
    std::shared_ptr<FakeSettingsStore> store_ =
        std::make_shared<FakeSettingsStore>(initial_settings(), "ws://127.0.0.1:17800/rpc");
    std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>(17800);
    std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
    std::shared_ptr<FakeLiveApi> live_ = std::make_shared<FakeLiveApi>();
    GatewayCallContext context_;
    // Declared last and so destroyed first, while the services and fakes that its work uses still
    // exist.
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

// What the client sees for a failed port change, whichever step failed. The cause goes to the log,
// which is why several tests below capture it.
const RpcErrorData kRestartFailed =
    error_data(RpcErrorCode::internal, false, std::nullopt, ErrorReason::gateway_restart_failed);

// A request without params is a valid patch that changes nothing, yet it still writes once,
// publishes once and applies the switches. With no port in it, the listener is not called and the
// write is not marked as an endpoint change.
TEST_F(PatchTest, EmptyPatchPersistsAndPublishes) {
    auto outcome = patch(std::nullopt);
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    // Compared as text, so the order and the presence of every field are fixed. The reply says
    // whether a token is configured but does not contain it.
    EXPECT_EQ(json::serialize(outcome.value()),
              R"({"takeoverEnabled":true,"jsonrpcEnabled":true,"apiEnabled":false,"mcpEnabled":false,)"
              R"("corsEnabled":false,"userTokenConfigured":true,"port":17800,"portEditable":true,"lanEnabled":false,"lanActive":false})");
    ASSERT_EQ(store_->persists().size(), 1u);
    EXPECT_FALSE(store_->persists()[0].endpoint_change);
    EXPECT_TRUE(listener_->calls.empty());
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(services_.hub->lock().tables().view().gateway, initial_settings().status);
    // The positions are takeover, jsonrpc, api, mcp, cors.
    EXPECT_EQ(live_->toggles, (ports::EndpointToggles{true, true, false, false, false}));
}

// A refused patch must leave no trace, so each case also checks that nothing was written and that
// the listener was not called.
TEST_F(PatchTest, CheckedBeforeAnythingMoves) {
    GatewaySettings fixed = initial_settings();
    fixed.status.port_editable = false;
    struct Case {
        const char* name;
        std::string params;
        bool server_mode;
        std::optional<GatewaySettings> stored;
        RpcErrorData error;
    };
    // A value that was read but breaks a rule names its field. Params that cannot be read carry no
    // field: port 1023 is answered with "port", while 65536, which does not fit 16 bits, gets the
    // bare invalid_argument.
    const RpcErrorData port = error_data(RpcErrorCode::invalid_argument, false, "port");
    const RpcErrorData token = error_data(RpcErrorCode::invalid_argument, false, "userToken");
    // Blank is not the same as empty: "   " is refused here, while "" is accepted and clears the
    // token. The blank check also comes before regeneration, so a blank token is refused even when
    // it would have been replaced.
    const Case cases[] = {
        {"port below 1024", R"({"port":1023})", false, std::nullopt, port},
        {"port in server mode", R"({"port":18000})", true, std::nullopt, port},
        {"port not editable", R"({"port":18000})", false, fixed, port},
        {"short server token", R"({"userToken":"abc1"})", true, std::nullopt, token},
        {"blank token", R"({"userToken":"   "})", false, std::nullopt, token},
        {"blank token of tabs and line breaks", R"({"userToken":"\t\r\n"})", false, std::nullopt, token},
        {"blank token of Unicode spaces", R"({"userToken":"\u3000\u00a0"})", false, std::nullopt, token},
        {"blank server token", R"({"userToken":"        "})", true, std::nullopt, token},
        {"blank token beside a regeneration", R"({"userToken":" ","regenerateUserToken":true})", false, std::nullopt,
         token},
        {"port beyond 16 bits", R"({"port":65536})", false, std::nullopt, error_data(RpcErrorCode::invalid_argument)},
        {"regenerate null", R"({"regenerateUserToken":null})", false, std::nullopt,
         error_data(RpcErrorCode::invalid_argument)},
        {"array too short", R"([null,null,null])", false, std::nullopt, error_data(RpcErrorCode::invalid_argument)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps persists() from counting earlier ones. services_ holds
        // its own pointer, so it has to be pointed at the new store as well.
        store_ = std::make_shared<FakeSettingsStore>(c.stored.value_or(initial_settings()), "ws://127.0.0.1:17800/rpc");
        services_.settings_store = store_;
        services_.server_mode = c.server_mode;
        auto outcome = patch(c.params);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_TRUE(store_->persists().empty());
        EXPECT_TRUE(listener_->calls.empty());
    }
}

// Naming the current port is not a port change, so no listener is prepared. 1024 is the lowest
// port accepted; the test above refuses 1023.
TEST_F(PatchTest, SamePortNeedsNoReplacementAndPort1024IsAllowed) {
    ASSERT_TRUE(patch(R"({"port":17800})").ok());
    EXPECT_TRUE(listener_->calls.empty());
    auto moved = patch(R"({"port":1024})");
    ASSERT_TRUE(moved.ok()) << text_of(moved);
    EXPECT_EQ(listener_->calls, (std::vector<std::string>{"prepare 1024", "commit"}));
    EXPECT_EQ(listener_->serving_port(), 1024);
    EXPECT_EQ(store_->endpoint_file(), "ws://127.0.0.1:1024/rpc");
    EXPECT_EQ(store_->persisted_settings().status.port, 1024);
    // A successful change is announced once. A second entry would mean the link had been sent back
    // to the old port.
    EXPECT_EQ(link_->announced, (std::vector<std::uint16_t>{1024}));
    EXPECT_EQ(moved.value().at("port"), 1024);
}

TEST_F(PatchTest, PortTakenIsAConflictAndChangesNothing) {
    // The listener fails at its first step with address_in_use, the one cause here that is
    // reported as a conflict instead of a failed restart. The apiEnabled in the same patch must be
    // dropped too: a patch applies as a whole or not at all.
    listener_->prepare_error = ports::bind_failure(std::make_error_code(std::errc::address_in_use));
    auto outcome = patch(R"({"port":18000,"apiEnabled":true})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::conflict, false, std::nullopt, ErrorReason::gateway_port_in_use));
    expect_untouched();
}

TEST_F(PatchTest, NoRunningListener) {
    listener_->running = false;
    // The capture has to exist before the call whose records it collects.
    log::ScopedCapture logs;
    auto outcome = patch(R"({"port":18000})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    ASSERT_EQ(logs.count("gateway listener replacement failed"), 1u);
    EXPECT_NE(logs.records().back().field("error").find("gateway has no running listener"), std::string::npos);
    EXPECT_TRUE(listener_->calls.empty());
    expect_untouched();
}

TEST_F(PatchTest, LinkFailureRollsThePreparationBack) {
    // One entry for each announcement, in order: the new port 18000 fails, and the return to 17800
    // succeeds.
    link_->endpoint_failures = {std::string("advertiser down"), std::nullopt};
    auto outcome = patch(R"({"port":18000})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    EXPECT_EQ(listener_->calls, (std::vector<std::string>{"prepare 18000", "rollback"}));
    // The fake records an announcement even when it fails, so both ports appear.
    EXPECT_EQ(link_->announced, (std::vector<std::uint16_t>{18000, 17800}));
    expect_untouched();
    // The next change can prepare again.
    ASSERT_TRUE(patch(R"({"port":18000})").ok());
    EXPECT_EQ(listener_->serving_port(), 18000);
}

// With no port in the patch, a failed write is a plain internal error without the restart reason,
// logged under the context "agent state".
TEST_F(PatchTest, FailedPersistWithoutPortIsInternal) {
    store_->fail_next("agent state I/O failed: disk full");
    log::ScopedCapture logs;
    auto outcome = patch(R"({"apiEnabled":true})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::internal));
    EXPECT_EQ(logs.count("agent RPC internal error"), 1u);
    EXPECT_EQ(logs.records().back().field("context"), "agent state");
    expect_untouched();
}

// Naming the port decides the error, not whether it differs: 17800 is already being served, yet
// the failed write is reported as a failed restart.
TEST_F(PatchTest, FailedPersistWithTheSamePortIsARestartFailure) {
    store_->fail_next("agent state I/O failed: disk full");
    auto outcome = patch(R"({"port":17800})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    expect_untouched();
}

// The new port is announced before the settings are written, so a failed write has to undo two
// steps: the prepared listener is rolled back and the link is told 17800 again. The new token must
// not have reached the live settings.
TEST_F(PatchTest, FailedPersistOfAPortChangeRollsBack) {
    store_->fail_next("agent state I/O failed: disk full");
    auto outcome = patch(R"({"port":18000,"userToken":"new-token"})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    EXPECT_EQ(listener_->calls, (std::vector<std::string>{"prepare 18000", "rollback"}));
    EXPECT_EQ(link_->announced, (std::vector<std::uint16_t>{18000, 17800}));
    expect_untouched();
}

// By the time the commit fails, the new port and token are already on disk. Undoing that takes a
// second write besides the listener's rollback.
TEST_F(PatchTest, FailedCommitRestoresThePreviousEndpoint) {
    listener_->commit_error = ports::restart_failure("prepared gateway listener stopped");
    auto outcome = patch(R"({"port":18000,"userToken":"new-token"})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    EXPECT_EQ(listener_->calls, (std::vector<std::string>{"prepare 18000", "commit", "rollback"}));
    const auto persists = store_->persists();
    // The first write holds the new endpoint and the second puts the old one back. Both asserts
    // must come before the reads below, which would otherwise go past the end or through an empty
    // optional.
    ASSERT_EQ(persists.size(), 2u);
    ASSERT_TRUE(persists[1].address);
    // The restoring write names the listener that keeps serving, with the settings of before.
    EXPECT_EQ(persists[1].address->port, 17800);
    EXPECT_EQ(persists[1].settings, initial_settings());
    expect_untouched();
}

TEST_F(PatchTest, FailedCommitAndFailedRestoreNameBoth) {
    listener_->commit_error = ports::restart_failure("prepared gateway listener stopped");
    // The writes are scripted in order: the first must succeed for the commit to be reached at
    // all, and the second, the restoring one, fails.
    store_->succeed_next();
    store_->fail_next("agent state I/O failed: read-only");
    log::ScopedCapture logs;
    auto outcome = patch(R"({"port":18000})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    std::vector<std::string> errors;
    // Picked by message, since other records may be logged during the same call.
    for (const auto& record : logs.records()) {
        if (record.message == "gateway listener replacement failed") errors.push_back(record.field("error"));
    }
    ASSERT_EQ(errors.size(), 1u);
    // The text names the failed commit first and the failed restore second, so the log shows both
    // causes in one record.
    EXPECT_EQ(errors[0],
              "gateway restart failed: gateway restart failed: prepared gateway listener stopped; state rollback "
              "failed: agent state I/O failed: read-only");
    // Memory returns to the old settings although the restoring write failed. expect_untouched()
    // does not fit here, because the files may still name port 18000.
    EXPECT_EQ(store_->settings(), initial_settings());
    EXPECT_EQ(listener_->serving_port(), 17800);
}

TEST_F(PatchTest, FailedCommitFailedRollbackAndFailedRestore) {
    listener_->commit_error = ports::restart_failure("prepared gateway listener stopped");
    // Now every way back fails: the commit, the listener's rollback and the restoring write. The
    // client's error stays the same, and the failed restore gets a log record of its own.
    listener_->rollback_error = ports::restart_failure("listener owner is unavailable");
    store_->succeed_next();
    store_->fail_next("agent state I/O failed: read-only");
    log::ScopedCapture logs;
    auto outcome = patch(R"({"port":18000})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), kRestartFailed);
    EXPECT_EQ(logs.count("gateway state rollback also failed"), 1u);
    EXPECT_EQ(store_->settings(), initial_settings());
}

TEST_F(PatchTest, TokenChangeKeepsTheCallerAndTellsTheSessions) {
    auto outcome = patch(R"({"userToken":"key-2"})", ClientPrincipal{ClientPrincipal::AccessKey{"old-token-1"}});
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    EXPECT_EQ(live_->token, "key-2");
    EXPECT_EQ(live_->credential_signals, 1);
    // The caller signed in with the key it has just replaced. Its principal must move to "key-2",
    // or it would go on holding a key that is no longer current.
    EXPECT_EQ(context_.credential->principal(), (ClientPrincipal{ClientPrincipal::AccessKey{"key-2"}}));

    // The same token again: nobody is told.
    ASSERT_TRUE(patch(R"({"userToken":"key-2"})").ok());
    // The count stays at 1, since storing an equal token is no change of credential.
    EXPECT_EQ(live_->credential_signals, 1);
}

// Clearing with "" is allowed, unlike a blank token. The answer must then be an empty string, not
// null or a missing field.
TEST_F(PatchTest, RevealTokenAnswersEmptyTextWithoutToken) {
    ASSERT_TRUE(patch(R"({"userToken":""})").ok());
    auto context = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, false);
    auto outcome = run(*runtime_, dispatch(request("agent.gateway.revealToken"), services_, context));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(json::serialize(outcome.value()), R"({"userToken":""})");
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
