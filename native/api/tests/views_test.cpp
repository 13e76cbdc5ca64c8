// The API's record writers: member lists, order and omission rules, byte for byte.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "server/views.hpp"

namespace quorvale::api {
namespace {

// Boost.JSON objects iterate in insertion order, so comparing the result with a list checks the
// order of the members as well as their presence. Text that does not parse, or whose top value is
// not an object, throws and fails the calling test.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    const boost::json::value parsed = boost::json::parse(text);
    for (const auto& member : parsed.as_object()) keys.emplace_back(member.key());
    return keys;
}

TEST(ApiViewsTest, TaskViewLeavesOutEmptyMembersAndKeepsTheOrder) {
    protocol::TaskDto task;
    task.task_id = "t-1";
    task.url = "http://a/";
    std::string out;
    ApiTaskView::write_json(task, out);
    // The test never sets fileName or saveDir, yet both are expected: being left at its default
    // does not by itself drop a member.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"taskId", "url", "fileName", "saveDir", "status", "downloadedBytes",
                                                      "totalBytes", "createdAt"}));

    task.source_bytes.proxy_bytes = 5;
    task.file_missing = true;
    // A limit of 0 counts as set and must be written, while the two seed limits left untouched
    // below must stay out.
    task.seed_ratio_limit_milli = 0;
    task.downloaded_bytes = -3;
    // Cleared so that the searches below can match only the second record.
    out.clear();
    ApiTaskView::write_json(task, out);
    EXPECT_NE(out.find(R"("downloadedBytes":-3)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("fileMissing":true)"), std::string::npos) << out;
    EXPECT_EQ(out.find("ignoreTlsErrors"), std::string::npos) << out;
    // One non-zero counter brings in the whole object, with its zero counters included.
    EXPECT_NE(out.find(R"("sourceBytes":{"cdnBytes":0,"proxyBytes":5,"nicBytes":0})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("seedRatioLimitMilli":0)"), std::string::npos) << out;
    EXPECT_EQ(out.find("seedUploadLimitBps"), std::string::npos) << out;
    EXPECT_EQ(out.find("seedTimeLimitMinutes"), std::string::npos) << out;
}

TEST(ApiViewsTest, SiteAuthViewNeverWritesThePassword) {
    std::string out;
    ApiSiteAuthView::write_json_list(SiteAuthEntryDto{.site = "s", .user = "a\"b"}, out);
    EXPECT_EQ(out, R"({"site":"s","user":"a\"b"})");
}

TEST(ApiViewsTest, LinkViewsWriteOnlyWhatIsKnown) {
    protocol::LinkDeviceInfo device;
    device.fingerprint = "fp";
    device.name = "n";
    std::string out;
    ApiLinkDeviceView::write_json(device, out);
    // False flags and zero times are written here; platform and grantsControl appear only once
    // they are set below.
    EXPECT_EQ(out, R"({"fingerprint":"fp","name":"n","online":false,"pairedAt":0,"lastSeenAt":0,"revoked":false})");
    device.grants_control = true;
    device.platform = "macos";
    out.clear();
    ApiLinkDeviceView::write_json(device, out);
    // Optional members have fixed places: platform goes between name and online, grantsControl
    // comes last.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"fingerprint", "name", "platform", "online", "pairedAt", "lastSeenAt",
                                                      "revoked", "grantsControl"}));

    protocol::LinkDiscoveredPeer peer;
    peer.name = "p";
    peer.host = "10.0.0.2";
    peer.port = 17800;
    peer.source = "manual";
    out.clear();
    ApiLinkPeerView::write_json(peer, out);
    EXPECT_EQ(out, R"({"name":"p","host":"10.0.0.2","port":17800,"source":"manual"})");
}

TEST(ApiViewsTest, PluginListIsTheRecordsSeparatedByCommas) {
    // The caller supplies the brackets, as this list writer adds only records and commas; an empty
    // list therefore adds nothing.
    std::string out = "[";
    ApiPluginView::write_json_list({}, out);
    out += ']';
    EXPECT_EQ(out, "[]");
    // Default records: the join does not depend on the record's members.
    std::vector<protocol::PluginDto> plugins(2);
    out = "[";
    ApiPluginView::write_json_list(plugins, out);
    out += ']';
    std::string expected = "[";
    plugins[0].write_json(expected);
    expected += ',';
    plugins[1].write_json(expected);
    expected += ']';
    EXPECT_EQ(out, expected);
    // Equal texts could both be malformed, so parsing proves that the join yields an array of two.
    EXPECT_EQ(boost::json::parse(out).as_array().size(), 2u);
}

TEST(ApiViewsTest, RssItemsCarryAllTwelveMembers) {
    std::string out;
    // Unlike the plugin list, this writer adds the brackets itself, so `out` starts empty.
    ApiRssItemView::write_json_list({}, out);
    EXPECT_EQ(out, "[]");
    RssItemDto item;
    // Holds real quotes, a backslash and a newline; the raw string below expects each as a
    // two-character escape.
    item.title = "a \"q\" \\ \n";
    item.enclosure_length = -1;
    out.clear();
    ApiRssItemView::write_json_list({item, RssItemDto{}}, out);
    EXPECT_EQ(out, R"([{"sourceId":"","guid":"","title":"a \"q\" \\ \n","link":"","enclosureUrl":"","enclosureLength":-1,)"
                   R"("pubDate":0,"fetchedAt":0,"status":0,"taskId":"","episodeKey":"","reason":""},)"
                   R"({"sourceId":"","guid":"","title":"","link":"","enclosureUrl":"","enclosureLength":0,)"
                   R"("pubDate":0,"fetchedAt":0,"status":0,"taskId":"","episodeKey":"","reason":""}])");
}

}  // namespace
}  // namespace quorvale::api
