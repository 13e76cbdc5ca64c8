// Settings sync as a user meets it: the agent against the stand-in cloud (vodavuroz) and the
// stand-in engine. The first cycle after a sign-in, batches of pushes and the revision they end
// at, the sync stream's events, daemon settings written through a configuration conflict, sync
// switched off, a device the cloud does not trust, stored endpoint overrides, the stash of other
// accounts' data, and a pull applied to the engine and the preferences.
#include <algorithm>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using agent::gateway::testing::WsTestClient;

// The stand-in cloud with its synced settings, recording every request.
struct SyncCloud : CloudStandIn {
    std::vector<json::object> requests() const { return recorded(); }
    // Requests of `method` (any when empty) whose target starts with `prefix`, in order.
    std::vector<json::object> requests_to(const std::string& method, const std::string& prefix) const {
        std::vector<json::object> out;
        for (auto& request : requests()) {
            if (!method.empty() && request.at("method") != json::value(method)) continue;
            if (std::string(request.at("target").as_string()).rfind(prefix, 0) == 0) out.push_back(request);
        }
        return out;
    }
    std::vector<json::object> pulls() const { return requests_to("GET", "/api/v1/sync/items"); }
    std::vector<json::object> pushes() const { return requests_to("PUT", "/api/v1/sync/items"); }

    json::value test(http::verb method, const std::string& target, const std::string& body = {}) const {
        return cloud_test_route(*this, method, target, body);
    }
    // Sends `bytes` as they are to every open sync stream; the number of streams.
    std::int64_t push(const std::string& bytes) const {
        const auto answer = test(http::verb::post, "/_test/sync/events", bytes);
        return answer.is_object() ? answer.at("streams").to_number<std::int64_t>() : -1;
    }
    json::value store() const { return test(http::verb::get, "/_test/sync/state"); }
    void write_as_other_device(json::array items, std::optional<std::uint64_t> revision = std::nullopt) const {
        json::object body{{"deviceId", "other-device"}, {"items", std::move(items)}};
        if (revision) body["revision"] = *revision;
        test(http::verb::post, "/_test/sync/write", json::serialize(body));
    }
};

json::object sync_body_of(const json::object& request) { return json::parse(std::string(request.at("body").as_string())).as_object(); }

std::vector<std::string> sync_pushed_keys(const json::object& request) {
    std::vector<std::string> keys;
    const json::object body = sync_body_of(request);
    for (const auto& item : body.at("items").as_array()) keys.emplace_back(item.at("key").as_string());
    return keys;
}

std::string sync_header(const json::object& request, const std::string& name) {
    for (const auto& pair : request.at("headers").as_array()) {
        if (pair.as_array().at(0) == json::value(name)) return std::string(pair.as_array().at(1).as_string());
    }
    return "<absent>";
}

// A tray agent on the stand-ins, with a client that keeps it up and receives its events.
struct SyncAgent : TrayAgent {
    explicit SyncAgent(const std::string& base_url, const std::string& state_json = {}, const std::string& engine_scenario = {})
        : TrayAgent({.cloud_url = base_url, .state_json = state_json, .engine_scenario = engine_scenario}) {}

    std::string engine_notes() const { return read_file((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string()); }
    json::value status() { return result("agent.sync.get"); }
    // Sync connected: a cycle ran and the stream is open.
    bool connected() {
        return eventually([&] {
            const auto now = status();
            return now.is_object() && now.at("connected") == json::value(true);
        });
    }
    std::vector<std::string> config_patches() const {
        std::vector<std::string> out;
        std::istringstream notes(engine_notes());
        std::string line;
        const std::string marker = "vezazazoz: config patch ";
        while (std::getline(notes, line)) {
            if (line.rfind(marker, 0) == 0) out.push_back(line.substr(marker.size()));
        }
        return out;
    }
};

constexpr const char* kSyncDevice = R"("deviceId":"dev-1","deviceName":"Desk","platform":"linux")";

TEST(SettingsSyncProcess, FirstCycleAfterSignInSeedsAndConnects) {
    SyncCloud cloud;
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice +
                                        R"(,"preferences":{"revision":3,"values":{"general.locale":"de","ui.show_sidebar_rss":false,"general.analytics_enabled":true}}})");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    EXPECT_EQ(agent.dirs.log().find("service not built into this agent service=settings sync"), std::string::npos);
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();

    const auto pulls = cloud.pulls();
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls[0].at("target"), json::value("/api/v1/sync/items?since=0&deviceId=dev-1"));
    EXPECT_EQ(sync_header(pulls[0], "Authorization"), "Bearer at-1");

    // The seed: the engine's and the agent's settings in ascending keys, nothing outside the catalog.
    const auto pushes = cloud.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    const auto body = sync_body_of(pushes[0]);
    EXPECT_EQ(body.at("deviceId"), json::value("dev-1"));
    EXPECT_EQ(sync_pushed_keys(pushes[0]),
              (std::vector<std::string>{"download.max_concurrent_tasks", "general.locale", "ui.show_sidebar_rss"}));
    EXPECT_EQ(json::serialize(body.at("items").at(0)),
              R"({"key":"download.max_concurrent_tasks","value":5,"deleted":false,"baseVersion":0})");
    EXPECT_EQ(json::serialize(body.at("items").at(1)), R"({"key":"general.locale","value":"de","deleted":false,"baseVersion":0})");

    // The stream: its headers in order, after the cycle.
    const auto streams = cloud.requests_to("GET", "/api/v1/sync/events");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("target"), json::value("/api/v1/sync/events?deviceId=dev-1"));
    std::vector<std::string> names;
    for (const auto& pair : streams[0].at("headers").as_array()) {
        const std::string name(pair.as_array().at(0).as_string());
        if (name == "Authorization" || name == "Accept" || name.rfind("X-Quorvale-", 0) == 0) names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Accept", "X-Quorvale-Device-Id", "X-Quorvale-Device-Name",
                                               "X-Quorvale-Platform", "X-Quorvale-Version"}));
    EXPECT_EQ(sync_header(streams[0], "Accept"), "text/event-stream");
    EXPECT_EQ(sync_header(streams[0], "Authorization"), "Bearer at-1");
    EXPECT_EQ(sync_header(streams[0], "X-Quorvale-Device-Name"), "Desk");

    const auto status = agent.status();
    EXPECT_EQ(status.at("enabled"), json::value(true));
    EXPECT_EQ(status.at("revision"), json::value(1));
    EXPECT_EQ(status.at("dirtyKeys"), json::array{});
    EXPECT_TRUE(status.at("lastError").is_null());
    EXPECT_TRUE(status.at("lastSyncedAtUnixMs").is_int64());
    const auto saved = agent.state();
    EXPECT_EQ(saved.at("syncPulled"), json::value(true));
    EXPECT_EQ(saved.at("accountUid"), json::value("u-1"));
    EXPECT_EQ(cloud.store().at("items").as_object().size(), 3u);
}

// 300 themes: three requests of 128, 128 and 44 items in ascending keys, answered 11, 12 and 13.
std::string sync_three_hundred_themes() {
    std::string entries;
    char key[64];
    for (int i = 0; i < 300; ++i) {
        std::snprintf(key, sizeof key, "appearance.custom_themes.t%03d", i);
        if (!entries.empty()) entries += ",";
        entries += std::string("\"") + key + R"(":{"value":"{}","version":0,"dirty":true,"deleted":false,"editedAtMs":null})";
    }
    return std::string("{") + kSyncDevice + R"(,"accountUid":"u-1","syncPulled":true,"sync":{"enabled":true,"revision":10,"dirtyKeys":[]},"syncEntries":{)" +
           entries + "}}";
}

TEST(SettingsSyncProcess, ThreeHundredEntriesGoInThreeBatches) {
    SyncCloud cloud;
    cloud.write_as_other_device(json::array{}, 10);
    SyncAgent agent(cloud.base_url, sync_three_hundred_themes());
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();

    EXPECT_EQ(cloud.pulls().at(0).at("target"), json::value("/api/v1/sync/items?since=10&deviceId=dev-1"));
    const auto pushes = cloud.pushes();
    ASSERT_EQ(pushes.size(), 3u);
    std::vector<std::string> all;
    const std::size_t sizes[] = {128, 128, 44};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto keys = sync_pushed_keys(pushes[i]);
        EXPECT_EQ(keys.size(), sizes[i]);
        all.insert(all.end(), keys.begin(), keys.end());
    }
    ASSERT_EQ(all.size(), 300u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(all.front(), "appearance.custom_themes.t000");
    EXPECT_EQ(all.back(), "appearance.custom_themes.t299");

    EXPECT_EQ(agent.status().at("revision"), json::value(13));
    EXPECT_EQ(agent.status().at("dirtyKeys"), json::array{});
    // Each pushed entry is based on the revision its batch was stored under.
    ASSERT_TRUE(eventually([&] { return agent.state().at("syncEntries").at("appearance.custom_themes.t299").at("version") == json::value(13); }));
    const auto entries = agent.state().at("syncEntries");
    EXPECT_EQ(entries.at("appearance.custom_themes.t000").at("version"), json::value(11));
    EXPECT_EQ(entries.at("appearance.custom_themes.t200").at("version"), json::value(12));
}

TEST(SettingsSyncProcess, AGapBetweenBatchesKeepsThePulledRevision) {
    SyncCloud cloud;
    cloud.write_as_other_device(json::array{}, 10);
    cloud.routes(json::array{
        json::object{{"method", "PUT"}, {"path", "/api/v1/sync/items"}, {"times", 1}, {"status", 200}, {"body", json::object{{"revision", 11}}}},
        json::object{{"method", "PUT"}, {"path", "/api/v1/sync/items"}, {"times", 1}, {"status", 200}, {"body", json::object{{"revision", 15}}}},
    });
    SyncAgent agent(cloud.base_url, sync_three_hundred_themes());
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    EXPECT_EQ(cloud.pushes().size(), 3u);
    // 11, 15, then the store's own 11: another device wrote between the batches.
    EXPECT_EQ(agent.status().at("revision"), json::value(10));
}

// An agent with a "general.locale" of its own, signed in on the stand-ins, its stream open.
struct SettledSync {
    SyncCloud cloud;
    SyncAgent agent{cloud.base_url, std::string("{") + kSyncDevice + R"(,"preferences":{"revision":1,"values":{"general.locale":"de"}}})"};

    // Connected and settled: the stream is open, the agent's own preference reached the cloud,
    // and the agent holds the cloud's revision (a loaded machine may still be pushing after the
    // connect).
    ::testing::AssertionResult ready() {
        if (!agent.client || !agent.signed_in() || !agent.connected()) return ::testing::AssertionFailure() << agent.dirs.log();
        const bool settled = eventually([&] {
            const auto store = cloud.store();
            return store.at("streams") == json::value(1) && store.at("items").as_object().contains("general.locale") &&
                   agent.status().at("revision") == store.at("revision");
        });
        if (settled) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << json::serialize(cloud.store()) << "\n" << agent.dirs.log();
    }
    // A pull of everything, from revision 0, among those after the first `pulls_before`.
    bool pulled_from_zero_after(std::size_t pulls_before) const {
        const json::value from_zero("/api/v1/sync/items?since=0&deviceId=dev-1");
        const auto pulls = cloud.pulls();
        return std::any_of(pulls.begin() + std::min(pulls.size(), pulls_before), pulls.end(),
                           [&](const json::object& pull) { return pull.at("target") == from_zero; });
    }
};

TEST(SettingsSyncProcess, StreamEventsRunCyclesOnlyWhenTheyShouldAndResyncStartsFromZero) {
    SettledSync sync;
    ASSERT_TRUE(sync.ready());
    const SyncCloud& cloud = sync.cloud;
    SyncAgent& agent = sync.agent;
    const auto stored = agent.status().at("revision").to_number<std::int64_t>();
    ASSERT_GE(stored, 1);
    const std::size_t pulls_before = cloud.pulls().size();

    // The stored revision, a CDN notice and a line that is no JSON run nothing; then another device
    // writes and announces the new revision: exactly one cycle, from the stored revision.
    ASSERT_EQ(cloud.push("data: {\"revision\": " + std::to_string(stored) + "}\n\n: comment\nevent: x\n"), 1);
    ASSERT_EQ(cloud.push("data: {\"kind\": \"cdn_config\", \"revision\": 99}\n"), 1);
    ASSERT_EQ(cloud.push("data: {not json\n"), 1);
    cloud.write_as_other_device(json::array{json::object{{"key", "general.locale"}, {"value", "fr"}}});
    const auto announced = cloud.store().at("revision").to_number<std::int64_t>();
    ASSERT_EQ(cloud.push("data: {\"revision\": " + std::to_string(announced) + "}\n"), 1);
    ASSERT_TRUE(eventually([&] { return agent.status().at("revision") == json::value(announced); }))
        << json::serialize(agent.status()) << "\n" << json::serialize(cloud.store()) << "\n" << agent.dirs.log();
    const auto pulls = cloud.pulls();
    ASSERT_EQ(pulls.size(), pulls_before + 1);
    EXPECT_EQ(pulls.back().at("target"), json::value("/api/v1/sync/items?since=" + std::to_string(stored) + "&deviceId=dev-1"));
    // The state file is written once the cycle has published its revision.
    EXPECT_TRUE(eventually([&] { return agent.state().at("preferences").at("values").at("general.locale") == json::value("fr"); }));
    // The log is written by the agent's own writer, a moment after the line was handled.
    EXPECT_TRUE(eventually([&] { return agent.dirs.log().find("sync SSE event is not JSON; skipped") != std::string::npos; }))
        << agent.dirs.log();
    EXPECT_EQ(agent.dirs.log().find("config sync failed"), std::string::npos) << agent.dirs.log();

    // Resync: the stream closes, and a second later a cycle pulls everything again.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(cloud.push("data: {\"type\": \"resync\"}\n"), 1);
    // Other cycles may come before and after it (the applied pull's own echo, a push the full
    // reload makes): the resync's is the one from 0, wherever it stands among them.
    ASSERT_TRUE(eventually([&] { return sync.pulled_from_zero_after(pulls_before + 1); })) << agent.dirs.log();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/v1/sync/events").size() == 2; }));
    ASSERT_TRUE(agent.connected());
    EXPECT_TRUE(eventually([&] {
        return agent.dirs.log().find("sync SSE asked for resync; reloading everything") != std::string::npos;
    })) << agent.dirs.log();
}

// The stream is not read while a cycle of the agent's own runs; a line that came meanwhile is
// read as soon as the cycle is over.
TEST(SettingsSyncProcess, ALineThatComesWhileACycleRunsIsHandledOnceItEnds) {
    SettledSync sync;
    ASSERT_TRUE(sync.ready());
    const SyncCloud& cloud = sync.cloud;
    SyncAgent& agent = sync.agent;

    // The cloud holds the next push a while, and the line comes while the cycle waits for it.
    cloud.routes(json::array{
        json::object{{"method", "PUT"}, {"path", "/api/v1/sync/items"}, {"times", 1}, {"delayMs", 1500}}});
    const std::size_t pushes_before = cloud.pushes().size();
    const std::size_t pulls_before = cloud.pulls().size();
    ASSERT_EQ(agent.result("agent.preferences.patch", json::object{{"values", json::object{{"general.locale", "fr"}}}}).at("ok"),
              json::value(true));
    ASSERT_TRUE(eventually([&] { return cloud.pushes().size() == pushes_before + 1; })) << agent.dirs.log();
    ASSERT_EQ(cloud.push("data: {\"type\": \"resync\"}\n"), 1);

    // The resync: the stream is opened again and everything is pulled from the start.
    EXPECT_TRUE(eventually([&] { return sync.pulled_from_zero_after(pulls_before); })) << agent.dirs.log();
    EXPECT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/v1/sync/events").size() == 2; })) << agent.dirs.log();
    EXPECT_EQ(cloud.store().at("items").at("general.locale").at("value"), json::value("fr"));
}

TEST(SettingsSyncProcess, ADaemonPreferenceSurvivesAConfigurationConflictAndIsPushedWithItsEditTime) {
    SyncCloud cloud;
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + "}", R"({"configConflicts": 1})");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    const std::size_t pushes_before = cloud.pushes().size();
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();

    const auto written = agent.result("agent.preferences.patch", json::object{{"values", json::object{{"download.max_concurrent_tasks", 8}}}});
    ASSERT_EQ(written.at("ok"), json::value(true)) << json::serialize(written);

    // The first write meets another writer's revision; the second carries the revision the refusal named.
    const auto patches = agent.config_patches();
    ASSERT_EQ(patches.size(), 2u) << agent.engine_notes();
    const auto first = json::parse(patches[0]);
    const auto second = json::parse(patches[1]);
    EXPECT_EQ(json::serialize(first.at("values")), R"({"max_concurrent_tasks":"8"})");
    EXPECT_EQ(second.at("values"), first.at("values"));
    EXPECT_EQ(second.at("expectedRevision").to_number<std::uint64_t>(), first.at("expectedRevision").to_number<std::uint64_t>() + 1);

    // The entry is pushed by the next cycle, stamped with its edit time.
    ASSERT_TRUE(eventually([&] { return cloud.pushes().size() == pushes_before + 1; }));
    const auto item = sync_body_of(cloud.pushes().back()).at("items").at(0).as_object();
    EXPECT_EQ(item.at("key"), json::value("download.max_concurrent_tasks"));
    EXPECT_EQ(item.at("value"), json::value(8));
    ASSERT_NE(item.if_contains("editedAt"), nullptr);
    const auto edited = item.at("editedAt").to_number<std::int64_t>();
    EXPECT_GE(edited, before_ms - 60'000);
    EXPECT_LE(edited, before_ms + 60'000);

    // A value outside the setting's range is refused before the engine is asked, and nothing is
    // marked for the cloud.
    const auto refused = agent.error_data("agent.preferences.patch", json::object{{"values", json::object{{"download.max_concurrent_tasks", 0}}}});
    EXPECT_EQ(refused.at("code"), json::value("invalidArgument"));
    EXPECT_EQ(agent.status().at("dirtyKeys"), json::array{});
    EXPECT_EQ(agent.config_patches().size(), 2u);
}

// An item that names a member twice is malformed: the agent logs it and skips it, in a pull as in
// the conflicts a push is answered with, and never applies one of its values; the items beside it
// are applied and the cycle succeeds.
TEST(SettingsSyncProcess, ItemsWithARepeatedMemberAreSkippedInPullsAndInPushConflicts) {
    SyncCloud cloud;
    const std::string pulled_twice =
        R"({"key":"general.locale","value":"fr","version":4,"deviceId":"other-device","value":"it"})";
    const std::string conflict_twice =
        R"({"key":"general.locale","value":"es","version":6,"deviceId":"other-device","value":"pt"})";
    const json::object headers{{"Content-Type", "application/json"}};
    cloud.routes(json::array{
        json::object{{"method", "GET"}, {"path", "/api/v1/sync/items"}, {"times", 1}, {"status", 200}, {"headers", headers},
                     {"rawBody", R"({"revision":5,"resync":false,"items":[)" + pulled_twice +
                                     R"(,{"key":"ui.show_sidebar_rss","value":false,"version":4,"deviceId":"other-device"}]})"}},
        json::object{{"method", "PUT"}, {"path", "/api/v1/sync/items"}, {"times", 1}, {"status", 200}, {"headers", headers},
                     {"rawBody", R"({"revision":6,"conflicts":[)" + conflict_twice + "]}"}},
    });
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + R"(,"preferences":{"revision":1,"values":{"general.locale":"de"}}})");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    ASSERT_TRUE(agent.signed_in());
    const auto skipped = [&] {
        const std::string log = agent.dirs.log();
        std::size_t count = 0;
        for (auto at = log.find("skipping malformed sync item"); at != std::string::npos;
             at = log.find("skipping malformed sync item", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return !cloud.pushes().empty() && skipped() >= 2; })) << agent.dirs.log();
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    const std::string log = agent.dirs.log();
    EXPECT_NE(log.find("duplicate field `value`"), std::string::npos) << log;

    const auto values = agent.state().at("preferences").at("values");
    EXPECT_EQ(values.at("general.locale"), json::value("de")) << json::serialize(values);
    EXPECT_EQ(values.at("ui.show_sidebar_rss"), json::value(false)) << json::serialize(values);
    EXPECT_EQ(skipped(), 2u) << log;
}

TEST(SettingsSyncProcess, SyncSwitchedOffRefusesACycleWithoutAnyRequest) {
    SyncCloud cloud;
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + "}");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    ASSERT_EQ(agent.result("agent.sync.disable"), (json::object{{"ok", true}}));
    EXPECT_EQ(agent.status().at("enabled"), json::value(false));
    EXPECT_EQ(agent.status().at("connected"), json::value(false));
    // The agent's other services go on asking the cloud for their own things meanwhile.
    const auto sync_requests = [&] { return cloud.requests_to("", "/api/v1/sync").size(); };
    const std::size_t seen = sync_requests();
    const auto refused = agent.error_data("agent.sync.now");
    EXPECT_EQ(refused.at("code"), json::value("conflict"));
    EXPECT_EQ(refused.at("retryable"), json::value(false));
    EXPECT_EQ(sync_requests(), seen);
    EXPECT_EQ(agent.state().at("syncUserDisabled"), json::value(true));
}

TEST(SettingsSyncProcess, AnUntrustedDeviceHaltsUntilSyncIsSwitchedOnAgain) {
    SyncCloud cloud;
    cloud.routes(json::array{json::object{{"method", "GET"},
                                          {"path", "/api/v1/sync/items"},
                                          {"times", 1},
                                          {"status", 403},
                                          {"body", json::object{{"code", "sync_device_untrusted"}, {"message", "not trusted"}}}}});
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + "}");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(eventually([&] { return agent.status().at("halted") == json::value(true); })) << agent.dirs.log();
    auto status = agent.status();
    EXPECT_EQ(status.at("lastErrorReason"), json::value("deviceUntrusted"));
    EXPECT_EQ(status.at("lastError"), json::value("not trusted"));
    EXPECT_EQ(status.at("connected"), json::value(false));
    // Halted, it asks nothing more of the cloud.
    ASSERT_TRUE(agent.result("agent.sync.get").is_object());
    EXPECT_EQ(cloud.pulls().size(), 1u);

    ASSERT_EQ(agent.result("agent.sync.enable"), (json::object{{"ok", true}}));
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    status = agent.status();
    EXPECT_EQ(status.at("halted"), json::value(false));
    EXPECT_TRUE(status.at("lastError").is_null());
    EXPECT_EQ(cloud.pulls().size(), 2u);
}

// A pushed setting is based on the revision that stored it, so the next edit of it is not taken
// for an old one.
TEST(SettingsSyncProcess, AnEditAfterAPushIsBasedOnTheStoredRevision) {
    SyncCloud cloud;
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + R"(,"preferences":{"revision":1,"values":{"general.locale":"de"}}})");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    const auto stored_at = cloud.store().at("items").at("general.locale").at("version");
    EXPECT_EQ(agent.state().at("syncEntries").at("general.locale").at("version"), stored_at);

    const std::size_t pushes_before = cloud.pushes().size();
    ASSERT_EQ(agent.result("agent.preferences.patch", json::object{{"values", json::object{{"general.locale", "fr"}}}}).at("ok"),
              json::value(true));
    ASSERT_TRUE(eventually([&] { return cloud.pushes().size() == pushes_before + 1; }));
    const auto item = sync_body_of(cloud.pushes().back()).at("items").at(0);
    EXPECT_EQ(item.at("key"), json::value("general.locale"));
    EXPECT_EQ(item.at("baseVersion"), stored_at);
    ASSERT_TRUE(eventually([&] { return agent.status().at("dirtyKeys") == json::array{}; }));
    EXPECT_EQ(cloud.store().at("items").at("general.locale").at("value"), json::value("fr"));
}

TEST(SettingsSyncProcess, StoredEndpointOverridesAreNeverUsed) {
    SyncCloud cloud;
    {
        SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + R"(,"cloudBaseUrlOverride":"http://example.com/api"})");
        ASSERT_TRUE(agent.client) << agent.dirs.log();
        ASSERT_TRUE(eventually([&] { return agent.dirs.log().find("ignoring invalid VodaVuroz endpoint override") != std::string::npos; }));
        const std::string log = agent.dirs.log();
        const auto line = log.substr(log.find("ignoring invalid VodaVuroz endpoint override"));
        EXPECT_NE(line.find("base_url=http://example.com/api"), std::string::npos) << line;
        EXPECT_NE(line.find("error=VodaVuroz URL must use HTTPS outside loopback"), std::string::npos) << line;
    }
    {
        SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + R"(,"cloudBaseUrlOverride":"https://cloud.example"})");
        ASSERT_TRUE(agent.client) << agent.dirs.log();
        ASSERT_TRUE(agent.signed_in());
        EXPECT_EQ(agent.result("agent.cloud.endpointGet").at("baseUrl"), json::value(cloud.base_url));
        const std::string log = agent.dirs.log();
        EXPECT_EQ(log.find("endpoint override"), std::string::npos) << log;
    }
}

// The account being left has unpushed edits and the smallest id of a full stash: it stays, and
// the smallest of the others goes.
TEST(SettingsSyncProcess, TheAccountJustStashedKeepsItsEdits) {
    SyncCloud cloud;
    std::string stash;
    for (const char* id : {"b", "c", "d", "e", "f", "g", "h", "i"}) {
        if (!stash.empty()) stash += ",";
        stash += std::string("\"") + id + R"(":{"revision":1,"entries":{},"pulled":true})";
    }
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice +
                                        R"(,"accountUid":"a","syncEntries":{"general.locale":{"value":"de","version":4,"dirty":true,"deleted":false,"editedAtMs":null}},"syncStash":{)" +
                                        stash + "}}");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();
    const auto saved = agent.state();
    const auto& stashed = saved.at("syncStash").as_object();
    EXPECT_EQ(stashed.size(), 8u);
    ASSERT_NE(stashed.if_contains("a"), nullptr) << json::serialize(stashed);
    EXPECT_EQ(stashed.at("a").at("entries").at("general.locale").at("dirty"), json::value(true));
    EXPECT_EQ(stashed.if_contains("b"), nullptr);
    EXPECT_NE(stashed.if_contains("i"), nullptr);
    // The new account starts with nothing of the old one's.
    EXPECT_EQ(saved.at("syncEntries").as_object().count("general.locale"), 0u);
}

TEST(SettingsSyncProcess, APullReachesTheEngineInOnePatchAndThePreferencesInOneEvent) {
    SyncCloud cloud;
    cloud.write_as_other_device(json::array{
        json::object{{"key", "bt.enabled"}, {"value", false}},
        json::object{{"key", "download.max_concurrent_tasks"}, {"value", 9}},
        json::object{{"key", "general.locale"}, {"value", "fr"}},
        json::object{{"key", "ui.show_sidebar_rss"}, {"value", true}},
        json::object{{"key", "general.analytics_enabled"}, {"value", true}},
    });
    SyncAgent agent(cloud.base_url, std::string("{") + kSyncDevice + "}");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.engine_up());
    agent.client->notifications.clear();
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(agent.connected()) << agent.dirs.log();

    const auto patches = agent.config_patches();
    ASSERT_EQ(patches.size(), 1u) << agent.engine_notes();
    EXPECT_EQ(json::serialize(json::parse(patches[0]).at("values")), R"({"bt_enabled":"false","max_concurrent_tasks":"9"})");

    ASSERT_TRUE(eventually([&] { return !agent.events_of("preferencesChanged").empty(); }));
    const auto changed = agent.events_of("preferencesChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(json::serialize(changed[0].at("values")), R"({"general.locale":"fr","ui.show_sidebar_rss":true})");
    EXPECT_EQ(changed[0].at("revision"), json::value(2));
    // Nothing outside the catalog arrived; the engine's values were seeded back only where not pulled.
    EXPECT_EQ(agent.state().at("preferences").at("values").as_object().count("general.analytics_enabled"), 0u);
    ASSERT_TRUE(eventually([&] {
        const auto snapshot = agent.result("system.snapshot");
        return json::serialize(snapshot).find(R"("max_concurrent_tasks":"9")") != std::string::npos;
    }));
}

}  // namespace
}  // namespace quorvale::e2e
