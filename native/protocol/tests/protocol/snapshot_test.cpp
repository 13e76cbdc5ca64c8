/*
 * Checks the JSON form of event frames and snapshots, both what is accepted and the exact error
 * text for what is not. Each type is read by more than one route, from a parsed value and straight
 * from text, and snapshots also from buffered content; the routes are compared where they should
 * agree and where they differ. Writing is checked the same way, with write_json against to_value.
 * In both types a tag, the service or the role, decides how the content next to it is read,
 * whichever of the two comes first.
 */
#include "protocol/snapshot.hpp"

#include <gtest/gtest.h>

#include "protocol/rpc.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// A daemon snapshot holding only its required members, all empty.
constexpr const char* kDaemonSnapshot =
    R"({"queues":[],"groups":[],"config":{"revision":0,"values":{}},"rssSources":[],"rssItemRevisions":{},)"
    R"("plugins":[],"components":[],"webhookDeliveries":[],"priority":[],"runtimeStats":{"activeTasks":0,)"
    R"("pendingTasks":0,"totalDownloadBps":0,"totalUploadBps":0,"diskFreeBytes":null,"saveDir":"/d"},)"
    R"("pendingSelections":[]})";

// An agent snapshot holding only its required members.
const std::string kAgentSnapshot =
    std::string(R"({"daemon":)") + kDaemonSnapshot +
    R"(,"sync":{"enabled":false,"revision":0,"dirtyKeys":[]},"preferences":{"revision":0,"values":{}},)"
    R"("gateway":{"takeoverEnabled":false,"jsonrpcEnabled":false,"apiEnabled":false,"mcpEnabled":false,)"
    R"("corsEnabled":false,"userTokenConfigured":false},"cloudDevices":[],"linkedDevices":[],"remoteTasks":[],)"
    R"("pendingCaptures":[]})";

// A complete tagged event, spelled exactly as the writer prints it, because frame() also builds
// expected output from it.
constexpr const char* kEvent = R"({"service":"daemon","event":{"type":"taskDeleted","data":{"taskId":"t1"}}})";

// Puts the given members between a fixed epoch and kEvent. For example, "sequence":4 gives
// {"epoch":"e1","sequence":4,"event":...}, which is the order write_json uses, so the same helper
// serves as input and as expected text.
std::string frame(std::string_view members) {
    return std::string(R"({"epoch":"e1",)") + std::string(members) + R"(,"event":)" + kEvent + "}";
}

// Members are reported in a fixed order: the numeric epoch is named although the empty event
// beside it could not be read either. A negative number is an invalid value for u64, while a
// fraction is an invalid type. The array form is positional, so previous needs a null to hold its
// place; without the event the array has 3 of 4 elements and fails. Unknown members are ignored.
TEST(EventFrame, ReadingRules) {
    const struct {
        const char* name;
        std::string json;
        const char* error;
    } cases[] = {
        {"without previous", frame(R"("sequence":4)"), ""},
        {"previous null", frame(R"("sequence":4,"previous":null)"), ""},
        {"previous", frame(R"("sequence":4,"previous":3)"), ""},
        {"sequence 0", frame(R"("sequence":0)"), ""},
        {"negative sequence", frame(R"("sequence":-1)"), "invalid value: integer `-1`, expected u64"},
        {"fractional sequence", frame(R"("sequence":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {"negative previous", frame(R"("sequence":1,"previous":-1)"), "invalid value: integer `-1`, expected u64"},
        {"extra member", frame(R"("sequence":1,"note":"x")"), ""},
        {"numeric epoch", R"({"epoch":5,"sequence":1,"event":{}})", "invalid type: integer `5`, expected a string"},
        {"no event", R"({"epoch":"e","sequence":1})", "missing field `event`"},
        {"no sequence", R"({"epoch":"e","event":{"service":"agent","event":{"type":"daemonConnectionChanged","data":true}}})",
         "missing field `sequence`"},
        {"an agent event that does not read", R"({"epoch":"e","sequence":1,"event":{"service":"agent","event":{}}})",
         "missing field `type`"},
        {"array form", std::string(R"(["e",1,null,)") + kEvent + "]", ""},
        {"short array", R"(["e",1,null])", "invalid length 3, expected struct EventFrame with 4 elements"},
        {"string", R"("e")", R"(invalid type: string "e", expected struct EventFrame)"},
        {"unknown service", R"({"epoch":"e","sequence":1,"event":{"service":"cloud","event":{}}})",
         "unknown variant `cloud`, expected `daemon` or `agent`"},
        {"event content of the wrong kind", R"({"epoch":"e","sequence":1,"event":{"service":"daemon","event":5}})",
         "invalid type: integer `5`, expected adjacently tagged enum DaemonEvent"},
        {"event without content", R"({"epoch":"e","sequence":1,"event":{"service":"agent"}})", "missing field `event`"},
        {"event without tag", R"({"epoch":"e","sequence":1,"event":{"event":{}}})", "missing field `service`"},
        // The service is a role, read as every role is.
        {"service as a one-member object",
         R"({"epoch":"e","sequence":1,"event":{"service":{"agent":null},"event":{"type":"daemonConnectionChanged","data":true}}})",
         ""},
        {"service as a number", R"({"epoch":"e","sequence":1,"event":{"service":1,"event":{}}})",
         "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parse result is dereferenced unchecked, so every case must be well-formed JSON; what
        // is tested is the shape of the value. An empty expected error means the frame must read.
        auto read = EventFrame::deserialize(*json_text::parse_value(c.json));
        EXPECT_EQ(read.ok() ? "" : read.error().display(), c.error);
    }
}

TEST(EventFrame, PreviousIsLeftOutWhenAbsentAndTheTagPicksTheContent) {
    // A null previous and an absent one both become an empty optional, so the null does not
    // survive a round trip: the frame is written back without the member.
    auto with_null = EventFrame::deserialize(*json_text::parse_value(frame(R"("sequence":4,"previous":null)")));
    ASSERT_TRUE(with_null.ok());
    EXPECT_FALSE(with_null->previous.has_value());
    std::string out;
    with_null->write_json(out);
    EXPECT_EQ(out, frame(R"("sequence":4)"));

    // Here the content stands before its tag. The reader has to find the service first and only
    // then choose between the daemon and the agent event type.
    auto agent = EventFrame::from_json(
        R"({"epoch":"e","sequence":2,"event":{"event":{"type":"daemonConnectionChanged","data":true},"service":"agent"}})");
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    EXPECT_EQ(agent->event.service(), PeerRole::agent);
    // std::get throws if the variant holds the other type, so the alternative is asserted first.
    ASSERT_TRUE(std::holds_alternative<AgentEvent>(agent->event.event));
    EXPECT_EQ(std::get<AgentEvent>(agent->event.event), AgentEvent::daemon_connection_changed(true));
}

TEST(EventFrame, WritesTheNotificationOfTheGateway) {
    EventFrame event_frame;
    event_frame.epoch = "e1";
    event_frame.sequence = 42;
    event_frame.previous = 41;
    // Only the content is set. The "service":"agent" in the expected text follows from the type
    // held in the variant, so tag and content cannot disagree.
    event_frame.event.event = AgentEvent::power_changed(PowerStatusDto{300, std::nullopt});
    RpcNotification notification;
    notification.method = std::string(kEventMethod);
    // The params are a generic JSON value, so this frame is printed through to_value and not
    // through its own write_json.
    notification.params = event_frame.to_value();
    std::string out;
    notification.write_json(out);
    EXPECT_EQ(out,
              R"({"jsonrpc":"2.0","method":"service.event","params":{"epoch":"e1","sequence":42,"previous":41,)"
              R"("event":{"service":"agent","event":{"type":"powerChanged","data":{"armedDelaySecs":300,)"
              R"("countdownRemainingSecs":null}}}}})");
    std::string direct;
    event_frame.write_json(direct);
    // The frame's own writer must give the same characters as the detour through the value,
    // including member order and the null for countdownRemainingSecs. Searching for it inside the
    // notification compares the two without the envelope.
    EXPECT_NE(out.find(direct), std::string::npos);
}

// Runs each text through two readers that agree except on a repeated role. Buffered content keeps
// both members and reports the duplicate. The parsed value keeps the last one, "agent", so the
// empty snapshot is then read as an agent snapshot and fails on its missing daemon. In array form
// the body is itself a pair of role and snapshot.
TEST(Snapshot, BodyInEitherOrder) {
    const struct {
        const char* name;
        std::string json;
        const char* content_error;  // from buffered content (and text)
        const char* value_error;
    } cases[] = {
        {"role first", R"({"epoch":"e","sequence":3,"body":{"role":"agent","snapshot":)" + kAgentSnapshot + "}}", "", ""},
        {"snapshot first", R"({"epoch":"e","sequence":3,"body":{"snapshot":)" + kAgentSnapshot + R"(,"role":"agent"}})",
         "", ""},
        {"agent snapshot that does not read", R"({"epoch":"e","sequence":3,"body":{"snapshot":{},"role":"agent"}})",
         "missing field `daemon`", "missing field `daemon`"},
        {"unknown role", R"({"epoch":"e","sequence":3,"body":{"role":"desktop","snapshot":{}}})",
         "unknown variant `desktop`, expected `daemon` or `agent`", "unknown variant `desktop`, expected `daemon` or `agent`"},
        {"body without snapshot", R"({"epoch":"e","sequence":3,"body":{"role":"daemon"}})", "missing field `snapshot`",
         "missing field `snapshot`"},
        {"body with two roles", R"({"epoch":"e","sequence":3,"body":{"role":"daemon","role":"agent","snapshot":{}}})",
         "duplicate field `role`", "missing field `daemon`"},
        {"body of the wrong kind", R"({"epoch":"e","sequence":3,"body":"daemon"})",
         R"(invalid type: string "daemon", expected adjacently tagged enum SnapshotBody)",
         R"(invalid type: string "daemon", expected adjacently tagged enum SnapshotBody)"},
        {"snapshot of the wrong kind", R"({"epoch":"e","sequence":3,"body":{"role":"daemon","snapshot":1}})",
         "invalid type: integer `1`, expected struct DaemonSnapshot",
         "invalid type: integer `1`, expected struct DaemonSnapshot"},
        {"no body", R"({"epoch":"e","sequence":3})", "missing field `body`", "missing field `body`"},
        {"array form", std::string(R"(["e",3,["daemon",)") + kDaemonSnapshot + "]]", "", ""},
        {"short array", R"(["e",3])", "invalid length 2, expected struct Snapshot with 3 elements",
         "invalid length 2, expected struct Snapshot with 3 elements"},
        {"a number", "7", "invalid type: integer `7`, expected struct Snapshot",
         "invalid type: integer `7`, expected struct Snapshot"},
        // A role is "daemon", "agent" or a one-member object naming one with null.
        {"role as a one-member object", R"({"epoch":"e","sequence":3,"body":{"role":{"agent":null},"snapshot":)" +
                                             kAgentSnapshot + "}}",
         "", ""},
        {"role as a one-member object after the snapshot",
         R"({"epoch":"e","sequence":3,"body":{"snapshot":)" + kAgentSnapshot + R"(,"role":{"agent":null}}})", "", ""},
        {"role object holding a value", R"({"epoch":"e","sequence":3,"body":{"role":{"agent":1},"snapshot":{}}})",
         "invalid type: integer `1`, expected unit variant", "invalid type: integer `1`, expected unit variant"},
        {"role object of two members", R"({"epoch":"e","sequence":3,"body":{"role":{"agent":null,"daemon":null},"snapshot":{}}})",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {"role as a number", R"({"epoch":"e","sequence":3,"body":{"role":1,"snapshot":{}}})",
         "invalid type: integer `1`, expected string or map", "invalid type: integer `1`, expected string or map"},
        {"role as a number after the snapshot", R"({"epoch":"e","sequence":3,"body":{"snapshot":{},"role":1}})",
         "invalid type: integer `1`, expected string or map", "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content route sees the members as they were written, duplicates included.
        auto by_content = Snapshot::from_content(*Content::parse(c.json));
        EXPECT_EQ(by_content.ok() ? "" : by_content.error().display(), c.content_error);
        // The value route starts from an already built JSON object, in which a repeated name has
        // collapsed into one member.
        auto by_value = Snapshot::deserialize(*json_text::parse_value(c.json));
        EXPECT_EQ(by_value.ok() ? "" : by_value.error().display(), c.value_error);
    }
    // Reads from text, the third route, and compares the results themselves. The loop above shows
    // only that both orders are accepted, not that they give equal snapshots.
    auto role_first =
        Snapshot::from_json(R"({"epoch":"e","sequence":3,"body":{"role":"agent","snapshot":)" + kAgentSnapshot + "}}");
    auto snapshot_first =
        Snapshot::from_json(R"({"epoch":"e","sequence":3,"body":{"snapshot":)" + kAgentSnapshot + R"(,"role":"agent"}})");
    // Both results are dereferenced below, so the test has to stop here if either failed.
    ASSERT_TRUE(role_first.ok() && snapshot_first.ok());
    EXPECT_EQ(*role_first, *snapshot_first);
    EXPECT_EQ(role_first->body.role(), PeerRole::agent);
}

// Prints one snapshot by both writers and reads it back, so that the two writers and the reader
// are held to a single text.
TEST(Snapshot, WritesEpochSequenceAndBody) {
    Snapshot snapshot{std::string("e"), 9, {}};
    DaemonSnapshot daemon;
    daemon.task_total = 0;
    // The daemon snapshot is printed on its own first. The expected output then needs only the
    // envelope around it and does not depend on which members a daemon snapshot has.
    std::string daemon_text;
    daemon.write_json(daemon_text);
    // No role is set anywhere. As with the service of an event, the "daemon" in the output comes
    // from the type stored in the body.
    snapshot.body.snapshot = Box<DaemonSnapshot>(daemon);
    std::string out;
    snapshot.write_json(out);
    EXPECT_EQ(out, R"({"epoch":"e","sequence":9,"body":{"role":"daemon","snapshot":)" + daemon_text + "}}");
    std::string via_value;
    // Printing the generic value must give the same text, which also fixes the member order of
    // to_value.
    json_writer::value(via_value, snapshot.to_value());
    EXPECT_EQ(via_value, out);
    auto back = Snapshot::from_json(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, snapshot);
}

}  // namespace
}  // namespace quorvale::protocol
