// The RSS, plugin and market routes, through the router over the fake host.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "resource_test_support.hpp"

namespace quorvale::api {
namespace {

using namespace testing;

// A source with every member at its default but the ones given, as the engine receives it.
std::string full_source(std::string_view source_id, std::string_view url, std::string_view interval = "0") {
    // Doubled braces give literal ones in fmt, and the single pairs take the arguments. The
    // interval is text put in without quotes, so it comes out as a JSON number. Not every default
    // is zero or empty: the provider is `rss`, and `enabled`, `autoDownload`, `sendReferer` and
    // `notifyOnDownload` are true. The result is compared as text, so a change to a default or to
    // the member order must be made here as well.
    return fmt::format(
        R"({{"sourceId":"{}","providerId":"rss","providerConfig":"","url":"{}","name":"","enabled":true,)"
        R"("autoDownload":true,"startPaused":false,"queueId":"","saveDir":"","intervalMinutes":{},"includePattern":"",)"
        R"("excludePattern":"","useRegex":false,"smartEpisode":false,"sizeMinBytes":0,"sizeMaxBytes":0,)"
        R"("sendReferer":true,"notifyOnDownload":true,"maxPerFetch":0,"cookies":"","userAgent":"","proxyUrl":"",)"
        R"("lastFetchAt":0,"lastSuccessAt":0,"lastError":"","failCount":0,"seeded":false,"position":0,"unreadCount":0}})",
        source_id, url, interval);
}

// The whole record is compared, so a member that is dropped, renamed or given another default on
// the way to the host fails the test.
TEST(ResourceRssTest, SourcesGoToTheEngineWithAllThirtyMembers) {
    ResourceRig rig;
    const std::string ok = R"({"success":true,"message":"ok"})";
    const std::string prefix = R"({"success":false,"message":"invalid rss source payload: )";
    // Creating needs a url that is not blank, while an update accepts an empty one. In the update,
    // the outer `sourceId` comes from the path and the source inside keeps the client's `other`.
    // The array `["","rss"]` has two elements but reports length 3: `providerConfig` at place 2
    // falls back to its default, and `url` at place 3 is the first member that has none. The
    // escaped blank in `s%201` reaches the host decoded.
    rig.check({
        {"only a url", "POST", "/api/v1/rss", R"({"url":"http://feed/"})", 200, R"({"sourceId":"source-new"})",
         {"create_rss_source " + full_source("", "http://feed/")}},
        {"client's own id and blanks kept", "POST", "/api/v1/rss", R"({"url":" http://feed/ ","sourceId":"mine","intervalMinutes":-1})",
         200, R"({"sourceId":"source-new"})", {"create_rss_source " + full_source("mine", " http://feed/ ", "-1")}},
        {"blank url", "POST", "/api/v1/rss", "{\"url\":\" \\t\\n\"}", 400, R"({"success":false,"message":"url is required"})", {}},
        {"no url", "POST", "/api/v1/rss", "{}", 400, prefix + R"(missing field `url` at line 1 column 2"})", {}},
        {"empty body", "POST", "/api/v1/rss", "", 400, prefix + R"(EOF while parsing a value at line 1 column 0"})", {}},
        {"two objects", "POST", "/api/v1/rss", R"({"url":"u"}{"url":"v"})", 400,
         prefix + R"(trailing characters at line 1 column 12"})", {}},
        {"array stopping before url", "POST", "/api/v1/rss", R"(["","rss"])", 400,
         prefix + R"(invalid length 3, expected struct RssSourceDto with 30 elements at line 1 column 10"})", {}},
        {"update: path id wins, empty url passes", "PUT", "/api/v1/rss/s1", R"({"url":"","sourceId":"other"})", 200, ok,
         {R"(update_rss_source {"sourceId":"s1","source":)" + full_source("other", "") + "}"}},
        {"delete", "DELETE", "/api/v1/rss/s1", "", 200, ok, {R"(delete_rss_source {"sourceId":"s1"})"}},
        {"refresh", "POST", "/api/v1/rss/s%201/refresh", "", 200, ok, {R"(refresh_rss_source {"sourceId":"s 1"})"}},
    });
    // One past the largest 32-bit number, text in place of a flag, and a bare number. The prefix
    // shows that each was refused while reading and not by the check for a blank url.
    for (std::string body : {R"({"url":"u","intervalMinutes":2147483648})", R"({"url":"u","enabled":"yes"})", "7"}) {
        const auto refused = rig.send("POST", "/api/v1/rss", body);
        EXPECT_EQ(refused.status, 400u) << body;
        EXPECT_TRUE(refused.body.starts_with(prefix)) << refused.body;
    }
}

TEST(ResourceRssTest, ListedSourcesAreWrittenWhole) {
    ResourceRig rig;
    rig.check({{"no sources", "GET", "/api/v1/rss", "", 200, "[]", {"list_rss_sources"}}});
    // Sources with only two members set are written with the same defaults that a read source
    // gets, which lets full_source serve for both directions.
    rig.host->rss_sources = {protocol::RssSourceDto{.source_id = "s2", .url = "b"},
                             protocol::RssSourceDto{.source_id = "s1", .url = "a"}};
    rig.check({{"every member, the engine's order", "GET", "/api/v1/rss", "", 200,
                "[" + full_source("s2", "b") + "," + full_source("s1", "a") + "]", {"list_rss_sources"}}});
}

// The fake host's items and validation answer are changed between the checks, so the order of the
// blocks matters.
TEST(ResourceRssTest, ItemsActionsAndValidation) {
    ResourceRig rig;
    // Every numeric member has a different value, so two swapped in the output would show. The
    // length of -1 must keep its sign.
    const RssItemDto item{.source_id = "s1", .guid = "g1", .title = "T", .link = "", .enclosure_url = "e",
                          .enclosure_length = -1, .pub_date = 2, .fetched_at = 3, .status = 4, .task_id = "",
                          .episode_key = "", .reason = ""};
    const std::string item_json =
        R"({"sourceId":"s1","guid":"g1","title":"T","link":"","enclosureUrl":"e","enclosureLength":-1,"pubDate":2,)"
        R"("fetchedAt":3,"status":4,"taskId":"","episodeKey":"","reason":""})";
    const std::string ok = R"({"success":true,"message":"ok"})";
    rig.check({{"no items", "GET", "/api/v1/rss/s1/items", "", 200, "[]", {R"(rss_items {"sourceId":"s1"})"}}});
    // The same item twice must come back twice: the route does not remove repeats.
    rig.host->rss_item_list = {item, item};
    // The error is part of the answer and not a failure of the call, so the reply stays 200 and
    // carries it as data.
    rig.host->validation = RssValidateResponse{.url = "http://feed/", .feed_title = "", .items = {}, .error = "no feed"};
    // An action needs `action`, but a missing `guid` is sent on as an empty string. Validation
    // reads only its own members, so a client may post a whole source and `name` and `enabled` are
    // skipped. A missing url fails in the reader with a position, a blank one in the route's check
    // without it.
    rig.check({
        {"items, whole array", "GET", "/api/v1/rss/s1/items", "", 200, "[" + item_json + "," + item_json + "]",
         {R"(rss_items {"sourceId":"s1"})"}},
        {"action without guid", "POST", "/api/v1/rss/s1/items/action", R"({"action":"x"})", 200, ok,
         {R"(rss_item_action {"sourceId":"s1","guid":"","action":"x"})"}},
        {"action missing", "POST", "/api/v1/rss/s1/items/action", R"({"guid":"g1"})", 400,
         R"({"success":false,"message":"invalid rss item action payload: missing field `action` at line 1 column 13"})", {}},
        {"validate, engine's error passed on", "POST", "/api/v1/rss/validate",
         R"({"url":"http://feed/","name":"whole source","enabled":true})", 200,
         R"({"url":"http://feed/","feedTitle":"","items":[],"error":"no feed"})",
         {R"(validate_rss {"providerId":"rss","providerConfig":"","url":"http://feed/","cookies":"","userAgent":"","proxyUrl":""})"}},
        {"validate without url", "POST", "/api/v1/rss/validate", "{}", 400,
         R"({"success":false,"message":"invalid rss validate payload: missing field `url` at line 1 column 2"})", {}},
        {"validate blank url", "POST", "/api/v1/rss/validate", R"({"url":" "})", 400,
         R"({"success":false,"message":"url is required"})", {}},
    });
    rig.host->validation.items = {item};
    // An empty string given by position is a value: `providerId` goes out empty here, where an
    // absent one became `rss` above.
    rig.check({{"validate with items", "POST", "/api/v1/rss/validate", R"(["", "", "u"])", 200,
                R"({"url":"http://feed/","feedTitle":"","items":[)" + item_json + R"(],"error":"no feed"})",
                {R"(validate_rss {"providerId":"","providerConfig":"","url":"u","cookies":"","userAgent":"","proxyUrl":""})"}}});
}

// Each successful install makes two host calls in a fixed order: the install, which gives the
// identity, then the question about missing components for that identity.
TEST(ResourcePluginsTest, InstallRepliesCarryTheMissingComponentsOnce) {
    ResourceRig rig;
    rig.host->installed_identity = "dev.plugin";
    // The entry is set once for the whole test. The first reply uses it up, so the later rows
    // expect an empty list under the same identity.
    rig.host->missing_components["dev.plugin"] = {"ffmpeg", "aria"};
    const std::string missing_call = R"(plugin_missing_components {"identity":"dev.plugin"})";
    // Package bytes are not read by the route, so even an empty package is passed on; its call
    // shows as the bare operation name because the rig adds no blank for empty arguments. An empty
    // `dirPath` is passed on too, and only a missing one is refused. For the market, `version` is
    // read and checked but does not reach the host, which gets `pluginId` alone.
    rig.check({
        {"package bytes as they came", "POST", "/api/v1/plugins/install", "PK\x03\x04", 200,
         R"({"identity":"dev.plugin","missingComponents":["ffmpeg","aria"]})", {"install_plugin PK\x03\x04", missing_call}},
        {"taken once", "POST", "/api/v1/plugins/install", "", 200, R"({"identity":"dev.plugin","missingComponents":[]})",
         {"install_plugin", missing_call}},
        {"development directory", "POST", "/api/v1/plugins/install-dev", R"({"dirPath":""})", 200,
         R"({"identity":"dev.plugin","missingComponents":[]})", {R"(install_dev_plugin {"dirPath":""})", missing_call}},
        {"no directory", "POST", "/api/v1/plugins/install-dev", "{}", 400,
         R"({"success":false,"message":"invalid payload: missing field `dirPath` at line 1 column 2"})", {}},
        {"market by id alone", "POST", "/api/v1/market/install", R"({"pluginId":"p","version":"1.0"})", 200,
         R"({"identity":"dev.plugin","missingComponents":[]})", {R"(market_install {"pluginId":"p"})", missing_call}},
        {"market null version, array form", "POST", "/api/v1/market/install", R"(["p",null])", 200,
         R"({"identity":"dev.plugin","missingComponents":[]})", {R"(market_install {"pluginId":"p"})", missing_call}},
        {"market empty array", "POST", "/api/v1/market/install", "[]", 400,
         R"({"success":false,"message":"invalid payload: invalid length 0, expected struct MarketInstallRequest with 2 elements at line 1 column 2"})",
         {}},
    });
    // `version` may be left out or null but not a number, `pluginId` is required, and a third
    // element is too many for a record of two.
    for (std::string body : {R"({"pluginId":"p","version":5})", R"({"version":"2.0"})", R"(["p",null,1])"}) {
        const auto refused = rig.send("POST", "/api/v1/market/install", body);
        EXPECT_EQ(refused.status, 400u) << body;
        EXPECT_TRUE(refused.body.starts_with(R"({"success":false,"message":"invalid payload: )")) << refused.body;
    }
    // Set after the successful installs, which use the same operation.
    rig.host->failures.emplace("install_plugin", ApiHostError::bad_request("plugin package rejected: daemon blob upload rejected with HTTP 413"));
    // A failed install gives no identity to ask about, so the second call must not happen. The
    // reply's status follows the kind of error, 400, and not the 413 that stands in its text.
    rig.check({{"rejected package, no second call", "POST", "/api/v1/plugins/install", "x", 400,
                R"({"success":false,"message":"plugin package rejected: daemon blob upload rejected with HTTP 413"})",
                {"install_plugin x"}}});
}

TEST(ResourcePluginsTest, SwitchSettingsAuthAndRemove) {
    ResourceRig rig;
    const std::string ok = R"({"success":true,"message":"ok"})";
    // The members not set here are the ones the reply must show as null or, for `message`, as an
    // empty string.
    rig.host->auth_answer = PluginAuthResponse{.status = "pending", .session_id = "s9"};
    // Settings are a free text map, so a repeated key keeps its last value and an empty map is
    // still sent. For auth, the identity in the body is replaced by the one in the path: `other`
    // is sent and the host sees `p1`. It still takes the first place in the array form, so `["x"]`
    // fills only the identity and stops before `action`.
    rig.check({
        {"no plugins", "GET", "/api/v1/plugins", "", 200, "[]", {"list_plugins"}},
        {"switch off, unknown member skipped", "PUT", "/api/v1/plugins/p1/enabled", R"({"enabled":false,"extra":1})", 200, ok,
         {R"(set_plugin_enabled {"identity":"p1","enabled":false})"}},
        {"switch by text", "PUT", "/api/v1/plugins/p1/enabled", R"({"enabled":"true"})", 400,
         R"({"success":false,"message":"invalid payload: invalid type: string \"true\", expected a boolean at line 1 column 17"})",
         {}},
        {"settings, last repeat wins", "PUT", "/api/v1/plugins/p1/settings", R"({"a":"1","a":"2"})", 200, ok,
         {R"(update_plugin_settings {"identity":"p1","entries":{"a":"2"}})"}},
        {"empty settings", "PUT", "/api/v1/plugins/p1/settings", "{}", 200, ok,
         {R"(update_plugin_settings {"identity":"p1","entries":{}})"}},
        {"auth acts on the path's plugin", "POST", "/api/v1/plugins/p1/auth", R"({"identity":"other","action":"begin"})", 200,
         R"({"status":"pending","sessionId":"s9","challenge":null,"challengeType":null,"message":"","authRef":null})",
         {R"(plugin_auth {"identity":"p1","action":"begin","site":"","authRef":"","sessionId":"","input":""})"}},
        {"auth without action", "POST", "/api/v1/plugins/p1/auth", R"({"site":"s"})", 400,
         R"({"success":false,"message":"invalid payload: missing field `action` at line 1 column 12"})", {}},
        {"auth array stops before action", "POST", "/api/v1/plugins/p1/auth", R"(["x"])", 400,
         R"({"success":false,"message":"invalid payload: invalid length 1, expected struct PluginAuthRequest with 6 elements at line 1 column 5"})",
         {}},
        {"uninstall", "DELETE", "/api/v1/plugins/p1", "", 200, ok, {R"(uninstall_plugin {"identity":"p1"})"}},
    });
    // A setting that is not a string, an array where only an object will do, and null for a plain
    // string member.
    for (std::string body : {R"({"proxy":5})", R"(["a"])", R"({"site":null,"action":"a"})"}) {
        // The route is picked from the body's own text: only the auth body contains the word
        // `action`. The method on the next line uses the same test, and the two must stay in step.
        const std::string target = body.find("action") != std::string::npos ? "/api/v1/plugins/p1/auth" : "/api/v1/plugins/p1/settings";
        const auto method = body.find("action") != std::string::npos ? "POST" : "PUT";
        const auto refused = rig.send(method, target, body);
        EXPECT_EQ(refused.status, 400u) << body;
        EXPECT_TRUE(refused.body.starts_with(R"({"success":false,"message":"invalid payload: )")) << refused.body;
    }
    // Added after the successful uninstall above, because the failure would hit that row as well.
    rig.host->failures.emplace("uninstall_plugin", ApiHostError::not_found());
    rig.check({{"unknown plugin", "DELETE", "/api/v1/plugins/zz", "", 404, R"({"success":false,"message":"not found"})",
                {R"(uninstall_plugin {"identity":"zz"})"}}});
}

TEST(ResourcePluginsTest, ListsPassTheEnginesRecordsThrough) {
    ResourceRig rig;
    protocol::PluginDto plugin;
    plugin.identity = "p1";
    plugin.enabled = false;
    std::string plugin_json = "[";
    // The expected text comes from the record's own writer, which appends to the string. The test
    // thus checks that the route passes the record through whole, and need not change when a
    // member is added.
    plugin.write_json(plugin_json);
    plugin_json += "]";
    // The sequence is the largest unsigned 64-bit number, 2^64 - 1. Passing through a signed
    // integer or a double would change its digits.
    const MarketEntryDto yanked{.plugin_id = "m", .version = "9", .sequence = 18446744073709551615u, .content_hash = "h",
                                .min_app_version = "99.0", .yanked = "withdrawn"};
    rig.host->plugins = {plugin};
    rig.host->market = {yanked};
    // A withdrawn entry that asks for a high app version is still listed, so the route does not
    // filter. Its empty lists are written as `[]` and not left out.
    rig.check({
        {"plugins", "GET", "/api/v1/plugins", "", 200, plugin_json, {"list_plugins"}},
        {"market, empty lists written", "GET", "/api/v1/market", "", 200,
         R"([{"pluginId":"m","version":"9","sequence":18446744073709551615,"contentHash":"h","minAppVersion":"99.0",)"
         R"("name":"","description":"","author":"","homepage":"","mirrors":[],"publishTime":"","yanked":"withdrawn",)"
         R"("tags":[],"permissions":[],"networkHosts":[]}])",
         {"market_list"}},
    });
    // Emptying the list shows that no entries give an empty array and a 200, not an error.
    rig.host->market.clear();
    rig.check({{"empty market", "GET", "/api/v1/market", "", 200, "[]", {"market_list"}}});
}

}  // namespace
}  // namespace quorvale::api
