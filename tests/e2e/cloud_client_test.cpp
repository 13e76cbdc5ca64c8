// The agent's cloud client as a user meets it: the agent against the stand-in cloud service
// (vodavuroz) over /rpc. The base URL check at start, signing in with a verification step, one
// token renewal for concurrent refusals, a refused renewal ending the session, sign-out over a
// dropped connection, the error mapping, the request limit, and the profile, device and
// favourite methods with the requests the cloud receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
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

// The stand-in cloud, with the views of its record these tests read. Its remote-task stream is
// refused, so the remote-task service (which would fetch the device list on its own once the
// stream is up) stays away from the routes under test.
struct CloudClientStandIn : CloudStandIn {
    CloudClientStandIn() { routes({}); }
    // Every rule set a test installs gets the 503 for the task event stream appended, so replacing
    // the rules in mid-test does not let the remote-task service wake up. The rule comes last,
    // after the test's own. Passing an empty list leaves just that refusal.
    void routes(json::array rules) const {
        rules.push_back(json::object{{"path", "/api/v1/tasks/events"}, {"status", 503}, {"body", json::object{{"code", "unavailable"}}}});
        CloudStandIn::routes(std::move(rules));
    }

    // The requests of the methods under test: those of the background tasks that follow the
    // account (notifications, CDN, this device's metadata, remote tasks) come at times of their own.
    std::vector<json::object> requests() const {
        std::vector<json::object> out;
        for (auto& request : recorded()) {
            const std::string target(request.at("target").as_string());
            // The query is cut off before matching, so a parameter value cannot make a request
            // look like a background one. The parts are searched for anywhere in the path rather
            // than at its start, which keeps the filter working when the base URL has a prefix
            // such as "/prefix/api/v1/cdn/...". The price is that "/api/v1/tasks/remote", the
            // route of agent.remote.list, is dropped as well: a test of that method can judge its
            // reply but cannot count its requests here.
            const auto path = target.substr(0, target.find('?'));
            const auto under = [&](std::string_view part) { return path.find(part) != std::string::npos; };
            if (under("/api/v1/notifications/") || under("/api/v1/cdn/") || under("/api/v1/devices/current") ||
                under("/api/v1/tasks/")) {
                continue;
            }
            out.push_back(std::move(request));
        }
        return out;
    }
    // The target is compared whole, query and prefix included: "/api/v1/devices" does not match a
    // recorded "/api/v1/devices?deviceId=x". It builds on requests(), so asking for one of the
    // background paths gives an empty list whatever was sent. Matches keep the order of the
    // record.
    std::vector<json::object> requests_to(const std::string& method, const std::string& target) const {
        std::vector<json::object> out;
        for (auto& request : requests()) {
            if (request.at("method") == json::value(method) && request.at("target") == json::value(target)) out.push_back(request);
        }
        return out;
    }
    // Opening with trunc empties the record file, and the temporary closes it at once. It also
    // wipes the device report that account_tasks_settled() looks for, so a test that needs both
    // waits for the tasks first and forgets afterwards.
    void forget_requests() const { std::ofstream(record, std::ios::trunc); }
    // After a sign-in the tasks that follow the account call the cloud on their own, the device
    // metadata report last (half a second later): true once it has.
    bool account_tasks_settled() const {
        // The raw record is searched because requests() filters this very path out. The text
        // starts with the opening quote of the target, so it matches only when the base URL has no
        // prefix. The result is false if the report does not come in time, which is why callers
        // assert on it.
        return eventually([&] { return read_file(record.string()).find("\"target\":\"/api/v1/devices/current\"") != std::string::npos; });
    }
    // The current access token stops being accepted, as when it expires.
    void expire_access() const {
        agent::gateway::testing::http_call(port, boost::beast::http::verb::post, "/_test/expire-access");
    }
};

// Names are compared exactly, case included, and the first match wins. The marker for a missing
// header keeps it apart from a header sent with an empty value, and lets a test assert absence
// with a plain comparison.
std::string cloud_client_header(const json::object& request, const std::string& name) {
    for (const auto& pair : request.at("headers").as_array()) {
        if (pair.as_array().at(0) == json::value(name)) return std::string(pair.as_array().at(1).as_string());
    }
    return "<absent>";
}

// The names stay in the order the cloud received them, repeats included, so a test can check the
// order of headers and not just their presence.
std::vector<std::string> cloud_client_header_names(const json::object& request) {
    std::vector<std::string> names;
    for (const auto& pair : request.at("headers").as_array()) names.emplace_back(pair.as_array().at(0).as_string());
    return names;
}

// A tray agent whose cloud is `base_url`, with a desktop-like client connected so that it stays up.
struct CloudClientAgent : TrayAgent {
    explicit CloudClientAgent(const std::string& base_url, const std::string& state_json = {})
        : TrayAgent({.cloud_url = base_url, .state_json = without_sync(state_json)}) {}

    // Settings sync stays switched off here: its own requests and events are settings_sync_test's.
    static std::string without_sync(const std::string& state_json) {
        json::object state = state_json.empty() ? json::object{} : json::parse(state_json).as_object();
        // The switch is added only when the key is absent, so a test that seeds "syncUserDisabled"
        // itself keeps its value, even false or null. The seeded state must be a JSON object,
        // since as_object() throws on anything else; an empty string starts from an empty object.
        if (state.if_contains("syncUserDisabled") == nullptr) state["syncUserDisabled"] = true;
        return json::serialize(state);
    }

    // The agent events received so far, in order, each with its data; round trips let them in
    // until one of type `until` is among them (or a deadline passes).
    std::vector<std::pair<std::string, json::value>> events(const std::string& until) {
        std::vector<std::pair<std::string, json::value>> out;
        eventually([&] {
            // Each poll replaces the whole list instead of adding to it, so an event seen in one
            // round is not counted again in the next. On a timeout the list gathered so far is
            // returned without any sign of failure; the caller's comparison has to notice that
            // `until` is missing. An `until` event left over from an earlier step ends the wait at
            // once, which is why tests clear the notifications first.
            out = TrayAgent::events();
            return std::any_of(out.begin(), out.end(), [&](const auto& each) { return each.first == until; });
        }, std::chrono::seconds(10));
        return out;
    }
    // The types among `among`, in order, once one of type `until` arrived.
    std::vector<std::string> event_types(const std::vector<std::string>& among, const std::string& until) {
        std::vector<std::string> out;
        for (const auto& [type, data] : events(until)) {
            // Repeats are kept, so an event published twice makes the comparison fail. `until` is
            // not added to the result by itself: it shows up only if `among` names it too.
            if (std::find(among.begin(), among.end(), type) != among.end()) out.push_back(type);
        }
        return out;
    }
    // The raw reply is returned, error or not, for tests in which the sign-in is meant to fail or
    // to stop at verification. signed_in() is the form for tests that only need a session.
    json::value sign_in() { return call("agent.auth.login", json::object{{"email", "user@example.com"}, {"password", "secret"}}); }
    // Signed in, with the sign-in's events read and put aside.
    bool signed_in() {
        const auto reply = sign_in();
        const auto* result = reply.as_object().if_contains("result");
        // An answer asking for device verification is a result too, but with another status, so
        // the status is checked as well as the absence of an error.
        if (result == nullptr || result->at("status") != json::value("ok")) return false;
        // The notifications may be cleared only after sessionChanged has come in. It is the last
        // event of a sign-in, so clearing earlier would let it arrive later and pass for an event
        // of the step under test.
        events("sessionChanged");
        client->notifications.clear();
        return true;
    }
};

// An error reply becomes a string holding the whole reply, so a failed comparison prints what the
// agent answered. Taking a member of that string with at() throws, which fails the test as well.
json::value cloud_client_result(const json::value& reply) {
    const auto* result = reply.as_object().if_contains("result");
    return result ? *result : json::value("<error: " + json::serialize(reply) + ">");
}

// The error data of a reply; null when it succeeded.
json::object cloud_client_error(const json::value& reply) {
    const auto* error = reply.as_object().if_contains("error");
    if (error == nullptr) return {};
    const auto* data = error->as_object().if_contains("data");
    return data && data->is_object() ? data->as_object() : json::object{};
}

std::string cloud_client_member(const json::object& object, const char* name) {
    const auto* value = object.if_contains(name);
    if (value == nullptr || value->is_null()) return "<none>";
    return value->is_string() ? std::string(value->as_string()) : json::serialize(*value);
}

TEST(CloudClientProcess, BadBaseUrlsStopTheStart) {
    struct Row {
        const char* url;
        const char* text;  // in the start-up failure record
    };
    const Row rows[] = {
        {"http://0.0.0.0:9", "VodaVuroz URL must use HTTPS outside loopback"},
        {"ftp://localhost:9", "VodaVuroz URL must use HTTPS outside loopback"},
        {"not a url", ""},
    };
    for (const auto& row : rows) {
        // Each row gets directories of its own, so the failure record read below can only come
        // from that row's start.
        AgentDirs dirs;
        auto env = dirs.env();
        env["VODAVUROZ_BASE_URL"] = row.url;
        ChildProcess agent(QUORVALE_AGENT_BINARY, {}, env);
        const auto status = agent.wait_exit(kStartLimit);
        // This has to be an ASSERT: an agent that accepted the URL would still be running, and the
        // next line dereferences the status.
        ASSERT_TRUE(status.has_value()) << row.url;
        EXPECT_EQ(*status, 1) << row.url << "\n" << agent.stderr_text();
        const std::string record = read_file(dirs.failure_record().string());
        EXPECT_FALSE(record.empty()) << row.url;
        EXPECT_NE(record.find(row.text), std::string::npos) << row.url << ": " << record;
        // Never the built-in endpoint in place of a bad explicit one.
        EXPECT_EQ(record.find("cloud.quorvale.app"), std::string::npos) << record;
    }
}

TEST(CloudClientProcess, BaseUrlIsTrimmedKeepsItsPrefixAndCannotBeChanged) {
    CloudClientStandIn cloud;
    ASSERT_FALSE(cloud.base_url.empty());
    // Blanks around the URL and the run of slashes at its end must go, while the path in the
    // middle stays: "  <base>/prefix///  " becomes "<base>/prefix".
    CloudClientAgent agent("  " + cloud.base_url + "/prefix///  ");
    ASSERT_TRUE(agent.client) << agent.dirs.log();

    const auto endpoint = cloud_client_result(agent.call("agent.cloud.endpointGet"));
    // The configured URL is reported as the default too, so a client offering to go back to the
    // default does not lead the user to the built-in endpoint. "editable" false goes with the
    // refusal of endpointSet below.
    const json::value expected = json::object{
        {"baseUrl", cloud.base_url + "/prefix"}, {"defaultBaseUrl", cloud.base_url + "/prefix"}, {"editable", false}};
    EXPECT_EQ(endpoint, expected);

    const auto refused = agent.call("agent.cloud.endpointSet", json::object{{"baseUrl", "https://elsewhere.example"}});
    EXPECT_EQ(cloud_client_member(cloud_client_error(refused), "code"), "unsupported") << json::serialize(refused);
    EXPECT_EQ(cloud_client_result(agent.call("agent.cloud.endpointGet")), expected);
    // Both services are built: the start names neither as missing.
    EXPECT_EQ(agent.dirs.log().find("service not built into this agent service=cloud sign-in"), std::string::npos);
    EXPECT_EQ(agent.dirs.log().find("service not built into this agent service=cloud API"), std::string::npos);

    // Requests go under the prefix with one "/" between.
    agent.call("agent.pluginFavorite.list");
    // The agent is signed out, so listing the favourites costs a single request. The size is
    // asserted first because the next line indexes the list. With a doubled slash the target would
    // read "/prefix//api/...".
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].at("target"), json::value("/prefix/api/v1/plugins/favorites/counts"));
}

TEST(CloudClientProcess, EndpointSetReadsItsParamsThenRefusesEveryChange) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    struct Row {
        const char* name;
        json::value params;
        const char* code;
        const char* field;
    };
    // The rows show two stages. A baseUrl of the wrong type, null or 5, fails while the parameters
    // are read and gives invalidArgument. Any string gets past that and meets the general refusal,
    // unsupported, whether it is a good URL, no URL at all or the one already in use; the text
    // itself is not judged.
    const Row rows[] = {
        // Absent members take their defaults: an empty object reads as an empty URL, refused as any.
        {"no member", json::object{}, "unsupported", "<none>"},
        {"null URL", json::object{{"baseUrl", nullptr}}, "invalidArgument", "<none>"},
        {"a number", json::object{{"baseUrl", 5}}, "invalidArgument", "<none>"},
        {"an HTTPS URL", json::object{{"baseUrl", "https://elsewhere.example"}}, "unsupported", "<none>"},
        {"not a URL at all", json::object{{"baseUrl", "not a url"}}, "unsupported", "<none>"},
        {"the same URL", json::object{{"baseUrl", cloud.base_url}}, "unsupported", "<none>"},
    };
    const auto before = cloud_client_result(agent.call("agent.cloud.endpointGet"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = agent.call("agent.cloud.endpointSet", row.params);
        const auto data = cloud_client_error(reply);
        EXPECT_EQ(cloud_client_member(data, "code"), row.code) << json::serialize(reply);
        EXPECT_EQ(cloud_client_member(data, "retryable"), "false");
        EXPECT_EQ(cloud_client_member(data, "reason"), "<none>");
    }
    EXPECT_EQ(cloud_client_result(agent.call("agent.cloud.endpointGet")), before);
    // Even the refused HTTPS address and the repeated own address cause no traffic: the refusal is
    // made without asking the cloud.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(CloudClientProcess, BlankBaseUrlGivesTheBuiltInEndpoint) {
    CloudClientAgent agent("   ");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    const auto endpoint = cloud_client_result(agent.call("agent.cloud.endpointGet"));
    ASSERT_TRUE(endpoint.is_object()) << json::serialize(endpoint);
    const std::string base = cloud_client_member(endpoint.as_object(), "baseUrl");
    // rfind with position 0 can only match at the start of the text, so this is a "starts with"
    // check.
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    EXPECT_NE(base.back(), '/');
    EXPECT_EQ(cloud_client_member(endpoint.as_object(), "defaultBaseUrl"), base);
}

TEST(CloudClientProcess, LoginWithAVerificationStepThenASession) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    cloud.routes(json::array{json::object{{"method", "POST"},
                                          {"path", "/api/v1/auth/login"},
                                          {"times", 1},
                                          {"status", 200},
                                          {"body", json::object{{"ttlSeconds", 300}, {"willReplaceDevices", true}}}}});

    const auto pending = cloud_client_result(agent.call("agent.auth.login", json::object{{"email", "user@example.com"}, {"deviceId", "mine"}}));
    // Comparing the serialized text fixes the order of the members and rules out extra ones;
    // equality of two JSON objects would ignore the order.
    EXPECT_EQ(json::serialize(pending), R"({"status":"deviceVerificationRequired","ttlSeconds":300,"willReplaceDevices":true})");
    // A pending login must leave nothing in the stored state, since no token has been issued yet.
    EXPECT_TRUE(agent.state().at("credentials").is_null());

    // at(0) throws when the list is empty, so a request that was never sent fails the test here
    // instead of reading past the end.
    const auto login = cloud.requests_to("POST", "/api/v1/auth/login").at(0);
    const auto body = json::parse(std::string(login.at("body").as_string())).as_object();
    // The keys are gathered into a vector because their order is under test. The caller gave email
    // and deviceId, so those two lead; the agent overwrites the value "mine" in its place and
    // appends the three members that were missing.
    std::vector<std::string> members;
    for (const auto& member : body) members.emplace_back(member.key());
    // The caller's members first, a member it gave keeping its place with the agent's value.
    EXPECT_EQ(members, (std::vector<std::string>{"email", "deviceId", "deviceName", "devicePlatform", "appVersion"}));
    const std::string device_id = cloud_client_member(agent.state().as_object(), "deviceId");
    EXPECT_EQ(cloud_client_member(body, "deviceId"), device_id);
    EXPECT_EQ(cloud_client_member(body, "appVersion"), "0.6.3");
    const auto names = cloud_client_header_names(login);
    const std::vector<std::string> device_headers = {"X-Quorvale-Device-Id", "X-Quorvale-Device-Name", "X-Quorvale-Platform",
                                                     "X-Quorvale-Version"};
    auto first = std::find(names.begin(), names.end(), "X-Quorvale-Device-Id");
    ASSERT_NE(first, names.end());
    // Taking four names from the device id header on checks that the device headers stand together
    // and in this order. Other headers may come before or after the group.
    EXPECT_EQ(std::vector<std::string>(first, first + 4), device_headers);
    EXPECT_EQ(cloud_client_header(login, "X-Quorvale-Device-Id"), device_id);
    EXPECT_EQ(cloud_client_header(login, "X-Quorvale-Version"), "0.6.3");
    EXPECT_EQ(cloud_client_header(login, "Authorization"), "<absent>");

    // Taken before the call and cut to whole seconds, so it cannot be later than the moment the
    // agent computes the expiry from. With a token lifetime of 3600 seconds and a start at 1000,
    // the stored time must lie between 4600 and 4660; the extra minute allows for a slow machine.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto verified = cloud_client_result(agent.call("agent.auth.loginVerify", json::object{{"code", "123456"}}));
    ASSERT_TRUE(verified.is_object()) << json::serialize(verified);
    EXPECT_EQ(verified.at("status"), json::value("ok"));
    EXPECT_EQ(verified.at("session").at("user").at("id"), json::value("u-1"));

    const auto credentials = agent.state().at("credentials");
    ASSERT_TRUE(credentials.is_object());
    EXPECT_EQ(credentials.at("accessToken"), json::value("at-1"));
    const auto expires = credentials.at("expiresAtUnix").to_number<std::int64_t>();
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, before + 3600 + 60);
    // On a sign-in sessionChanged comes last, so waiting for it is enough to have the other three.
    // On a sign-out the order is the reverse in this respect: sessionChanged leads and syncChanged
    // closes.
    EXPECT_EQ(agent.event_types({"remoteTasksChanged", "cloudDevicesChanged", "syncChanged", "sessionChanged"}, "sessionChanged"),
              (std::vector<std::string>{"remoteTasksChanged", "cloudDevicesChanged", "syncChanged", "sessionChanged"}));

    // The same account again: the session event alone.
    agent.client->notifications.clear();
    ASSERT_EQ(cloud_client_result(agent.sign_in()).at("status"), json::value("ok"));
    // Had the agent announced the tasks, devices or sync again, those events would have come
    // before sessionChanged and be in this list. The three belong to a change of account, not to
    // every sign-in.
    EXPECT_EQ(agent.event_types({"remoteTasksChanged", "cloudDevicesChanged", "syncChanged", "sessionChanged"}, "sessionChanged"),
              (std::vector<std::string>{"sessionChanged"}));
}

TEST(CloudClientProcess, PendingAnswersTakeOnlyWellFormedMembers) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    struct Row {
        json::object rule;
        const char* result;
    };
    // None of these answers is a session, so each one is read as a pending verification with
    // defaults for whatever is unusable. A lifetime of -1 or 1.5 becomes 0 and the text "yes"
    // becomes false, while 18446744073709551615, the largest unsigned 64-bit number, survives
    // unchanged. An empty 204 gives both defaults. The array in the last row holds the word
    // "accessToken" but has no member of that name, so it is not taken for a session.
    const Row rows[] = {
        {json::object{{"status", 200}, {"body", json::object{{"ttlSeconds", -1}, {"willReplaceDevices", true}}}},
         R"({"status":"deviceVerificationRequired","ttlSeconds":0,"willReplaceDevices":true})"},
        {json::object{{"status", 200}, {"body", json::object{{"ttlSeconds", 1.5}, {"willReplaceDevices", "yes"}}}},
         R"({"status":"deviceVerificationRequired","ttlSeconds":0,"willReplaceDevices":false})"},
        {json::object{{"status", 200}, {"body", json::object{{"ttlSeconds", 18446744073709551615ull}}}},
         R"({"status":"deviceVerificationRequired","ttlSeconds":18446744073709551615,"willReplaceDevices":false})"},
        {json::object{{"status", 204}, {"rawBody", ""}},
         R"({"status":"deviceVerificationRequired","ttlSeconds":0,"willReplaceDevices":false})"},
        {json::object{{"status", 200}, {"body", json::array{"accessToken"}}},
         R"({"status":"deviceVerificationRequired","ttlSeconds":0,"willReplaceDevices":false})"},
    };
    for (const auto& row : rows) {
        // The rows are const, so the path is added to a copy. The rule has no "times" and stays in
        // force until the next row replaces it.
        json::object rule = row.rule;
        rule["path"] = "/api/v1/auth/register";
        cloud.routes(json::array{rule});
        const auto reply = agent.call("agent.auth.register", json::object{{"email", "new@example.com"}});
        EXPECT_EQ(json::serialize(cloud_client_result(reply)), row.result) << json::serialize(row.rule);
    }
    // Parameters that are no object go to the cloud as they are, without the device members.
    cloud.forget_requests();
    agent.call("agent.auth.register", json::array{1, 2});
    // The body is compared as text: the array arrives as "[1,2]", with no device id or version
    // worked into it. The last row's rule still answers this call, so no session results from it
    // either.
    EXPECT_EQ(cloud.requests_to("POST", "/api/v1/auth/register").at(0).at("body"), json::value("[1,2]"));
    EXPECT_TRUE(agent.state().at("credentials").is_null());
}

TEST(CloudClientProcess, AnAnswerArrivingAfterSignOutChangesNothing) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    // A second connection is needed because the first has a request outstanding: the sign-out has
    // to overtake it.
    auto second = agent.connect();
    ASSERT_TRUE(second);
    cloud.routes(json::array{json::object{{"path", "/api/v1/me/nickname"}, {"delayMs", 800}}});

    // send() returns without waiting for the reply, which leaves the test free to sign out during
    // the 800 ms the cloud holds its answer back.
    agent.client->send(R"({"jsonrpc":"2.0","id":700,"method":"agent.profile.changeNickname","params":{"nickname":"Late"}})");
    // Signing out before the request has reached the cloud would test something else, a call made
    // without a session. Waiting for the record makes sure the request is under way.
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to("PUT", "/api/v1/me/nickname").empty(); }));
    EXPECT_TRUE(second->call(701, "agent.auth.logout").as_object().contains("result"));
    const auto late = agent.client->reply_to(700);
    // The cloud did accept the nickname, yet the caller gets an error: the session the answer
    // belongs to is gone, and storing the profile would bring the old account back.
    EXPECT_EQ(cloud_client_member(cloud_client_error(late), "code"), "internal") << json::serialize(late);
    EXPECT_TRUE(agent.state().at("credentials").is_null());
    // After the sign-out's own event, no session of the old account is published again.
    const auto events = agent.events("syncChanged");
    bool after_sign_out = false;
    for (const auto& [type, data] : events) {
        if (type != "sessionChanged") continue;
        // A sessionChanged with null data announces the sign-out, one with an object announces a
        // session. An object is acceptable before the null and an error after it.
        if (data.is_null()) {
            after_sign_out = true;
        } else {
            EXPECT_FALSE(after_sign_out) << json::serialize(data);
        }
    }
    // Without this check the loop would pass on a list that holds no sign-out at all.
    EXPECT_TRUE(after_sign_out);
}

TEST(CloudClientProcess, ConcurrentRefusalsShareOneRenewal) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    // Background calls must be finished before the token expires. One that ran afterwards would be
    // refused too and could renew the token on its own, and the count of renewals below would no
    // longer be about the two calls.
    ASSERT_TRUE(cloud.account_tasks_settled());
    auto second = agent.connect();
    ASSERT_TRUE(second);
    cloud.expire_access();
    cloud.forget_requests();
    // Both calls hold the old token when the cloud refuses them.
    cloud.routes(json::array{json::object{{"method", "GET"}, {"path", "/api/v1/me"}, {"delayMs", 400}}});

    agent.client->send(R"({"jsonrpc":"2.0","id":500,"method":"agent.auth.refreshProfile"})");
    second->send(R"({"jsonrpc":"2.0","id":501,"method":"agent.auth.refreshProfile"})");
    const auto one = agent.client->reply_to(500);
    const auto two = second->reply_to(501);
    EXPECT_EQ(cloud_client_result(one).at("id"), json::value("u-1")) << json::serialize(one);
    EXPECT_EQ(cloud_client_result(two).at("id"), json::value("u-1")) << json::serialize(two);

    EXPECT_EQ(cloud.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);
    const auto profile_calls = cloud.requests_to("GET", "/api/v1/me");
    // Two calls, each sent twice: once with "at-1" and refused, once more with "at-2" after the
    // shared renewal.
    ASSERT_EQ(profile_calls.size(), 4u);
    std::vector<std::string> tokens;
    for (const auto& request : profile_calls) tokens.push_back(cloud_client_header(request, "Authorization"));
    // Which caller's request arrives first is not fixed, so the tokens are sorted and only how
    // often each was used is compared.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer at-1", "Bearer at-1", "Bearer at-2", "Bearer at-2"}));
    EXPECT_EQ(agent.state().at("credentials").at("accessToken"), json::value("at-2"));
}

TEST(CloudClientProcess, RenewalRefusedForADisabledAccountEndsTheSession) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    // One caller meets the refused renewal, not a background task at the same moment.
    ASSERT_TRUE(cloud.account_tasks_settled());
    cloud.expire_access();
    // Only the renewal is overridden. The call below is first refused for its expired token, then
    // the agent tries to renew, and it is this 403 that decides the outcome the caller sees.
    cloud.routes(json::array{json::object{{"path", "/api/v1/auth/refresh"},
                                          {"status", 403},
                                          {"body", json::object{{"code", "account_disabled"}, {"message", "disabled"}}}}});

    const auto refused = agent.call("agent.profile.sendEmailCode");
    const auto data = cloud_client_error(refused);
    EXPECT_EQ(cloud_client_member(data, "code"), "unauthorized") << json::serialize(refused);
    EXPECT_EQ(cloud_client_member(data, "reason"), "accountDisabled");

    // The data matters here as well as the order, so the events are walked by hand instead of
    // through event_types(). sessionRevoked carries the reason, and the sessionChanged that
    // follows carries null.
    const auto events = agent.events("syncChanged");
    std::vector<std::string> types;
    for (const auto& [type, event_data] : events) {
        if (type == "sessionRevoked") {
            EXPECT_EQ(event_data, json::value("accountDisabled"));
        }
        if (type == "sessionChanged") {
            EXPECT_TRUE(event_data.is_null()) << json::serialize(event_data);
        }
        if (type == "sessionRevoked" || type == "sessionChanged" || type == "remoteTasksChanged" ||
            type == "cloudDevicesChanged" || type == "syncChanged") {
            types.push_back(type);
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"sessionRevoked", "sessionChanged", "remoteTasksChanged",
                                               "cloudDevicesChanged", "syncChanged"}));
    EXPECT_TRUE(agent.state().at("credentials").is_null());
    // Signed out now: the device list answers as to anyone not signed in, and sends nothing.
    cloud.forget_requests();
    const auto listed = cloud_client_error(agent.call("agent.device.list"));
    EXPECT_EQ(cloud_client_member(listed, "code"), "unauthorized");
    // A caller who was never signed in gets no reason, and accountDisabled must not linger from
    // the ended session. Logout and favourites differ: without a session they answer with the
    // reason sessionExpired.
    EXPECT_EQ(cloud_client_member(listed, "reason"), "<none>");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(CloudClientProcess, RedirectsNeverCarryThePasswordOrTheTokensToAnotherOrigin) {
    CloudClientStandIn cloud;
    // Another loopback address: what a redirect planted on the path would point at.
    CloudStandIn elsewhere("127.0.0.2");
    ASSERT_FALSE(elsewhere.base_url.empty());
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    // "times" 1 lets the redirect answer once and then step aside. A redirect back to the same
    // path thus reaches the normal answer on the second try instead of going round in a loop.
    const auto redirect = [](const char* path, int status, const std::string& location) {
        return json::object{{"method", "POST"}, {"path", path}, {"times", 1}, {"status", status},
                            {"headers", json::object{{"Location", location}}}, {"body", json::object{}}};
    };

    // 307 and 308 are the statuses that tell a client to repeat the same method with the same
    // body, so following one would send the password along.
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        cloud.routes(json::array{redirect("/api/v1/auth/login", status, elsewhere.base_url + "/api/v1/auth/login")});
        const auto refused = agent.sign_in();
        EXPECT_FALSE(refused.as_object().contains("result")) << json::serialize(refused);
    }
    // Plain http on a LAN-like address: refused the same way, before anything is sent there.
    cloud.routes(json::array{redirect("/api/v1/auth/login", 308,
                                      "http://127.0.0.2:" + std::to_string(elsewhere.port) + "/plain/login")});
    EXPECT_FALSE(agent.sign_in().as_object().contains("result"));
    EXPECT_TRUE(agent.state().at("credentials").is_null());

    // Within the cloud's own origin a redirect is still followed, with its body.
    cloud.routes(json::array{redirect("/api/v1/auth/login", 307, cloud.base_url + "/api/v1/auth/login")});
    ASSERT_TRUE(agent.signed_in());
    ASSERT_TRUE(cloud.account_tasks_settled());

    cloud.expire_access();
    cloud.routes(json::array{redirect("/api/v1/auth/refresh", 308, elsewhere.base_url + "/api/v1/auth/refresh")});
    const auto renewal = agent.call("agent.auth.refreshProfile");
    EXPECT_FALSE(renewal.as_object().contains("result")) << json::serialize(renewal);
    // Shows that the renewal was really tried, so the failed call is due to the redirect and not
    // to an earlier stop. The exact number is left open.
    EXPECT_GE(cloud.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);

    // The unfiltered record is read on purpose: background requests must not have gone there
    // either. One check at the end covers the logins and the renewal together.
    EXPECT_TRUE(elsewhere.recorded().empty()) << read_file(elsewhere.record.string());
}

// The user's wish to sign out holds locally even when the cloud cannot be told. The caller still
// gets the connection error, marked retryable, but the credentials are already gone by then.
TEST(CloudClientProcess, LogoutOverADroppedConnectionStillEndsTheLocalSession) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    cloud.routes(json::array{json::object{{"path", "/api/v1/auth/logout"}, {"drop", true}}});

    const auto reply = agent.call("agent.auth.logout");
    const auto data = cloud_client_error(reply);
    EXPECT_EQ(cloud_client_member(data, "code"), "unavailable") << json::serialize(reply);
    EXPECT_EQ(cloud_client_member(data, "reason"), "cloudUnreachable");
    EXPECT_EQ(cloud_client_member(data, "retryable"), "true");
    const auto logout = cloud.requests_to("POST", "/api/v1/auth/logout").at(0);
    EXPECT_EQ(cloud_client_header(logout, "Authorization"), "Bearer at-1");
    // The refresh token goes in the body and the access token in the header, so both must be taken
    // from the session before it is cleared.
    EXPECT_EQ(logout.at("body"), json::value(R"({"refreshToken":"rt-1"})"));
    EXPECT_TRUE(agent.state().at("credentials").is_null());
    // The sign-in's own remote task list may still land before the sign-out (on a loaded machine
    // the first fetch answers late); what the sign-out publishes starts with its sessionChanged.
    auto types = agent.event_types({"sessionChanged", "remoteTasksChanged", "cloudDevicesChanged", "syncChanged"}, "syncChanged");
    // Everything before the first sessionChanged is dropped. If there is none, find() returns the
    // end, the list becomes empty and the comparison below fails as it should.
    types.erase(types.begin(), std::find(types.begin(), types.end(), "sessionChanged"));
    EXPECT_EQ(types, (std::vector<std::string>{"sessionChanged", "remoteTasksChanged", "cloudDevicesChanged", "syncChanged"}));

    // Signed out: a second sign-out sends nothing.
    cloud.forget_requests();
    EXPECT_EQ(cloud_client_member(cloud_client_error(agent.call("agent.auth.logout")), "reason"), "sessionExpired");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(CloudClientProcess, CloudErrorsMapOntoCodesAndReasons) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    struct Row {
        unsigned status;
        json::value body;  // a string is sent as it is
        const char* code;
        const char* reason;
        const char* retryable;
    };
    // The opening tags take 12 characters, so an excerpt of 200 ends after 188 of the 400 letters.
    // That puts the cut well inside the run of letters, where one character more or less shows.
    const std::string page = "<html><body>" + std::string(400, 'z') + "</body></html>";
    // The reason comes from the cloud's code, matched with its case: INVALID_CREDENTIALS gives
    // none. Some codes also decide the agent's code, as the three 403 rows show by ending up as
    // different errors, while 401 with an empty body and 429 with an HTML page get their reason
    // from the status alone. An array of two texts reads as code and message; an object naming
    // "code" twice yields no reason. Of these rows only 429, 500 and 503 are retryable.
    const Row rows[] = {
        {401, json::object{{"code", "invalid_credentials"}, {"message", "no"}}, "unauthorized", "invalidCredentials", "false"},
        {400, json::object{{"code", "INVALID_CREDENTIALS"}}, "invalidArgument", "<none>", "false"},
        {422, json::object{{"code", "invalid_code"}}, "invalidArgument", "invalidVerificationCode", "false"},
        {401, json::value(""), "unauthorized", "sessionExpired", "false"},
        {429, json::value(page), "unavailable", "rateLimited", "true"},
        {503, json::object{{"code", "maintenance"}, {"message", "later"}}, "unavailable", "<none>", "true"},
        {500, json::value(R"({"code":"x","code":"device_limit"})"), "unavailable", "<none>", "true"},
        {409, json::array{"device_limit", "too many"}, "conflict", "deviceLimit", "false"},
        {403, json::object{{"code", "registration_closed"}}, "unsupported", "registrationClosed", "false"},
        {403, json::object{{"code", "mail_not_configured"}}, "unavailable", "mailNotConfigured", "false"},
        {404, json::object{}, "notFound", "<none>", "false"},
        {418, json::object{{"code", "validation_error"}}, "invalidArgument", "<none>", "false"},
        {200, json::value("{} x"), "internal", "<none>", "false"},
        // A session answer lacking a member of the sign-in record stores nothing.
        {200, json::object{{"accessToken", "x"}, {"refreshToken", "y"}}, "internal", "<none>", "false"},
    };
    for (const auto& row : rows) {
        json::object rule{{"path", "/api/v1/auth/login"}, {"status", row.status}};
        // rawBody sends the text byte for byte, which is how a broken or empty body gets out.
        // Given as "body", the same text would be a JSON string value.
        if (row.body.is_string()) rule["rawBody"] = row.body;
        else rule["body"] = row.body;
        cloud.routes(json::array{rule});
        const auto reply = agent.sign_in();
        const auto data = cloud_client_error(reply);
        EXPECT_EQ(cloud_client_member(data, "code"), row.code) << row.status << " " << json::serialize(row.body);
        EXPECT_EQ(cloud_client_member(data, "reason"), row.reason) << row.status << " " << json::serialize(row.body);
        EXPECT_EQ(cloud_client_member(data, "retryable"), row.retryable) << row.status << " " << json::serialize(row.body);
    }
    // An HTML page is logged as an excerpt of 200 characters.
    EXPECT_TRUE(eventually([&] {
        const std::string log = agent.dirs.log();
        return log.find("VodaVuroz error body is not {code, message} JSON") != std::string::npos &&
               log.find(page.substr(0, 200)) != std::string::npos;
    })) << agent.dirs.log();
    // Checked only once the 200 characters have been found, since an excerpt that is not there yet
    // would make this pass for nothing. Both texts begin with the opening tags, so the longer one
    // cannot match somewhere inside the run of letters.
    EXPECT_EQ(agent.dirs.log().find(page.substr(0, 201)), std::string::npos);
    EXPECT_TRUE(agent.state().at("credentials").is_null());
}

// An answer the client cannot read, whatever method asked for it (not JSON, nested past the
// reader's depth, members of the wrong type, an HTML page, nothing at all), is the client's
// unreadable-answer error: not retryable, no reason, and logged as the cloud's "invalidResponse".
TEST(CloudClientProcess, UnreadableAnswersAreTheClientsUnreadableAnswerForEveryMethod) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    // Two hundred arrays inside one another are well-formed JSON, so only the reader's limit on
    // depth can turn them down.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const struct {
        const char* method;
        json::value params;
        const char* http;
        const char* path;
    } calls[] = {
        {"agent.auth.refreshProfile", nullptr, "GET", "/api/v1/me"},
        {"agent.profile.changeNickname", json::object{{"nickname", "Bo"}}, "PUT", "/api/v1/me/nickname"},
        {"agent.device.list", nullptr, "GET", "/api/v1/devices"},
        {"agent.device.rename", json::object{{"id", "d-1"}, {"name", "x"}}, "PATCH", "/api/v1/devices/d-1"},
        {"agent.pluginFavorite.list", nullptr, "GET", "/api/v1/plugins/favorites/counts"},
        {"agent.remote.list", nullptr, "GET", "/api/v1/tasks/remote"},
    };
    const struct {
        const char* what;
        std::string body;
    } bodies[] = {
        {"bad JSON", R"({"devices": [)"},
        {"deep nesting", deep},
        {"wrong types", R"({"id":7,"email":[],"devices":"none","tasks":{},"items":1,"revision":"x","counts":true,"favorites":3})"},
        {"HTML", "<!doctype html><html><body>gateway error</body></html>"},
        {"empty", ""},
    };
    for (const auto& body : bodies) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(body.what) + ": " + call.method);
            // The rule names method and path, so just the call under test gets the bad body and
            // the background requests keep their normal answers. The status is 200 throughout: it
            // is the reading that fails, not the request.
            cloud.routes(json::array{json::object{{"method", call.http}, {"path", call.path}, {"status", 200},
                                                  {"rawBody", body.body}}});
            const auto reply = agent.call(call.method, call.params);
            if (reply.as_object().contains("result")) {
                // Some methods answer nothing of the cloud's for an empty answer; none takes junk.
                EXPECT_EQ(std::string_view(body.what), "empty") << json::serialize(reply);
                continue;
            }
            const auto data = cloud_client_error(reply);
            EXPECT_EQ(cloud_client_member(data, "code"), "internal") << json::serialize(reply);
            EXPECT_EQ(cloud_client_member(data, "retryable"), "false") << json::serialize(reply);
            EXPECT_EQ(cloud_client_member(data, "reason"), "<none>") << json::serialize(reply);
        }
    }
    cloud.routes({});
    EXPECT_NE(agent.dirs.log().find("invalidResponse"), std::string::npos) << agent.dirs.log();
    // The client sees "internal" for an unexpected failure inside the agent too. The absence of
    // this log line shows that the errors above were the cloud client's own and not exceptions
    // that slipped through.
    EXPECT_EQ(agent.dirs.log().find("agent RPC internal error"), std::string::npos) << agent.dirs.log();
}

TEST(CloudClientProcess, AHungRequestIsCutAtTheRequestLimit) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    cloud.routes(json::array{json::object{{"path", "/api/v1/auth/code/send"}, {"hang", true}}});
    // The call is sent without waiting, because its reply comes only when the agent gives up on
    // the request.
    agent.client->send(R"({"jsonrpc":"2.0","id":900,"method":"agent.auth.sendCode","params":{"email":"a@b.c"}})");
    // Pings keep each read short while the cut is awaited.
    std::optional<json::value> reply;
    eventually(
        [&] {
            agent.call("system.ping");
            // A reply that arrives while another call is being waited for lands among the
            // notifications, so each ping may bring in the frame with id 900. The frames are told
            // apart by "id", which events do not carry.
            for (const auto& frame : agent.client->notifications) {
                if (frame.is_object() && frame.as_object().if_contains("id") && frame.at("id") == json::value(900)) reply = frame;
            }
            return reply.has_value();
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(reply.has_value());
    const auto data = cloud_client_error(*reply);
    EXPECT_EQ(cloud_client_member(data, "reason"), "cloudUnreachable") << json::serialize(*reply);
    EXPECT_EQ(cloud_client_member(data, "retryable"), "true");
}

TEST(CloudClientProcess, ProfileMethodsForwardTheirBodiesAndStoreTheProfile) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    cloud.forget_requests();

    struct Row {
        const char* method;
        json::value params;
        const char* http_method;
        const char* target;
        const char* body;  // as the cloud received it
    };
    // The methods treat their parameters differently. sendEmailCode drops them and sends an empty
    // body, sendNewEmailCode turns missing ones into "{}", changeNickname passes on even members
    // it does not know, in their order, and checkOriginId puts the number into the query.
    const Row rows[] = {
        {"agent.auth.refreshProfile", nullptr, "GET", "/api/v1/me", ""},
        {"agent.profile.sendEmailCode", json::object{{"x", 1}}, "POST", "/api/v1/me/email/code", ""},
        {"agent.profile.sendNewEmailCode", nullptr, "POST", "/api/v1/me/email/code/new", "{}"},
        {"agent.profile.changeNickname", json::object{{"nickname", "Bo"}, {"extra", 1}}, "PUT", "/api/v1/me/nickname",
         R"({"nickname":"Bo","extra":1})"},
        {"agent.profile.randomOriginId", nullptr, "GET", "/api/v1/me/origin-id/random", ""},
        {"agent.profile.checkOriginId", json::object{{"value", 42}}, "GET", "/api/v1/me/origin-id/check?value=42", ""},
        {"agent.profile.checkOriginId", json::object{{"value", -7}}, "GET", "/api/v1/me/origin-id/check?value=-7", ""},
    };
    for (const auto& row : rows) {
        cloud.forget_requests();
        const auto reply = agent.call(row.method, row.params);
        EXPECT_TRUE(reply.as_object().contains("result")) << row.method << " " << json::serialize(reply);
        const auto sent = cloud.requests();
        // Exactly one request per call: no renewal and no extra fetch of the profile. The header
        // check below, still "at-1", says the same about the token.
        ASSERT_EQ(sent.size(), 1u) << row.method;
        EXPECT_EQ(sent[0].at("method"), json::value(row.http_method)) << row.method;
        EXPECT_EQ(sent[0].at("target"), json::value(row.target)) << row.method;
        EXPECT_EQ(sent[0].at("body"), json::value(row.body)) << row.method;
        EXPECT_EQ(cloud_client_header(sent[0], "Authorization"), "Bearer at-1") << row.method;
    }
    // The stored session follows the changed nickname.
    EXPECT_EQ(agent.state().at("credentials").at("session").at("user").at("nickname"), json::value("Bo"));

    cloud.forget_requests();
    // Only integers that fit a signed 64-bit number are accepted. The text "42" and 4.5 are
    // refused, and so is 9223372036854775808, which is one more than the largest such number. It
    // goes through the parser because a C++ literal of that size has no signed type to take.
    for (const json::value& value : {json::value("42"), json::value(4.5), json::parse("9223372036854775808")}) {
        const auto refused = agent.call("agent.profile.checkOriginId", json::object{{"value", value}});
        EXPECT_EQ(cloud_client_member(cloud_client_error(refused), "field"), "value") << json::serialize(value);
    }
    EXPECT_TRUE(cloud.requests().empty());

    // The answer passes through unchanged; an answer that is not a profile stores nothing.
    cloud.routes(json::array{json::object{{"path", "/api/v1/me/nickname"}, {"status", 200}, {"body", json::object{{"nickname", "Cy"}}}}});
    const auto unreadable = agent.call("agent.profile.changeNickname", json::object{{"nickname", "Cy"}});
    // The cloud answers with 200 and the new nickname, but an object holding just that member is
    // not a full profile. The caller gets an error, and the stored nickname stays "Bo" rather than
    // being half updated.
    EXPECT_EQ(cloud_client_member(cloud_client_error(unreadable), "code"), "internal") << json::serialize(unreadable);
    EXPECT_EQ(agent.state().at("credentials").at("session").at("user").at("nickname"), json::value("Bo"));
}

TEST(CloudClientProcess, DeviceMethodsEncodeIdsAndKeepTheListInStep) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url, R"({"deviceId":"dev one&two","deviceName":"Desk","platform":"linux"})");
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    cloud.forget_requests();

    const auto listed = cloud_client_result(agent.call("agent.device.list"));
    ASSERT_TRUE(listed.is_object()) << json::serialize(listed);
    // The id holds a space and an ampersand on purpose: unescaped, the "&" would end the value and
    // start another parameter. The space is sent as "%20" and not as "+".
    EXPECT_EQ(cloud.requests().at(0).at("target"), json::value("/api/v1/devices?deviceId=dev%20one%26two"));
    const auto devices = listed.at("devices").as_array();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("isCurrent"), json::value(true));
    // The id for the later calls is taken from the cloud's list instead of being assumed equal to
    // the seeded deviceId.
    const std::string own_id(devices[0].at("id").as_string());

    // Parameters are checked before anything is sent.
    cloud.forget_requests();
    // The field named in the error tells which check refused the call: a missing name, a missing
    // id, and then a name of 65 characters.
    EXPECT_EQ(cloud_client_member(cloud_client_error(agent.call("agent.device.rename", json::object{{"id", own_id}})), "field"), "name");
    EXPECT_EQ(cloud_client_member(cloud_client_error(agent.call("agent.device.rename", json::object{{"name", "x"}})), "field"), "id");
    EXPECT_EQ(cloud_client_member(cloud_client_error(agent.call("agent.device.rename",
                                                                json::object{{"id", own_id}, {"name", std::string(65, 'n')}})),
                                  "field"),
              "name");
    EXPECT_TRUE(cloud.requests().empty());
    std::string twenty_two_byte;
    // Each round adds one character that takes two bytes in UTF-8, 20 characters in 40 bytes, to
    // show that a name outside ASCII is accepted.
    for (int i = 0; i < 20; ++i) twenty_two_byte += "\xC3\xA9";
    EXPECT_TRUE(agent.call("agent.device.rename", json::object{{"id", own_id}, {"name", twenty_two_byte}}).as_object().contains("result"));

    // Ids stay one path segment.
    cloud.forget_requests();
    // An unescaped "/" in the id would address a different route, so it must arrive as "%2F". The
    // replies are not looked at, since the id is made up and only the requests matter.
    agent.call("agent.device.delete", json::object{{"id", "a/b c"}});
    agent.call("agent.device.disconnect", json::object{{"id", "a/b c"}});
    const auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("method"), json::value("DELETE"));
    EXPECT_EQ(sent[0].at("target"), json::value("/api/v1/devices/a%2Fb%20c"));
    EXPECT_EQ(sent[1].at("method"), json::value("POST"));
    EXPECT_EQ(sent[1].at("target"), json::value("/api/v1/devices/a%2Fb%20c/disconnect"));

    // Deleting this device ends the session.
    agent.client->notifications.clear();
    // The same method with a foreign id, above, left the session alone. The agent has to recognise
    // its own id to end the session here.
    EXPECT_TRUE(agent.call("agent.device.delete", json::object{{"id", own_id}}).as_object().contains("result"));
    EXPECT_TRUE(agent.state().at("credentials").is_null());
    EXPECT_EQ(agent.event_types({"sessionChanged"}, "sessionChanged"), (std::vector<std::string>{"sessionChanged"}));
}

TEST(CloudClientProcess, RenamedDeviceNameLosesItsControlCharacters) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();
    ASSERT_TRUE(agent.signed_in());
    const auto listed = cloud_client_result(agent.call("agent.device.list"));
    const std::string own_id(listed.at("devices").at(0).at("id").as_string());

    // The name contains a line feed, a DEL and a tab. They are removed, not replaced by blanks, so
    // "Lab" and "PC" join up.
    const auto renamed = cloud_client_result(agent.call("agent.device.rename", json::object{{"id", own_id}, {"name", "Lab\nPC\x7F\t!"}}));
    ASSERT_TRUE(renamed.is_object()) << json::serialize(renamed);
    // The answer reaches the client cleaned, as every device name does, and so is the stored name.
    EXPECT_EQ(renamed.at("name"), json::value("LabPC!"));
    // Renaming the device the agent runs on changes the agent's own stored name too, and that is
    // the name its request headers are built from.
    EXPECT_EQ(agent.state().at("deviceName"), json::value("LabPC!"));

    // Every later request still goes out, with the cleaned name.
    cloud.forget_requests();
    EXPECT_TRUE(agent.call("agent.device.list").as_object().contains("result"));
    ASSERT_EQ(cloud.requests().size(), 1u);
    // A line feed cannot stand in a header value, so an uncleaned name would spoil every request
    // after the rename and not just this one.
    EXPECT_EQ(cloud_client_header(cloud.requests()[0], "X-Quorvale-Device-Name"), "LabPC!");
}

TEST(CloudClientProcess, PluginFavouritesListAndSet) {
    CloudClientStandIn cloud;
    CloudClientAgent agent(cloud.base_url);
    ASSERT_TRUE(agent.client) << agent.dirs.log();

    // Signed out: the public counts alone.
    const auto anonymous = cloud_client_result(agent.call("agent.pluginFavorite.list"));
    EXPECT_EQ(json::serialize(anonymous), R"({"counts":{"plugin.alpha":3,"plugin.beta":1},"mine":[],"signedIn":false})");
    // Signed out there is no request for the user's own favourites; "mine" is empty without
    // asking.
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud_client_header(cloud.requests()[0], "Authorization"), "<absent>");
    cloud.forget_requests();
    const auto refused = agent.call("agent.pluginFavorite.set", json::object{{"pluginId", "p"}, {"favorited", true}});
    EXPECT_EQ(cloud_client_member(cloud_client_error(refused), "reason"), "sessionExpired");
    // Setting a favourite without a session is refused before anything is sent, while listing
    // still works.
    EXPECT_TRUE(cloud.requests().empty());

    ASSERT_TRUE(agent.signed_in());
    cloud.forget_requests();
    const auto marked = cloud_client_result(agent.call("agent.pluginFavorite.set", json::object{{"pluginId", "my plugin/x"}, {"favorited", true}}));
    // The reply gives the plugin id as the caller wrote it; only the path sent to the cloud has it
    // escaped.
    EXPECT_EQ(json::serialize(marked), R"({"pluginId":"my plugin/x","favorited":true,"count":1})");
    const auto unmarked = cloud_client_result(agent.call("agent.pluginFavorite.set", json::object{{"pluginId", "plugin.beta"}, {"favorited", false}}));
    // plugin.beta was not among this user's favourites, so removing it leaves the public count at
    // 1. The call succeeds all the same, so repeating a removal does no harm.
    EXPECT_EQ(json::serialize(unmarked), R"({"pluginId":"plugin.beta","favorited":false,"count":1})");
    const auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("method"), json::value("PUT"));
    EXPECT_EQ(sent[0].at("target"), json::value("/api/v1/plugins/favorites/my%20plugin%2Fx"));
    EXPECT_EQ(sent[1].at("method"), json::value("DELETE"));

    const auto mine = cloud_client_result(agent.call("agent.pluginFavorite.list"));
    EXPECT_EQ(json::serialize(mine),
              R"({"counts":{"my plugin/x":1,"plugin.alpha":3,"plugin.beta":1},"mine":["my plugin/x"],"signedIn":true})");

    // A count that is not a non-negative integer fails the whole list.
    cloud.routes(json::array{json::object{{"path", "/api/v1/plugins/favorites/counts"}, {"status", 200},
                                          {"body", json::object{{"counts", json::object{{"a", -1}}}}}}});
    // The single bad entry, -1 for "a", is not skipped or read as 0: the caller gets an error and
    // no partial counts.
    EXPECT_EQ(cloud_client_member(cloud_client_error(agent.call("agent.pluginFavorite.list")), "code"), "internal");
}

}  // namespace
}  // namespace quorvale::e2e
