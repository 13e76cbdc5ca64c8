// rss_test.cpp: the stand-in engine's RSS table: sources kept as given, feeds that always hold the
// same two items (with one member more than an item declares), and the events each change sends.
#include "vezazazoz/rss.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vezazazoz/methods.hpp"

namespace quorvale::vezazazoz {
namespace {

// Each test gets its own engine with a default scenario, so created sources, revisions and request
// numbers start afresh. The receiver subscribes while the fixture is being built, so the events of
// a test's very first call are already caught.
class RssTableTest : public ::testing::Test {
protected:
    RssTableTest() : engine_(clock_, scenario_, EngineOptions{.data_dir = "/tmp", .save_dir = "/downloads"}),
                     events_(engine_.subscribe()) {}

    // A failure is recorded with EXPECT, which lets the test run on; the null returned then stands
    // in for the missing result.
    json::value call(std::string_view method, std::string_view params) {
        auto result = call_method(engine_, method, json::parse(params));
        EXPECT_TRUE(result.ok()) << method << " " << params;
        return result.ok() ? result.value() : json::value(nullptr);
    }
    // The mirror of call(): the request must fail. If it succeeds, the failure is recorded and an
    // empty error is returned, so callers can still read its message.
    protocol::RpcErrorObject refusal(std::string_view method, std::string_view params) {
        auto result = call_method(engine_, method, json::parse(params));
        EXPECT_FALSE(result.ok()) << method << " " << params;
        return result.ok() ? protocol::RpcErrorObject{} : result.error();
    }

    // The engine messages sent since the last call, each as its "data".
    std::vector<json::value> messages() {
        std::vector<json::value> out;
        // Takes events until none is waiting, so a later call sees only what was sent after this
        // one. Tests also call it for that effect alone, to throw away the events of their setup.
        for (auto next = events_.try_recv(); next; next = events_.try_recv()) {
            const json::value frame = json::parse(*next.value());
            // The payload sits two "event" members deep inside the notification's "params". Events
            // whose type is not "engine" are taken off the receiver here and dropped.
            const json::value& event = frame.at("params").at("event").at("event");
            if (event.at("type") == "engine") out.push_back(event.at("data"));
        }
        return out;
    }

    // The order of these members matters: the engine is built from the clock and the scenario, and
    // the receiver from the engine, and C++ initialises members in the order they are declared.
    async::ManualClock clock_;
    Scenario scenario_;
    Engine engine_;
    async::BroadcastReceiver<EventText> events_;
};

TEST_F(RssTableTest, SourcesAreKeptAsGivenAndAnnounced) {
    // "odd" is not a member the engine needs; it is sent to show that unknown members survive. No
    // "sourceId" is given, so the engine must make one.
    const json::value created = call("daemon.rss.createSource", R"({"url":"https://f.example/a","odd":[1]})");
    const std::string id(created.at("sourceId").as_string());
    // Comparing serialized text also pins the order of the members: those given come first, in
    // their own order, and the new "sourceId" is added at the end.
    EXPECT_EQ(json::serialize(call("daemon.rss.listSources", "{}")),
              R"([{"url":"https://f.example/a","odd":[1],"sourceId":")" + id + R"("}])");
    auto sent = messages();
    // One message, although listSources was called as well: reading the table announces nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("type"), "rssSourcesChanged");
    // The event carries the whole list of sources, not just the one that changed.
    EXPECT_EQ(sent[0].at("sources"), call("daemon.rss.listSources", "{}"));

    // A given id is kept unless another source already has it.
    EXPECT_EQ(call("daemon.rss.createSource", R"({"sourceId":"mine","url":"u"})").at("sourceId"), "mine");
    // A taken id is no error: the request succeeds and the source is stored under another id,
    // which is why three sources are counted further down.
    EXPECT_NE(call("daemon.rss.createSource", R"({"sourceId":"mine","url":"u"})").at("sourceId"), "mine");

    call("daemon.rss.updateSource", R"({"sourceId":"mine","url":"v","name":"N"})");
    const json::value snapshot = engine_.snapshot();
    const json::array& stored = snapshot.at("body").at("snapshot").at("rssSources").as_array();
    ASSERT_EQ(stored.size(), 3u);
    // Index 1 is where "mine" was created, between the other two, so an update keeps the source's
    // place while taking the new url and the added name.
    EXPECT_EQ(json::serialize(stored.at(1)), R"({"sourceId":"mine","url":"v","name":"N"})");

    call("daemon.rss.deleteSource", R"({"sourceId":"mine"})");
    EXPECT_EQ(call("daemon.rss.listSources", "{}").as_array().size(), 2u);
    // The source is gone by now, so both deleting it again and updating it are refused by name; an
    // update does not create a source.
    EXPECT_EQ(refusal("daemon.rss.deleteSource", R"({"sourceId":"mine"})").message, "no rss source mine");
    EXPECT_EQ(refusal("daemon.rss.updateSource", R"({"sourceId":"mine","url":"u"})").message, "no rss source mine");
    EXPECT_EQ(refusal("daemon.rss.createSource", R"({"name":"no url"})").message, "invalid params: url is required");
}

TEST_F(RssTableTest, RefreshReplacesItemsAndMovesTheRevisionOn) {
    const std::string id(call("daemon.rss.createSource", R"({"url":"https://f.example/b"})").at("sourceId").as_string());
    // Drops the event sent by createSource, so that the count after the refresh covers the refresh
    // alone.
    messages();
    // A known source that was never refreshed has an empty list of items, not an error.
    EXPECT_EQ(call("daemon.rss.getItems", R"({"sourceId":")" + id + R"("})"), json::array());

    call("daemon.rss.refreshSource", R"({"sourceId":")" + id + R"("})");
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("type"), "rssItemsChanged");
    EXPECT_EQ(sent[0].at("notifyTitles"), (json::array{"Episode 1", "Episode 2"}));
    const json::array& items = sent[0].at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].as_object().size(), 13u);  // the twelve of an item and "feedTitle"
    EXPECT_EQ(items[0].at("sourceId"), json::value(id));
    EXPECT_EQ(call("daemon.rss.getItems", R"({"sourceId":")" + id + R"("})"), sent[0].at("items"));

    // A second fetch finds nothing new to announce.
    call("daemon.rss.refreshSource", R"({"sourceId":")" + id + R"("})");
    // The event is still sent when nothing is new; only its list of titles is empty. at(0) throws
    // if no message came at all.
    EXPECT_EQ(messages().at(0).at("notifyTitles"), json::array());
    // The revision counts refreshes, not new items: two fetches of the same two items give 2.
    EXPECT_EQ(engine_.snapshot().at("body").at("snapshot").at("rssItemRevisions"), (json::object{{id, 2}}));

    const std::string guid(items[1].at("guid").as_string());
    call("daemon.rss.itemAction", R"({"sourceId":")" + id + R"(","guid":")" + guid + R"(","action":"skip"})");
    // The source exists here and only the guid is unknown, so the refusal names the item; the next
    // check has an unknown source and names that instead.
    EXPECT_EQ(refusal("daemon.rss.itemAction", R"({"sourceId":")" + id + R"(","guid":"none","action":"skip"})").message,
              "no rss item none");
    EXPECT_EQ(refusal("daemon.rss.refreshSource", R"({"sourceId":"none"})").message, "no rss source none");
}

TEST_F(RssTableTest, ValidationAnswersAndAnnouncesTheFeed) {
    // No source has been created: validation works from the address alone.
    const json::value answer = call("daemon.rss.validate", R"({"providerId":"rss","url":"https://f.example/c"})");
    EXPECT_EQ(answer.at("feedTitle"), "Feed at https://f.example/c");
    EXPECT_EQ(answer.at("items").as_array().size(), 2u);
    EXPECT_EQ(answer.at("error"), "");
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("type"), "rssFeedValidated");
    // The number in the request id starts at 1 for a fresh engine, so this holds because it is the
    // first validation of the test.
    EXPECT_EQ(sent[0].at("requestId"), "validation-1");
    EXPECT_EQ(sent[0].at("items"), answer.at("items"));

    // A bad address is still a successful call, since call() expects a result: the reason is in
    // "error" and the items are empty. "providerId" is left out here and is not missed.
    const json::value refused = call("daemon.rss.validate", R"({"url":"gopher://f.example/c"})");
    EXPECT_EQ(refused.at("error"), "not a feed address");
    EXPECT_EQ(refused.at("items"), json::array());
}

}  // namespace
}  // namespace quorvale::vezazazoz
