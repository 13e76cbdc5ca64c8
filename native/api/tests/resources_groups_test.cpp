// The site-login, resolve preview and group routes, through the router over the fake host.
#include <gtest/gtest.h>

#include "resource_test_support.hpp"

namespace quorvale::api {
namespace {

using namespace testing;

// The list and save replies hold only `site` and `user`. The recorded calls do show the password,
// because the host needs it to save the login.
TEST(ResourceSiteAuthTest, ListSaveAndDeleteNeverShowAPassword) {
    ResourceRig rig;
    const std::string ok_deleted = R"({"success":true,"message":"deleted"})";
    // The empty list has to be checked before the logins are set on the host. It is written as
    // `[]`.
    rig.check({{"no logins", "GET", "/api/v1/site-auth", "", 200, "[]", {"list_site_auth"}}});
    // The sites are deliberately out of alphabetical order, so a route that sorted them would fail
    // the next row.
    rig.host->site_logins = {{.site = "b.example", .user = "bob"}, {.site = "a.example", .user = "al"}};
    // The save reply comes from the host's answer and does not echo the request, hence
    // `saved.example` for a request that named `s`. An empty password is a value and is passed on,
    // while a missing one is refused at the closing brace, column 23. Undeclared `x` is dropped
    // and the members reach the host in a fixed order, whichever order or form the client used.
    // Refused bodies make no call.
    rig.check({
        {"two logins in the engine's order", "GET", "/api/v1/site-auth", "", 200,
         R"([{"site":"b.example","user":"bob"},{"site":"a.example","user":"al"}])", {"list_site_auth"}},
        {"save answers the engine's entry", "PUT", "/api/v1/site-auth", R"({"pass":"","user":"u","site":"s","x":1})", 200,
         R"({"site":"saved.example","user":"saved-user"})", {R"(save_site_auth {"site":"s","user":"u","pass":""})"}},
        {"save array form", "PUT", "/api/v1/site-auth", R"(["s","u","p"])", 200,
         R"({"site":"saved.example","user":"saved-user"})", {R"(save_site_auth {"site":"s","user":"u","pass":"p"})"}},
        {"save without members", "PUT", "/api/v1/site-auth", "{}", 400,
         R"({"success":false,"message":"invalid site auth payload: missing field `site` at line 1 column 2"})", {}},
        {"save without pass", "PUT", "/api/v1/site-auth", R"({"site":"s","user":"u"})", 400,
         R"({"success":false,"message":"invalid site auth payload: missing field `pass` at line 1 column 23"})", {}},
        {"delete", "DELETE", "/api/v1/site-auth/a.example", "", 200, ok_deleted, {R"(delete_site_auth {"site":"a.example"})"}},
        {"unknown site", "GET", "/api/v1/site-auth/none.example", "", 404, R"({"success":false,"message":"not found"})",
         {R"(get_site_auth {"site":"none.example"})"}},
    });
    // The failures are set only now because the rows above need the same two operations to
    // succeed.
    rig.host->failures.emplace("delete_site_auth", ApiHostError::not_found());
    rig.host->failures.emplace("list_site_auth", ApiHostError::internal("invalid daemon result"));
    // A failing operation is still recorded, so each row expects its call together with the error
    // reply.
    rig.check({
        {"delete refused", "DELETE", "/api/v1/site-auth/x", "", 404, R"({"success":false,"message":"not found"})",
         {R"(delete_site_auth {"site":"x"})"}},
        {"unreadable list", "GET", "/api/v1/site-auth", "", 500, R"({"success":false,"message":"invalid daemon result"})",
         {"list_site_auth"}},
    });
}

// This test does not use the rig's check, which expects data replies to have no cache-control. The
// reply here is data and must still carry no-store, because it holds the password.
TEST(ResourceSiteAuthTest, TheOneLoginWithItsPasswordIsNeverCached) {
    ResourceRig rig;
    // The space in the site and the quote in the password test the path decoding and the JSON
    // escaping in one request.
    rig.host->site_login = SiteAuthCredentialDto{.site = "a b", .user = "al", .pass = "s3cret\""};
    const auto response = rig.send("GET", "/api/v1/site-auth/a%20b");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"site":"a b","user":"al","pass":"s3cret\""})");
    EXPECT_EQ(header_value(response, "content-type"), "application/json");
    EXPECT_EQ(header_value(response, "cache-control"), "no-store");
    // The site reaches the host decoded, and the full list of calls shows that it was asked just
    // once.
    EXPECT_EQ(rig.calls(), std::vector<std::string>{R"(get_site_auth {"site":"a b"})"});
}

TEST(ResourcePreviewTest, PreviewPassesTheRequestAndTheAnswerThrough) {
    ResourceRig rig;
    // One value is given at each level, down to a variant inside an item, so the reply shows the
    // nesting and member order of the whole answer.
    rig.host->preview = protocol::ResolvePreviewResponse{
        .name = "Album", .source_url = "http://s/", .error = "", .items = {{.id = "i1", .name = "n", .path = "p", .size = 5,
                                                                           .variants = {{.id = "v", .label = "HD", .size = 9}}}}};
    // The blanks around the url are kept: the route checks that something other than blanks is
    // there but sends the text untrimmed. Members the client left out are sent with their empty
    // defaults.
    const std::string sent = R"(resolve_preview {"url":" http://s/ ","cookies":"","referrer":"","userAgent":"","extraHeaders":{}})";
    const std::string prefix = R"({"success":false,"message":"invalid resolve preview payload: )";
    // Two different refusals meet here. A body that cannot be read gets the prefix and a position,
    // while a url of only blanks reads well and is then refused by the route with a bare message.
    // The array form may stop after `url`, its first member, but an empty array misses it and
    // reports length 0. None of the refused rows reaches the host.
    rig.check({
        {"answer in member order", "POST", "/api/v1/resolve/preview", R"({"url":" http://s/ ","other":[1]})", 200,
         R"({"name":"Album","sourceUrl":"http://s/","error":"","items":[{"id":"i1","name":"n","path":"p","size":5,)"
         R"("variants":[{"id":"v","label":"HD","size":9}]}]})",
         {sent}},
        {"array form", "POST", "/api/v1/resolve/preview", R"([" http://s/ "])", 200,
         R"({"name":"Album","sourceUrl":"http://s/","error":"","items":[{"id":"i1","name":"n","path":"p","size":5,)"
         R"("variants":[{"id":"v","label":"HD","size":9}]}]})",
         {sent}},
        {"blank url", "POST", "/api/v1/resolve/preview", R"({"url":" \n"})", 400,
         R"({"success":false,"message":"url is required"})", {}},
        {"no url", "POST", "/api/v1/resolve/preview", "{}", 400, prefix + R"(missing field `url` at line 1 column 2"})", {}},
        {"empty array", "POST", "/api/v1/resolve/preview", "[]", 400,
         prefix + R"(invalid length 0, expected struct ResolvePreviewRequest with 5 elements at line 1 column 2"})", {}},
        {"null cookies", "POST", "/api/v1/resolve/preview", R"({"url":"u","cookies":null})", 400,
         prefix + R"(invalid type: null, expected a string at line 1 column 25"})", {}},
        {"empty body", "POST", "/api/v1/resolve/preview", "", 400,
         prefix + R"(EOF while parsing a value at line 1 column 0"})", {}},
    });
    // A header value that is not a string, a sixth element for a record of five members, and a
    // bare number in place of a record. Only the status and the prefix are checked.
    for (std::string body : {R"({"url":"u","extraHeaders":{"a":1}})", R"(["u","","","",{},"sixth"])", R"(5)"}) {
        const auto refused = rig.send("POST", "/api/v1/resolve/preview", body);
        EXPECT_EQ(refused.status, 400u) << body;
        EXPECT_TRUE(refused.body.starts_with(prefix)) << refused.body;
    }
    // Clearing the answer checks that empty members are written out and not left away.
    rig.host->preview = {};
    rig.check({{"empty answer keeps error and items", "POST", "/api/v1/resolve/preview", R"({"url":"u"})", 200,
                R"({"name":"","sourceUrl":"","error":"","items":[]})",
                {R"(resolve_preview {"url":"u","cookies":"","referrer":"","userAgent":"","extraHeaders":{}})"}}});
}

// Items have a default, so a body without them still reads; the route refuses the empty list
// afterwards. That is why `{}` gives "items is required" with no prefix or position.
TEST(ResourceGroupsTest, CreationNeedsItemsAndSendsEveryMember) {
    ResourceRig rig;
    const std::string required = R"({"success":false,"message":"items is required"})";
    const std::string prefix = R"({"success":false,"message":"invalid create group payload: )";
    // The array with two elements fills `sourceUrl` and `groupName` and leaves the rest at
    // defaults, so it fails on the empty items too. The smallest 32-bit number passes through
    // unchanged, which means the route sets no lower bound on `segments`. Inside an item,
    // `resolverItem` and `fileName` are required: `["r"]` ends before the second and reports
    // length 1.
    rig.check({
        {"empty object", "POST", "/api/v1/groups", "{}", 400, required, {}},
        {"empty items", "POST", "/api/v1/groups", R"({"items":[]})", 400, required, {}},
        {"array form without items", "POST", "/api/v1/groups", R"(["http://s/","name"])", 400, required, {}},
        {"one item, defaults sent", "POST", "/api/v1/groups",
         R"({"segments":-2147483648,"items":[{"resolverItem":"r","fileName":"f"}]})", 200, R"({"groupId":"group-new"})",
         {R"(create_group {"sourceUrl":"","groupName":"","saveDir":"","queueId":"","segments":-2147483648,"cookies":"",)"
          R"("referrer":"","userAgent":"","proxyUrl":"","extraHeaders":{},"ignoreTlsErrors":false,"startPaused":false,)"
          R"("items":[{"resolverItem":"r","fileName":"f","relPath":"","size":0}]})"}},
        {"item without resolverItem", "POST", "/api/v1/groups", R"({"items":[{"fileName":"f"}]})", 400,
         prefix + R"(missing field `resolverItem` at line 1 column 26"})", {}},
        {"short item array", "POST", "/api/v1/groups", R"({"items":[["r"]]})", 400,
         prefix + R"(invalid length 1, expected struct GroupItemRequest with 4 elements at line 1 column 15"})", {}},
    });
    // Values just outside 32 bits on both sides, a fraction, text for a flag, null for the list, a
    // bare string, a second value after the record, and an array with 14 elements for 13 members.
    // Each must fail while reading, which the prefix shows.
    for (std::string body : {R"({"segments":2147483648,"items":[["r","f"]]})", R"({"segments":-2147483649,"items":[["r","f"]]})",
                             R"({"segments":1.5,"items":[["r","f"]]})", R"({"startPaused":"true","items":[["r","f"]]})",
                             R"({"items":null})", R"("x")", R"({"items":[["r","f"]]} {})",
                             R"(["","","","",0,"","","","",{},false,false,[["r","f"]],1])"}) {
        const auto refused = rig.send("POST", "/api/v1/groups", body);
        EXPECT_EQ(refused.status, 400u) << body;
        EXPECT_TRUE(refused.body.starts_with(prefix)) << body << " " << refused.body;
    }
    EXPECT_EQ(rig.send("POST", "/api/v1/groups", R"({"segments":2147483647,"items":[["r","f"]]})").status, 200u);
    // One call from the row with defaults and one from the request just above. Had any refused
    // body reached the host, the count would be higher.
    EXPECT_EQ(rig.host->calls().size(), 2u);
}

TEST(ResourceGroupsTest, ListPauseContinueAndDelete) {
    ResourceRig rig;
    const std::string ok = R"({"success":true,"message":"ok"})";
    rig.check({{"no groups", "GET", "/api/v1/groups", "", 200, "[]", {"list_groups"}}});
    // The second group comes first and has its text members filled, the other has them empty, so
    // both the order and the empty strings show in the reply.
    rig.host->groups = {{.group_id = "g2", .name = "Two", .source_url = "s", .save_dir = "/d", .created_at = "t"},
                        {.group_id = "g1", .name = "One", .source_url = "", .save_dir = "", .created_at = ""}};
    // `deleteFiles` is sent as false when the query does not name it, and a pair the route does
    // not know, such as `x=1`, is ignored. The host gets the group's id from the path.
    rig.check({
        {"table order", "GET", "/api/v1/groups", "", 200,
         R"([{"groupId":"g2","name":"Two","sourceUrl":"s","saveDir":"/d","createdAt":"t"},)"
         R"({"groupId":"g1","name":"One","sourceUrl":"","saveDir":"","createdAt":""}])",
         {"list_groups"}},
        {"pause", "PUT", "/api/v1/groups/g1/pause", "", 200, ok, {R"(pause_group {"groupId":"g1"})"}},
        {"continue", "PUT", "/api/v1/groups/g1/continue", "", 200, ok, {R"(resume_group {"groupId":"g1"})"}},
        {"delete", "DELETE", "/api/v1/groups/g1", "", 200, ok, {R"(delete_group {"groupId":"g1","deleteFiles":false})"}},
        {"delete with files beside another pair", "DELETE", "/api/v1/groups/g1?x=1&deleteFiles=true", "", 200, ok,
         {R"(delete_group {"groupId":"g1","deleteFiles":true})"}},
    });
    // Set after the successful pause above, since the failure applies to the operation and not to
    // one group.
    rig.host->failures.emplace("pause_group", ApiHostError::not_found());
    rig.check({{"unknown group", "PUT", "/api/v1/groups/zz/pause", "", 404, R"({"success":false,"message":"not found"})",
                {R"(pause_group {"groupId":"zz"})"}}});
    // The headers here leave out the token, yet the answer is 400, so the query is read first on
    // this route too. The reply is plain text, which the rig's check would reject because it
    // expects JSON.
    const auto refused = rig.send("DELETE", "/api/v1/groups/g1?deleteFiles=TRUE", "", {{"Host", "127.0.0.1"}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Failed to deserialize query string: provided string was not `true` or `false`");
}

}  // namespace
}  // namespace quorvale::api
