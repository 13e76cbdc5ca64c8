// The cloud records as the running agent keeps and serves them: a session and remote tasks stored
// in agent-state.json come back in system.snapshot with every member in order, and the params of
// the agent.cloudNotify methods are refused or accepted by one rule, the refusal logged at DEBUG.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

using agent::gateway::testing::WsTestClient;

// Sends `request` as it stands and gives the reply's text exactly as the agent wrote it.
std::string cloud_records_raw_reply(WsTestClient& client, std::int64_t id, const std::string& request) {
    client.send(request);
    for (int i = 0; i < 1000; ++i) {
        const auto received = client.read();
        if (received.kind != agent::gateway::testing::Received::Kind::text) return {};
        boost::system::error_code ec;
        const auto message = boost::json::parse(received.text, ec);
        if (ec || !message.is_object()) continue;
        const auto* reply_id = message.as_object().if_contains("id");
        if (reply_id != nullptr && *reply_id == boost::json::value(id)) return received.text;
    }
    return {};
}

// The text of the member `name` (an object or an array) inside `text`, brackets included.
std::string cloud_records_member(const std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return text.substr(start, i + 1 - start);
    }
    return {};
}

TEST(CloudRecords, StoredSessionAndRemoteTasksComeBackWithEveryMember) {
    AgentDirs dirs;
    std::filesystem::create_directories(dirs.agent_dir());
    // A session of a few members, its status in the object form and a path style of another
    // case; remote tasks with a misspelt status, a status object, a null file name, an
    // integral progress, a progress an older writer left as null, and a member of another name.
    std::ofstream(dirs.agent_dir() / "agent-state.json") << R"({
  "credentials": {"accessToken": "a", "refreshToken": "r", "expiresAtUnix": 0, "session": {
    "user": {"id": "u1", "email": "a@b", "status": {"disabled": null}, "membershipOrdinal": 7},
    "device": {"deviceId": "dev", "id": "d1", "pathStyle": "Posix", "isOnline": true}}},
  "remoteTasks": [
    {"id": "t1", "status": "cancelled", "progress": 42, "totalBytes": 9223372036854775807},
    {"id": "t2", "status": {"paused": null}, "fileName": null, "progress": null, "tag": {"x": [1, {}]}},
    {"id": "t3", "downloadedBytes": -9223372036854775808}
  ]
})";
    // On folders the test prepared; nothing here may reach a cloud, and the folders' own cloud is a
    // loopback port where nothing listens.
    TrayAgent agent(dirs, {.capabilities = {}});
    ASSERT_NE(agent.client, nullptr) << dirs.log();

    const std::string reply = cloud_records_raw_reply(
        *agent.client, 5, R"({"jsonrpc":"2.0","id":5,"method":"system.snapshot"})");
    ASSERT_FALSE(reply.empty()) << dirs.log();
    EXPECT_EQ(cloud_records_member(reply, "session"),
              R"({"user":{"id":"u1","email":"a@b","nickname":"","status":"disabled","createdAt":"","lastLoginAt":null,)"
              R"("originId":null,"originIdChanged":false,"membershipOrdinal":7,"hasPassword":null},)"
              R"("device":{"id":"d1","deviceId":"dev","name":"","platform":null,"createdAt":"","lastSeenAt":"",)"
              R"("lastIp":null,"appVersion":null,"isOnline":true,"isCurrent":false,"defaultSaveDir":null,)"
              R"("pathStyle":"unknown"}})")
        << reply;
    EXPECT_EQ(cloud_records_member(reply, "remoteTasks"),
              R"([{"id":"t1","fromDevice":"","toDevice":"","url":"","saveDir":null,"fileName":"","status":"unknown",)"
              R"("totalBytes":9223372036854775807,"downloadedBytes":0,"speed":0,"progress":42.0,"error":null,)"
              R"("createdAt":"","updatedAt":""},)"
              R"({"id":"t2","fromDevice":"","toDevice":"","url":"","saveDir":null,"fileName":"","status":"paused",)"
              R"("totalBytes":null,"downloadedBytes":0,"speed":0,"progress":0.0,"error":null,"createdAt":"","updatedAt":""},)"
              R"({"id":"t3","fromDevice":"","toDevice":"","url":"","saveDir":null,"fileName":"","status":"pending",)"
              R"("totalBytes":null,"downloadedBytes":-9223372036854775808,"speed":0,"progress":0.0,"error":null,)"
              R"("createdAt":"","updatedAt":""}])")
        << reply;
}

// The DEBUG lines "rejected RPC params" in the agent's log so far.
std::vector<std::string> cloud_records_rejections(const AgentDirs& dirs) {
    std::vector<std::string> lines;
    const std::string log = dirs.log();
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find("rejected RPC params") != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TEST(CloudRecords, CloudNotifyParamsAreReadByOneRule) {
    AgentDirs dirs;
    // On folders the test prepared; nothing here may reach a cloud, and the folders' own cloud is a
    // loopback port where nothing listens.
    TrayAgent agent(dirs, {.capabilities = {}});
    ASSERT_NE(agent.client, nullptr) << dirs.log();

    struct Row {
        const char* method;
        // The "params" member as sent; nullptr: none. A request's null params count as none, so
        // they read as the empty object and miss the first required member.
        const char* params;
        const char* logged;  // the error text the DEBUG line carries; nullptr: accepted
    };
    const Row rows[] = {
        {"agent.cloudNotify.setReporting", nullptr, "missing field `enabled`"},
        {"agent.cloudNotify.setReporting", R"({"enabled":false})", nullptr},
        {"agent.cloudNotify.setReporting", "[false]", nullptr},
        {"agent.cloudNotify.setReporting", R"({"enabled":true,"more":{"x":1}})", nullptr},
        {"agent.cloudNotify.setReporting", R"({"enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {"agent.cloudNotify.setReporting", R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {"agent.cloudNotify.setReporting", "null", "missing field `enabled`"},
        {"agent.cloudNotify.setPrivacy", R"({"includeUrl":true})", "missing field `includeSaveDir`"},
        {"agent.cloudNotify.setPrivacy", "null", "missing field `includeUrl`"},
        {"agent.cloudNotify.createChannel", R"({"kind":"email","name":"n","events":[]})", nullptr},
        {"agent.cloudNotify.createChannel", R"({"kind":"email","name":"n","events":[],"addresses":null})",
         "invalid type: null, expected a sequence"},
        {"agent.cloudNotify.createChannel", R"(["email","n",[]])", nullptr},
        {"agent.cloudNotify.createChannel", R"(["email","n",[],["a@b"]])", nullptr},
        {"agent.cloudNotify.createChannel", R"(["email","n"])",
         "invalid length 2, expected struct CloudNotifyChannelCreateParams with 4 elements"},
        {"agent.cloudNotify.createChannel", R"(["email","n",[],[],1])", "invalid length 5"},
        {"agent.cloudNotify.createChannel", R"({"kind":"email","name":"n","events":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"agent.cloudNotify.createChannel", "null", "missing field `kind`"},
        {"agent.cloudNotify.updateChannel", R"({"id":"c"})", nullptr},
        {"agent.cloudNotify.updateChannel", R"({"id":"c","name":null})", nullptr},
        {"agent.cloudNotify.updateChannel", R"(["c"])", nullptr},
        {"agent.cloudNotify.updateChannel", R"(["c","n"])", nullptr},
        {"agent.cloudNotify.updateChannel", R"(["c",null,null,null,null])", nullptr},
        {"agent.cloudNotify.updateChannel", R"(["c",null,null,null,null,null])", "invalid length 6"},
        {"agent.cloudNotify.updateChannel", "null", "missing field `id`"},
        {"agent.cloudNotify.deleteChannel", "[]", "invalid length 0, expected struct CloudNotifyChannelIdParams with 1 element"},
        {"agent.cloudNotify.deleteChannel", R"({"id":""})", nullptr},
        {"agent.cloudNotify.deleteChannel", "null", "missing field `id`"},
        {"agent.cloudNotify.testChannel", "[]", "invalid length 0, expected struct CloudNotifyChannelIdParams with 1 element"},
        {"agent.cloudNotify.testChannel", "null", "missing field `id`"},
        {"agent.cloudNotify.sendEmailCode", R"({"address":""})", nullptr},
        {"agent.cloudNotify.sendEmailCode", "null", "missing field `address`"},
        {"agent.cloudNotify.verifyEmail", R"(["a@b","123456"])", nullptr},
        {"agent.cloudNotify.verifyEmail", R"(["a@b"])",
         "invalid length 1, expected struct CloudNotifyEmailVerifyParams with 2 elements"},
        {"agent.cloudNotify.verifyEmail", "null", "missing field `address`"},
        {"agent.cloudNotify.telegramBindStatus", R"({"code":""})", nullptr},
        {"agent.cloudNotify.telegramBindStatus", "null", "missing field `code`"},
    };
    std::int64_t id = 10;
    for (const auto& row : rows) {
        const std::string params = row.params != nullptr ? row.params : "(none)";
        SCOPED_TRACE(std::string(row.method) + " " + params);
        const std::size_t logged_before = cloud_records_rejections(dirs).size();
        std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + row.method + "\"";
        if (row.params != nullptr) request += R"(,"params":)" + std::string(row.params);
        request += "}";
        const std::string reply = cloud_records_raw_reply(*agent.client, id, request);
        ASSERT_FALSE(reply.empty()) << dirs.log();
        const auto answer = boost::json::parse(reply);
        const auto* error = answer.as_object().if_contains("error");
        if (row.logged == nullptr) {
            // Read, then answered by the service: a preference is stored; every cloud call is
            // refused because nobody is signed in.
            if (error != nullptr) {
                EXPECT_EQ(error->at("data").at("code"), boost::json::value("unauthorized")) << reply;
            }
            continue;
        }
        ASSERT_NE(error, nullptr) << reply;
        const std::string code(error->at("data").at("code").as_string());
        EXPECT_EQ(code, "invalidArgument") << reply;
        EXPECT_EQ(error->at("data").at("retryable"), false) << reply;
        // The reason stays in the log.
        EXPECT_EQ(reply.find(row.logged), std::string::npos) << reply;
        std::vector<std::string> lines;
        ASSERT_TRUE(eventually([&] {
            lines = cloud_records_rejections(dirs);
            return lines.size() > logged_before;
        }, kStartLimit)) << dirs.log();
        const std::string& line = lines[logged_before];
        EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
        EXPECT_NE(line.find("quorvale_agent::gateway"), std::string::npos) << line;
        EXPECT_NE(line.find(row.logged), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorvale::e2e
