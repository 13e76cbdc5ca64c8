/*
 * Checks how a ServiceEvent, a pair of source ("service") and payload ("event"), is read from JSON
 * and written back, alone and inside an EventFrame. The source decides how the payload is read, so
 * member order matters: a payload met first has to be held as buffered Content until the source is
 * known. The tests pin the values and the error texts of both routes, then send sampled daemon
 * events through a frame in both orders. Reading may accept either order, but writing gives a
 * single one.
 */
#include "protocol/service_event.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "daemon_event_samples.hpp"
#include "read_paths.hpp"

namespace quorvale::protocol {
namespace {

using record_test::error_of;

constexpr const char* kDeleted = R"({"type":"taskDeleted","data":{"taskId":"t1"}})";
// Seven elements where the payload takes six; the final 0 is the surplus one. The direct and
// buffered routes word this length error differently, so the text reveals which route ran.
constexpr const char* kLongActivity = R"({"type":"taskActivityAdded","data":[1,"t",2,"k","m",null,0]})";

// Gives the error text of a read, or an empty string in the rows where reading succeeds. The parse
// result is dereferenced unchecked, so the argument must be well-formed JSON; only its shape may
// be wrong.
std::string read_error(const std::string& json) {
    return error_of(service_event::deserialize(*json_text::parse_value(json)));
}

// Pairs of rows with the same payload in both orders show where the routes part. A numeric tag 7
// is refused when the source comes first, yet accepted from buffered content when the event comes
// first.
TEST(ServiceEvent, ReadingRules) {
    const struct {
        const char* name;
        std::string json;
        // Empty means the text must read without error.
        const char* error;
    } cases[] = {
        {"service first", std::string(R"({"service":"daemon","event":)") + kDeleted + "}", ""},
        {"event first", std::string(R"({"event":)") + kDeleted + R"(,"service":"daemon"})", ""},
        {"members beside them", std::string(R"({"v":1,"event":)") + kDeleted + R"(,"service":"daemon","w":[]})", ""},
        {"service alone", R"({"service":"daemon"})", "missing field `event`"},
        {"event alone", std::string(R"({"event":)") + kDeleted + "}", "missing field `service`"},
        {"source in another case", std::string(R"({"service":"Daemon","event":)") + kDeleted + "}",
         "unknown variant `Daemon`, expected `daemon` or `agent`"},
        {"array form", std::string(R"(["daemon",)") + kDeleted + "]", ""},
        {"agent array form", R"(["agent",{"type":"daemonConnectionChanged","data":true}])", ""},
        {"array of one element", R"(["agent"])", "invalid length 1, expected adjacently tagged enum ServiceEvent"},
        {"a daemon event that does not read", R"({"service":"daemon","event":{"type":"taskDeleted"}})",
         "missing field `data`"},
        {"a daemon event of the wrong kind", R"({"service":"daemon","event":"taskDeleted"})",
         R"(invalid type: string "taskDeleted", expected adjacently tagged enum DaemonEvent)"},
        // The event set aside before its source is read as buffered content, with that path's texts.
        {"long array, service first", std::string(R"({"service":"daemon","event":)") + kLongActivity + "}",
         "invalid length 7, expected fewer elements in array"},
        {"long array, event first", std::string(R"({"event":)") + kLongActivity + R"(,"service":"daemon"})",
         "invalid length 7, expected 6 elements in sequence"},
        {"numeric daemon tag, service first", R"({"service":"daemon","event":{"type":7,"data":{"taskId":"t"}}})",
         "invalid type: integer `7`, expected variant identifier"},
        {"numeric daemon tag, event first", R"({"event":{"type":7,"data":{"taskId":"t"}},"service":"daemon"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_error(c.json), c.error);
    }
}

TEST(ServiceEvent, EitherOrderGivesTheSameDaemonEvent) {
    auto service_first = service_event::deserialize(
        *json_text::parse_value(std::string(R"({"service":"daemon","event":)") + kDeleted + "}"));
    auto event_first = service_event::deserialize(
        *json_text::parse_value(std::string(R"({"event":)") + kDeleted + R"(,"service":"daemon"})"));
    // Both results are dereferenced below, so a failed read has to stop the test here.
    ASSERT_TRUE(service_first.ok() && event_first.ok());
    EXPECT_EQ(*service_first, *event_first);
    // Must hold before the std::get below, which throws if the variant carries the other source's
    // event.
    ASSERT_EQ(service_first->service(), PeerRole::daemon);
    const auto& event = std::get<DaemonEvent>(service_first->event);
    EXPECT_EQ(std::get<DaemonEvent::TaskDeleted>(event.payload).task_id, "t1");
    std::string out;
    service_first->write_json(out);
    // The writer puts the source first. As event_first compared equal, its arrival order left no
    // trace in the value.
    EXPECT_EQ(out, std::string(R"({"service":"daemon","event":)") + kDeleted + "}");
}

// Here the caller supplies the source and the payload is already Content, so no enclosing object
// is read. The errors are those of the buffered route: the seven-element array gives the same text
// as the event-first row of ReadingRules.
TEST(ServiceEvent, ContentOfAKnownSource) {
    auto daemon = service_event::event_from_content(PeerRole::daemon, *Content::parse(kDeleted));
    ASSERT_TRUE(daemon.ok()) << daemon.error().display();
    EXPECT_EQ(daemon->service(), PeerRole::daemon);
    EXPECT_EQ(error_of(service_event::event_from_content(PeerRole::daemon, *Content::parse(kLongActivity))),
              "invalid length 7, expected 6 elements in sequence");
    // An empty array fails on the tagged pair of the daemon event itself, so the message names
    // DaemonEvent and not ServiceEvent.
    EXPECT_EQ(error_of(service_event::event_from_content(PeerRole::daemon, *Content::parse("[]"))),
              "invalid length 0, expected adjacently tagged enum DaemonEvent");
    auto agent = service_event::event_from_content(PeerRole::agent,
                                                   *Content::parse(R"({"type":"daemonConnectionChanged","data":true})"));
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    EXPECT_EQ(agent->service(), PeerRole::agent);
}

// The frame of every "service.event" notification, as the daemon client reads it.
TEST(ServiceEvent, FramesCarryEveryDaemonEventUnchanged) {
    // Walks the tag table by index, so a kind added to kTags is covered without editing this test,
    // provided the sampler can build it.
    for (std::size_t i = 0; i < std::size(DaemonEvent::kTags); ++i) {
        SCOPED_TRACE(DaemonEvent::kTags[i]);
        // The seed depends on the index alone, which gives each kind its own seed and keeps it the
        // same from run to run.
        record_test::Sampler sampler(static_cast<int>(i) + 400);
        EventFrame frame;
        frame.epoch = "6f1c2d0e-9a4b-4c3d-8e7f-0a1b2c3d4e5f";
        // Sequence and previous stay one apart: 40 and 39 for the first kind, 41 and 40 for the
        // next.
        frame.sequence = 40 + i;
        frame.previous = 39 + i;
        frame.event.event = sampler.daemon_event(i);
        std::string text;
        frame.write_json(text);
        // The daemon may send the event before its source; the frame reads the same.
        const json::value parsed = *json_text::parse_value(text);
        json::object reordered = parsed.as_object();
        // Swaps in the same event with "service" moved to the end, which forces the buffered
        // route. The move is made on JSON text, so the event is written out, rearranged and parsed
        // again; the other frame members stay as they were.
        reordered["event"] = *json_text::parse_value(record_test::with_member_last(
            [&] {
                std::string inner;
                json_writer::value(inner, parsed.as_object().at("event"));
                return inner;
            }(),
            "service"));
        // The first pass reads the frame as written, the second the rearranged copy; both must
        // equal the original frame.
        for (const json::value& params : {parsed, json::value(reordered)}) {
            auto read = EventFrame::deserialize(params);
            ASSERT_TRUE(read.ok()) << read.error().display();
            EXPECT_TRUE(*read == frame);
            std::string out;
            read->write_json(out);
            // Holds for the rearranged copy too: writing restores the usual member order byte for
            // byte.
            EXPECT_EQ(out, text);
        }
    }
}

}  // namespace
}  // namespace quorvale::protocol
