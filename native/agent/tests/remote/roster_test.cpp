// roster_test.cpp: the account's device roster as the cloud answers it, what clients see of it,
// and the connection state the session-driven refresh sets.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "remote/event_rules.hpp"
#include "events_rig.hpp"

namespace quorvale::agent::remote {
namespace {

namespace json = boost::json;
using events_rig::EventsRig;
using events_rig::EventsLog;

// The fetch names the asking device in the query, so the server has to be set up with the query
// included; the recorded request target is compared against the same string.
constexpr const char* kRosterPath = "/api/v1/devices?deviceId=device-1";

// Keeps the order of the roster, so comparing the result also checks that decoding does not
// reorder devices.
std::vector<std::string> roster_ids(const std::vector<protocol::CloudDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices) out.push_back(device.device_id);
    return out;
}

// The published events of `type`, each as its data.
std::vector<json::value> roster_published(EventsRig& rig, const std::string& type) {
    std::vector<json::value> out;
    // Reading the published events also takes them from the rig: a later call returns only what
    // came since. Events of other types are dropped here, so a test that needs two types from one
    // step cannot call this helper twice.
    for (const auto& text : rig.published()) {
        auto event = json::parse(text);
        if (event.at("type") == json::value(type)) out.push_back(event.at("data"));
    }
    return out;
}

// The devices member decides as soon as it exists, even when it is null or not an array; value is
// used only when devices is absent. An answer of any other shape gives an empty roster without a
// warning.
TEST(RemoteRoster, AnswersDecodeFromDevicesThenValue) {
    struct Row {
        const char* answer;
        std::vector<std::string> ids;
        std::size_t warnings;
    };
    // Bad elements cost only themselves: an entry without deviceId or a bare number is skipped
    // with one warning each, and those around it are kept. An unfamiliar pathStyle is no reason to
    // skip, so the last row keeps d3 and its one warning comes from the 7.
    const std::vector<Row> rows = {
        {R"({"devices":[{"id":"1","deviceId":"d1"},{"id":"2","deviceId":"d2"}]})", {"d1", "d2"}, 0},
        {R"({"value":[{"id":"1","deviceId":"d1"}]})", {"d1"}, 0},
        {R"({"devices":{"id":"1","deviceId":"d1"},"value":[{"id":"1","deviceId":"d1"}]})", {}, 0},
        {R"({"devices":null,"value":[{"id":"1","deviceId":"d1"}]})", {}, 0},
        {R"({"value":[{"id":"1","deviceId":"d1"}],"devices":[{"id":"2","deviceId":"d2"}]})", {"d2"}, 0},
        {R"([{"id":"1","deviceId":"d1"}])", {}, 0},
        {R"({"other":[]})", {}, 0},
        {R"(null)", {}, 0},
        {R"({"devices":[{"id":"1","deviceId":"d1"},{"id":"2"},{"id":"3","deviceId":"d3"}]})", {"d1", "d3"}, 1},
        {R"({"devices":[7,{"id":"3","deviceId":"d3","pathStyle":"vms"}]})", {"d3"}, 1},
    };
    for (const auto& row : rows) {
        // Created inside the loop and before decoding, so it holds the lines of this row only.
        EventsLog log;
        EXPECT_EQ(roster_ids(decode_device_roster(json::parse(row.answer))), row.ids) << row.answer;
        const auto warnings = log.starting("WARN skipping malformed cloud device error=");
        EXPECT_EQ(warnings.size(), row.warnings) << row.answer;
        for (const auto& line : warnings) EXPECT_NE(line.find(" item=cloud device"), std::string::npos) << line;
        // The total has to equal the number of skip warnings, which rules out log lines of any
        // other kind.
        EXPECT_EQ(log.lines().size(), row.warnings) << row.answer;
    }
}

TEST(RemoteRoster, AFetchPublishesTheRosterOfThisDevicesAccount) {
    EventsRig rig;
    // The second entry lacks a deviceId, so three listed devices become two published ones and the
    // phone moves up to index 1.
    rig.cloud_server.serve(kRosterPath, 200,
                           R"({"devices":[{"id":"1","deviceId":"device-1","isCurrent":true},{"id":"2"},{"id":"3","deviceId":"phone"}]})");
    auto fetched = rig.run(fetch_device_roster(rig.context, rig.generation()));
    ASSERT_TRUE(fetched.ok()) << fetched.error().display();
    const auto published = roster_published(rig, "cloudDevicesChanged");
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].as_array().size(), 2u);
    EXPECT_EQ(published[0].as_array()[1].at("deviceId"), json::value("phone"));
    const auto requests = rig.cloud_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kRosterPath);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer at-1");
    // A refused fetch publishes nothing and returns the cloud's error.
    rig.cloud_server.serve(kRosterPath, 503, R"({"code":"down","message":"maintenance"})");
    auto refused = rig.run(fetch_device_roster(rig.context, rig.generation()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 503);
    // The event of the first fetch was already taken by the read above, so nothing left here means
    // that the refused fetch published nothing of its own.
    EXPECT_TRUE(rig.published().empty());
}

TEST(RemoteRoster, TheSessionRefreshSetsTheConnectionState) {
    EventsRig rig;
    rig.cloud_server.serve(kRosterPath, 200, R"({"devices":[]})");
    // With the flag off a successful refresh still returns true, but leaves the connection state
    // alone. With it on, the same answer also publishes connected.
    const bool clear = false;
    EXPECT_TRUE(rig.run(refresh_device_roster(rig.context, rig.generation(), clear)));
    EXPECT_TRUE(roster_published(rig, "cloudConnectionChanged").empty());
    const bool mark = true;
    EXPECT_TRUE(rig.run(refresh_device_roster(rig.context, rig.generation(), mark)));
    auto connected = roster_published(rig, "cloudConnectionChanged");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].at("state"), json::value("connected"));
    // A failure sets reconnecting with the error also when the flag is clear.
    rig.cloud_server.serve(kRosterPath, 429, R"({"code":"slow_down","message":"too many"})");
    EventsLog log;
    EXPECT_FALSE(rig.run(refresh_device_roster(rig.context, rig.generation(), clear)));
    auto reconnecting = roster_published(rig, "cloudConnectionChanged");
    ASSERT_EQ(reconnecting.size(), 1u);
    EXPECT_EQ(reconnecting[0].at("state"), json::value("reconnecting"));
    // The reason comes from the answer to the roster request: a 429 is shown to clients as
    // rateLimited.
    EXPECT_EQ(reconnecting[0].at("lastErrorReason"), json::value("rateLimited"));
    EXPECT_EQ(log.starting("WARN cloud device roster refresh failed; retry scheduled error=").size(), 1u);
}

TEST(RemoteRoster, ARefreshOfAnEndedSessionChangesNoState) {
    EventsRig rig;
    rig.cloud_server.serve(kRosterPath, 200, R"({"devices":[{"id":"1","deviceId":"device-1"}]})");
    // Taken before the session ends, because the refresh has to run with the number of a session
    // that is no longer current.
    const std::uint64_t old = rig.generation();
    ASSERT_TRUE(rig.run(rig.context->client.end_session(std::nullopt, std::nullopt)).ok());
    // Throws away what ending the session published, so that the emptiness check below sees only
    // the refresh.
    rig.published();
    EventsLog log;
    const bool mark = true;
    EXPECT_FALSE(rig.run(refresh_device_roster(rig.context, old, mark)));
    EXPECT_TRUE(rig.published().empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching at position 0 only makes this a test of how the line begins. The single line is at
    // debug level: a result that arrives too late is expected and not a failure to warn about.
    EXPECT_EQ(lines[0].rfind("DEBUG discarding stale roster connection status error=", 0), 0u) << lines[0];
}

TEST(RemoteRoster, ARosterEventFetchesOnceAndOnlyLogsAFailure) {
    EventsRig rig;
    rig.cloud_server.serve(kRosterPath, 200, R"({"value":[{"id":"1","deviceId":"device-1"}]})");
    // Neither event carries a roster. Each is only a hint that makes the agent fetch the whole
    // list once.
    for (const char* event : {R"({"type":"device.updated"})", R"({"type":"presence"})"}) {
        auto outcome = rig.handle(event);
        ASSERT_TRUE(outcome.ok()) << event;
        EXPECT_EQ(roster_published(rig, "cloudDevicesChanged").size(), 1u) << event;
    }
    EXPECT_EQ(rig.cloud_server.request_count(), 2u);
    rig.cloud_server.serve(kRosterPath, 500, R"({"code":"boom","message":"broken"})");
    EventsLog log;
    auto outcome = rig.handle(R"({"type":"presence"})");
    // The failed fetch does not fail the event. The outcome stays none, which gives the stream no
    // reason to end its connection over a roster that could not be read.
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), EventOutcome::none);
    EXPECT_TRUE(rig.published().empty());
    EXPECT_EQ(log.starting("WARN cloud device roster refresh failed error=").size(), 1u);
    // One more request than before, so the failed fetch was not repeated while the event was
    // handled.
    EXPECT_EQ(rig.cloud_server.request_count(), 3u);
}

}  // namespace
}  // namespace quorvale::agent::remote
