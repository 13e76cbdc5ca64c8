// The doctor of the running agent through /rpc: its report against the stand-in engine in server
// and tray mode, an engine that stopped answering, an engine that cannot start, and the repairs
// with their refusals as a client and the log see them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::WsTestClient;

// Shared by both sides: the agent gets it as QUORVALE_TOKEN and the client sends it as its bearer
// token.
constexpr std::string_view kDoctorKey = "doctor-key-123";
// One doctor run may wait 5 s for an engine that never answers its ping.
constexpr std::chrono::seconds kDoctorReadStep{30};

// A boost::json object iterates in insertion order, so the names come out as the report wrote them
// and comparing the vectors also checks the member order.
std::vector<std::string> doctor_member_names(const json::value& value) {
    std::vector<std::string> names;
    for (const auto& member : value.as_object()) names.emplace_back(member.key());
    return names;
}

// Keeps report order and repeated ids, since url_protocol appears once per scheme. Tests use
// positions in this list as positions in the checks array.
std::vector<std::string> doctor_ids(const json::value& report) {
    std::vector<std::string> ids;
    for (const auto& check : report.at("checks").as_array()) ids.emplace_back(check.at("id").as_string());
    return ids;
}

// The first finding with this id (and target, when given); null when there is none.
const json::object* doctor_find(const json::value& report, std::string_view id, std::optional<std::string_view> target = {}) {
    // The returned pointer refers into the report, so the report must outlive it and must not be
    // reassigned while the pointer is in use. The report has to be an object with checks; callers
    // that may hold null test that first.
    for (const auto& check : report.at("checks").as_array()) {
        const auto& object = check.as_object();
        if (object.at("id").as_string() != id) continue;
        // Leaving the target out accepts the first finding with the id, while an empty string
        // matches only a finding whose target is empty.
        if (target && object.at("target").as_string() != *target) continue;
        return &object;
    }
    return nullptr;
}

std::string doctor_text(const json::object* check, std::string_view member) {
    // A missing finding becomes ordinary text, so the caller's comparison fails with a readable
    // value instead of dereferencing null. Members that are not strings, such as repair, are
    // returned as compact JSON.
    if (check == nullptr) return "<missing>";
    const auto& value = check->at(member);
    return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

// The report of one run; null when the call failed.
json::value doctor_run(WsTestClient& client, std::int64_t id) {
    const auto reply = client.call(id, "agent.diagnostics.run");
    if (!reply.is_object() || !reply.as_object().contains("result")) {
        // ADD_FAILURE marks the test as failed but lets it run on. Inside a polling loop, one
        // failed call therefore fails the test even if a later try succeeds.
        ADD_FAILURE() << json::serialize(reply);
        return nullptr;
    }
    return reply.at("result");
}

json::value doctor_repair(WsTestClient& client, std::int64_t id, std::string action, std::string target) {
    // Returns the whole reply rather than the result, because callers expect a refusal as often as
    // a success.
    return client.call(id, "agent.diagnostics.repair", json::object{{"action", action}, {"target", target}});
}

// The error data code of a failed call after checking the error's fixed code and message; "" for a result.
std::string doctor_error_code(const json::value& reply) {
    // The reply must be an object, otherwise as_object throws. The two checks below are not fatal,
    // so the data code is still returned for the caller's own comparison.
    const auto& object = reply.as_object();
    if (object.contains("result")) return "";
    const auto& error = object.at("error");
    EXPECT_EQ(error.at("code"), json::value(-32000)) << json::serialize(reply);
    EXPECT_EQ(error.at("message"), json::value("agent RPC failed")) << json::serialize(reply);
    return std::string(error.at("data").at("code").as_string());
}

// A server-mode agent and a /rpc client of it with a long enough read for a doctor run.
struct DoctorServer {
    // Members are destroyed in reverse order: the client first, then the agent process, and the
    // directories last, once nothing started here uses them.
    AgentDirs dirs;
    std::unique_ptr<ServerProcess> agent;
    std::unique_ptr<WsTestClient> client;

    explicit DoctorServer(std::map<std::string, std::string> extra = {}) {
        // Set after the caller's variables are taken over, so it replaces a token passed in extra
        // and always matches the client's header.
        extra["QUORVALE_TOKEN"] = std::string(kDoctorKey);
        agent = std::make_unique<ServerProcess>(dirs, extra);
        // Port 0 means the agent did not start. The client stays null, ready() returns false, and
        // the test stops with log() as its message.
        if (agent->port == 0) return;
        // The listener declines /rpc until the server is ready to serve.
        eventually([&] {
            // Each try opens a new connection, as the upgrade is attempted while the client is
            // constructed.
            client = std::make_unique<WsTestClient>(agent->port, Headers{{"Authorization", "Bearer " + std::string(kDoctorKey)}});
            return client->upgraded();
        }, std::chrono::seconds(30));
        // The outcome of the wait is not used; this check and ready() look at the last client
        // instead.
        if (!client->upgraded()) return;
        client->hello();
        client->read_step = kDoctorReadStep;
    }
    bool ready() const { return client && client->upgraded(); }
    // Used in failure messages, so it has to work in every half-built state, including without an
    // agent or a client.
    std::string log() const {
        return dirs.log() + "\n--- port " + std::to_string(agent ? agent->port : 0) + ", stderr ---\n" +
               (agent ? agent->process->stderr_text() : "") + (client ? client->error().message() : "no client");
    }
};

TEST(Doctor, ServerReportHasEveryMemberInOrderAndTheEngineFindings) {
    DoctorServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    json::value report;
    std::int64_t id = 10;
    ASSERT_TRUE(eventually(
        [&] {
            // Each try sends its own request id, starting at 11. The report is tested for being an
            // object before its members are read, because doctor_run gives null on a failed call.
            // Waiting for disk_sleep as well as daemonConnected ensures that the engine's findings
            // are in the report checked below.
            report = doctor_run(*server.client, ++id);
            return report.is_object() && report.at("daemonConnected") == json::value(true) &&
                   doctor_find(report, "disk_sleep") != nullptr;
        },
        std::chrono::seconds(40)))
        << json::serialize(report) << server.log();

    // Comparing whole vectors fails on a missing, an extra or a misplaced member.
    EXPECT_EQ(doctor_member_names(report), (std::vector<std::string>{"generatedAtUnixMs", "appVersion", "platform",
                                                                      "agentDataDir", "daemonConnected", "checks"}));
    for (const auto& check : report.at("checks").as_array()) {
        EXPECT_EQ(doctor_member_names(check), (std::vector<std::string>{"id", "target", "level", "detail", "hint", "repair"}))
            << json::serialize(check);
    }
    EXPECT_EQ(report.at("appVersion"), json::value("0.6.3"));
    EXPECT_TRUE(std::string(report.at("platform").as_string()).starts_with("macos ")) << report.at("platform");
    EXPECT_EQ(report.at("agentDataDir"), json::value(server.dirs.agent_dir().string()));
    // The bound is a moment in September 2020 in milliseconds; a time given in seconds, about 1.7
    // billion, would fall far below it.
    EXPECT_GT(report.at("generatedAtUnixMs").as_int64(), 1'600'000'000'000);

    const auto ids = doctor_ids(report);
    for (const std::string absent : {"nmh_launch", "autostart", "notifications", "elevated_run", "permission_probe"}) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent << " in server mode";
    }
    EXPECT_EQ(ids.back(), "log_dir");
    const auto* log_dir = doctor_find(report, "log_dir");
    EXPECT_TRUE(doctor_text(log_dir, "detail").starts_with((server.dirs.agent_dir() / "logs").string() + " ("))
        << doctor_text(log_dir, "detail");
    EXPECT_EQ(doctor_text(log_dir, "repair"), R"({"action":"open_log_dir","target":""})");

    const std::string daemon = doctor_text(doctor_find(report, "daemon"), "detail");
    EXPECT_NE(daemon.find(" → pong (v0.6.3-standin; tasks=0, queues=1, configRevision="), std::string::npos) << daemon;
    EXPECT_TRUE(daemon.starts_with("ws://127.0.0.1:")) << daemon;
    EXPECT_EQ(doctor_text(doctor_find(report, "daemon_startup"), "detail"), "vezazazoz is not crash-looping");

    // The engine's storage entries follow disk_sleep in the engine's order, each a detail line per fact.
    const auto sleep_at = std::find(ids.begin(), ids.end(), "disk_sleep") - ids.begin();
    // Guards the two indexes used below and also covers a missing disk_sleep, where sleep_at
    // equals the size. With 10 findings, index 7 passes because 9 is below 10, and index 8 fails.
    ASSERT_LT(sleep_at + 2, static_cast<long>(ids.size()));
    const auto& checks = report.at("checks").as_array();
    EXPECT_EQ(checks[sleep_at + 1].at("id"), json::value("data_dir"));
    EXPECT_EQ(checks[sleep_at + 1].at("target"), json::value("data"));
    EXPECT_EQ(checks[sleep_at + 2].at("id"), json::value("save_dir"));
    EXPECT_EQ(checks[sleep_at + 2].at("target"), json::value("downloads"));
    // The leading line break requires the free space to start a line of its own after the first
    // line of the detail.
    EXPECT_NE(doctor_text(&checks[sleep_at + 1].as_object(), "detail").find("\nfree space: "), std::string::npos)
        << json::serialize(checks[sleep_at + 1]);

    // The associations come last but for the log folder, quorvale first.
    std::vector<std::string> associations;
    for (const auto& check : checks) {
        const std::string check_id(check.at("id").as_string());
        // Only the schemes carry their target into the list, so one comparison checks the order of
        // the three schemes and that the torrent entry follows them.
        if (check_id == "url_protocol") associations.push_back(check_id + ":" + std::string(check.at("target").as_string()));
        if (check_id == "torrent_association") associations.push_back(check_id);
    }
    EXPECT_EQ(associations, (std::vector<std::string>{"url_protocol:quorvale", "url_protocol:magnet", "url_protocol:ed2k",
                                                      "torrent_association"}));
    // Together with log_dir as the last id, this pins the final two places of the report.
    EXPECT_EQ(ids[ids.size() - 2], "torrent_association");
    EXPECT_TRUE(server.agent->process->wait_for_stderr("doctor run completed checks=")) << server.log();

    // The desktop's repairs are refused in server mode before they run; the others run.
    EXPECT_EQ(doctor_error_code(doctor_repair(*server.client, ++id, "open_log_dir", "")), "unsupported");
    EXPECT_EQ(doctor_error_code(doctor_repair(*server.client, ++id, "register", "magnet")), "unsupported");
    const auto refreshed = doctor_repair(*server.client, ++id, "refreshTrackers", "");
    ASSERT_TRUE(refreshed.is_object()) << server.log();
    // The repair succeeds even though no tracker was updated: the reply carries a result, not an
    // error.
    EXPECT_EQ(json::serialize(refreshed.at("result")), R"({"updated":false,"count":0})") << json::serialize(refreshed);
    // An engine refusal of a component reaches the client with the engine's own data.
    EXPECT_EQ(doctor_error_code(doctor_repair(*server.client, ++id, "fix_component", "no-such-tool")), "notFound")
        << server.log();
}

TEST(Doctor, AnEngineThatStoppedAnsweringLeavesOnlyTheDaemonFinding) {
    TempDir bin;
    DoctorServer server({{"QUORVALE_DAEMON_BIN", held_engine_launcher(bin.path()).string()}});
    ASSERT_TRUE(server.ready()) << server.log();
    // The link has to be up first, so that there is an engine process to find and its later loss
    // is a real change of state.
    ASSERT_TRUE(eventually([&] { return engine_linked(*server.client); }, std::chrono::seconds(30))) << server.log();
    const pid_t engine = find_engine(server.dirs.engine_data.path());
    // This must be fatal: kill with 0 would signal the test's own process group, and with -1 every
    // process it may signal.
    ASSERT_GT(engine, 0);
    ::kill(engine, SIGKILL);
    // The agent notices the loss some time after the kill. A doctor run made before that could
    // still count the engine as connected.
    ASSERT_TRUE(eventually([&] { return !engine_linked(*server.client); })) << server.log();

    const json::value report = doctor_run(*server.client, 20);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.at("daemonConnected"), json::value(false));
    const auto* daemon = doctor_find(report, "daemon");
    EXPECT_EQ(doctor_text(daemon, "level"), "error");
    EXPECT_EQ(doctor_text(daemon, "hint"), "restart_app");
    EXPECT_TRUE(doctor_text(daemon, "detail").starts_with("ws://127.0.0.1:")) << doctor_text(daemon, "detail");
    EXPECT_NE(doctor_text(daemon, "detail").find(" — "), std::string::npos) << doctor_text(daemon, "detail");
    const auto ids = doctor_ids(report);
    // Of these, disk_sleep, data_dir and save_dir are present in the server test with a linked
    // engine, so a report without the engine must leave them out, not repeat old ones.
    for (const std::string absent :
         {"disk_sleep", "permission_probe", "data_dir", "save_dir", "category_save_dir", "component"}) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent << ": " << json::serialize(report);
    }
    // Losing a running engine once is not a crash loop, so the startup finding stays ok while the
    // daemon finding is an error.
    EXPECT_EQ(doctor_text(doctor_find(report, "daemon_startup"), "level"), "ok");
}

// A tray agent with a desktop client connected throughout (a tray agent without one quits when idle).
struct DoctorTray : TrayAgent {
    explicit DoctorTray(const std::map<std::string, std::string>& extra = {})
        : TrayAgent({.env = extra, .files = {{"launch-services.json", R"({"bundleIdentifier":"com.quorvale.app"})"}}}) {
        // The client is null when the tray agent could not be reached; the tests check for that
        // themselves.
        if (client) client->read_step = kDoctorReadStep;
    }
    bool ready() { return engine_up(); }

    // Initialised after the TrayAgent base, so the agent has been set up and the inherited dirs
    // exist by the time this waits for the port.
    std::uint16_t port = dirs.wait_for_port();
};

TEST(Doctor, AnEngineThatKeepsFailingAtLaunchShowsItsLastErrorLines) {
    TempDir bin;
    const fs::path script = bin.path() / "failing-engine.sh";
    std::ofstream(script) << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo \"startup line $i\" >&2; done\n"
                             "echo 'fatal: port 17801 is taken   ' >&2\nexit 3\n";
    // A file created through ofstream has no execute permission, and the agent has to launch this
    // one.
    fs::permissions(script, fs::perms::owner_all);
    // A tray agent: its /rpc serves before any engine link, which never comes here.
    DoctorTray tray({{"QUORVALE_DAEMON_BIN", script.string()}});
    // ready() is not used here, since it waits for an engine and this one exits with status 3 at
    // every launch.
    ASSERT_TRUE(tray.client && tray.client->upgraded()) << tray.dirs.log();

    json::value report;
    std::int64_t id = 30;
    ASSERT_TRUE(eventually(
        [&] {
            // The finding turns to error only after repeated failed launches, so the doctor is run
            // again until it does, with a limit long enough for several of them.
            report = doctor_run(*tray.client, ++id);
            return report.is_object() && doctor_text(doctor_find(report, "daemon_startup"), "level") == "error";
        },
        std::chrono::seconds(90)))
        << json::serialize(report) << tray.dirs.log();
    const std::string detail = doctor_text(doctor_find(report, "daemon_startup"), "detail");
    const auto first_end = detail.find('\n');
    const std::string first = detail.substr(0, first_end);
    // The number of failures between the prefix and the suffix depends on when the polling caught
    // the error, so it is left unchecked.
    EXPECT_TRUE(first.starts_with("vezazazoz exited abnormally ")) << first;
    EXPECT_TRUE(first.ends_with(
        " times in a row right after launch (local port unavailable or startup failure); see vezazazoz.stderr.log"))
        << first;
    // The last eight non-empty lines of the engine's standard error, trailing blanks dropped.
    EXPECT_TRUE(detail.ends_with("\nstartup line 4\nstartup line 5\nstartup line 6\nstartup line 7\nstartup line 8\n"
                                 "startup line 9\nstartup line 10\nfatal: port 17801 is taken"))
        << detail;
    EXPECT_EQ(doctor_text(doctor_find(report, "daemon_startup"), "hint"), "daemon_startup_failed");
}

TEST(Doctor, TrayReportOpensWithTheBridgeAndEndsWithTheDesktopState) {
    DoctorTray tray;
    ASSERT_TRUE(tray.ready()) << tray.dirs.log();
    const json::value report = doctor_run(*tray.client, 40);
    ASSERT_TRUE(report.is_object());
    const auto ids = doctor_ids(report);
    // Fatal, because ids[1] and the tail of up to four ids taken below need that many entries.
    ASSERT_GE(ids.size(), 8u);
    EXPECT_EQ(ids.front(), "nmh_binary");
    EXPECT_EQ(ids[1], "nmh_manifest");
    // The bridge findings come first, the relay launch right after them, then the listeners.
    const auto listener = std::find(ids.begin(), ids.end(), "app_listener");
    ASSERT_NE(listener, ids.end());
    EXPECT_EQ(*(listener - 1), "nmh_launch") << json::serialize(report);
    // With nmh_launch checked just before the listener, this loop covers the ids ahead of it, so
    // no other kind of finding can slip in among the bridge ones.
    for (auto it = ids.begin(); it != listener - 1; ++it) EXPECT_TRUE(it->starts_with("nmh_")) << *it;
    EXPECT_EQ(*(listener + 1), "local_server");

    // The desktop state from this build's stand-ins, right before the log folder.
    const bool root = ::geteuid() == 0;
    const auto* elevated = doctor_find(report, "elevated_run");
    EXPECT_EQ(elevated != nullptr, root) << json::serialize(report);
    if (elevated != nullptr) {
        EXPECT_EQ(doctor_text(elevated, "level"), "warn");
        EXPECT_EQ(doctor_text(elevated, "detail"), "quorvale-agent is running as root");
    }
    // The login item's stand-in: supported once the desktop UI lies beside the agent, and off until asked.
    const bool desktop_ui = fs::exists(fs::path(QUORVALE_AGENT_BINARY).parent_path() / "quorvale-desktop");
    // Both outcomes are valid; which one applies depends on whether the desktop program was built
    // next to the agent binary.
    const auto* autostart = doctor_find(report, "autostart");
    EXPECT_EQ(doctor_text(autostart, "detail"), desktop_ui ? "turned off in settings" : "not supported by this installation");
    EXPECT_EQ(doctor_text(autostart, "level"), desktop_ui ? "ok" : "info");
    const auto* notifications = doctor_find(report, "notifications");
    EXPECT_TRUE(doctor_text(notifications, "detail").starts_with("no notification service: ")) << doctor_text(notifications, "detail");
    EXPECT_EQ(doctor_text(notifications, "hint"), "notifications_unavailable");
    // Running as root adds elevated_run in front of the other three, so the tail is four ids long
    // instead of three.
    const std::vector<std::string> tail(ids.end() - (root ? 4 : 3), ids.end());
    EXPECT_EQ(tail, root ? (std::vector<std::string>{"elevated_run", "autostart", "notifications", "log_dir"})
                         : (std::vector<std::string>{"autostart", "notifications", "log_dir"}));
    // The desktop's client registered the schemes with the bundle: quorvale is ours, nothing else was asked.
    EXPECT_EQ(doctor_text(doctor_find(report, "app_listener"), "level"), "ok") << doctor_text(doctor_find(report, "app_listener"), "detail");
}

TEST(Doctor, TrayRepairsAnswerTheirFailuresAndEnableServiceReachesTheLiveApi) {
    DoctorTray tray;
    ASSERT_TRUE(tray.ready()) << tray.dirs.log();
    WsTestClient& client = *tray.client;
    std::int64_t id = 50;

    struct Refusal {
        std::string action;
        std::string target;
        std::string code;
        std::string logged;
    };
    // Action names are matched exactly: a capital letter or a leading blank is refused, and the
    // log shows the action as sent, hence the two spaces before register. Entries ending in a line
    // break require the message to stop right after the colon when the action is empty or the
    // target is blank.
    const std::vector<Refusal> refusals = {
        {"Register", "magnet", "invalidArgument", "invalid diagnostic repair: Register"},
        {" register", "magnet", "invalidArgument", "invalid diagnostic repair:  register"},
        {"", "magnet", "invalidArgument", "invalid diagnostic repair:\n"},
        {"register", "webcal", "invalidArgument", "invalid diagnostic repair: register target: webcal"},
        {"open_settings", "privacy", "invalidArgument", "invalid diagnostic repair: unknown settings page: privacy"},
        {"fix_comspec", "", "invalidArgument", "invalid diagnostic repair: fix_comspec only applies to Windows"},
        {"fix_dir_access", "   ", "invalidArgument", "invalid diagnostic repair: not a probed directory:\n"},
        {"open_log_dir", "/etc", "internal",
         "platform integration failed: open_log_dir target must be an existing log or data directory"},
    };
    for (const auto& each : refusals) {
        const auto reply = doctor_repair(client, ++id, each.action, each.target);
        EXPECT_EQ(doctor_error_code(reply), each.code) << "[" << each.action << "] " << json::serialize(reply);
    }
    // Read once, after all the refusals have been answered, so every expected entry is looked up
    // in the same text.
    const std::string log = tray.dirs.log();
    for (const auto& each : refusals) {
        EXPECT_NE(log.find("doctor action failed error=" + each.logged), std::string::npos) << each.logged << "\n" << log;
    }

    // The switch of the management API: off before, on in the state file, the live listener and the event.
    const auto info = [&](const std::string& token) {
        // Each call is a separate HTTP request to the running agent, so the status reflects the
        // live listener rather than the saved settings.
        return agent::gateway::testing::http_call(tray.port, boost::beast::http::verb::get, "/api/v1/info",
                                                  {{"x-quorvale-token", token}});
    };
    // Dropped so that a gatewayChanged event from before the repair cannot satisfy the check at
    // the end.
    client.notifications.clear();
    const auto enabled = doctor_repair(client, ++id, "enable_service", "");
    ASSERT_EQ(json::serialize(enabled.at("result")), R"({"ok":true})") << json::serialize(enabled);
    // The file is read straight after the reply without polling, so the new state has to be on
    // disk before the agent answers.
    const json::value state = json::parse(read_file((tray.dirs.agent_dir() / "agent-state.json").string()));
    EXPECT_EQ(state.at("gateway").at("apiEnabled"), json::value(true));
    EXPECT_EQ(state.at("gateway").at("userTokenConfigured"), json::value(true));
    // The later requests use the token found in the state file, which ties the saved value to the
    // one the listener accepts.
    const std::string token(state.at("gatewayUserToken").as_string());
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(info(token).status, 200u) << info(token).body;
    // Without this, a listener that answers 200 to everybody would pass the check above.
    EXPECT_NE(info("wrong-token-000").status, 200u);
    bool announced = false;
    // The event may come before or after the repair's reply, so the messages already collected are
    // searched before another one is read. At most 50 rounds are made, and both texts must occur
    // in the same message.
    for (int i = 0; i < 50 && !announced; ++i) {
        for (const auto& note : client.notifications) {
            const std::string text = json::serialize(note);
            announced = announced || (text.find("gatewayChanged") != std::string::npos &&
                                      text.find("\"apiEnabled\":true") != std::string::npos);
        }
        if (!announced) client.notifications.push_back(client.read_json());
    }
    EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace quorvale::e2e
