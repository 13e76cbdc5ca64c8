// Plugin view frames through the running agent: a /rpc client opens a view (forwarded to the
// stand-in engine), the engine sends its first frame without the members that have defaults, and
// the client receives the frame as the agent rewrites it, every member present.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::Received;
using agent::gateway::testing::WsTestClient;

// The data of the first "pluginViewFrame" among `messages`: a daemon event the agent relays
// inside its own event "daemon".
boost::json::value view_frame_data(const std::deque<boost::json::value>& messages) {
    for (const auto& [type, data] : agent_events(messages)) {
        if (type == "daemon" && data.is_object() && data.at("type") == "pluginViewFrame") return data.at("data");
    }
    return nullptr;
}

TEST(PluginViewRelay, FramesReachClientsWithEveryMemberWritten) {
    AgentDirs dirs;
    auto process = dirs.start();
    const auto connected = dirs.client_after_hello();
    ASSERT_TRUE(connected);
    WsTestClient& client = *connected;
    ASSERT_TRUE(eventually([&] { return engine_linked(client); }));

    const auto opened = client.call(
        40, "daemon.plugin.view.open", boost::json::object{{"identity", "dev.example.grab"}, {"viewId", "main"}});
    ASSERT_TRUE(opened.as_object().contains("result")) << boost::json::serialize(opened);
    const auto session = opened.at("result").at("session");

    // The frame may come before or after the answer; read on until it is there.
    boost::json::value data = view_frame_data(client.notifications);
    for (int i = 0; i < 200 && data.is_null(); ++i) {
        const Received received = client.read();
        ASSERT_EQ(received.kind, Received::Kind::text);
        client.notifications.push_back(boost::json::parse(received.text));
        data = view_frame_data(client.notifications);
    }
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(boost::json::serialize(data),
              R"({"session":)" + boost::json::serialize(session) +
                  R"(,"seq":1,"ops":[{"op":"replace","id":"root","node":{"id":"root","k":"stack","p":{},"c":[]}},)"
                  R"({"op":"rows","id":"table","upsert":[{"id":"r1"}],"remove":[],"order":null}]})");

    client.close();
    process->signal(SIGTERM);
    EXPECT_TRUE(process->wait_exit(kStartLimit).has_value());
}

}  // namespace
}  // namespace quorvale::e2e
