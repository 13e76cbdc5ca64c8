// state_settings_store_test.cpp: the gateway settings store over the real agent state store:
// a port change writes gateway-endpoint.json and agent-state.json together, and a failed commit
// leaves both files, the state and the serving listener at the previous port.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/testing/temp_files.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/state_settings_store.hpp"
#include "gateway_test_support.hpp"
#include "state/paths.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

// Runs the same patch requests against real files in a temporary directory, with a fake listener
// to make the commit fail. The link and the live settings are not set, so these tests are about
// the files, the state and the listener.
class StateSettingsStoreTest : public ::testing::Test {
protected:
    StateSettingsStoreTest() {
        state::AgentState initial;
        // Must match the port of the fake listener below, since both stand for the same running
        // gateway.
        initial.gateway.port = 17800;
        initial.gateway.takeover_enabled = true;
        initial.gateway_user_token = "tok-1";
        store_.emplace(std::move(initial), std::make_shared<state::DataDirectory>(dir_.path()));
        services_.hub.emplace(event_hub::AgentStateTables{});
        services_.settings_store = std::make_shared<StateSettingsStore>(*store_);
        services_.listener = listener_;
    }

    RpcOutcome patch(std::string params) {
        auto context = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, false);
        return run(*runtime_, dispatch(request("agent.gateway.patch", json::parse(params)), services_, context));
    }

    // Reads from disk on every call, so a test sees what was written and not what the store holds
    // in memory.
    json::value file(std::string_view name) { return json::parse(test_files::read_file(dir_.path() / name)); }

    // Returns a copy, so the lock is released before the test looks at it. The store is passed as
    // a parameter because a coroutine keeps its parameters in its frame, whereas captures would
    // stay in the temporary lambda.
    state::AgentState stored() {
        return run(*runtime_, [](state::AgentStateStore store) -> net::awaitable<state::AgentState> {
            auto lock = co_await store.lock();
            co_return *lock;
        }(*store_));
    }

    // Declared first, so the directory exists before the store that uses it and is removed after
    // the store is gone.
    test_files::TempDir dir_;
    std::optional<state::AgentStateStore> store_;
    GatewayServices services_;
    std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>(17800);
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

TEST_F(StateSettingsStoreTest, PortChangeWritesBothFiles) {
    auto outcome = patch(R"({"port":18000,"userToken":"tok-2"})");
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    // The whole document is compared, so an extra key fails the test as well.
    EXPECT_EQ(file(state::paths::kGatewayEndpointFile), json::parse(R"({"rpcUrl":"ws://127.0.0.1:18000/rpc"})"));
    const auto state = file(agent::state::paths::kStateFile);
    EXPECT_EQ(state.at("gateway").at("port"), 18000);
    EXPECT_EQ(state.at("gatewayUserToken"), "tok-2");
    EXPECT_EQ(stored().gateway.port, 18000);
}

TEST_F(StateSettingsStoreTest, FailedCommitPutsEverythingBack) {
    ASSERT_TRUE(patch(R"({"apiEnabled":false})").ok());  // the files as the agent left them
    listener_->commit_error = ports::restart_failure("prepared gateway listener stopped");
    auto outcome = patch(R"({"port":18000,"userToken":"tok-2"})");
    ASSERT_FALSE(outcome.ok());
    // The commit fails after the files were written with 18000 and "tok-2", so the old values here
    // come from the restoring write.
    EXPECT_EQ(file(state::paths::kGatewayEndpointFile), json::parse(R"({"rpcUrl":"ws://127.0.0.1:17800/rpc"})"));
    const auto state = file(agent::state::paths::kStateFile);
    EXPECT_EQ(state.at("gateway").at("port"), 17800);
    EXPECT_EQ(state.at("gatewayUserToken"), "tok-1");
    // Memory is checked besides the files, since either could go back without the other.
    EXPECT_EQ(stored().gateway.port, 17800);
    EXPECT_EQ(stored().gateway_user_token, "tok-1");
    EXPECT_EQ(listener_->serving_port(), 17800);
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
