// The task, queue and identity routes and the task actions, through the router over the fake host.
#include <gtest/gtest.h>

#include "resource_test_support.hpp"

namespace quorvale::api {
namespace {

using namespace testing;

protocol::TaskDto route_task_of(std::string id, std::int32_t status) {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    // Reads task.task_id, not id: the line above has moved from id, and its content can no longer
    // be relied on.
    task.url = "http://files.example/" + task.task_id;
    task.status = status;
    task.created_at = "2026-01-01T00:00:00Z";
    return task;
}

// Writes the expected array with the DTO's own write_json, so the listing rows check which tasks
// come back and in what order, not how a single task is spelled. An empty vector gives "[]".
std::string json_of(const std::vector<protocol::TaskDto>& tasks) {
    std::string out = "[";
    for (const auto& task : tasks) {
        // The size is 1 while only the opening bracket is there, so the comma goes before the
        // second and later tasks. This relies on write_json appending to out instead of replacing
        // it.
        if (out.size() > 1) out += ',';
        task.write_json(out);
    }
    return out + "]";
}

// The ids stand in the table as b, a, c, n with statuses 3, 1, 3, -1. An answer sorted by id or by
// status would therefore differ from the expected one.
TEST(ResourceTasksTest, ListingsAnswerFromTheTablesInTheirOrder) {
    ResourceRig rig;
    const auto b = route_task_of("b", 3);
    const auto a = route_task_of("a", 1);
    const auto c = route_task_of("c", 3);
    const auto negative = route_task_of("n", -1);
    protocol::QueueDto queue{.queue_id = "q1", .name = "Main"};
    std::string queue_json;
    queue.write_json(queue_json);
    rig.host->tasks = {b, a, c, negative};
    rig.host->queues = {queue};
    // A row holds its label, method, target, request body, then the expected status, answer and
    // host calls. The filtered rows still expect a plain list_tasks: the host hands over the whole
    // table and the status is matched afterwards. For example, %2B1 decodes to "+1", which is read
    // as 1 and selects a. The single-task row cuts the first and last character off json_of({a})
    // to get the bare object, and the ids in the path are decoded but matched by exact case.
    rig.check({
        {"all tasks, table order", "GET", "/api/v1/tasks", "", 200, json_of({b, a, c, negative}), {"list_tasks"}},
        {"by status", "GET", "/api/v1/tasks?status=3&other=1", "", 200, json_of({b, c}), {"list_tasks"}},
        {"plus sign", "GET", "/api/v1/tasks?status=%2B1", "", 200, json_of({a}), {"list_tasks"}},
        {"negative status", "GET", "/api/v1/tasks?status=-1", "", 200, json_of({negative}), {"list_tasks"}},
        {"key in another case is no filter", "GET", "/api/v1/tasks?Status=3", "", 200, json_of({b, a, c, negative}),
         {"list_tasks"}},
        {"status nobody has", "GET", "/api/v1/tasks?status=4", "", 200, "[]", {"list_tasks"}},
        {"one task", "GET", "/api/v1/tasks/a", "", 200, json_of({a}).substr(1, json_of({a}).size() - 2),
         {R"(get_task {"taskId":"a"})"}},
        {"unknown task", "GET", "/api/v1/tasks/A", "", 404, R"({"success":false,"message":"not found"})",
         {R"(get_task {"taskId":"A"})"}},
        {"escaped blank in the id", "GET", "/api/v1/tasks/abc%20def", "", 404, R"({"success":false,"message":"not found"})",
         {R"(get_task {"taskId":"abc def"})"}},
        {"queues", "GET", "/api/v1/queues", "", 200, "[" + queue_json + "]", {"list_queues"}},
        {"info", "GET", "/api/v1/info", "", 200, R"({"name":"Quorvale","version":"1.2.3"})", {}},
    });
    // An empty table must still answer 200 with an empty array, not null and not 404.
    rig.host->tasks.clear();
    rig.check({{"no tasks", "GET", "/api/v1/tasks", "", 200, "[]", {"list_tasks"}}});
}

// Covers the path from the JSON body to the host's create_task: a payload that fails to parse or
// names nothing gets 400 and leaves no host call, while one that passes reaches the host with its
// defaults filled in.
TEST(ResourceTasksTest, CreationValidatesOnlyThatSomethingIsNamed) {
    ResourceRig rig;
    // Builds the expected call record. The arguments are pasted in as raw JSON, so a text must
    // bring its own quotes, as in created(R"("x")"), and null goes in bare. The fixed part shows
    // what an absent member turns into: empty text, 0, false, or null for the optional ones.
    const auto created = [&](std::string url, std::string torrent = "null", std::string body = "null") {
        return "create_task {\"url\":" + url +
               R"(,"fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"","proxyUrl":"","userAgent":"",)"
               R"("queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":)" +
               torrent + R"(,"method":null,"body":)" + body +
               R"(,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false})";
    };
    const std::string ok = R"({"taskId":"task-new"})";
    const std::string required = R"({"success":false,"message":"url or torrentB64 is required"})";
    rig.check({
        {"url", "POST", "/api/v1/tasks", R"({"url":"http://a/","extra":1})", 200, ok, {created(R"("http://a/")")}},
        {"blanks kept", "POST", "/api/v1/tasks", R"({"url":"  http://a/ "})", 200, ok, {created(R"("  http://a/ ")")}},
        {"blank url", "POST", "/api/v1/tasks", R"({"url":"   "})", 400, required, {}},
        {"unicode blanks", "POST", "/api/v1/tasks", "{\"url\":\"\xE3\x80\x80\\u00a0\\t\"}", 400, required, {}},
        {"blank torrent", "POST", "/api/v1/tasks", R"({"url":"","torrentB64":" "})", 400, required, {}},
        {"torrent alone", "POST", "/api/v1/tasks", R"({"url":"","torrentB64":"not base64"})", 200, ok,
         {created(R"("")", R"("not base64")")}},
        {"raw body without content type", "POST", "/api/v1/tasks",
         R"({"url":"x","body":{"kind":"raw","bytesB64":"AAAA"}})", 200, ok,
         {created(R"("x")", "null", R"({"kind":"raw","bytesB64":"AAAA","contentType":null})")}},
        {"empty body", "POST", "/api/v1/tasks", "", 400,
         R"({"success":false,"message":"invalid create payload: EOF while parsing a value at line 1 column 0"})", {}},
        {"empty object", "POST", "/api/v1/tasks", "{}", 400,
         R"({"success":false,"message":"invalid create payload: missing field `url` at line 1 column 2"})", {}},
        {"empty array", "POST", "/api/v1/tasks", "[]", 400,
         R"({"success":false,"message":"invalid create payload: invalid length 0, expected struct CreateTaskRequest with 20 elements at line 1 column 2"})",
         {}},
        {"null text", "POST", "/api/v1/tasks", R"({"url":"x","fileName":null})", 400,
         R"({"success":false,"message":"invalid create payload: invalid type: null, expected a string at line 1 column 26"})",
         {}},
        {"url twice", "POST", "/api/v1/tasks", R"({"url":"x","url":"y"})", 400,
         R"({"success":false,"message":"invalid create payload: duplicate field `url` at line 1 column 16"})", {}},
        {"trailing", "POST", "/api/v1/tasks", R"({"url":"x"} x)", 400,
         R"({"success":false,"message":"invalid create payload: trailing characters at line 1 column 13"})", {}},
        {"unknown body kind", "POST", "/api/v1/tasks", R"({"url":"x","body":{"kind":"json"}})", 400,
         R"({"success":false,"message":"invalid create payload: unknown variant `json`, expected one of `formData`, `urlencoded`, `raw` at line 1 column 32"})",
         {}},
    });
    // An empty id from the host is no error for the route; it is wrapped and answered with 200
    // like another id.
    rig.host->created_task_id = "";
    rig.check({{"empty id passed back", "POST", "/api/v1/tasks", R"({"url":"x"})", 200, R"({"taskId":""})", {created(R"("x")")}}});
    // Failures are keyed by operation name. The refused call is still recorded, so the row expects
    // it along with the host's own text in the 400 answer.
    rig.host->failures.emplace("create_task", ApiHostError::bad_request("unsupported scheme"));
    rig.check({{"daemon refusal", "POST", "/api/v1/tasks", R"({"url":"x"})", 400,
                R"({"success":false,"message":"unsupported scheme"})", {created(R"("x")")}}});
}

// The number is judged while the payload is parsed, and its range is the sole limit: -1 fits and
// is accepted, while 3000000000 exceeds 2147483647 and is refused.
TEST(ResourceTasksTest, SegmentsMustFitThirtyTwoBits) {
    ResourceRig rig;
    EXPECT_EQ(rig.send("POST", "/api/v1/tasks", R"({"url":"x","segments":-1})").status, 200u);
    const auto refused = rig.send("POST", "/api/v1/tasks", R"({"url":"x","segments":3000000000})");
    EXPECT_EQ(refused.status, 400u);
    // Compares just the prefix, which places the failure in parsing; the rest of the message is
    // printed if the check fails but is not fixed here.
    EXPECT_TRUE(refused.body.starts_with(R"({"success":false,"message":"invalid create payload: )")) << refused.body;
    // The one call comes from the accepted -1 request, so the refused one stopped before the host.
    EXPECT_EQ(rig.host->calls().size(), 1u);
}

// Runs the task actions on a host that accepts them and compares the exact arguments the routes
// hand over, including those taken from the path and the query.
TEST(ResourceTasksTest, ActionsMakeOneHostCallAndConfirm) {
    ResourceRig rig;
    const std::string ok = R"({"success":true,"message":"ok"})";
    // The same last word leads to different operations: /tasks/pause stops everything,
    // /tasks/t1/pause one task. deleteFiles is false unless the query has that exact key, so a key
    // in another case keeps the files. The body of rename may be an object or a one-element array,
    // and an empty name is passed on for the host to judge. Blanks around the JSON are accepted.
    rig.check({
        {"pause all", "PUT", "/api/v1/tasks/pause", "", 200, ok, {"pause_all"}},
        {"continue all", "PUT", "/api/v1/tasks/continue", "", 200, ok, {"resume_all"}},
        {"pause one, body ignored", "PUT", "/api/v1/tasks/t1/pause", "garbage", 200, ok, {R"(pause_task {"taskId":"t1"})"}},
        {"continue one", "PUT", "/api/v1/tasks/t1/continue", "", 200, ok, {R"(resume_task {"taskId":"t1"})"}},
        {"ignore retry", "POST", "/api/v1/tasks/t1/ignore-plugin-retry", "", 200, ok,
         {R"(ignore_plugin_retry {"taskId":"t1"})"}},
        {"delete keeps files", "DELETE", "/api/v1/tasks/t1", "", 200, ok, {R"(delete_task {"taskId":"t1","deleteFiles":false})"}},
        {"delete with files", "DELETE", "/api/v1/tasks/t1?deleteFiles=true", "", 200, ok,
         {R"(delete_task {"taskId":"t1","deleteFiles":true})"}},
        {"key in another case", "DELETE", "/api/v1/tasks/t1?DeleteFiles=true", "", 200, ok,
         {R"(delete_task {"taskId":"t1","deleteFiles":false})"}},
        {"rename", "POST", "/api/v1/tasks/t1/rename", R"({"fileName":"b.iso","more":1})", 200, ok,
         {R"(rename_task {"taskId":"t1","fileName":"b.iso"})"}},
        {"rename array form", "POST", "/api/v1/tasks/t1/rename", R"([""])", 200, ok,
         {R"(rename_task {"taskId":"t1","fileName":""})"}},
        {"rename without name", "POST", "/api/v1/tasks/t1/rename", "{}", 400,
         R"({"success":false,"message":"invalid payload: missing field `fileName` at line 1 column 2"})", {}},
        {"rename empty body", "POST", "/api/v1/tasks/t1/rename", "", 400,
         R"({"success":false,"message":"invalid payload: EOF while parsing a value at line 1 column 0"})", {}},
        {"new url", "PUT", "/api/v1/tasks/t1/url", R"( {"url":"ftp://b/"} )", 200, ok,
         {R"(change_task_url {"taskId":"t1","url":"ftp://b/"})"}},
        {"new url twice", "PUT", "/api/v1/tasks/t1/url", R"({"url":"a","url":"b"})", 400,
         R"({"success":false,"message":"invalid payload: duplicate field `url` at line 1 column 16"})", {}},
    });
}

// Maps the host's error kinds to HTTP. The four failures belong to different operations, so they
// can be set up together without affecting each other's rows.
TEST(ResourceTasksTest, EngineRefusalsOfActionsReachTheClient) {
    ResourceRig rig;
    rig.host->failures.emplace("pause_task", ApiHostError::not_found());
    rig.host->failures.emplace("change_task_url", ApiHostError::conflict("protocol-mismatch"));
    rig.host->failures.emplace("rename_task", ApiHostError::bad_request("invalid-name"));
    rig.host->failures.emplace("delete_task", ApiHostError::unavailable());
    // Conflict and bad_request carry the text given above into the answer; not_found and
    // unavailable bring a fixed text of their own. The id "zz" and the name "/" play no part in
    // the refusal, which depends on the operation alone.
    rig.check({
        {"unknown task", "PUT", "/api/v1/tasks/zz/pause", "", 404, R"({"success":false,"message":"not found"})",
         {R"(pause_task {"taskId":"zz"})"}},
        {"conflict", "PUT", "/api/v1/tasks/t/url", R"({"url":"x"})", 409, R"({"success":false,"message":"protocol-mismatch"})",
         {R"(change_task_url {"taskId":"t","url":"x"})"}},
        {"bad name", "POST", "/api/v1/tasks/t/rename", R"({"fileName":"/"})", 400,
         R"({"success":false,"message":"invalid-name"})", {R"(rename_task {"taskId":"t","fileName":"/"})"}},
        {"engine down", "DELETE", "/api/v1/tasks/t", "", 503, R"({"success":false,"message":"app shutting down"})",
         {R"(delete_task {"taskId":"t","deleteFiles":false})"}},
    });
}

TEST(ResourceTasksTest, FixedPathsWinAndOtherMethodsAre405) {
    ResourceRig rig;
    // A row is method, target and the expected Allow value. GET /api/v1/tasks/pause tells the two
    // readings apart: taken as a task with the id "pause" it would be a lookup, but it must be a
    // 405 that offers PUT. HEAD is listed wherever GET is.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {"GET", "/api/v1/tasks/pause", "PUT"},
        {"DELETE", "/api/v1/tasks/continue", "PUT"},
        {"POST", "/api/v1/tasks/t1", "GET,HEAD,DELETE"},
        {"PUT", "/api/v1/tasks", "GET,HEAD,POST"},
        {"POST", "/api/v1/info", "GET,HEAD"},
        {"DELETE", "/api/v1/plugins/install", "POST"},
        {"DELETE", "/api/v1/plugins/install-dev", "POST"},
        {"PUT", "/api/v1/rss/validate", "POST"},
        {"GET", "/api/v1/market/install", "POST"},
    };
    for (const auto& [method, target, allow] : rows) {
        const auto response = rig.send(method, target);
        EXPECT_EQ(response.status, 405u) << method << " " << target;
        EXPECT_EQ(header_value(response, "allow"), allow) << method << " " << target;
    }
    // Must come before the requests below, which do reach the host; up to here the nine refusals
    // have left no call.
    EXPECT_TRUE(rig.host->calls().empty());
    // The fixed paths are never taken as the parameter of their neighbours.
    EXPECT_EQ(rig.send("POST", "/api/v1/rss/validate", R"({"url":"http://feed/"})").status, 200u);
    // Status 200 alone would not tell which route answered, so the recorded operation is checked
    // too.
    EXPECT_EQ(rig.host->calls().back().op, "validate_rss");
    EXPECT_EQ(rig.send("HEAD", "/api/v1/queues").status, 200u);
}

}  // namespace
}  // namespace quorvale::api
