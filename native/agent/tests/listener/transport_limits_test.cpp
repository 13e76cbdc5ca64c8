// Socket tests of the gateway's limits: WebSocket frames over 16 MiB, frames nested past the
// reader's depth, request bodies and half-sent requests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "gateway/transport_gateway.hpp"
#include "gateway/transport_ws_client.hpp"

namespace quorvale::agent::listener {
namespace {

using namespace gateway::testing;

constexpr std::size_t kMiB = 1024 * 1024;

// A ping request padded with white space to `size` bytes: valid JSON of any length.
std::string padded_ping(std::int64_t id, std::size_t size) {
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"system.ping"})";
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

json::value hello_of(WsTestClient& client) { return client.hello(); }

TEST(GatewayLimitsTest, AFrameOver16MiBEndsTheConnectionAndOthersStayServed) {
    TestGateway gateway;
    WsTestClient big(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(big.upgraded());
    ASSERT_TRUE(hello_of(big).as_object().contains("result"));

    // Exactly 16 MiB in one frame is within the limit.
    big.send_frames(padded_ping(2, 16 * kMiB), 0);
    EXPECT_EQ(big.reply_to(2), json::parse(R"({"jsonrpc":"2.0","id":2,"result":"pong"})"));
    // 20 MiB in frames of 10 MiB: the message limit is 64 MiB, each frame is within its own.
    big.send_frames(padded_ping(3, 20 * kMiB), 10 * kMiB);
    EXPECT_EQ(big.reply_to(3), json::parse(R"({"jsonrpc":"2.0","id":3,"result":"pong"})"));

    // 17 MiB in one frame: refused at its header, the connection ends.
    big.send_frames(padded_ping(4, 17 * kMiB), 0);
    const Received after = big.read();
    EXPECT_NE(after.kind, Received::Kind::text) << after.text.substr(0, 200);

    WsTestClient next(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(next.upgraded());
    ASSERT_TRUE(hello_of(next).as_object().contains("result"));
    EXPECT_EQ(next.call(5, "system.ping"), json::parse(R"({"jsonrpc":"2.0","id":5,"result":"pong"})"));
}

TEST(GatewayLimitsTest, AFrameNestedFarPastTheDepthLimitIsAnsweredAsUnreadable) {
    TestGateway gateway;
    WsTestClient client(gateway.port(), bearer_header(kTestAgentToken));
    ASSERT_TRUE(client.upgraded());
    // 100,000 nested arrays (200 KB), before the hello and after it.
    const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
    client.send(nested);
    json::value reply = client.read_json();
    ASSERT_TRUE(reply.is_object()) << json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("code"), json::value(-32700));
    ASSERT_TRUE(hello_of(client).as_object().contains("result"));

    const std::string in_params =
        R"({"jsonrpc":"2.0","id":9,"method":"system.ping","params":{"x":)" + nested + "}}";
    client.send(in_params);
    reply = client.read_json();
    ASSERT_TRUE(reply.is_object()) << json::serialize(reply);
    EXPECT_EQ(reply.at("error").at("code"), json::value(-32700));
    EXPECT_NE(std::string(reply.at("error").at("message").as_string()).find("recursion limit exceeded"),
              std::string::npos)
        << json::serialize(reply);
    EXPECT_EQ(client.call(10, "system.ping"), json::parse(R"({"jsonrpc":"2.0","id":10,"result":"pong"})"));
}

}  // namespace
}  // namespace quorvale::agent::listener
