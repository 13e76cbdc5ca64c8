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

#include "remote_rig.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Another device of the account dispatches `url` to `to_device`; the stand-in's answer.
json::value revt_dispatch(const RemoteRig& road, const std::string& to_device, const std::string& url,
                          json::object extra = {}) {
    // The three keys are set after the caller's extras, so an entry of the same name in `extra` is
    // overwritten. Callers here add only `fileName` and `saveDir`.
    extra["toDevice"] = to_device;
    extra["url"] = url;
    extra["fromDevice"] = "phone-1";
    return road.cloud.dispatch(extra);
}

// Takes the engine's own task id, the one `remote_bound` yields for a cloud id, and asks the
// engine through the agent, so the answer is current at the time of the call.
json::value revt_engine_task(TrayAgent& agent, const std::string& local_id) {
    return agent.result("daemon.task.get", json::object{{"taskId", local_id}});
}

std::string revt_text(const json::value& value, const char* name) {
    if (!value.is_object()) return "<not an object: " + json::serialize(value) + ">";
    const auto* found = value.as_object().if_contains(name);
    if (found == nullptr || found->is_null()) return "<none>";
    return found->is_string() ? std::string(found->as_string()) : json::serialize(*found);
}

TEST(RemoteEventsProcess, ADispatchBecomesAnEngineTaskAndTheCloudHearsAccepted) {
    RemoteRig road;
    ASSERT_TRUE(road.ready()) << road.log();
    const auto dispatched = revt_dispatch(road, road.device_id, "https://downloads.example/film.mkv",
                                                     json::object{{"fileName", "film.mkv"}});
    const std::string remote_id = revt_text(dispatched.at("task"), "id");
    std::string local;
    // The predicate assigns `local` itself, so the id that ends the wait is the one used below. An
    // empty string means the cloud's task has no engine task bound to it yet.
    ASSERT_TRUE(eventually([&] { return !(local = remote_bound(*road.agent, remote_id)).empty(); }, 30s))
        << road.agent->dirs.log();
    const auto task = revt_engine_task(*road.agent, local);
    EXPECT_EQ(revt_text(task, "url"), "https://downloads.example/film.mkv") << json::serialize(task);
    EXPECT_EQ(revt_text(task, "fileName"), "film.mkv");
    const std::string status_target = "/api/v1/tasks/" + remote_id + "/status";
    ASSERT_TRUE(eventually([&] { return !road.cloud.bodies_to(status_target).empty(); }));
    const auto reports = road.cloud.bodies_to(status_target);
    // Compares the whole body of the first report, so an extra field or an earlier status would
    // fail here too.
    EXPECT_EQ(json::serialize(reports.front()), R"({"status":"accepted"})");
    // The cloud's own "accepted" event comes back and runs the acceptance again: the bound task
    // is not created a second time.
    ASSERT_TRUE(eventually([&] {
        for (const auto& [type, data] : road.agent->events()) {
            if (type != "remoteTasksChanged" || !data.is_array()) continue;
            for (const auto& each : data.as_array()) {
                // The list has to show this task past "pending" before the duplicate checks below
                // mean anything; checking sooner could pass merely because the second acceptance
                // had not run.
                if (revt_text(each, "id") == remote_id && revt_text(each, "status") != "pending") return true;
            }
        }
        return false;
    }, 30s));
    // The binding must still name the same engine task, as a second creation could have replaced
    // it.
    EXPECT_EQ(remote_bound(*road.agent, remote_id), local);
    const std::string listed = json::serialize(road.agent->call("daemon.task.list"));
    std::size_t copies = 0;
    // Counts over the serialized answer, stepping one character past each hit. The needle includes
    // the host, so the bare `fileName` "film.mkv" does not add to the count.
    for (std::size_t at = 0; (at = listed.find("downloads.example/film.mkv", at)) != std::string::npos; ++at) ++copies;
    EXPECT_EQ(copies, 1u) << listed;
    const std::string log = road.agent->dirs.log();
    EXPECT_EQ(log.find("accepting dispatched task failed"), std::string::npos) << log;
}

TEST(RemoteEventsProcess, AFolderFromAnotherDeviceIsTakenOnlyInsideHomeAndOutsideHiddenOnes) {
    RemoteRig road;
    ASSERT_TRUE(road.ready()) << road.log();
    const fs::path home = road.agent->dirs.agent_data.path();
    TempDir outside;
    // `must_not_exist` stays empty where the row has no path to look for on disk.
    struct Row {
        std::string save_dir;
        bool taken;
        fs::path must_not_exist;
    };
    // Two rows are taken and five refused. Surrounding spaces do not make a folder unusable, while
    // a path with ".." is refused even though "a/../b" would resolve inside the home. The last two
    // have Windows and network share forms.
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
    // Everything is dispatched before anything is checked. The index ties a row to its id and
    // gives it a URL and file name of its own, f0.bin to f6.bin.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto dispatched = revt_dispatch(road, road.device_id, "https://downloads.example/f" + std::to_string(i) + ".bin",
            json::object{{"fileName", "f" + std::to_string(i) + ".bin"}, {"saveDir", rows[i].save_dir}});
        remote_ids.push_back(revt_text(dispatched.at("task"), "id"));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string local;
        // Refused rows are awaited as well: a folder that is not usable does not cost the user the
        // download, which still becomes an engine task, only with another directory.
        ASSERT_TRUE(eventually([&] { return !(local = remote_bound(*road.agent, remote_ids[i])).empty(); }, 30s))
            << rows[i].save_dir << "\n" << road.agent->dirs.log();
        const std::string engine_dir = revt_text(revt_engine_task(*road.agent, local), "saveDir");
        // Strips the surrounding spaces the way the agent is expected to. For "  /h/padded " the
        // first other character is at 2 and the last at 10, so 10 - 2 + 1 = 9 characters remain. A
        // row of spaces alone would make `substr` throw.
        const std::string trimmed(rows[i].save_dir.substr(rows[i].save_dir.find_first_not_of(' '),
                                                          rows[i].save_dir.find_last_not_of(' ') -
                                                              rows[i].save_dir.find_first_not_of(' ') + 1));
        if (rows[i].taken) {
            EXPECT_EQ(engine_dir, trimmed) << rows[i].save_dir;
            // The test never creates this folder, so its presence shows that the path was really
            // put to use.
            EXPECT_TRUE(fs::is_directory(trimmed)) << trimmed;
        } else {
            EXPECT_NE(engine_dir, trimmed) << rows[i].save_dir;
            if (!rows[i].must_not_exist.empty()) {
                EXPECT_FALSE(fs::exists(rows[i].must_not_exist)) << rows[i].must_not_exist;
            }
        }
    }
    // Catches anything left outside the home under a name the rows do not list.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    const std::string log = road.agent->dirs.log();
    std::size_t refused = 0;
    for (std::size_t at = 0; (at = log.find("dispatched save directory is not usable on this device", at)) != std::string::npos; ++at) {
        ++refused;
    }
    // One log line for each of the five refused rows, and none for the two taken.
    EXPECT_EQ(refused, 5u) << log;
}

TEST(RemoteEventsProcess, ARevokedSessionEndsWithItsEventsInOrder) {
    RemoteRig road;
    ASSERT_TRUE(road.ready()) << road.log();
    // Drops what sign-in and start-up already sent, so that only events from here on are counted.
    // It has to come before the pushes.
    road.agent->client->notifications.clear();
    // Another device's revocation changes nothing here.
    road.cloud.push("data: {\"type\":\"session.revoked\",\"deviceId\":\"someone-else\"}\n\n");
    // Pushed after the foreign revocation on the same stream, so once this one has shown its
    // effect, the other has had its turn too.
    road.cloud.push("data: {\"type\":\"session.revoked\",\"deviceId\":\"" + road.device_id + "\"}\n\n");
    std::vector<std::pair<std::string, json::value>> seen;
    const std::vector<std::string> watched = {"sessionRevoked", "sessionChanged", "remoteTasksChanged", "cloudDevicesChanged"};
    std::vector<std::pair<std::string, std::string>> ordered;
    ASSERT_TRUE(eventually([&] {
        // Each poll walks the collected events from the start, so the result of the previous poll
        // must go or entries would repeat.
        ordered.clear();
        bool revoked = false;
        for (const auto& [type, data] : road.agent->events()) {
            // Set before the check below, so the revocation itself becomes the first entry and
            // watched events that came earlier are left out.
            if (type == "sessionRevoked") revoked = true;
            if (revoked && std::find(watched.begin(), watched.end(), type) != watched.end()) {
                ordered.emplace_back(type, json::serialize(data));
            }
        }
        return ordered.size() >= 4;
    }, 30s)) << road.agent->dirs.log();
    // The second members are serialized JSON, hence the quotes kept inside the string
    // "deviceUntrusted".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sessionRevoked", R"("deviceUntrusted")"},
        {"sessionChanged", "null"},
        {"remoteTasksChanged", "[]"},
        {"cloudDevicesChanged", "[]"},
    };
    // Must stop the test when short, since the next line reads four elements from the start.
    ASSERT_GE(ordered.size(), 4u);
    // Only the first four are compared; further watched events after them are tolerated.
    EXPECT_EQ(std::vector(ordered.begin(), ordered.begin() + 4), expected);
    // Exactly one revocation: the other device's was ignored.
    std::size_t revocations = 0;
    for (const auto& [type, data] : road.agent->events()) revocations += type == "sessionRevoked";
    EXPECT_EQ(revocations, 1u);
    // The session's end is written after its events.
    EXPECT_TRUE(eventually([&] {
        const auto state = written_state(*road.agent);
        // Credentials that are absent and credentials that are null both count as a session ended
        // on disk.
        return state.if_contains("credentials") == nullptr || state.at("credentials").is_null();
    })) << json::serialize(written_state(*road.agent)) << road.agent->dirs.log();
}

TEST(RemoteEventsProcess, ACommandFromAnotherDeviceIsAppliedOnce) {
    RemoteRig road;
    ASSERT_TRUE(road.ready()) << road.log();
    const auto dispatched = revt_dispatch(road, road.device_id, "https://downloads.example/long.iso");
    const std::string remote_id = revt_text(dispatched.at("task"), "id");
    std::string local;
    ASSERT_TRUE(eventually([&] { return !(local = remote_bound(*road.agent, remote_id)).empty(); }, 30s)) << road.agent->dirs.log();
    // The engine's status numbers: 2 is paused.
    const auto engine_status = [&] { return revt_text(revt_engine_task(*road.agent, local), "status"); };
    // Without this, a task that began paused would satisfy the wait below with no command applied.
    ASSERT_NE(engine_status(), "2");
    road.cloud.test(http::verb::post, "/_test/tasks/command",
                    json::serialize(json::object{{"taskId", remote_id}, {"action", "pause"}, {"commandId", "cmd-1"}}));
    ASSERT_TRUE(eventually([&] { return engine_status() == "2"; }, 30s)) << road.agent->dirs.log();
    // The user resumes it here; the same command arriving again must not pause it a second time.
    road.agent->result("daemon.task.resume", json::object{{"taskId", local}});
    // The engine must be seen out of pause before the repeat is pushed, or the final check could
    // not tell a second pause from the first.
    ASSERT_TRUE(eventually([&] { return engine_status() != "2"; })) << road.agent->dirs.log();
    // Written straight to the stream with the same `commandId`, "cmd-1", so the agent itself has
    // to recognize the repeat.
    road.cloud.push("data: " +
                    json::serialize(json::object{{"type", "task.command"}, {"toDevice", road.device_id}, {"taskId", remote_id},
                                                 {"action", "pause"}, {"commandId", "cmd-1"}}) +
                    "\n\n");
    // A later event that shows up in the client marks that the repeated command was handled.
    revt_dispatch(road, "other-device", "https://downloads.example/marker.bin");
    // The marker is addressed to another device, so it only has to appear in the published list.
    ASSERT_TRUE(eventually([&] {
        for (const auto& [type, data] : road.agent->events()) {
            if (type == "remoteTasksChanged" && json::serialize(data).find("marker.bin") != std::string::npos) return true;
        }
        return false;
    }, 30s));
    // Conclusive only after the marker was seen; asked earlier, it could pass before the repeat
    // arrived.
    EXPECT_NE(engine_status(), "2");
}

}  // namespace
}  // namespace quorvale::e2e
