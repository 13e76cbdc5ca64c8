// bridge_capture_test.cpp: the browser bridge's capture actions over the real capture entry with a
// fake daemon: payload errors, batch and id limits, and the status names.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../gateway/gateway_test_support.hpp"
#include "nmh/bridge_capture.hpp"

namespace quorvale::agent::nmh::browser_bridge {
namespace {

using agent::testing::FakeEngine;

// Calls the capture actions directly, without the message reader or `dispatch`, on a
// `CaptureService` that has a real pending list and outcome record. `act` runs one action to its
// reply, and `submitted` then tells how many captures are waiting. State carries over from one
// `act` to the next within a test.
class BridgeCaptureTest : public ::testing::Test {
protected:
    BridgeCaptureTest() {
        // Gives each created task its own id: t1, t2 and so on.
        daemon_->on("daemon.task.create", [this](const std::optional<json::value>&) -> Result<json::value, protocol::RpcErrorData> {
            return json::value(json::object{{"taskId", "t" + std::to_string(++created_)}});
        });
    }

    // Takes the action as a function pointer so that the three actions share one path. The payload
    // must be valid JSON, since `json::parse` throws otherwise; a wrong shape is left for the
    // action to report.
    ActionReply act(net::awaitable<ActionReply> (*action)(std::shared_ptr<capture::CaptureService>, const json::value&),
                    std::string_view payload) {
        return gateway::testing::run(*runtime_, action(context_, json::parse(payload)));
    }
    std::size_t submitted() { return gateway::testing::run(*runtime_, context_->pending->list()).size(); }

    int created_ = 0;
    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    // Must be declared after `daemon_`: members are initialized in declaration order, and this one
    // is built from that pointer.
    std::shared_ptr<capture::CaptureService> context_ = std::make_shared<capture::CaptureService>(
        event_hub::EventHub(event_hub::AgentStateTables{}), daemon_,
        std::make_shared<agent::capture::PendingCaptures>(), std::make_shared<agent::capture::CaptureOutcomes>());
    std::unique_ptr<async::Runtime> runtime_ = gateway::testing::make_runtime();
};

std::string many_items(std::size_t count) {
    std::string out = R"({"items":[)";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(R"({"url":"https://h/)") + std::to_string(i) + "\"}";
    return out + "]}";
}

// Ids are written as text, so a count of 2 gives {"transactionIds":["0","1"]}.
std::string many_ids(std::size_t count) {
    std::string out = R"({"transactionIds":[)";
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    return out + "]}";
}

// A payload without a URL is explained and parks nothing. A good one is parked, and the reply
// hands back the id under which it waits.
TEST_F(BridgeCaptureTest, DownloadParksOrExplainsTheBadPayload) {
    auto missing = act(&download_action, R"({"filename":"a.zip"})");
    EXPECT_FALSE(missing.success);
    EXPECT_NE(missing.message.find("missing field"), std::string::npos) << missing.message;
    EXPECT_NE(missing.message.find("url"), std::string::npos);
    EXPECT_FALSE(missing.data.has_value());
    EXPECT_EQ(submitted(), 0u);

    // Silent downloads are off: the browser's download waits for confirmation.
    auto accepted = act(&download_action, R"({"url":"https://h/a.zip","msg_id":"ignored"})");
    // The text in `msg_id` is not an error: the action ignores members it does not use.
    ASSERT_TRUE(accepted.success) << accepted.message;
    EXPECT_EQ(accepted.message, "download accepted");
    ASSERT_TRUE(accepted.data.has_value());
    const auto listed = gateway::testing::run(*runtime_, context_->pending->list());
    // An ASSERT, because the next line reads the first entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(json::serialize(*accepted.data), R"({"transactionIds":[")" + listed[0].transaction_id + R"("]})");
}

// A batch is parked whole or not at all. One bad item, a size outside 1 to 1000 or too little room
// in the queue leaves the pending list as it was.
TEST_F(BridgeCaptureTest, BatchLimitsAndReadErrors) {
    const struct {
        const char* name;
        std::string payload;
        std::string message;  // prefix of the message
        bool success;
        std::size_t parked;
    } cases[] = {
        {"empty batch", R"({"items":[]})", "invalid batch size: 0", false, 0},
        {"too many", many_items(1001), "invalid batch size: 1001", false, 0},
        {"second item without url", R"({"items":[{"url":"https://h/1"},{"filename":"x"}]})", "missing field", false, 0},
        {"items not an array", R"({"items":{}})", "", false, 0},
        {"one item still says items", many_items(1), "batch accepted (1 items)", true, 1},
        {"three items", many_items(3), "batch accepted (3 items)", true, 4},
        {"the largest batch", many_items(1000), "capture confirmation queue is full", false, 4},
    };
    // All cases share one fixture, so `parked` is a running total: 1 after the single item, 4
    // after three more, and still 4 once the batch of 1000 finds too little room.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = act(&batch_download_action, c.payload);
        EXPECT_EQ(reply.success, c.success);
        // `rfind` from position 0 tests for a prefix. An empty prefix matches anything, hence the
        // separate check that some message is there.
        EXPECT_EQ(reply.message.rfind(c.message, 0), 0u) << reply.message;
        EXPECT_FALSE(reply.message.empty());
        EXPECT_EQ(reply.data.has_value(), c.success);
        EXPECT_EQ(submitted(), c.parked);
    }
}

// A capture that is still waiting is "pending" whatever the record says. Otherwise the latest
// outcome decides: created gives "accepted", declined "rejected" and failed "failed". An id with
// no outcome is "unknown".
TEST_F(BridgeCaptureTest, StatusNames) {
    ASSERT_TRUE(act(&download_action, R"({"url":"https://h/a"})").success);
    const std::string waiting = gateway::testing::run(*runtime_, context_->pending->list())[0].transaction_id;
    auto& outcomes = *context_->outcomes;
    outcomes.record(waiting, agent::capture::CaptureOutcome::declined);  // older than the pending entry
    // Declined and then created under one id: the later outcome must win, so "accepted" is
    // expected.
    outcomes.record("twice", agent::capture::CaptureOutcome::declined);
    outcomes.record("twice", agent::capture::CaptureOutcome::created);
    outcomes.record("bad", agent::capture::CaptureOutcome::failed);
    outcomes.record("no", agent::capture::CaptureOutcome::declined);

    // "twice" is asked for at both ends of the list but answered once, in its first place.
    auto reply = act(&capture_status_action,
                     R"({"transactionIds":["twice",")" + waiting + R"(","bad","no","never","twice"]})");
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(reply.message, "ok");
    EXPECT_EQ(json::serialize(*reply.data), R"({"statuses":{"twice":"accepted",")" + waiting +
                                                R"(":"pending","bad":"failed","no":"rejected","never":"unknown"}})");

    // Pushed out of the record by 1,024 newer outcomes.
    for (int i = 0; i < 1024; ++i) outcomes.record("filler", agent::capture::CaptureOutcome::created);
    // The 1,024 newer outcomes share one id, so the limit counts outcomes and not distinct ids.
    // "bad" now reads like an id that was never seen.
    reply = act(&capture_status_action, R"({"transactionIds":["bad"]})");
    EXPECT_EQ(json::serialize(*reply.data), R"({"statuses":{"bad":"unknown"}})");
}

// A query may name 1 to 256 ids. The largest allowed query succeeds although none of its ids is
// known, and a single entry that is not text fails the whole query.
TEST_F(BridgeCaptureTest, StatusQueryLimitsAndReadErrors) {
    const struct {
        const char* name;
        std::string payload;
        std::string message;
        bool success;
    } cases[] = {
        {"no ids", R"({"transactionIds":[]})", "invalid transaction count: 0", false},
        {"too many ids", many_ids(257), "invalid transaction count: 257", false},
        {"the most ids", many_ids(256), "ok", true},
        {"a number among the ids", R"({"transactionIds":["a",1]})", "", false},
        {"null ids", R"({"transactionIds":null})", "", false},
        {"missing ids", R"({})", "missing field", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = act(&capture_status_action, c.payload);
        EXPECT_EQ(reply.success, c.success);
        // Checked as a prefix; the cases with an empty `message` leave the wording open but still
        // need some text, which the next line checks.
        EXPECT_EQ(reply.message.rfind(c.message, 0), 0u) << reply.message;
        EXPECT_FALSE(reply.message.empty());
    }
}

}  // namespace
}  // namespace quorvale::agent::nmh::browser_bridge
