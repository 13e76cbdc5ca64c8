// The remote-task methods as a local client meets them: the agent against the stand-in cloud
// (vodavuroz) and the stand-in engine over /rpc. The list and its event, the refusals of a
// dispatch and the body the cloud receives, a command applied once per command id, a cancel whose
// cloud request failed reaching the cloud on the retry, and an unreadable list answer that leaves
// the list, the bindings and the engine's download alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "remote_rig.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::WsTestClient;
using namespace std::chrono_literals;

// This agent's device id, seeded so that tests know it before the agent starts.
constexpr const char* kRmethDevice = "6d1f2c3a-4b5e-4f60-8a71-92b3c4d5e6f7";

// A task dispatched by another device of the account; its id.
std::string rmeth_from_phone(const RemoteCloud& cloud, const std::string& to, const std::string& url) {
    const auto answer = cloud.dispatch(json::object{{"toDevice", to}, {"url", url}, {"fromDevice", "dev-phone"}});
    const std::string id = RemoteCloud::task_id(answer);
    return id.empty() ? "<no task: " + json::serialize(answer) + ">" : id;
}

json::value rmeth_body(const json::object& request) { return json::parse(std::string(request.at("body").as_string())); }

std::vector<std::string> rmeth_ids(const json::value& tasks) {
    std::vector<std::string> ids;
    if (!tasks.is_array()) return ids;
    for (const auto& task : tasks.as_array()) ids.emplace_back(task.at("id").as_string());
    return ids;
}

// A tray agent on the stand-ins whose device id the tests know before it starts.
TrayAgentOptions rmeth_agent(const std::string& base_url, std::optional<json::object> state = std::nullopt) {
    if (!state) {
        // Settings sync stays off: its requests and events are another test's.
        state = json::object{{"deviceId", kRmethDevice}, {"syncUserDisabled", true}};
    }
    return TrayAgentOptions{.cloud_url = base_url, .state_json = json::serialize(*state)};
}

TEST(RemoteMethodsProcess, ListAnswersTheCloudsTasksAndPublishesThem) {
    RemoteCloud cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    AgentDirs dirs;
    TrayAgent agent(dirs, rmeth_agent(cloud.base_url));
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.signed_in());
    rmeth_from_phone(cloud, "dev-tablet", "https://files.example/one.iso");
    rmeth_from_phone(cloud, "dev-tablet", "https://files.example/two.iso");
    const auto expected = rmeth_ids(cloud.tasks());
    ASSERT_EQ(expected.size(), 2u);

    const auto listed = agent.result("agent.remote.list");
    ASSERT_TRUE(listed.is_array()) << json::serialize(listed);
    EXPECT_EQ(rmeth_ids(listed), expected);
    EXPECT_EQ(listed.as_array().at(0).at("url"), json::value("https://files.example/one.iso"));
    EXPECT_TRUE(eventually([&] {
        for (const auto& data : agent.events_of("remoteTasksChanged")) {
            if (rmeth_ids(data) == expected) return true;
        }
        return false;
    }, 10s));
    EXPECT_TRUE(eventually([&] { return rmeth_ids(agent.state().at("remoteTasks")) == expected; }, 10s));
}

TEST(RemoteMethodsProcess, DispatchRefusalsSendNothingAndTheBodyKeepsTheUrl) {
    RemoteCloud cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    // One target names its path style; the other only a platform the style is inferred from.
    cloud.add_device("dev-win", "", "windows");
    cloud.add_device("dev-linux", " Linux ", "");
    AgentDirs dirs;
    TrayAgent agent(dirs, rmeth_agent(cloud.base_url));
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.signed_in());
    // The device list publishes the roster the saveDir check reads.
    ASSERT_TRUE(agent.result("agent.device.list").is_object());

    struct Refusal {
        json::object params;
        const char* field;
        const char* reason;  // none when empty
    };
    const Refusal refusals[] = {
        {{{"toDevice", kRmethDevice}, {"url", "https://files.example/a"}}, "toDevice", ""},
        {{{"toDevice", "dev-win"}, {"url", "   "}}, "url", ""},
        {{{"toDevice", "dev-win"}, {"url", "https://files.example/a"}, {"saveDir", "Downloads"}}, "saveDir",
         "saveDirUnavailable"},
        {{{"toDevice", "dev-linux"}, {"url", "https://files.example/a"}, {"saveDir", "C:\\Downloads"}}, "saveDir",
         "saveDirUnavailable"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(json::serialize(refusal.params));
        const auto data = agent.error_data("agent.remote.dispatch", refusal.params);
        EXPECT_EQ(data.if_contains("code") ? data.at("code") : json::value(nullptr), json::value("invalidArgument"))
            << json::serialize(data);
        EXPECT_EQ(data.if_contains("field") ? data.at("field") : json::value(nullptr), json::value(refusal.field));
        const json::value reason = *refusal.reason ? json::value(refusal.reason) : json::value(nullptr);
        EXPECT_EQ(data.if_contains("reason") ? data.at("reason") : json::value(nullptr), reason);
    }
    EXPECT_TRUE(cloud.requests_to("POST", "/api/v1/tasks/dispatch").empty());

    const auto sent = agent.result(
        "agent.remote.dispatch",
        json::object{{"toDevice", "dev-win"}, {"url", " https://files.example/b.iso "}, {"fileName", "   "},
                     {"saveDir", " C:\\Downloads "}});
    ASSERT_TRUE(sent.is_object()) << json::serialize(sent);
    const auto dispatched = cloud.requests_to("POST", "/api/v1/tasks/dispatch");
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(rmeth_body(dispatched[0]),
              json::parse(R"({"deviceId":")" + std::string(kRmethDevice) +
                          R"(","toDevice":"dev-win","url":" https://files.example/b.iso ","fileName":null,)"
                          R"("saveDir":"C:\\Downloads"})"));
    const std::string id(sent.at("task").at("id").as_string());
    EXPECT_EQ(rmeth_ids(cloud.tasks()), std::vector<std::string>{id});
    EXPECT_TRUE(eventually([&] { return rmeth_ids(agent.state().at("remoteTasks")) == std::vector<std::string>{id}; }, 10s));
}

TEST(RemoteMethodsProcess, CommandWithAKnownIdIsSentOnce) {
    RemoteCloud cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    AgentDirs dirs;
    TrayAgent agent(dirs, rmeth_agent(cloud.base_url));
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.signed_in());
    const std::string id = rmeth_from_phone(cloud, "dev-tablet", "https://files.example/c.iso");
    ASSERT_EQ(rmeth_ids(agent.result("agent.remote.list")), std::vector<std::string>{id});

    const json::object params{{"taskId", id}, {"action", "pause"}, {"commandId", "cmd-pause-1"}};
    EXPECT_EQ(agent.result("agent.remote.command", params), (json::object{{"ok", true}}));
    EXPECT_EQ(agent.result("agent.remote.command", params), (json::object{{"ok", true}}));
    const auto sent = cloud.requests_to("POST", "/api/v1/tasks/" + id + "/command");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(rmeth_body(sent[0]),
              json::parse(R"({"action":"pause","commandId":"cmd-pause-1","deleteFiles":false})"));
    // A task the list does not hold is refused before any request.
    EXPECT_EQ(agent.error_data("agent.remote.command", json::object{{"taskId", "rt-none"}, {"action", "pause"}}).at("code"),
              json::value("notFound"));
    EXPECT_TRUE(cloud.requests_to("POST", "/api/v1/tasks/rt-none/command").empty());
}

TEST(RemoteMethodsProcess, CancelRefusedByTheCloudReachesItOnTheRetry) {
    RemoteCloud cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    AgentDirs dirs;
    TrayAgent agent(dirs, rmeth_agent(cloud.base_url));
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.signed_in());
    const std::string id = rmeth_from_phone(cloud, kRmethDevice, "https://files.example/d.iso");
    // Where the remote service runs, it accepts the task first; the cancel comes after either way.
    eventually([&] {
        const auto tasks = cloud.tasks();
        return !tasks.empty() && tasks.at(0).at("status") != json::value("pending");
    }, 5s);
    ASSERT_EQ(rmeth_ids(agent.result("agent.remote.list")), std::vector<std::string>{id});

    const std::string path = "/api/v1/tasks/" + id + "/command";
    cloud.routes(json::array{json::object{{"method", "POST"}, {"path", path}, {"times", 1}, {"status", 503},
                                          {"body", json::object{{"code", "busy"}, {"message", "try later"}}}}});
    const json::object params{{"taskId", id}, {"action", "cancel"}, {"commandId", "cmd-cancel-1"}};
    const auto refused = agent.error_data("agent.remote.command", params);
    EXPECT_FALSE(refused.contains("unexpected")) << json::serialize(refused);
    ASSERT_EQ(cloud.requests_to("POST", path).size(), 1u);

    EXPECT_EQ(agent.result("agent.remote.command", params), (json::object{{"ok", true}}));
    ASSERT_EQ(cloud.requests_to("POST", path).size(), 2u);
    EXPECT_TRUE(eventually([&] {
        const auto tasks = cloud.tasks();
        return !tasks.empty() && tasks.at(0).at("status") == json::value("canceled");
    }, 30s)) << json::serialize(cloud.tasks()) << dirs.log();
    // Taken by the cloud now: the same id again is answered without a request.
    EXPECT_EQ(agent.result("agent.remote.command", params), (json::object{{"ok", true}}));
    EXPECT_EQ(cloud.requests_to("POST", path).size(), 2u);
}

TEST(RemoteMethodsProcess, UnreadableListAnswerKeepsTheListBindingAndDownload) {
    RemoteCloud cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    AgentDirs dirs;
    std::string local_id;
    {
        // A first run signs in and leaves a download in the engine, which outlives the agent.
        TrayAgent first(dirs, rmeth_agent(cloud.base_url));
        ASSERT_TRUE(first.client) << first.process->stderr_text();
        ASSERT_TRUE(first.signed_in());
        ASSERT_TRUE(eventually([&] { return engine_linked(*first.client); }));
        const auto created = first.result(
            "daemon.task.create",
            json::object{{"request", json::object{{"url", "https://files.example/kept.iso"}, {"startPaused", true}}},
                         {"unattended", true}});
        ASSERT_TRUE(created.is_object()) << json::serialize(created);
        local_id = std::string(created.at("taskId").as_string());
        first.stop();
    }
    // The download is bound to a task another device sent here.
    const std::string id = rmeth_from_phone(cloud, kRmethDevice, "https://files.example/kept.iso");
    json::object state = json::parse(read_file((dirs.agent_dir() / "agent-state.json").string())).as_object();
    json::object task = cloud.tasks().at(0).as_object();
    task["status"] = "paused";
    state["remoteTasks"] = json::array{task};
    state["remoteBindings"] = json::object{{id, local_id}};

    // The first run's endpoint file names a port nobody listens on any more.
    fs::remove(dirs.endpoint_file());
    TrayAgent agent(dirs, rmeth_agent(cloud.base_url, state));
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return engine_linked(*agent.client); }));
    ASSERT_TRUE(agent.result("daemon.task.get", json::object{{"taskId", local_id}}).is_object());

    for (const char* answer : {R"({"tasks":{"rt-1":{}}})", R"({"items":[]})"}) {
        SCOPED_TRACE(answer);
        cloud.routes(json::array{json::object{{"method", "GET"}, {"path", "/api/v1/tasks/remote"}, {"status", 200},
                                              {"rawBody", answer}}});
        const auto refused = agent.error_data("agent.remote.list");
        EXPECT_EQ(refused.if_contains("code") ? refused.at("code") : json::value(nullptr), json::value("internal"))
            << json::serialize(refused);
        const auto kept = agent.state();
        EXPECT_EQ(rmeth_ids(kept.at("remoteTasks")), std::vector<std::string>{id});
        EXPECT_EQ(kept.at("remoteBindings"), (json::object{{id, local_id}})) << dirs.log();
        const auto local = agent.result("daemon.task.get", json::object{{"taskId", local_id}});
        EXPECT_TRUE(local.is_object()) << json::serialize(local);
    }
}

}  // namespace
}  // namespace quorvale::e2e
