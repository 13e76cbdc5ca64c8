// The tool runner: what each tool reads from its arguments, which host call it makes, and the
// value or error text it gives back.
#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "../api_test_support.hpp"
#include "mcp_test_host.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::api::mcp_testing {
namespace {

namespace json = boost::json;

// Runs MCP tools by name against a recording host and checks three things: the returned JSON, the
// error text and the host calls made. The fixture owns the host and a runtime, and its run()
// parses the argument text, drives the tool's coroutine to its end and returns the outcome. After
// that a test reads the host's recorded calls or requests. Expected JSON is compared as compact
// text, so member order counts as much as the values. The task builder here derives url and file
// name from the id, which lets expected strings be written by hand.
protocol::TaskDto task_with(std::string id, std::int32_t status) {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.url = fmt::format("https://files.example/{}", task.task_id);
    task.file_name = fmt::format("{}.bin", task.task_id);
    task.save_dir = "/downloads";
    task.status = status;
    task.created_at = "2026-01-02T03:04:05Z";
    return task;
}

// Rows are filled by position, so a new or moved field means touching the whole table.
struct ToolRunCase {
    std::string name;
    std::string tool;
    std::string arguments;  // JSON text; empty means absent (null)
    bool is_error;
    std::string outcome;  // the error text, or the value written compact
    // Compared in full and in order. An empty list states that the tool must reject the arguments
    // before it reaches the host.
    std::vector<std::string> calls;
};

class McpToolRunner : public ::testing::Test {
protected:
    McpToolRunner() : host_(std::make_shared<McpToolHost>()) {
        // The ids are single letters and the statuses are mixed, with 2 used twice, so that a
        // filter result can be written as a short string like "bd".
        host_->tasks = {task_with("a", 0), task_with("b", 2), task_with("c", 1), task_with("d", 2)};
    }

    // Blocks until the tool has finished, so the host's records are complete on return. A failed
    // join is thrown, because ASSERT macros need a function returning void; the exception then
    // fails the test. Malformed argument text throws from the parser in the same way.
    mcp::ToolOutcome run(const std::string& tool, const std::string& arguments) {
        // Empty text cannot be parsed as JSON, so it serves as the mark for absent arguments and
        // becomes a null value.
        json::value parsed = arguments.empty() ? json::value(nullptr) : json::parse(arguments);
        // A second owner typed as the base interface, which is what gets moved into the call. The
        // fixture keeps its own pointer to read the records afterwards.
        std::shared_ptr<LocalApiHost> host = host_;
        auto joined = runtime_->block_on(mcp::call_tool(std::move(host), tool, std::move(parsed)));
        if (!joined.ok()) throw std::runtime_error(joined.error().display());
        return std::move(joined).value();
    }

    std::unique_ptr<async::Runtime> runtime_ = testing::api_runtime();
    std::shared_ptr<McpToolHost> host_;
};

// Uses the protocol's own writer, so the expected strings also pin its spacing and escaping.
std::string compact(const json::value& value) {
    std::string out;
    protocol::json_writer::value(out, value);
    return out;
}

// The rows pin where checks stop. A url of only blanks, U+3000 included, is refused, yet blanks
// around a real url reach the host untouched. An id is refused when missing, empty or not a
// string, but " " is accepted and looked up. `deleteFiles` counts only as the JSON value true;
// "true" and 1 both keep the files.
TEST_F(McpToolRunner, EachToolReadsItsArgumentsAndMakesOneHostCall) {
    // Matches what task_with("a", 0) renders to; change both together.
    const std::string task_a =
        R"({"taskId":"a","url":"https://files.example/a","fileName":"a.bin","saveDir":"/downloads","status":0,)"
        R"("downloadedBytes":0,"totalBytes":0,"createdAt":"2026-01-02T03:04:05Z"})";
    const std::vector<ToolRunCase> cases = {
        {"add", "download_add", R"({"url":"https://x.example/f"})", false, R"({"taskId":"new-id"})",
         {"create_task https://x.example/f"}},
        {"add keeps blanks around the url", "download_add", R"({"url":" https://x.example/f "})", false,
         R"({"taskId":"new-id"})", {"create_task  https://x.example/f "}},
        {"add with a blank url", "download_add", R"({"url":" \t\u3000"})", true, "url is required", {}},
        {"add without url", "download_add", "{}", true, "invalid arguments: missing field `url`", {}},
        {"add with a url of the wrong type", "download_add", R"({"url":5})", true,
         "invalid arguments: invalid type: integer `5`, expected a string", {}},
        {"get without an id", "download_get", "{}", true, "taskId is required", {}},
        {"get with an empty id", "download_get", R"({"taskId":""})", true, "taskId is required", {}},
        {"get with a numeric id", "download_get", R"({"taskId":7})", true, "taskId is required", {}},
        {"get an unknown blank id", "download_get", R"({"taskId":" "})", true, "task not found:  ", {"get_task  "}},
        {"get a known task", "download_get", R"({"taskId":"a"})", false, R"({"task":)" + task_a + "}", {"get_task a"}},
        {"pause", "download_pause", R"({"taskId":"a"})", false, R"({"paused":"a"})", {"pause_task a"}},
        {"pause with arguments that are no object", "download_pause", "[\"a\"]", true, "taskId is required", {}},
        {"resume", "download_resume", R"({"taskId":"b"})", false, R"({"resumed":"b"})", {"resume_task b"}},
        {"pause all", "download_pause_all", "", false, R"({"pausedAll":true})", {"pause_all"}},
        {"resume all", "download_resume_all", R"({"ignored":1})", false, R"({"resumedAll":true})", {"resume_all"}},
        {"remove keeping files", "download_remove", R"({"taskId":"a"})", false,
         R"({"removed":"a","deletedFiles":false})", {"delete_task a keep"}},
        {"remove with deleteFiles as a text", "download_remove", R"({"taskId":"a","deleteFiles":"true"})", false,
         R"({"removed":"a","deletedFiles":false})", {"delete_task a keep"}},
        {"remove with deleteFiles as a number", "download_remove", R"({"taskId":"a","deleteFiles":1})", false,
         R"({"removed":"a","deletedFiles":false})", {"delete_task a keep"}},
        {"remove deleting files", "download_remove", R"({"taskId":"a","deleteFiles":true})", false,
         R"({"removed":"a","deletedFiles":true})", {"delete_task a files"}},
        {"queues", "queue_list", "", false, R"({"queues":[]})", {"list_queues"}},
        {"sources", "rss_list", "", false, R"({"sources":[]})", {"list_rss_sources"}},
        {"rss add with a blank url", "rss_add", R"({"url":"  "})", true, "url is required", {}},
        {"rss add without url", "rss_add", R"({"name":"n"})", true, "invalid arguments: missing field `url`", {}},
        {"rss add with absent arguments", "rss_add", "", true,
         "invalid arguments: invalid type: null, expected struct RssSourceDto", {}},
        {"rss add with a short positional form", "rss_add", R"(["", "rss"])", true,
         "invalid arguments: invalid length 3, expected struct RssSourceDto with 30 elements", {}},
        {"rss add with an interval beyond 32 bits", "rss_add", R"({"url":"u","intervalMinutes":3000000000})", true,
         "invalid arguments: invalid value: integer `3000000000`, expected i32", {}},
        {"rss remove without id", "rss_remove", R"({"sourceId":""})", true, "sourceId is required", {}},
        {"rss remove", "rss_remove", R"({"sourceId":"s1"})", false, R"({"removed":"s1"})", {"delete_rss_source s1"}},
        {"unknown tool", "download_purge", "{}", true, "unknown tool: download_purge", {}},
        {"names are case-sensitive", "Download_List", "{}", true, "unknown tool: Download_List", {}},
        {"the empty name", "", "{}", true, "unknown tool: ", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new host for each row keeps calls of earlier rows out of the comparison. It also
        // replaces the fixture's four tasks with the single one that the "get a known task" row
        // expects.
        host_ = std::make_shared<McpToolHost>();
        host_->tasks = {task_with("a", 0)};
        const mcp::ToolOutcome outcome = run(row.tool, row.arguments);
        // Must be fatal, since the lines below read either the error or the value according to
        // this flag. A mismatch ends the whole test, so later rows do not run. The streamed text
        // shows what came back instead.
        ASSERT_EQ(outcome.has_error(), row.is_error) << (outcome.ok() ? compact(outcome.value()) : outcome.error());
        if (row.is_error) {
            EXPECT_EQ(outcome.error(), row.outcome);
        } else if (!row.outcome.empty()) {
            // Reached only for a success row with a non-empty outcome; leaving the outcome empty
            // would skip the value check but still compare the calls.
            EXPECT_EQ(compact(outcome.value()), row.outcome);
        }
        EXPECT_EQ(host_->calls(), row.calls);
    }
}

// The tool adds no prefix or wording of its own to a host error.
TEST_F(McpToolRunner, AHostFailureIsTheErrorsOwnText) {
    // The last pair has an empty text: such an outcome must still count as an error, which is why
    // has_error() is asserted apart from the text.
    const std::vector<std::pair<ApiHostError, std::string>> failures = {
        {ApiHostError::not_found(), "not found"},
        {ApiHostError::unavailable(), "app shutting down"},
        {ApiHostError::unauthorized(), "unauthorized"},
        {ApiHostError::bad_request("invalid-url"), "invalid-url"},
        {ApiHostError::internal(""), ""},
    };
    for (const auto& [failure, text] : failures) {
        SCOPED_TRACE(text);
        // The arguments are valid for each tool, because a rejected argument would return its own
        // message before the host could fail.
        for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
                 {"download_add", R"({"url":"u"})"},
                 {"download_list", ""},
                 {"download_get", R"({"taskId":"a"})"},
                 {"download_remove", R"({"taskId":"a"})"},
                 {"download_resume_all", ""},
                 {"queue_list", ""},
                 {"rss_add", R"({"url":"u"})"},
                 {"rss_remove", R"({"sourceId":"s"})"}}) {
            SCOPED_TRACE(tool);
            // The host is shared by all rounds, so its call list grows; this test does not look at
            // it.
            host_->failure = failure;
            const mcp::ToolOutcome outcome = run(tool, arguments);
            ASSERT_TRUE(outcome.has_error());
            EXPECT_EQ(outcome.error(), text);
        }
    }
}

// Only a known name in its exact lower-case form narrows the list. "PAUSED", a number, null, an
// array or absent arguments are no errors and give the full list. "completed" is known but matches
// none of the four tasks, hence an empty list with count 0.
TEST_F(McpToolRunner, TheListFilterKeepsOnlyAKnownStatusName) {
    // Joins the ids in list order and adds the count after a slash. For "paused" the tasks b and d
    // have status 2, giving "bd/2". This shows in one string that the order is kept and that the
    // count is taken after filtering.
    const auto ids_of = [](const json::value& value) {
        std::string ids;
        // at() and as_string() throw on a missing member or a wrong type, so a malformed reply
        // fails the test instead of passing as an empty id.
        for (const auto& task : value.at("tasks").as_array()) ids += std::string(task.at("taskId").as_string());
        return fmt::format("{}/{}", ids, value.at("count").to_number<std::int64_t>());
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"status":"paused"})", "bd/2"},  {R"({"status":"downloading"})", "c/1"},
        {R"({"status":"completed"})", "/0"}, {R"({"status":"all"})", "abcd/4"},
        {R"({"status":"PAUSED"})", "abcd/4"}, {R"({"status":2})", "abcd/4"},
        {R"({"status":null})", "abcd/4"},    {"[\"paused\"]", "abcd/4"},
        {"", "abcd/4"},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments);
        const mcp::ToolOutcome outcome = run("download_list", arguments);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(ids_of(outcome.value()), expected);
    }
    // Called directly, without the tool around it, to cover an empty input list.
    EXPECT_EQ(mcp::retain_status({}, 2).size(), 0u);
}

// The optional parts of the request must arrive too, not just the url. The unknown member is
// ignored, and the negative segment count is passed on without being clamped or refused.
TEST_F(McpToolRunner, AddHandsEveryMemberOfTheRequestToTheHost) {
    const mcp::ToolOutcome outcome =
        run("download_add", R"({"url":"https://x.example/f","startPaused":true,"headers":{"X-A":"1"},)"
                            R"("segments":-1,"body":{"kind":"raw","bytesB64":"AAAA"},"unknown":[1]})");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const auto created = host_->created_tasks();
    // Fatal, because created[0] below would be out of bounds on an empty list.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].start_paused);
    ASSERT_TRUE(created[0].headers.has_value());
    EXPECT_EQ(created[0].headers->at("X-A"), "1");
    EXPECT_EQ(created[0].segments, -1);
    // The optional has to be checked before the next line dereferences it.
    ASSERT_TRUE(created[0].body.has_value());
    // std::get throws if "kind":"raw" selected another alternative, so this line checks the kind
    // as well as the data. The bytes are still the base64 text, not decoded.
    EXPECT_EQ(std::get<protocol::RequestBody::Raw>(created[0].body->value).bytes_b64, "AAAA");
}

// Only the url and the interval are given; the other 28 members of the record must come from its
// defaults. The host receives an empty sourceId, while the reply carries the id that the host
// returned.
TEST_F(McpToolRunner, RssAddFillsTheRecordsDefaults) {
    const mcp::ToolOutcome outcome = run("rss_add", R"({"url":"https://feeds.example/a.xml","intervalMinutes":15})");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(compact(outcome.value()), R"({"sourceId":"new-id"})");
    const auto created = host_->created_sources();
    ASSERT_EQ(created.size(), 1u);
    // Comparing the whole record as text catches a changed default, a renamed member and a changed
    // order at once. The three defaults that depart from "off" most visibly are enabled,
    // autoDownload and sendReferer, which must be true.
    EXPECT_EQ(compact(created[0].to_value()),
              R"({"sourceId":"","providerId":"rss","providerConfig":"","url":"https://feeds.example/a.xml","name":"",)"
              R"("enabled":true,"autoDownload":true,"startPaused":false,"queueId":"","saveDir":"",)"
              R"("intervalMinutes":15,"includePattern":"","excludePattern":"","useRegex":false,"smartEpisode":false,)"
              R"("sizeMinBytes":0,"sizeMaxBytes":0,"sendReferer":true,"notifyOnDownload":true,"maxPerFetch":0,)"
              R"("cookies":"","userAgent":"","proxyUrl":"","lastFetchAt":0,"lastSuccessAt":0,"lastError":"",)"
              R"("failCount":0,"seeded":false,"position":0,"unreadCount":0})");
}

// One bare task and one with optional members set are listed together, to show which members
// vanish when unset and where they sit when present.
TEST_F(McpToolRunner, RecordsRenderWithTheirWireMembers) {
    protocol::TaskDto busy = task_with("x", 1);
    busy.error_message = "e";
    busy.queue_id = "q";
    busy.seed_ratio_limit_milli = 1500;
    busy.seed_time_limit_minutes = -1;
    // Setting one of the three byte counters is enough for `sourceBytes` to appear, and it then
    // shows all three, zeros included.
    busy.source_bytes.nic_bytes = 9;
    host_->tasks = {task_with("a", 0), busy};
    protocol::QueueDto queue;
    queue.queue_id = "q";
    queue.name = "Main";
    host_->queues = {queue};

    const mcp::ToolOutcome listed = run("download_list", "");
    ASSERT_TRUE(listed.ok()) << listed.error();
    // A reference into `listed`, which therefore has to stay alive until the last check on the
    // tasks.
    const auto& tasks = listed.value().at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 2u);
    // A task with nothing optional set shows exactly the eight members that are always present.
    std::vector<std::string> keys;
    // Boost.JSON objects iterate in insertion order while nothing is erased, so the key list
    // checks the order too.
    for (const auto& member : tasks[0].as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "url", "fileName", "saveDir", "status", "downloadedBytes",
                                              "totalBytes", "createdAt"}));
    // `errorMessage` comes before `createdAt`, while the other optional members follow it; they
    // are not simply appended at the end.
    EXPECT_EQ(compact(tasks[1]),
              R"({"taskId":"x","url":"https://files.example/x","fileName":"x.bin","saveDir":"/downloads","status":1,)"
              R"("downloadedBytes":0,"totalBytes":0,"errorMessage":"e","createdAt":"2026-01-02T03:04:05Z",)"
              R"("queueId":"q","sourceBytes":{"cdnBytes":0,"proxyBytes":0,"nicBytes":9},)"
              R"("seedRatioLimitMilli":1500,"seedTimeLimitMinutes":-1})");

    const mcp::ToolOutcome queues = run("queue_list", "");
    ASSERT_TRUE(queues.ok()) << queues.error();
    // Queues differ from tasks here: with only id and name set, all 14 members are written, empty
    // texts and zeros included.
    EXPECT_EQ(compact(queues.value()),
              R"({"queues":[{"queueId":"q","name":"Main","speedLimitKbps":0,"uploadLimitKbps":0,"maxConcurrent":0,)"
              R"("defaultSaveDir":"","position":0,"defaultSegments":0,"defaultUserAgent":"","isRunning":true,)"
              R"("scheduleEnabled":false,"scheduleStart":"","scheduleStop":"","scheduleDays":127}]})");
}

// Needs neither host nor runtime, as the table is plain data, so it does not use the fixture. The
// order of the names is part of the check.
TEST(McpToolTable, TwelveToolsInTheirOrderWithSchemas) {
    const json::array tools = mcp::tool_table();
    std::vector<std::string> names;
    for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"download_add", "download_list", "download_get", "download_pause",
                                               "download_resume", "download_pause_all", "download_resume_all",
                                               "download_remove", "queue_list", "rss_list", "rss_add",
                                               "rss_remove"}));
    for (const auto& tool : tools) {
        SCOPED_TRACE(std::string(tool.at("name").as_string()));
        const auto& schema = tool.at("inputSchema").as_object();
        EXPECT_EQ(schema.at("type"), json::value("object"));
        // The comparison below works in both directions: the four named tools must have no
        // properties, and the other eight must have at least one.
        const bool takes_nothing = schema.at("properties").as_object().empty();
        const std::string name(tool.at("name").as_string());
        EXPECT_EQ(takes_nothing, name == "download_pause_all" || name == "download_resume_all" ||
                                     name == "queue_list" || name == "rss_list");
        // `required` is left out rather than given empty.
        if (const auto* required = schema.if_contains("required")) {
            // if_contains() gives null for a missing key, so a tool without required arguments
            // skips this check.
            EXPECT_FALSE(required->as_array().empty());
        }
    }
    EXPECT_EQ(compact(mcp::string_property("d")), R"({"type":"string","description":"d"})");
}

}  // namespace
}  // namespace quorvale::api::mcp_testing
