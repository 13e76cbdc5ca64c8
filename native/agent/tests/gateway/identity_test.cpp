// Tests of the agent's service identity and the agent context that carries it.
#include "gateway/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "async/runtime.hpp"

namespace quorvale::agent::gateway {
namespace {

using Capabilities = std::vector<std::string>;
// Vectors compare element by element, so a check against this list fixes the order of the names as
// well as their presence.
const Capabilities kFive = {"agent.gateway", "agent.auth", "agent.sync", "agent.remoteTasks",
                            "agent.externalCapture"};
const Capabilities kSix = {"agent.gateway", "agent.auth", "agent.sync", "agent.remoteTasks",
                           "agent.externalCapture", "agent.deviceLink"};

// The hub starts from empty state tables. Each call builds a context of its own, with its own
// instance id, listener queue and shared cell.
AgentContext new_context() { return AgentContext::create({.event_hub = event_hub::EventHub(event_hub::AgentStateTables{})}); }

// The context only holds the gateway's state and never looks into it, so a distinct address with
// an owner of its own stands in for one.
std::shared_ptr<gateway::GatewayState> stand_in_state(std::shared_ptr<int> owner) {
    // The aliasing constructor shares the int's reference count while pointing at the cast
    // address. The last release frees the int and no GatewayState destructor runs, so the pointer
    // may be compared but not dereferenced.
    return std::shared_ptr<gateway::GatewayState>(owner, reinterpret_cast<gateway::GatewayState*>(owner.get()));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(ServiceIdentityTest, NewContextNamesTheAgentWithTheFiveBaseCapabilities) {
    const AgentContext context = new_context();
    const protocol::ServiceHello& hello = context.identity();
    EXPECT_EQ(hello.role, protocol::PeerRole::agent);
    EXPECT_EQ(hello.service_name, "quorvale-agent");
    EXPECT_EQ(hello.service_version, "0.6.3");
    EXPECT_EQ(hello.protocol_version, 17u);
    EXPECT_EQ(hello.capabilities, kFive);
    EXPECT_EQ(context.gateway_state(), nullptr);
    EXPECT_FALSE(context.server_mode());
}

TEST(ServiceIdentityTest, GatewayStateAddsDeviceLinkLastAndOnlyOnceAndTheLaterStateWins) {
    auto first_owner = std::make_shared<int>(1);
    auto second_owner = std::make_shared<int>(2);
    const std::weak_ptr<int> first_alive = first_owner;
    // The owner is moved in so that the test keeps no second strong reference; a copy left in
    // first_owner would keep the int alive and fail the expiry check at the end.
    auto first = stand_in_state(std::move(first_owner));
    const auto second = stand_in_state(second_owner);

    AgentContext once = new_context().with_gateway_state(first);
    EXPECT_EQ(once.identity().capabilities, kSix);
    EXPECT_EQ(once.gateway_state(), first);

    // Copied before the context is moved from, as the comparison below needs the id from before
    // the second call.
    const std::string instance = once.identity().instance_id;
    AgentContext twice = std::move(once).with_gateway_state(second);
    EXPECT_EQ(twice.identity().capabilities, kSix);
    EXPECT_EQ(twice.gateway_state(), second);
    EXPECT_EQ(twice.identity().instance_id, instance) << "the identity is made once per start";

    // This drops the test's own reference. The int can then expire only if the second call let go
    // of the state it replaced.
    first.reset();
    EXPECT_TRUE(first_alive.expired()) << "the replaced state is released";
}

TEST(ServiceIdentityTest, HelloAnswerCarriesTheSixCapabilitiesInOrderOnTheWire) {
    const AgentContext context = new_context().with_gateway_state(stand_in_state(std::make_shared<int>(0)));
    std::string text;
    context.identity().write_json(text);
    // Comparing the whole text fixes the key order, the lack of spaces and the version as a bare
    // number. The random instance id is spliced in from the same context.
    EXPECT_EQ(text, R"({"role":"agent","serviceName":"quorvale-agent","serviceVersion":"0.6.3",)"
                    R"("protocolVersion":17,"instanceId":")" +
                        context.identity().instance_id +
                        R"(","capabilities":["agent.gateway","agent.auth","agent.sync","agent.remoteTasks",)"
                        R"("agent.externalCapture","agent.deviceLink"]})");
}

TEST(ServiceIdentityTest, InstanceIdsAreRandomVersionFourUuidsNewForEveryStart) {
    std::set<std::string> seen;
    for (int start = 0; start < 64; ++start) {
        // The id is copied into a string because the temporary context is gone at the end of this
        // statement.
        const std::string id = new_context().identity().instance_id;
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these indexes: 8, then 8+1+4 =
            // 13, then 18 and 23.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(id[i], '-');
            } else {
                EXPECT_TRUE(is_lower_hex(id[i])) << "position " << i;
            }
        }
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // where the variant's leading bits 10 leave 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(AgentContextTest, ListenerQueueHoldsFourMessagesAndItsReceiverIsHandedOutOnce) {
    AgentContext context = new_context();
    auto commands = context.listener_commands();
    // Nothing receives yet, so all four messages stay queued. Null messages are enough, since what
    // counts here is how many fit.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(commands.try_send(nullptr).ok()) << i;
    auto fifth = commands.try_send(nullptr);
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error().kind, async::ChannelErrc::full);

    auto runtime = async::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(runtime.ok());
    // The closure is a temporary and the coroutine reads its captures through it. That works
    // because block_on returns the result within the same full expression.
    auto takes = (*runtime)->block_on([&]() -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
        auto first = co_await context.take_listener_receiver();
        auto second = co_await context.take_listener_receiver();
        co_return std::pair<std::size_t, bool>{first ? first->size() : 0, second.has_value()};
    }());
    ASSERT_TRUE(takes.ok());
    EXPECT_EQ(takes->first, 4u) << "the first taker gets the receiver with what was queued";
    EXPECT_FALSE(takes->second) << "a second taker gets nothing";
    (*runtime)->shutdown();
}

TEST(AgentContextTest, SharedCellStartsEmptyWithNoObserver) {
    AgentContext context = new_context();
    EXPECT_EQ(context.shared_cell().borrow(), nullptr);
    // A new subscriber counts the present value as seen, so an untouched cell reports no change.
    auto observer = context.shared_cell().subscribe();
    EXPECT_FALSE(observer.has_changed());
}

}  // namespace
}  // namespace quorvale::agent::gateway
