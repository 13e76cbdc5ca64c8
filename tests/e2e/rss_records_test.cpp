// RSS sources and items through the running agent and the stand-in engine: whatever members the
// engine adds or leaves out, clients of /rpc, the management API and MCP see exactly the declared
// members of a source (30) and of an item (12), in their order; and each surface drives the
// engine's RSS table (create, list, items, validate, refresh, delete).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tray_agent.hpp"

namespace quorvale::e2e {
namespace {

namespace json = boost::json;
using agent::gateway::testing::Headers;
using agent::gateway::testing::http_exchange;
using agent::gateway::testing::HttpReply;
using agent::gateway::testing::raw_request_text;
using agent::gateway::testing::WsTestClient;

constexpr std::string_view kRssToken = "rss-e2e-token-2718";

// Compared as a whole vector with the names read from a record, so an extra member, a missing one
// and two that changed places all fail the test. A member added to the source record has to be
// added here at the same position.
const std::vector<std::string> kRssSourceMembers = {
    "sourceId",      "providerId",      "providerConfig", "url",          "name",        "enabled",
    "autoDownload",  "startPaused",     "queueId",        "saveDir",      "intervalMinutes", "includePattern",
    "excludePattern", "useRegex",       "smartEpisode",   "sizeMinBytes", "sizeMaxBytes", "sendReferer",
    "notifyOnDownload", "maxPerFetch",  "cookies",        "userAgent",    "proxyUrl",    "lastFetchAt",
    "lastSuccessAt", "lastError",       "failCount",      "seeded",       "position",    "unreadCount"};

// Checked the same way as the source list. The engine's own items hold one member more, so this
// list describes what the agent passes on, not what the engine sends.
const std::vector<std::string> kRssItemMembers = {"sourceId", "guid",     "title",  "link",   "enclosureUrl",
                                                  "enclosureLength", "pubDate", "fetchedAt", "status", "taskId",
                                                  "episodeKey", "reason"};

// Boost.JSON objects iterate in insertion order, which for parsed text is the order on the wire;
// that is what lets the callers check order as well as presence. Anything but an object gives an
// empty list, so a comparison with a member list fails with its message instead of reading a wrong
// kind.
std::vector<std::string> rss_member_names(const json::value& record) {
    std::vector<std::string> names;
    if (!record.is_object()) return names;
    for (const auto& member : record.get_object()) names.emplace_back(member.key());
    return names;
}

// The first object anywhere inside `value` whose "type" is `type` and whose `member` is `expected`.
const json::value* rss_find_typed(const json::value& value, std::string_view type, std::string_view member,
                                  const json::value& expected) {
    // The search goes depth first and tests an object before its members, so an outer match wins
    // over one nested in it. This finds an engine message whatever envelope the agent wraps around
    // it. The pointer returned leads into `value` and is good only as long as that lives.
    if (value.is_object()) {
        const auto& object = value.get_object();
        const auto* tag = object.if_contains("type");
        const auto* key = object.if_contains(member);
        // Both members must be present in the same object: a matching type in one object and a
        // matching key in its child do not count together.
        if (tag != nullptr && *tag == json::value(type) && key != nullptr && *key == expected) return &value;
        for (const auto& entry : object) {
            if (const auto* found = rss_find_typed(entry.value(), type, member, expected)) return found;
        }
    } else if (value.is_array()) {
        for (const auto& element : value.get_array()) {
            if (const auto* found = rss_find_typed(element, type, member, expected)) return found;
        }
    }
    return nullptr;
}

// An agent linked to its engine, with the management API and MCP on and kRssToken as their key.
struct RssAgent : TrayAgent {
    // Zero means not usable. It becomes non-zero only after the engine is linked, and goes back to
    // zero if the settings patch is refused.
    std::uint16_t port = 0;

    // A constructor cannot use the ASSERT macros, so a failed step just leaves `port` at zero;
    // each test has to assert ready() before it calls anything else.
    RssAgent() : TrayAgent({.capabilities = {}}) {
        // Calls increment before use, so the first id sent from here is 11.
        next_id = 10;
        if (!engine_up()) return;
        port = dirs.wait_for_port();
        const json::value patched = client->call(
            ++next_id, "agent.gateway.patch",
            json::object{{"apiEnabled", true}, {"mcpEnabled", true}, {"userToken", std::string(kRssToken)}});
        // Without the patch the management API and MCP would not be on with this token, so a
        // refusal makes the whole agent not ready, even though its port is known.
        if (!patched.is_object() || !patched.as_object().contains("result")) port = 0;
    }
    bool ready() const { return port != 0; }

    // Gives back the whole reply, error replies included, for calls that are expected to fail;
    // rpc_result() builds on it for those that must succeed.
    json::value rpc(std::string_view method, json::value params = nullptr) {
        return client->call(++next_id, method, std::move(params));
    }
    // The result of a /rpc call, or null (and a failed test) for anything else.
    json::value rpc_result(std::string_view method, json::value params = nullptr) {
        const json::value reply = rpc(method, std::move(params));
        const json::value* result = reply.is_object() ? reply.get_object().if_contains("result") : nullptr;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one to
        // return. The caller gets null and must check the kind before reading members from it.
        EXPECT_NE(result, nullptr) << method << ": " << json::serialize(reply);
        // `result` points into the local `reply`, so the value is copied out before that goes
        // away.
        return result != nullptr ? *result : json::value(nullptr);
    }

    HttpReply api(const std::string& method, const std::string& target, const std::string& body = {}) const {
        const Headers headers = {{"authorization", std::string("Bearer ").append(kRssToken)}};
        return http_exchange(port, raw_request_text(method, target, "127.0.0.1:" + std::to_string(port), headers, body));
    }

    // The value a tool answered (its text parsed), or null with the reason in `failure`.
    json::value mcp_tool(const std::string& name, json::value arguments, std::string& failure) {
        // The tool call is a JSON-RPC request posted through api(), so it carries the same bearer
        // token as the management calls and takes its id from the counter /rpc uses.
        json::object call{{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", "tools/call"},
                          {"params", json::object{{"name", name}, {"arguments", std::move(arguments)}}}};
        const HttpReply reply = api("POST", "/mcp", json::serialize(call));
        // A call can fail at two levels: the HTTP status here, and below a 200 answer whose result
        // is marked as an error. Both end in null with the text in `failure`, which is left
        // untouched on success.
        if (reply.status != 200) {
            failure = std::to_string(reply.status) + " " + reply.body;
            return nullptr;
        }
        const json::value answer = json::parse(reply.body);
        const json::value& result = answer.at("result");
        if (result.at("isError").as_bool()) {
            failure = json::serialize(result);
            return nullptr;
        }
        // The tool's value travels as JSON text inside the first content element, so it is parsed
        // a second time after the envelope.
        return json::parse(result.at("content").at(0).at("text").as_string());
    }

    // The daemon part of the agent's snapshot.
    json::value daemon_snapshot() {
        const json::value snapshot = rpc_result("system.snapshot");
        if (!snapshot.is_object()) return nullptr;
        return snapshot.at("body").at("snapshot").at("daemon");
    }

    // The first engine message of `type` with `member` equal to `expected` that a /rpc client is
    // sent, read as it arrives; the frames before it are dropped.
    std::optional<json::value> engine_message(std::string_view type, std::string_view member, const json::value& expected) {
        // Bounds the wait by frames read, so a steady flow of unrelated events cannot keep the
        // test running forever.
        for (int frames = 0; frames < 2000; ++frames) {
            // Frames already queued are searched before the socket is read, so a message that came
            // in ahead of this call is still found. Frames passed over are gone: when two messages
            // are wanted, ask for them in the order they arrive.
            while (!client->notifications.empty()) {
                const json::value frame = std::move(client->notifications.front());
                client->notifications.pop_front();
                // `found` points into `frame`, which ends with this round; the optional returned
                // holds its own copy.
                if (const auto* found = rss_find_typed(frame, type, member, expected)) return *found;
            }
            json::value next = client->read_json();
            if (next.is_null()) return std::nullopt;
            // A new frame goes through the queue too, so the loop above is the one place that
            // searches.
            client->notifications.push_back(std::move(next));
        }
        return std::nullopt;
    }
};

TEST(RssRecords, EngineRecordsReachClientsWithExactlyTheirDeclaredMembers) {
    RssAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();

    // The engine keeps this source as written: three members, one of them unknown to the agent.
    const json::value created = agent.rpc_result(
        "daemon.rss.createSource",
        json::object{{"url", "https://feeds.example/few.xml"}, {"name", "Few"}, {"futureMember", json::array{1, "x"}}});
    // rpc_result() gives null on failure, and reading a member of null would throw, so the kind is
    // asserted first.
    ASSERT_TRUE(created.is_object()) << agent.dirs.log();
    const std::string source_id(created.at("sourceId").as_string());

    // Declared outside the lambda so that the last listing seen can be printed on failure and read
    // afterwards; `source` below refers into it.
    json::value sources;
    // Polled, since the create reply alone does not promise that the agent's snapshot already
    // holds the source.
    ASSERT_TRUE(eventually([&] {
        const json::value daemon = agent.daemon_snapshot();
        if (!daemon.is_object()) return false;
        sources = daemon.at("rssSources");
        return sources.is_array() && sources.get_array().size() == 1;
    })) << json::serialize(sources);
    const json::value& source = sources.get_array().at(0);
    EXPECT_EQ(rss_member_names(source), kRssSourceMembers) << json::serialize(source);
    EXPECT_EQ(source.at("sourceId"), json::value(source_id));
    EXPECT_EQ(source.at("url"), json::value("https://feeds.example/few.xml"));
    EXPECT_EQ(source.at("name"), json::value("Few"));
    // The create call gave none of the four members checked from here on, so their values were
    // filled in on the way to the snapshot.
    EXPECT_EQ(source.at("providerId"), json::value("rss"));
    EXPECT_EQ(source.at("enabled"), json::value(true));
    EXPECT_EQ(source.at("sendReferer"), json::value(true));
    EXPECT_EQ(source.at("intervalMinutes"), json::value(0));

    // The engine's items carry one member more ("feedTitle") than the item record declares.
    agent.rpc_result("daemon.rss.refreshSource", json::object{{"sourceId", source_id}});
    const auto changed = agent.engine_message("rssItemsChanged", "sourceId", json::value(source_id));
    ASSERT_TRUE(changed.has_value()) << agent.dirs.log();
    const json::array& items = changed->at("items").as_array();
    ASSERT_EQ(items.size(), 2u) << json::serialize(*changed);
    for (const auto& item : items) EXPECT_EQ(rss_member_names(item), kRssItemMembers) << json::serialize(item);
    EXPECT_EQ(changed->at("sourceId"), json::value(source_id));
    EXPECT_EQ(changed->at("notifyTitles"), (json::array{"Episode 1", "Episode 2"}));

    // The agent's own count of the source's item revisions follows the engine's message.
    ASSERT_TRUE(eventually([&] {
        const json::value daemon = agent.daemon_snapshot();
        // One refresh gives revision 1. The whole object is compared, so an entry for any other
        // source would fail as well.
        return daemon.is_object() && daemon.at("rssItemRevisions") == json::value(json::object{{source_id, 1}});
    })) << json::serialize(agent.daemon_snapshot());
}

// All three surfaces work on one table, so the expected sizes depend on the order of the steps:
// the API and /rpc creations make two sources, the API delete leaves one, the MCP add makes two
// again, and the MCP remove and the /rpc delete empty it.
TEST(RssRecords, ManagementApiMcpAndRpcDriveTheEnginesRssTable) {
    RssAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.dirs.log();

    // Management API: create with only a url, list, refresh, items, validate, delete.
    const HttpReply created = agent.api("POST", "/api/v1/rss", R"({"url":"https://feeds.example/api.xml"})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string api_id(json::parse(created.body).at("sourceId").as_string());
    // A source given over /rpc with an unknown member is listed without it.
    const std::string rpc_id(agent
                                 .rpc_result("daemon.rss.createSource",
                                             json::object{{"url", "https://feeds.example/rpc.xml"}, {"extra", true}})
                                 .at("sourceId")
                                 .as_string());

    const HttpReply listed = agent.api("GET", "/api/v1/rss");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json::value list = json::parse(listed.body);
    ASSERT_EQ(list.as_array().size(), 2u) << listed.body;
    for (const auto& source : list.as_array()) EXPECT_EQ(rss_member_names(source), kRssSourceMembers) << listed.body;
    // Sources are listed in the order they were created, whichever surface created them.
    EXPECT_EQ(list.at(0).at("sourceId"), json::value(api_id));
    EXPECT_EQ(list.at(1).at("sourceId"), json::value(rpc_id));

    EXPECT_EQ(agent.api("POST", "/api/v1/rss/" + api_id + "/refresh").status, 200u);
    const HttpReply items = agent.api("GET", "/api/v1/rss/" + api_id + "/items");
    ASSERT_EQ(items.status, 200u) << items.body;
    const json::value item_list = json::parse(items.body);
    ASSERT_EQ(item_list.as_array().size(), 2u) << items.body;
    for (const auto& item : item_list.as_array()) EXPECT_EQ(rss_member_names(item), kRssItemMembers) << items.body;
    EXPECT_EQ(item_list.at(0).at("enclosureUrl"), json::value("https://feeds.example/api.xml/1.bin"));

    const HttpReply validated = agent.api("POST", "/api/v1/rss/validate", R"({"url":"https://feeds.example/new.xml"})");
    ASSERT_EQ(validated.status, 200u) << validated.body;
    const json::value validation = json::parse(validated.body);
    EXPECT_EQ(rss_member_names(validation), (std::vector<std::string>{"url", "feedTitle", "items", "error"}));
    EXPECT_EQ(validation.at("feedTitle"), json::value("Feed at https://feeds.example/new.xml"));
    ASSERT_EQ(validation.at("items").as_array().size(), 2u);
    EXPECT_EQ(rss_member_names(validation.at("items").at(1)), kRssItemMembers);
    const HttpReply not_a_feed = agent.api("POST", "/api/v1/rss/validate", R"({"url":"ftp://feeds.example/x"})");
    // A refused address is still a 200 answer; the refusal is told in the record's "error" member.
    EXPECT_EQ(not_a_feed.status, 200u);
    EXPECT_EQ(json::parse(not_a_feed.body).at("error"), json::value("not a feed address")) << not_a_feed.body;

    EXPECT_EQ(agent.api("DELETE", "/api/v1/rss/" + api_id).status, 200u);
    // A deleted source answers 404 here, not an empty list.
    EXPECT_EQ(agent.api("GET", "/api/v1/rss/" + api_id + "/items").status, 404u);

    // MCP: add, list, remove.
    std::string failure;
    const json::value added = agent.mcp_tool("rss_add", json::object{{"url", "https://feeds.example/mcp.xml"}}, failure);
    ASSERT_TRUE(added.is_object()) << failure;
    const std::string mcp_id(added.at("sourceId").as_string());
    const json::value mcp_list = agent.mcp_tool("rss_list", json::object{}, failure);
    ASSERT_TRUE(mcp_list.is_object()) << failure;
    const json::array& mcp_sources = mcp_list.at("sources").as_array();
    ASSERT_EQ(mcp_sources.size(), 2u) << json::serialize(mcp_list);
    for (const auto& source : mcp_sources) EXPECT_EQ(rss_member_names(source), kRssSourceMembers);
    // The /rpc source is still at index 0, so the one just added over MCP comes second.
    EXPECT_EQ(mcp_sources.at(1).at("url"), json::value("https://feeds.example/mcp.xml"));
    const json::value removed = agent.mcp_tool("rss_remove", json::object{{"sourceId", mcp_id}}, failure);
    EXPECT_EQ(removed, (json::object{{"removed", mcp_id}})) << failure;

    // /rpc straight to the engine: validate, refresh and items, delete, list.
    const json::value rpc_validation =
        agent.rpc_result("daemon.rss.validate", json::object{{"url", "https://feeds.example/rpc-check.xml"}});
    EXPECT_EQ(rpc_validation.at("error"), json::value(""));
    const auto validated_message =
        agent.engine_message("rssFeedValidated", "url", json::value("https://feeds.example/rpc-check.xml"));
    ASSERT_TRUE(validated_message.has_value()) << agent.dirs.log();
    EXPECT_EQ(validated_message->at("feedTitle"), json::value("Feed at https://feeds.example/rpc-check.xml"));
    for (const auto& item : validated_message->at("items").as_array()) EXPECT_EQ(rss_member_names(item), kRssItemMembers);

    agent.rpc_result("daemon.rss.refreshSource", json::object{{"sourceId", rpc_id}});
    EXPECT_EQ(agent.rpc_result("daemon.rss.getItems", json::object{{"sourceId", rpc_id}}).as_array().size(), 2u);
    agent.rpc_result("daemon.rss.deleteSource", json::object{{"sourceId", rpc_id}});
    // The empty list also shows that none of the validated addresses was kept as a source.
    EXPECT_EQ(agent.rpc_result("daemon.rss.listSources", json::object{}), json::value(json::array{}));
    // Uses rpc() because an error is the expected answer; rpc_result() would fail the test on it.
    const json::value missing = agent.rpc("daemon.rss.deleteSource", json::object{{"sourceId", rpc_id}});
    EXPECT_TRUE(missing.as_object().contains("error")) << json::serialize(missing);
    EXPECT_EQ(agent.api("GET", "/api/v1/rss").body, "[]");
}

}  // namespace
}  // namespace quorvale::e2e
