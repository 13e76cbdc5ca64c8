// Downloads sent to this machine from another device of the account, as a user meets them: the
// agent against the stand-in cloud (vodavuroz) and the stand-in engine. A dispatch pushed on the
// remote-task stream becomes an engine task and the cloud hears "accepted"; a folder named by the
// other device is taken only inside the home or the engine's folder and outside hidden ones; a
// revoked session ends with its events in order; a command from another device is applied once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "cloud_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The stand-in cloud with its remote-task test routes.
struct RevtCloud : CloudStandIn {
    json::value test(http::verb method, const std::string& target, const std::string& body = {}) const {
        return cloud_test_route(*this, method, target, body);
    }
    // Sends `bytes` as they are to every open remote-task stream; the number of streams.
    std::int64_t push(const std::string& bytes) const {
        const auto answer = test(http::verb::post, "/_test/tasks/events", bytes);
        return answer.is_object() && answer.as_object().if_contains("streams") ? answer.at("streams").to_number<std::int64_t>() : -1;
    }
    bool stream_open() const {
        return eventually([&] { return push("") > 0; }, 30s);
    }
    json::value dispatch_here(const std::string& device_id, const std::string& url, json::object extra = {}) const {
        extra["toDevice"] = device_id;
        extra["url"] = url;
        extra["fromDevice"] = "phone-1";
        return test(http::verb::post, "/_test/tasks/dispatch", json::serialize(extra));
    }
    // The bodies the cloud received on POST `target`, in order.
    std::vector<json::value> bodies_to(const std::string& target) const {
        std::vector<json::value> out;
        for (const auto& request : recorded()) {
            if (request.at("method") != json::value("POST") || request.at("target") != json::value(target)) continue;
            const auto& text = request.at("body").as_string();
            out.push_back(text.empty() ? json::value(nullptr) : json::parse(text));
        }
        return out;
    }
};

// The agent's view of what it was sent and what it wrote.
struct RevtAgent : CloudAgent {
    explicit RevtAgent(const std::string& base_url)
        // Settings sync stays switched off (its stream is another test's); transfers take long
        // enough for a command to find them running.
        : CloudAgent(base_url, CloudAgentOptions{.state_json = R"({"syncUserDisabled":true})",
                                                 .engine_scenario = R"({"transferMs":600000})"}) {}

    json::value written_state() const {
        boost::system::error_code ec;
        auto parsed = json::parse(read_file((dirs.agent_dir() / "agent-state.json").string()), ec);
        return ec || !parsed.is_object() ? json::value(json::object{}) : parsed;
    }
    std::string device_id() const {
        const auto value = written_state();
        const auto* id = value.as_object().if_contains("deviceId");
        return id && id->is_string() ? std::string(id->as_string()) : std::string();
    }
    // The local task bound to `remote_id` once the binding is written, else empty.
    std::string bound(const std::string& remote_id) const {
        const auto value = written_state();
        const auto* bindings = value.as_object().if_contains("remoteBindings");
        if (bindings == nullptr || !bindings->is_object()) return {};
        const auto* local = bindings->as_object().if_contains(remote_id);
        return local && local->is_string() ? std::string(local->as_string()) : std::string();
    }
    json::value engine_task(const std::string& local_id) { return result("daemon.task.get", json::object{{"taskId", local_id}}); }
};

std::string revt_text(const json::value& value, const char* name) {
    if (!value.is_object()) return "<not an object: " + json::serialize(value) + ">";
    const auto* found = value.as_object().if_contains(name);
    if (found == nullptr || found->is_null()) return "<none>";
    return found->is_string() ? std::string(found->as_string()) : json::serialize(*found);
}

// Signed in, with the remote-task stream open and this device's id known.
struct RevtRoad {
    RevtCloud cloud;
    std::unique_ptr<RevtAgent> agent;
    std::string device_id;

    RevtRoad() {
        if (cloud.base_url.empty()) return;
        agent = std::make_unique<RevtAgent>(cloud.base_url);
        if (!agent->client || !agent->signed_in()) return;
        device_id = agent->device_id();
    }
    bool ready() const { return agent && agent->client && !device_id.empty() && cloud.stream_open(); }
};

TEST(RemoteEventsProcess, ADispatchBecomesAnEngineTaskAndTheCloudHearsAccepted) {
    RevtRoad road;
    ASSERT_TRUE(road.ready()) << (road.agent ? road.agent->dirs.log() : "no agent");
    const auto dispatched = road.cloud.dispatch_here(road.device_id, "https://downloads.example/film.mkv",
                                                     json::object{{"fileName", "film.mkv"}});
    const std::string remote_id = revt_text(dispatched.at("task"), "id");
    std::string local;
    ASSERT_TRUE(eventually([&] { return !(local = road.agent->bound(remote_id)).empty(); }, 30s))
        << road.agent->dirs.log();
    const auto task = road.agent->engine_task(local);
    EXPECT_EQ(revt_text(task, "url"), "https://downloads.example/film.mkv") << json::serialize(task);
    EXPECT_EQ(revt_text(task, "fileName"), "film.mkv");
    const std::string status_target = "/api/v1/tasks/" + remote_id + "/status";
    ASSERT_TRUE(eventually([&] { return !road.cloud.bodies_to(status_target).empty(); }));
    const auto reports = road.cloud.bodies_to(status_target);
    EXPECT_EQ(json::serialize(reports.front()), R"({"status":"accepted"})");
    // The cloud's own "accepted" event comes back and runs the acceptance again: the bound task
    // is not created a second time.
    ASSERT_TRUE(eventually([&] {
        for (const auto& [type, data] : road.agent->events()) {
            if (type != "remoteTasksChanged" || !data.is_array()) continue;
            for (const auto& each : data.as_array()) {
                if (revt_text(each, "id") == remote_id && revt_text(each, "status") != "pending") return true;
            }
        }
        return false;
    }, 30s));
    EXPECT_EQ(road.agent->bound(remote_id), local);
    const std::string listed = json::serialize(road.agent->call("daemon.task.list"));
    std::size_t copies = 0;
    for (std::size_t at = 0; (at = listed.find("downloads.example/film.mkv", at)) != std::string::npos; ++at) ++copies;
    EXPECT_EQ(copies, 1u) << listed;
    const std::string log = road.agent->dirs.log();
    EXPECT_EQ(log.find("accepting dispatched task failed"), std::string::npos) << log;
}

TEST(RemoteEventsProcess, AFolderFromAnotherDeviceIsTakenOnlyInsideHomeAndOutsideHiddenOnes) {
    RevtRoad road;
    ASSERT_TRUE(road.ready()) << (road.agent ? road.agent->dirs.log() : "no agent");
    const fs::path home = road.agent->dirs.agent_data.path();
    TempDir outside;
    struct Row {
        std::string save_dir;
        bool taken;
        fs::path must_not_exist;
    };
    const std::vector<Row> rows = {
        {(home / "From phone" / "films").string(), true, {}},
        {"  " + (home / "padded").string() + " ", true, {}},
        {(outside.path() / "grabbed").string(), false, outside.path() / "grabbed"},
        {(home / ".config" / "autostart").string(), false, home / ".config" / "autostart"},
        {(home / "a" / ".." / "b").string(), false, home / "b"},
        {"C:\\Downloads", false, {}},
        {"//server/share", false, {}},
    };
    std::vector<std::string> remote_ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto dispatched = road.cloud.dispatch_here(
            road.device_id, "https://downloads.example/f" + std::to_string(i) + ".bin",
            json::object{{"fileName", "f" + std::to_string(i) + ".bin"}, {"saveDir", rows[i].save_dir}});
        remote_ids.push_back(revt_text(dispatched.at("task"), "id"));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string local;
        ASSERT_TRUE(eventually([&] { return !(local = road.agent->bound(remote_ids[i])).empty(); }, 30s))
            << rows[i].save_dir << "\n" << road.agent->dirs.log();
        const std::string engine_dir = revt_text(road.agent->engine_task(local), "saveDir");
        const std::string trimmed(rows[i].save_dir.substr(rows[i].save_dir.find_first_not_of(' '),
                                                          rows[i].save_dir.find_last_not_of(' ') -
                                                              rows[i].save_dir.find_first_not_of(' ') + 1));
        if (rows[i].taken) {
            EXPECT_EQ(engine_dir, trimmed) << rows[i].save_dir;
            EXPECT_TRUE(fs::is_directory(trimmed)) << trimmed;
        } else {
            EXPECT_NE(engine_dir, trimmed) << rows[i].save_dir;
            if (!rows[i].must_not_exist.empty()) {
                EXPECT_FALSE(fs::exists(rows[i].must_not_exist)) << rows[i].must_not_exist;
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    const std::string log = road.agent->dirs.log();
    std::size_t refused = 0;
    for (std::size_t at = 0; (at = log.find("dispatched save directory is not usable on this device", at)) != std::string::npos; ++at) {
        ++refused;
    }
    EXPECT_EQ(refused, 5u) << log;
}

TEST(RemoteEventsProcess, ARevokedSessionEndsWithItsEventsInOrder) {
    RevtRoad road;
    ASSERT_TRUE(road.ready()) << (road.agent ? road.agent->dirs.log() : "no agent");
    road.agent->client->notifications.clear();
    // Another device's revocation changes nothing here.
    road.cloud.push("data: {\"type\":\"session.revoked\",\"deviceId\":\"someone-else\"}\n\n");
    road.cloud.push("data: {\"type\":\"session.revoked\",\"deviceId\":\"" + road.device_id + "\"}\n\n");
    std::vector<std::pair<std::string, json::value>> seen;
    const std::vector<std::string> watched = {"sessionRevoked", "sessionChanged", "remoteTasksChanged", "cloudDevicesChanged"};
    std::vector<std::pair<std::string, std::string>> ordered;
    ASSERT_TRUE(eventually([&] {
        ordered.clear();
        bool revoked = false;
        for (const auto& [type, data] : road.agent->events()) {
            if (type == "sessionRevoked") revoked = true;
            if (revoked && std::find(watched.begin(), watched.end(), type) != watched.end()) {
                ordered.emplace_back(type, json::serialize(data));
            }
        }
        return ordered.size() >= 4;
    }, 30s)) << road.agent->dirs.log();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sessionRevoked", R"("deviceUntrusted")"},
        {"sessionChanged", "null"},
        {"remoteTasksChanged", "[]"},
        {"cloudDevicesChanged", "[]"},
    };
    ASSERT_GE(ordered.size(), 4u);
    EXPECT_EQ(std::vector(ordered.begin(), ordered.begin() + 4), expected);
    // Exactly one revocation: the other device's was ignored.
    std::size_t revocations = 0;
    for (const auto& [type, data] : road.agent->events()) revocations += type == "sessionRevoked";
    EXPECT_EQ(revocations, 1u);
    // The session's end is written after its events.
    EXPECT_TRUE(eventually([&] {
        const auto state = road.agent->written_state();
        return state.as_object().if_contains("credentials") == nullptr || state.at("credentials").is_null();
    })) << json::serialize(road.agent->written_state()) << road.agent->dirs.log();
}

TEST(RemoteEventsProcess, ACommandFromAnotherDeviceIsAppliedOnce) {
    RevtRoad road;
    ASSERT_TRUE(road.ready()) << (road.agent ? road.agent->dirs.log() : "no agent");
    const auto dispatched = road.cloud.dispatch_here(road.device_id, "https://downloads.example/long.iso");
    const std::string remote_id = revt_text(dispatched.at("task"), "id");
    std::string local;
    ASSERT_TRUE(eventually([&] { return !(local = road.agent->bound(remote_id)).empty(); }, 30s)) << road.agent->dirs.log();
    // The engine's status numbers: 2 is paused.
    const auto engine_status = [&] { return revt_text(road.agent->engine_task(local), "status"); };
    ASSERT_NE(engine_status(), "2");
    road.cloud.test(http::verb::post, "/_test/tasks/command",
                    json::serialize(json::object{{"taskId", remote_id}, {"action", "pause"}, {"commandId", "cmd-1"}}));
    ASSERT_TRUE(eventually([&] { return engine_status() == "2"; }, 30s)) << road.agent->dirs.log();
    // The user resumes it here; the same command arriving again must not pause it a second time.
    road.agent->result("daemon.task.resume", json::object{{"taskId", local}});
    ASSERT_TRUE(eventually([&] { return engine_status() != "2"; })) << road.agent->dirs.log();
    road.cloud.push("data: " +
                    json::serialize(json::object{{"type", "task.command"}, {"toDevice", road.device_id}, {"taskId", remote_id},
                                                 {"action", "pause"}, {"commandId", "cmd-1"}}) +
                    "\n\n");
    // A later event that shows up in the client marks that the repeated command was handled.
    road.cloud.dispatch_here("other-device", "https://downloads.example/marker.bin");
    ASSERT_TRUE(eventually([&] {
        for (const auto& [type, data] : road.agent->events()) {
            if (type == "remoteTasksChanged" && json::serialize(data).find("marker.bin") != std::string::npos) return true;
        }
        return false;
    }, 30s));
    EXPECT_NE(engine_status(), "2");
}

}  // namespace
}  // namespace quorvale::e2e
