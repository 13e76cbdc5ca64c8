// The capture entry of the running agent through /rpc, against the stand-in engine: a silent
// submission creates the task at once; a prompted one is announced to clients as a pending
// capture, and confirming it creates the task.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;
namespace json = boost::json;

// A tray agent with a /rpc client past its hello, engine linked.
struct CaptureAgent : TrayAgent {
    // `state`: the agent-state.json the agent starts with, when not empty.
    explicit CaptureAgent(const std::string& state = {}) : TrayAgent({.state_json = state, .capabilities = {}}) {}

    // The first agent event of type `type` whose data mentions `needle`, read as it arrives.
    std::optional<json::value> event(std::string_view type, std::string_view needle) {
        for (int i = 0; i < 200; ++i) {
            for (const auto& message : client->notifications) {
                const std::string text = json::serialize(message);
                if (text.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos &&
                    text.find(needle) != std::string::npos) {
                    return message;
                }
            }
            json::value next = client->read_json();
            if (next.is_null()) return std::nullopt;
            client->notifications.push_back(std::move(next));
        }
        return std::nullopt;
    }

    // The engine's record of a task, through the agent's forwarding.
    json::value engine_task(std::int64_t id, const std::string& task_id) {
        return client->call(id, "daemon.task.get", json::object{{"taskId", task_id}});
    }
};

TEST(CaptureEntry, SilentSubmissionCreatesTheTaskAtOnce) {
    CaptureAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    const auto reply = agent.client->call(
        10, "agent.capture.submit",
        json::object{{"request", json::object{{"url", "https://downloads.example/silent.bin"}}}, {"silent", true}});
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    const auto& ids = reply.at("result").at("taskIds").as_array();
    ASSERT_EQ(ids.size(), 1u) << json::serialize(reply);
    const std::string task_id(ids[0].as_string());

    const auto task = agent.engine_task(11, task_id);
    ASSERT_TRUE(task.as_object().contains("result")) << json::serialize(task);
    EXPECT_NE(json::serialize(task).find("https://downloads.example/silent.bin"), std::string::npos);
    // Clients learn that capture started it.
    EXPECT_TRUE(agent.event("captureTasksStarted", task_id).has_value());
    // Nothing waits for confirmation.
    EXPECT_EQ(agent.client->call(12, "agent.capture.list").at("result"), json::array{});
}

TEST(CaptureEntry, PromptedSubmissionWaitsUntilConfirmed) {
    CaptureAgent agent;
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    const auto reply = agent.client->call(
        10, "agent.capture.submit",
        json::object{{"request", json::object{{"url", "https://downloads.example/a.bin\r\n\n https://downloads.example/b.bin "},
                                               {"cookies", "k=v"}}},
                     {"silent", false}});
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    const auto& ids = reply.at("result").at("transactionIds").as_array();
    ASSERT_EQ(ids.size(), 2u) << json::serialize(reply);
    const std::string first(ids[0].as_string());
    const std::string second(ids[1].as_string());

    // Announced to clients with the whole list.
    const auto announced = agent.event("pendingCapturesChanged", second);
    ASSERT_TRUE(announced.has_value());
    EXPECT_NE(json::serialize(*announced).find(first), std::string::npos);
    const auto listed = agent.client->call(11, "agent.capture.list").at("result").as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("url"), json::value("https://downloads.example/a.bin"));
    EXPECT_EQ(listed[0].at("hasCookies"), json::value(true));
    // The engine has no task for it yet.
    EXPECT_EQ(json::serialize(agent.client->call(12, "daemon.task.list")).find("downloads.example/a.bin"),
              std::string::npos);

    // Confirming the first creates its task; declining the second creates nothing.
    const auto accepted = agent.client->call(
        14, "agent.capture.resolve", json::object{{"transactionId", first}, {"accepted", true}});
    ASSERT_TRUE(accepted.as_object().contains("result")) << json::serialize(accepted);
    const std::string task_id(accepted.at("result").at("taskId").as_string());
    const auto task = agent.engine_task(15, task_id);
    ASSERT_TRUE(task.as_object().contains("result")) << json::serialize(task);
    EXPECT_NE(json::serialize(task).find("https://downloads.example/a.bin"), std::string::npos);

    // A preview of a waiting capture asks the engine what it would download, and creates nothing.
    const auto previewed = agent.client->call(
        19, "agent.capture.preview",
        json::object{{"transactionId", second}, {"request", json::object{{"url", "https://downloads.example/b.bin"}}}});
    ASSERT_TRUE(previewed.as_object().contains("result")) << json::serialize(previewed);
    EXPECT_EQ(previewed.at("result").at("name"), json::value("b.bin"));
    EXPECT_EQ(previewed.at("result").at("items").as_array().size(), 1u) << json::serialize(previewed);
    EXPECT_EQ(json::serialize(agent.client->call(20, "daemon.task.list")).find("downloads.example/b.bin"), std::string::npos);

    const auto declined = agent.client->call(
        16, "agent.capture.resolve", json::object{{"transactionId", second}, {"accepted", false}});
    EXPECT_EQ(declined.at("result"), (json::object{{"accepted", false}}));
    EXPECT_EQ(agent.client->call(17, "agent.capture.list").at("result"), json::array{});
    // A confirmed capture is gone: a second answer finds nothing.
    const auto again = agent.client->call(
        18, "agent.capture.resolve", json::object{{"transactionId", first}, {"accepted", true}});
    EXPECT_EQ(again.at("error").at("data").at("code"), json::value("notFound")) << json::serialize(again);
}

// With the user's associations turned off, an opened magnet link or torrent file is answered as
// ignored and creates nothing; an association given in any form but its name is refused.
TEST(CaptureEntry, AnOpenOfATurnedOffAssociationIsAnsweredIgnored) {
    const json::object state{
        {"preferences", json::object{{"revision", 1},
                                     {"values", json::object{{"magnet_assoc_user_disabled", true},
                                                             {"torrent_assoc_user_disabled", true},
                                                             {"ed2k_assoc_user_disabled", true}}}}}};
    CaptureAgent agent(json::serialize(state));
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    const auto link = agent.client->call(
        10, "agent.capture.submit",
        json::object{{"request", json::object{{"url", magnet}, {"filename", ""}}}, {"silent", true}, {"association", "magnet"}});
    EXPECT_EQ(link.at("result"), (json::object{{"ignored", true}})) << json::serialize(link);
    const auto torrent = agent.client->call(
        11, "agent.capture.submitTorrentFile",
        json::object{{"path", (agent.dirs.agent_data.path() / "opened.torrent").string()}, {"silent", true}, {"association", "torrent"}});
    EXPECT_EQ(torrent.at("result"), (json::object{{"ignored", true}})) << json::serialize(torrent);

    const auto tagged = agent.client->call(
        12, "agent.capture.submit",
        json::object{{"request", json::object{{"url", "ed2k://|file|a.bin|1|0123456789ABCDEF0123456789ABCDEF|/"}}},
                     {"silent", true},
                     {"association", json::object{{"ed2k", nullptr}}}});
    ASSERT_TRUE(tagged.as_object().contains("error")) << json::serialize(tagged);
    EXPECT_EQ(tagged.at("error").at("data").at("code"), "invalidArgument") << json::serialize(tagged);

    const auto listed = agent.client->call(13, "daemon.task.list", json::object{});
    ASSERT_TRUE(listed.as_object().contains("result")) << json::serialize(listed);
    EXPECT_EQ(json::serialize(listed).find("btih"), std::string::npos) << json::serialize(listed);
    EXPECT_EQ(json::serialize(listed).find("ed2k:"), std::string::npos) << json::serialize(listed);
    EXPECT_EQ(agent.client->call(14, "agent.capture.list").at("result"), json::array{});
}

TEST(CaptureEntry, ConfirmedCapturesTravelWithTheirCategoryRoute) {
    TempDir folders;
    const std::string videos = (folders.path() / "videos").string();
    const std::string other = (folders.path() / "other").string();
    json::array categories{
        json::object{{"id", "v"}, {"name", "Videos"}, {"extensions", json::array{"MP4"}}, {"position", 0}, {"saveDir", videos}},
        json::object{{"id", "o"}, {"name", "Other"}, {"builtinType", "other"}, {"position", 1}, {"saveDir", " " + other + " "}},
    };
    const json::object state{
        {"preferences", json::object{{"revision", 1}, {"values", json::object{{"custom_categories", categories}}}}}};
    CaptureAgent agent(json::serialize(state));
    ASSERT_TRUE(agent.engine_up()) << agent.dirs.log();

    const auto reply = agent.client->call(
        10, "agent.capture.submit",
        json::object{{"request", json::object{{"url", "https://downloads.example/media/clip.mp4\nhttps://downloads.example/notes.txt"}}}});
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    const auto ids = reply.at("result").at("transactionIds").as_array();
    ASSERT_EQ(ids.size(), 2u);

    // The user sees the folder each one will go to.
    const auto listed = agent.client->call(11, "agent.capture.list").at("result").as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("saveDir"), json::value(videos));
    EXPECT_EQ(listed[1].at("saveDir"), json::value(other));

    // Confirmed, each reaches the engine with the route, which puts it in its category's folder.
    std::int64_t id = 20;
    const std::string expected[] = {videos, other};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto accepted = agent.client->call(
            ++id, "agent.capture.resolve", json::object{{"transactionId", ids[i]}, {"accepted", true}});
        ASSERT_TRUE(accepted.as_object().contains("result")) << json::serialize(accepted);
        const auto task = agent.engine_task(++id, std::string(accepted.at("result").at("taskId").as_string()));
        ASSERT_TRUE(task.as_object().contains("result")) << json::serialize(task);
        EXPECT_EQ(task.at("result").at("saveDir"), json::value(expected[i])) << json::serialize(task);
    }
}

}  // namespace
}  // namespace quorvale::e2e
