// Cloud notifications, the CDN worker and the device metadata report as a user meets them: the
// agent against the stand-in cloud (vodavuroz) and the stand-in engine, over /rpc. Notices leave
// in batches and only when a channel wants them; a failing batch is retried, then dropped; an
// opt-out holds even when the state file cannot be written; deliveries, refresh and channel
// methods with the requests the cloud receives; the engine's CDN configuration and samples; the
// device's folder reported to the cloud only when it changes.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent_dirs.hpp"
#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using agent::gateway::testing::WsTestClient;
using namespace std::chrono_literals;

// The stand-in cloud, with the views of its record these tests read.
struct NotifyCloudStandIn : CloudStandIn {
    // Requests whose target starts with `prefix` (and of `method` when given), in arrival order.
    std::vector<json::object> requests(const std::string& method, const std::string& prefix) const {
        // Arrival order is kept because the record is walked front to back. An empty `method` lets
        // requests of whatever method through. The record is read again on each call, so polling
        // lambdas see requests that arrived since the last look.
        std::vector<json::object> out;
        for (auto& request : recorded()) {
            const std::string target(request.at("target").as_string());
            // With start position 0, `rfind` can match at the very beginning and nowhere else. The
            // query string is part of the target, so the prefix ".../deliveries" also takes
            // ".../deliveries?limit=50".
            if (target.rfind(prefix, 0) != 0) continue;
            if (!method.empty() && request.at("method") != json::value(method)) continue;
            // The entry may be moved from because its target was copied out above and nothing
            // reads the entry again.
            out.push_back(std::move(request));
        }
        return out;
    }
    // A request sent without a body gives null instead of a parse error. Callers that then ask for
    // a member with `at` get an exception, which fails the test.
    static json::value body(const json::object& request) {
        const auto& text = request.at("body").as_string();
        return text.empty() ? json::value(nullptr) : json::parse(text);
    }
};

// A tray agent against the stand-ins, with a desktop-like client connected so that it stays up.
struct NotifyAgent : TrayAgent {
    // The directories belong to the test, not to the agent, so a second agent can be started on
    // what the first one left there, as the CDN test does.
    NotifyAgent(const AgentDirs& agent_dirs, const std::string& base_url, const std::string& engine_scenario)
        : TrayAgent(agent_dirs, {.cloud_url = base_url, .engine_scenario = engine_scenario}) {}

    // The error data of a reply, or an empty object when it succeeded.
    json::object error(const std::string& method, json::value params = nullptr) {
        auto reply = call(method, std::move(params));
        const auto* found = reply.as_object().if_contains("error");
        if (found == nullptr) return {};
        const auto* data = found->as_object().if_contains("data");
        return data && data->is_object() ? data->as_object() : json::object{{"data", "<none>"}};
    }
    // A login that answers with an error, or with a status other than "ok", gives false, so tests
    // can assert on it directly.
    bool sign_in() {
        auto reply = result("agent.auth.login", json::object{{"email", "user@example.com"}, {"password", "secret"}});
        return reply.is_object() && reply.as_object().if_contains("status") && reply.at("status") == json::value("ok");
    }
    // The file is read anew on each call, so the log can be polled while the engine is still
    // writing it.
    std::string engine_log() const { return read_file((dirs.agent_dir() / "logs" / "vezazazoz.stderr.log").string()); }
    // Creates a download that the engine finishes at once (the scenario's transfer time).
    json::value download(const std::string& save_dir) {
        // The whole reply is returned, error included; callers look for "result" in it to learn
        // whether the task was created. The batch test later expects exactly this URL in its
        // notices.
        return call("daemon.task.create",
                    json::object{{"request", json::object{{"url", "https://downloads.example/a.bin"}, {"saveDir", save_dir}}},
                                 {"unattended", true}});
    }
    // Reporting on with one e-mail channel that wants completed downloads.
    bool reporting_with_channel() {
        // Needs a signed-in agent, since creating a channel while signed out is refused with
        // "sessionExpired". It also needs an account without channels, because the last check
        // wants exactly one.
        if (!result("agent.cloudNotify.setReporting", json::object{{"enabled", true}}).is_object()) return false;
        auto channel = result("agent.cloudNotify.createChannel",
                              json::object{{"kind", "email"}, {"name", "Mail"}, {"events", json::array{"task.completed"}}});
        if (!channel.is_object()) return false;
        // The channel change answers after its refresh: the state already lists the channel.
        const auto state = result("agent.cloudNotify.get");
        // The overview is checked for being an object first, so a state that has not been
        // refreshed gives false instead of an exception.
        return state.at("overview").is_object() && state.at("overview").at("channels").as_array().size() == 1;
    }
};

// One size per request, in the order of the requests. A body without an "events" array throws, so
// a malformed batch cannot be counted as an empty one.
std::vector<std::size_t> notify_batch_sizes(const std::vector<json::object>& requests) {
    std::vector<std::size_t> sizes;
    for (const auto& request : requests) sizes.push_back(NotifyCloudStandIn::body(request).at("events").as_array().size());
    return sizes;
}

// Milliseconds on the same scale as `stand_in_now_ms()`, so the two can be subtracted from each
// other.
std::int64_t notify_at(const json::object& request) { return request.at("atMs").to_number<std::int64_t>(); }

// Serves both as the prefix when reading the cloud's record and as the path of the route that
// makes reports fail.
constexpr const char* kEvents = "/api/v1/notifications/events";

// The engine is told to produce 120 repeated notices and 3 of the queue-started kind, while the
// channel wants completed downloads alone. An exact total of 120, all "task.completed", therefore
// shows both that nothing wanted was lost and that the other 3 stayed behind.
TEST(CloudNotifyProcess, WantedNoticesLeaveInBatchesOfFiftyAndNeverQueueStarted) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    TempDir downloads;
    NotifyAgent agent(dirs, cloud.base_url, R"({"transferMs":200,"noticeBurst":{"repeat":120,"queueStarted":3}})");
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.sign_in());
    ASSERT_TRUE(agent.reporting_with_channel());
    // Set before the download, so the notices are built under it. The two switches are given
    // opposite values to show that they act independently: the URL must be in the notices and the
    // folder must not.
    const auto privacy = agent.result("agent.cloudNotify.setPrivacy", json::object{{"includeUrl", true}, {"includeSaveDir", false}});
    ASSERT_TRUE(privacy.is_object()) << json::serialize(privacy);
    ASSERT_EQ(privacy.at("includeUrl"), json::value(true)) << json::serialize(privacy);

    // Taken before the download is requested, so the time to the first batch covers the full
    // one-second wait. A slow machine can only lengthen it, which leaves the lower bound below
    // valid.
    const std::int64_t asked = stand_in_now_ms();
    ASSERT_TRUE(agent.download(downloads.path().string()).as_object().contains("result"));
    // Adds up the events over the batches recorded so far, since the number of requests alone says
    // nothing about how many notices arrived.
    const auto notices = [&] {
        const auto sizes = notify_batch_sizes(cloud.requests("POST", kEvents));
        return std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    };
    // Waits for at least 120, not exactly 120, so that a surplus ends the wait at once and is then
    // reported by the exact comparison below.
    ASSERT_TRUE(eventually([&] { return notices() >= 120; }, 30s)) << agent.dirs.log();
    std::this_thread::sleep_for(1500ms);  // nothing more may follow
    // Read again after the pause, so a late or repeated batch is part of what is checked.
    const auto sent = cloud.requests("POST", kEvents);
    // Queued notices leave 50 at a time until the queue is empty, and the first waits a second for
    // company. The exact split depends on when the engine's notices reach the queue (50, 50, 20 on
    // an idle machine); every batch keeps to the limit.
    ASSERT_FALSE(sent.empty());
    EXPECT_GE(notify_at(sent.front()) - asked, 1000) << "the first notice waited a second for company";
    const auto sizes = notify_batch_sizes(sent);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 120u);
    EXPECT_GT(sizes.front(), 1u) << "the burst queued during that second leaves together";
    // The limit and the total are checked separately, so any split passes that adds up to 120 with
    // 1 to 50 notices in a batch: 50, 50, 20 does, and so does 30, 50, 40.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_GE(sizes[i], 1u) << "batch " << i;
        EXPECT_LE(sizes[i], 50u) << "batch " << i;
    }
    // A set drops repeated delivery ids. As the batches hold 120 events in total, 120 distinct ids
    // mean that no two events share one.
    std::set<std::string> ids;
    for (const auto& request : sent) {
        // The parsed body needs a name: the loop below runs over an array inside it, and a
        // temporary would be destroyed before the first pass, leaving the loop with a dangling
        // reference.
        const json::value body = NotifyCloudStandIn::body(request);
        for (const auto& event : body.at("events").as_array()) {
            EXPECT_EQ(event.at("event"), json::value("task.completed"));
            ids.insert(std::string(event.at("deliveryId").as_string()));
            ASSERT_TRUE(event.at("task").is_object()) << json::serialize(event);
            const auto& task = event.at("task").as_object();
            ASSERT_TRUE(task.contains("url")) << json::serialize(event);
            EXPECT_EQ(task.at("url"), json::value("https://downloads.example/a.bin")) << json::serialize(event);
            EXPECT_FALSE(task.contains("saveDir")) << "the folder stays on the machine";
        }
    }
    EXPECT_EQ(ids.size(), 120u) << "no notice is sent twice";
    // The usage of the answer reached the state.
    const auto state = agent.result("agent.cloudNotify.get");
    ASSERT_TRUE(state.is_object() && state.at("overview").is_object()) << json::serialize(state);
    EXPECT_EQ(state.at("overview").at("usage").at("dailyUsed"), json::value(120)) << json::serialize(state);
}

// One first attempt and three retries make the four requests. The waits double from 2 s to 8 s,
// and the drop is recognised by its log line because the cloud sees nothing of it.
TEST(CloudNotifyProcess, AFailingBatchIsSentFourTimesThenDropped) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    TempDir downloads;
    NotifyAgent agent(dirs, cloud.base_url, R"({"transferMs":200})");
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.sign_in());
    ASSERT_TRUE(agent.reporting_with_channel());
    // In place before the download, so the first attempt already meets the 503. It covers POST to
    // the events path alone; the sign-in and the channel were dealt with before.
    cloud.routes(json::array{json::object{{"method", "POST"}, {"path", kEvents}, {"status", 503},
                                          {"body", json::object{{"code", "busy"}, {"message", "try later"}}}}});
    ASSERT_TRUE(agent.download(downloads.path().string()).as_object().contains("result"));
    // The drop comes after about 1 + 2 + 4 + 8 = 15 s at the earliest, which the 40 s leave room
    // for. The requests are counted after this line appears, when no further retry is due.
    ASSERT_TRUE(eventually([&] { return dirs.log().find("cloud notify report failed; batch dropped") != std::string::npos; },
                           40s))
        << dirs.log();
    const auto sent = cloud.requests("POST", kEvents);
    ASSERT_EQ(sent.size(), 4u);
    // Each wait is compared with the gap between two neighbouring requests, four requests giving
    // three gaps. A gap may be 50 ms short, for clock rounding, and up to 3 s long on a slow
    // machine: the second passes from 3950 ms to just under 7000 ms.
    const std::vector<std::int64_t> waits = {2000, 4000, 8000};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const auto gap = notify_at(sent[i + 1]) - notify_at(sent[i]);
        EXPECT_GE(gap, waits[i] - 50) << "retry " << i + 1;
        EXPECT_LT(gap, waits[i] + 3000) << "retry " << i + 1;
    }
    const std::string log = dirs.log();
    // The wait above has already seen this message, so the position is valid. Searching from it
    // keeps an earlier "events=1" in the log from satisfying the check.
    const auto line = log.find("cloud notify report failed; batch dropped");
    EXPECT_NE(log.find("events=1", line), std::string::npos) << log.substr(line, 200);
}

// The file is made unwritable after reporting is switched on, so the opt-out is the change that
// cannot be saved. The calls must report the failure and yet take effect in the running agent.
TEST(CloudNotifyProcess, AnOptOutHoldsWhenTheStateFileCannotBeWritten) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    TempDir downloads;
    NotifyAgent agent(dirs, cloud.base_url, R"({"transferMs":200,"noticeBurst":{"repeat":3,"queueStarted":0}})");
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.sign_in());
    ASSERT_TRUE(agent.reporting_with_channel());
    // Both switches start as true, so the later false for the folder is a real change and the true
    // for the URL is a value that must survive.
    ASSERT_EQ(agent.result("agent.cloudNotify.setPrivacy", json::object{{"includeUrl", true}, {"includeSaveDir", true}})
                  .at("includeSaveDir"),
              json::value(true));

    // A directory is put where the state file belongs. A file can neither be opened for writing
    // nor renamed over a directory of that name, so saving fails whatever rights the test runs
    // with.
    const fs::path state_file = dirs.agent_dir() / "agent-state.json";
    // A save the agent still had under way may put the file back between the two steps.
    ASSERT_TRUE(eventually([&] {
        // The error code overloads keep a missing or reappeared file from throwing. If a save
        // restores the file between the two steps, `create_directory` returns false and the next
        // round removes it and tries again.
        std::error_code error;
        fs::remove(state_file, error);
        return fs::create_directory(state_file, error);
    }));
    // Both calls answer "internal" because the save fails, but the state read afterwards already
    // shows the new values. A client that sees the error must not conclude that the old setting is
    // still in force.
    const auto privacy = agent.error("agent.cloudNotify.setPrivacy", json::object{{"includeUrl", true}, {"includeSaveDir", false}});
    EXPECT_EQ(privacy.at("code"), json::value("internal")) << json::serialize(privacy);
    const auto reporting = agent.error("agent.cloudNotify.setReporting", json::object{{"enabled", false}});
    EXPECT_EQ(reporting.at("code"), json::value("internal")) << json::serialize(reporting);
    const auto state = agent.result("agent.cloudNotify.get");
    EXPECT_EQ(state.at("reporting"), json::value(false));
    EXPECT_EQ(state.at("includeSaveDir"), json::value(false));
    EXPECT_EQ(state.at("includeUrl"), json::value(true));

    // Three completed notices would follow from this download if reporting were still on. The
    // account and its channel are unchanged, so the opt-out is what holds them back.
    ASSERT_TRUE(agent.download(downloads.path().string()).as_object().contains("result"));
    // The transfer takes 0.2 s and a report waits 1 s before it sends: nothing may leave.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(cloud.requests("POST", kEvents).empty());
    // `fs::remove` deletes an empty directory as well as a file; this overload throws if it fails.
    fs::remove(state_file);
}

TEST(CloudNotifyProcess, DeliveriesPagesAndTheRefreshOfTheState) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    NotifyAgent agent(dirs, cloud.base_url, R"({})");
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    ASSERT_TRUE(agent.sign_in());

    // `target` is the query string the cloud must receive, `items` the number of deliveries the
    // page must hold.
    struct Row {
        json::object params;
        std::string target;
        std::size_t items;
    };
    // The limit is brought into the range 1 to 100: 0 becomes 1 and 500 becomes 100, which returns
    // the 60 deliveries the cloud has. An empty cursor is left out of the query. The last cursor
    // is percent-encoded, so its "&" and "?" stay part of the value, and as it matches no delivery
    // the page is empty.
    const std::vector<Row> rows = {
        {{}, "?limit=50", 50},
        {{{"limit", 0}}, "?limit=1", 1},
        {{{"limit", 500}}, "?limit=100", 60},
        {{{"limit", 5}, {"before", ""}}, "?limit=5", 5},
        {{{"limit", 5}, {"before", "d-58"}}, "?limit=5&before=d-58", 5},
        {{{"limit", 5}, {"before", "a b/c?&"}}, "?limit=5&before=a%20b%2Fc%3F%26", 0},
    };
    for (const auto& row : rows) {
        // The number of requests before the call marks where to start looking, so a request with
        // the same query from an earlier row cannot satisfy this one. The index stays valid
        // because the record grows between the two reads.
        const std::size_t earlier = cloud.requests("GET", "/api/v1/notifications/deliveries").size();
        const auto page = agent.result("agent.cloudNotify.deliveries", row.params);
        ASSERT_TRUE(page.is_object()) << json::serialize(page);
        EXPECT_EQ(page.at("items").as_array().size(), row.items) << row.target;
        // The service refreshes its own first page when the remote-task stream opens, so the
        // method's request is one of those that came with the call.
        const auto asked = cloud.requests("GET", "/api/v1/notifications/deliveries");
        const json::value wanted("/api/v1/notifications/deliveries" + row.target);
        EXPECT_TRUE(std::any_of(asked.begin() + static_cast<std::ptrdiff_t>(earlier), asked.end(),
                                [&](const json::object& request) { return request.at("target") == wanted; }))
            << row.target;
    }

    const auto state = agent.result("agent.cloudNotify.refresh");
    ASSERT_TRUE(state.is_object()) << json::serialize(state);
    // Boost.JSON objects keep their insertion order, so comparing the keys as a list checks the
    // order in which the members are written as well as their names.
    std::vector<std::string> members;
    for (const auto& member : state.as_object()) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"reporting", "includeUrl", "includeSaveDir", "catalog", "overview", "loading",
                                                 "lastErrorReason", "updatedAtUnixMs", "recentDeliveries", "recentNextCursor"}));
    const auto& recent = state.at("recentDeliveries").as_array();
    // The first page holds 50 of the 60 deliveries, newest first: d-60 down to d-11. The cursor is
    // the id of the last one, to be passed as `before` for the next page.
    ASSERT_EQ(recent.size(), 50u);
    EXPECT_EQ(recent.front().at("id"), json::value("d-60"));
    EXPECT_EQ(recent.back().at("id"), json::value("d-11"));
    EXPECT_EQ(state.at("recentNextCursor"), json::value("d-11"));
    EXPECT_EQ(state.at("loading"), json::value(false));
    EXPECT_EQ(state.at("catalog").as_array().size(), 2u);
    const auto updated = state.at("updatedAtUnixMs");

    // The overview request alone is refused, which is enough to fail the whole refresh. What the
    // earlier refresh brought must remain readable.
    cloud.routes(json::array{json::object{{"method", "GET"}, {"path", "/api/v1/notifications/overview"}, {"status", 429},
                                          {"body", json::object{{"code", "slow_down"}, {"message", "later"}}}}});
    const auto refused = agent.error("agent.cloudNotify.refresh");
    EXPECT_EQ(refused.at("reason"), json::value("rateLimited")) << json::serialize(refused);
    // A failed refresh leaves the overview and its timestamp as they were and records the reason
    // beside them, so a client can go on showing the old data and tell how old it is.
    const auto kept = agent.result("agent.cloudNotify.get");
    EXPECT_EQ(kept.at("overview"), state.at("overview"));
    EXPECT_EQ(kept.at("updatedAtUnixMs"), updated);
    EXPECT_EQ(kept.at("lastErrorReason"), json::value("rateLimited"));
}

TEST(CloudNotifyProcess, ChannelMethodsSendTheirRequestsAndMapTheCloudsRefusals) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    NotifyAgent agent(dirs, cloud.base_url, R"({})");
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    // Has to come before the sign-in: once signed in, the same call would reach the cloud.
    EXPECT_EQ(agent.error("agent.cloudNotify.createChannel", json::object{{"kind", "email"}, {"name", "M"}, {"events", json::array{}}})
                  .at("reason"),
              json::value("sessionExpired"))
        << "signed out: refused before any request";
    ASSERT_TRUE(agent.sign_in());

    const auto created = agent.result("agent.cloudNotify.createChannel",
                                      json::object{{"kind", "email"}, {"name", "Mail"}, {"events", json::array{"task.failed"}}});
    ASSERT_TRUE(created.is_object()) << json::serialize(created);
    EXPECT_EQ(created.at("id"), json::value("ch-1"));
    // The whole text is compared, so member order counts too. The call gave no addresses, yet the
    // request carries an empty list. `back()` takes the latest matching request.
    EXPECT_EQ(json::serialize(NotifyCloudStandIn::body(cloud.requests("POST", "/api/v1/notifications/channels").back())),
              R"({"kind":"email","name":"Mail","events":["task.failed"],"addresses":[]})");
    EXPECT_EQ(agent.result("agent.cloudNotify.get").at("overview").at("channels").at(0).at("id"), json::value("ch-1"))
        << "the change answers after the refresh";

    // The id travels in the path and the body holds just the member that changes, so the name and
    // events of the channel are not sent along.
    const auto updated = agent.result("agent.cloudNotify.updateChannel", json::object{{"id", "ch-1"}, {"enabled", false}});
    EXPECT_EQ(updated.at("enabled"), json::value(false));
    EXPECT_EQ(json::serialize(NotifyCloudStandIn::body(cloud.requests("PATCH", "/api/v1/notifications/channels/").back())),
              R"({"enabled":false})");
    EXPECT_EQ(json::serialize(agent.result("agent.cloudNotify.testChannel", json::object{{"id", "ch-1"}})),
              R"({"success":true,"error":null,"latencyMs":42})");
    // An id with a blank and a slash must stay one path segment. The prefix ending in "channels/a"
    // finds this request without matching those for "ch-1".
    EXPECT_EQ(agent.error("agent.cloudNotify.testChannel", json::object{{"id", "a b/c"}}).at("code"), json::value("notFound"));
    EXPECT_EQ(cloud.requests("POST", "/api/v1/notifications/channels/a").back().at("target"),
              json::value("/api/v1/notifications/channels/a%20b%2Fc/test"));

    const auto bind = agent.result("agent.cloudNotify.telegramBindStart");
    ASSERT_TRUE(bind.is_object()) << json::serialize(bind);
    // A code the cloud did not issue stays "pending"; the one returned by the start call is
    // "bound". That second answer adds a channel, which makes two with "ch-1".
    EXPECT_EQ(agent.result("agent.cloudNotify.telegramBindStatus", json::object{{"code", "tg-0"}}).at("status"), json::value("pending"));
    const auto bound = agent.result("agent.cloudNotify.telegramBindStatus", json::object{{"code", bind.at("code")}});
    EXPECT_EQ(bound.at("status"), json::value("bound"));
    EXPECT_EQ(agent.result("agent.cloudNotify.get").at("overview").at("channels").as_array().size(), 2u)
        << "a bound chat answers after the refresh";

    EXPECT_EQ(json::serialize(agent.result("agent.cloudNotify.sendEmailCode", json::object{{"address", "a@example.com"}})),
              R"({"resendAfterSecs":60,"expiresInSecs":600})");
    EXPECT_EQ(json::serialize(agent.result("agent.cloudNotify.verifyEmail", json::object{{"address", "a@example.com"}, {"code", "123456"}})),
              R"({"ok":true})");

    // `code` is the general class of the error and `reason` the specific cause; both are checked
    // because clients can branch on either. `name` just labels a failing row.
    struct Refusal {
        const char* name;
        std::string method;
        json::object params;
        std::string code;
        std::string reason;
    };
    const std::vector<Refusal> refusals = {
        {"wrong e-mail code", "agent.cloudNotify.verifyEmail", {{"address", "a@example.com"}, {"code", "000000"}}, "invalidArgument",
         "notifyTargetInvalid"},
        {"unavailable kind", "agent.cloudNotify.createChannel", {{"kind", "pager"}, {"name", "P"}, {"events", json::array{}}},
         "invalidArgument", "notifyTargetInvalid"},
    };
    for (const auto& row : refusals) {
        const auto error = agent.error(row.method, row.params);
        EXPECT_EQ(error.at("code"), json::value(row.code)) << row.name << " " << json::serialize(error);
        EXPECT_EQ(error.at("reason"), json::value(row.reason)) << row.name;
    }
    // With "ch-1" and the bound chat already there, "B" is the third channel, and the attempt to
    // add "C" runs into the limit. The refused "pager" channel above does not count.
    agent.result("agent.cloudNotify.createChannel", json::object{{"kind", "email"}, {"name", "B"}, {"events", json::array{}}});
    const auto limit = agent.error("agent.cloudNotify.createChannel", json::object{{"kind", "email"}, {"name", "C"}, {"events", json::array{}}});
    EXPECT_EQ(limit.at("code"), json::value("conflict"));
    EXPECT_EQ(limit.at("reason"), json::value("notifyChannelLimit"));

    // The first route answers 200 with a body that lacks a member, the second refuses the
    // deletion. The first thus tests how a successful status with an incomplete answer is treated,
    // the second how a 403 is mapped.
    cloud.routes(json::array{
        json::object{{"method", "POST"}, {"path", "/api/v1/notifications/channels/ch-1/test"}, {"status", 200},
                     {"body", json::object{{"success", false}}}},
        json::object{{"method", "DELETE"}, {"path", "/api/v1/notifications/channels/ch-1"}, {"status", 403},
                     {"body", json::object{{"code", "notify_disabled"}, {"message", "off"}}}}});
    EXPECT_FALSE(agent.error("agent.cloudNotify.testChannel", json::object{{"id", "ch-1"}}).empty())
        << "an answer without latencyMs is no result";
    const auto disabled = agent.error("agent.cloudNotify.deleteChannel", json::object{{"id", "ch-1"}});
    EXPECT_EQ(disabled.at("code"), json::value("unsupported"));
    EXPECT_EQ(disabled.at("reason"), json::value("notifyDisabled"));
    // An empty list lifts the fixed answers, so the same deletion now reaches the cloud's usual
    // handling. It can succeed because the refused attempt left the channel in place.
    cloud.routes(json::array{});
    EXPECT_EQ(json::serialize(agent.result("agent.cloudNotify.deleteChannel", json::object{{"id", "ch-1"}})), R"({"ok":true})");
}

TEST(CloudNotifyProcess, CdnConfigurationAndSamplesPassThroughTheAgent) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    TempDir downloads;
    // 130 samples are more than two full uploads of 64, so the split shows both the limit and the
    // remainder: 64 + 64 + 2. Both agents of this test run the engine with this scenario.
    const std::string engine = R"({"transferMs":200,"cdnLease":{"batchId":"b-1","samples":130}})";
    {
        // Lives in its own block, so it has shut down before the second agent opens the same
        // directories.
        NotifyAgent agent(dirs, cloud.base_url, engine);
        ASSERT_TRUE(agent.client) << agent.process->stderr_text();
        // Signed out at start: the configuration job is skipped quietly.
        ASSERT_TRUE(eventually([&] {
            // Both spellings of the log line are accepted, with the context value in quotes and
            // without.
            return dirs.log().find("CDN worker skipped without cloud login context=\"CDN config refresh\"") != std::string::npos ||
                   dirs.log().find("CDN worker skipped without cloud login context=CDN config refresh") != std::string::npos;
        })) << dirs.log();
        EXPECT_EQ(agent.engine_log().find("cdn reports peek"), std::string::npos) << "no samples while signed out";
        ASSERT_TRUE(agent.sign_in());

        ASSERT_TRUE(agent.download(downloads.path().string()).as_object().contains("result"));
        // The engine logs the acknowledgement of the batch, and by then the three uploads must be
        // on record. Counting them earlier could catch the batch half sent.
        ASSERT_TRUE(eventually([&] { return agent.engine_log().find("cdn reports ack b-1") != std::string::npos; }, 40s))
            << agent.engine_log() << dirs.log();
        const auto uploads = cloud.requests("POST", "/api/v1/cdn/report");
        ASSERT_EQ(uploads.size(), 3u);
        std::vector<std::size_t> sizes;
        for (const auto& upload : uploads) sizes.push_back(NotifyCloudStandIn::body(upload).at("samples").as_array().size());
        EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));
        // Sample 64 opens the second upload, so the first ended with 63: no sample is repeated or
        // skipped at the border.
        EXPECT_EQ(NotifyCloudStandIn::body(uploads[1]).at("samples").at(0), json::parse(R"({"seq":64})"));
        // Uploads are spaced, not sent back to back. Only the lower bound is checked, since a
        // loaded machine may stretch the gaps.
        EXPECT_GE(notify_at(uploads[1]) - notify_at(uploads[0]), 1150);
        EXPECT_GE(notify_at(uploads[2]) - notify_at(uploads[1]), 1150);
    }
    // Signed in at start: the configuration reaches the engine at once.
    cloud.routes(json::array{json::object{
        {"method", "GET"}, {"path", "/api/v1/cdn/config"}, {"status", 200},
        {"body", json::parse(R"({"resolvers":[1, 2],"ecsSubnets":[3],"hintsBase":"hb","other":true})")}}});
    // There is no sign-in call here: the session comes from the directories the first agent used.
    // The route is set beforehand because the configuration is fetched right at the start.
    NotifyAgent again(dirs, cloud.base_url, engine);
    ASSERT_TRUE(again.client) << again.process->stderr_text();
    ASSERT_TRUE(eventually([&] { return again.engine_log().find("cdn config apply") != std::string::npos; })) << again.engine_log();
    // The lists reach the engine as JSON text inside strings, so [1, 2] becomes "[1,2]", while the
    // hints base is passed as a plain string. The member "other" is not handed on.
    EXPECT_NE(again.engine_log().find(
                  R"(cdn config apply {"cdn_ecs_subnets":"[3]","cdn_hints_base":"hb","cdn_resolver_endpoints":"[1,2]"})"),
              std::string::npos)
        << again.engine_log();
}

TEST(CloudNotifyProcess, DeviceMetadataIsReportedOnceItChangesAndNotAfterA404) {
    NotifyCloudStandIn cloud;
    AgentDirs dirs;
    NotifyAgent agent(dirs, cloud.base_url, R"({})");
    ASSERT_TRUE(agent.client) << agent.process->stderr_text();
    const std::string route = "/api/v1/devices/current";
    ASSERT_TRUE(agent.sign_in());
    ASSERT_TRUE(eventually([&] { return cloud.requests("PATCH", route).size() == 1; })) << dirs.log();
    // The first report is picked by index, as later ones follow. Its keys are compared in order,
    // as the cloud receives them.
    const auto first = NotifyCloudStandIn::body(cloud.requests("PATCH", route)[0]);
    std::vector<std::string> members;
    for (const auto& member : first.as_object()) members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"defaultSaveDir", "pathStyle", "appVersion"}));
    EXPECT_EQ(first.at("pathStyle"), json::value("posix"));
    EXPECT_EQ(first.at("appVersion"), json::value("0.6.3"));

    // A changed folder goes out once the engine announces it (after the half second a trigger
    // waits, which the unit tests time: here an earlier trigger's wait may already be running).
    const auto patch = [&](const std::string& key, const std::string& value) {
        // The configuration is guarded by a revision the test does not know. It tries 0 first; if
        // that is refused, the error data names the current revision and the change is sent once
        // more with it.
        auto reply = agent.call("daemon.config.patch", json::object{{"expectedRevision", 0}, {"values", json::object{{key, value}}}});
        if (const auto* error = reply.as_object().if_contains("error")) {
            // The revision is copied out before `reply` is assigned again, because `error` points
            // into the old reply and dangles after that.
            const auto revision = error->at("data").at("revision");
            reply = agent.call("daemon.config.patch", json::object{{"expectedRevision", revision}, {"values", json::object{{key, value}}}});
        }
        return reply.as_object().contains("result");
    };
    // (On a loaded machine the sign-in's report may go out before the engine's folder is known,
    // and the folder then follows in a report of its own first.)
    ASSERT_TRUE(patch("default_save_dir", "  /srv/fetched  "));
    ASSERT_TRUE(eventually([&] {
        const auto sent = cloud.requests("PATCH", route);
        return !sent.empty() && NotifyCloudStandIn::body(sent.back()).at("defaultSaveDir") == json::value("/srv/fetched");
    })) << dirs.log();
    // The number of reports so far can vary with timing, so later checks compare with this count
    // instead of a fixed one.
    const auto fetched = cloud.requests("PATCH", route).size();

    // Another key changes nothing the cloud knows: no request.
    ASSERT_TRUE(patch("max_concurrent_downloads", "4"));
    // Three times the half second a trigger waits, so a report caused by this change would have
    // gone out by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cloud.requests("PATCH", route).size(), fetched);

    // A cloud without the route: one DEBUG line, and the same facts are not sent again.
    cloud.routes(json::array{json::object{{"method", "PATCH"}, {"path", route}, {"status", 404},
                                          {"body", json::object{{"code", "not_found"}, {"message", "no"}}}}});
    ASSERT_TRUE(patch("default_save_dir", "/srv/other"));
    ASSERT_TRUE(eventually([&] {
        return dirs.log().find("VodaVuroz has no PATCH /devices/current; skipping device metadata") != std::string::npos;
    })) << dirs.log();
    // Counted after the log line, so the refused request itself is included and what follows would
    // be a repeat.
    const auto after_404 = cloud.requests("PATCH", route).size();
    ASSERT_TRUE(patch("max_concurrent_downloads", "5"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cloud.requests("PATCH", route).size(), after_404);
}

// The cloud's tasks start in the order their work depends on: settings sync first, then
// notifications, remote tasks, the device metadata report and the CDN worker. The agent lists its
// background tasks in the order they were spawned once its start is complete.
TEST(CloudNotifyProcess, TheCloudTasksStartInTheirOrder) {
    NotifyCloudStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    AgentDirs dirs;
    NotifyAgent agent(dirs, cloud.base_url, R"({})");
    ASSERT_TRUE(agent.client) << dirs.log();

    const std::string message = "agent background tasks started";
    std::string line;
    ASSERT_TRUE(eventually([&] {
        const auto log = dirs.log();
        const auto at = log.find(message);
        if (at == std::string::npos) return false;
        // The line is cut at its end so that names in later log lines cannot match. If the line
        // break is not there yet, the length becomes huge and `substr` simply takes the rest of
        // the log.
        line = log.substr(at, log.find('\n', at) - at);
        return true;
    })) << dirs.log();
    std::size_t previous = 0;
    std::string previous_name = "the start";
    for (const std::string name : {"cloud sync", "cloud notify", "remote tasks", "device metadata", "CDN"}) {
        // Each search starts right after the message, not after the previous name. A task listed
        // too early is therefore still found and reported as out of order, not as never started.
        // The first name passes because its position is at least the message's length, which is
        // above 0.
        const auto at = line.find(name, message.size());
        ASSERT_NE(at, std::string::npos) << name << " never started: " << line;
        EXPECT_GT(at, previous) << name << " started before " << previous_name << ": " << line;
        previous = at;
        previous_name = name;
    }
}

}  // namespace
}  // namespace quorvale::e2e
