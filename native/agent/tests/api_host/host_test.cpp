// host_test.cpp: the agent's API host over the shared fake engine: what each operation asks of the
// engine, in which order, and how refusals become host errors; and one whole path through the real
// daemon client while the daemon is never reached.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/json/serialize.hpp>

#include "../daemon_client/fake_daemon.hpp"
#include "../support/fake_engine.hpp"
#include "../test_runtime.hpp"
#include "api_host/host.hpp"
#include "base/log_capture.hpp"
#include "capture/pipeline.hpp"
#include "daemon_client/client_engine.hpp"
#include "event_hub/preferences.hpp"
#include "server/router.hpp"

namespace quorvale::agent::api_host {
namespace {

using daemon_client::fakes::ClientHarness;
using agent::testing::FakeEngine;
using ports::CaptureConfirmError;
using ports::CaptureErrc;
using protocol::RpcErrorCode;
using protocol::RpcErrorObject;
using HostReply = Result<json::value, RpcErrorObject>;
using Kind = ApiHostError::Kind;
namespace http = api::http;

// Builds an error the way the daemon reports a refusal: the outer code is the same for each one,
// and the reason is in `data.code`. The revision is set just for the configuration tests, where it
// tells the host which revision to retry with.
RpcErrorObject refusal(RpcErrorCode code, std::string message, std::optional<std::uint64_t> revision = std::nullopt) {
    return RpcErrorObject{.code = protocol::kDomainErrorCode,
                          .message = std::move(message),
                          .data = protocol::RpcErrorData{.code = code, .revision = revision}};
}

// Joins the error's kind and its displayed text, as in "NotFound not found", so that a table row
// can check both with one string.
std::string kind_and_text(const ApiHostError& error) {
    // Indexed by the enum's integer value, so these names must stand in the order in which `Kind`
    // declares its members.
    static const char* const kNames[] = {"NotFound", "BadRequest", "Unavailable", "Conflict",
                                         "Unauthorized", "LinkUnauthorized", "Internal"};
    return std::string(kNames[static_cast<int>(error.kind())]) + " " + error.display();
}

// A capture entry that records what it is handed and answers as told.
class RecordingCaptureHost final : public ports::CaptureHost {
public:
    // There is no co_await in the body, so the lock is not held across a suspension. `answer` is
    // copied out, which means that one setting serves each later call until a test replaces it.
    net::awaitable<Result<json::value, CaptureConfirmError>> submit(protocol::DownloadRequest download,
                                                                   ports::SubmitMode mode) override {
        std::lock_guard lock(mutex);
        submitted.push_back(download.url);
        modes.push_back(mode);
        co_return answer;
    }
    net::awaitable<ports::CaptureSettings> read_settings() override { co_return ports::CaptureSettings{}; }

    std::mutex mutex;
    std::vector<std::string> submitted;
    std::vector<ports::SubmitMode> modes;
    // Success by default, so a test that is not about capture failures need not set anything.
    Result<json::value, CaptureConfirmError> answer = json::value(json::object{{"taskIds", json::array{"t9"}}});
};

// The daemon's HTTP service as plugin uploads see it: answers as told and keeps what was posted.
class ScriptedBlobStore final : public daemon_client::DaemonHttpClient {
public:
    net::awaitable<Result<daemon_client::HttpAnswer, std::string>> post(std::string url, daemon_client::HeaderPairs,
                                                                        std::string body) override {
        std::lock_guard lock(mutex);
        posts.push_back(url + " " + body);
        co_return answer;
    }
    // Plugin uploads only post. A read that slipped in would come back as this error instead of
    // passing unnoticed.
    net::awaitable<Result<daemon_client::StreamedHttpAnswer, std::string>> get(std::string, daemon_client::HeaderPairs) override {
        co_return Err(std::string("not used"));
    }

    std::mutex mutex;
    std::vector<std::string> posts;
    // An upload succeeds with the blob id "b1" unless a test says otherwise, and this is the id
    // expected later in the `daemon.plugin.install` call.
    Result<daemon_client::HttpAnswer, std::string> answer = daemon_client::HttpAnswer{.status = 200, .body = R"({"blobId":"b1"})"};
};

// Access to the daemon's HTTP service is filled in from the start, so an upload has an address and
// a credential at once. The base address ends in a slash and the upload path is added to it.
// Nothing connects to that port, since the store takes the place of the real HTTP client.
daemon_client::DaemonHttpEndpoint scripted_endpoint(std::shared_ptr<ScriptedBlobStore> store) {
    auto access = std::make_shared<async::RwCell<std::optional<daemon_client::DaemonHttpAccess>>>(
        daemon_client::DaemonHttpAccess{"http://127.0.0.1:9/", "cred"});
    return daemon_client::DaemonHttpEndpoint(std::move(access), std::move(store));
}

// A task with only the two members that these tests look at: the id for lookups and the creation
// time for sorting.
protocol::TaskDto hub_task(std::string id, std::string created_at = {}) {
    protocol::TaskDto task;
    task.task_id = std::move(id);
    task.created_at = std::move(created_at);
    return task;
}

// The mirror of the daemon's state that the tests below count on: two tasks whose ids differ in
// their use of capitals, one queue, the group "g1" and a configuration at revision 5. That 5 is
// the `expectedRevision` of each first patch, and "g1" is the one group id that passes the
// existence check.
event_hub::EventHub seeded_hub() {
    protocol::AgentSnapshot snapshot;
    snapshot.daemon.tasks = {hub_task("Alpha"), hub_task("beta")};
    protocol::QueueDto queue;
    queue.queue_id = "q1";
    queue.name = "Main";
    snapshot.daemon.queues = {queue};
    protocol::GroupDto group;
    group.group_id = "g1";
    snapshot.daemon.groups = {group};
    snapshot.daemon.config.revision = 5;
    snapshot.daemon.config.values = {{"b.key", "2"}, {"a.key", "1"}};
    return event_hub::EventHub(event_hub::AgentStateTables(std::move(snapshot)));
}

// Builds a real host over a fake engine, a fake capture entry and a fake blob store. GoogleTest
// makes a new fixture object for each test, so scripted replies, recorded calls and remembered
// missing components do not carry over from one test to the next.
class AgentApiHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built in SetUp, when all the fakes below have been initialised. No language and an empty
        // identity function are given, and the reading test expects both to be answered as absent.
        host = std::make_shared<AgentApiHost>(AgentApiHostParts{.ui_language = std::nullopt,
                                                                .daemon = daemon,
                                                                .hub = hub,
                                                                .capture = capture,
                                                                .task_events = task_events::TaskEventHub::create(),
                                                                .link_identity = {},
                                                                .blob_endpoint = scripted_endpoint(blob_store)});
    }

    // Replies wait in a queue for each method and are used in the order they were pushed. A method
    // whose queue is empty gets the engine's default answer, an empty object, which is enough for
    // operations that only look at success or failure.
    void script(const std::string& method, HostReply reply) { daemon->push_reply_for(method, std::move(reply)); }
    // Blocks until the operation has ended, so the operations of a test run one after another and
    // the recorded calls stand in the order of the test's own lines.
    template <typename T>
    T run(net::awaitable<T> body) {
        return agent::testing::run(*runtime, std::move(body));
    }
    // Each line is the method, a space and the parameters as JSON text. Comparing text also pins
    // the order of the members and shows members that were left at their defaults.
    std::vector<std::string> daemon_lines() { return daemon->call_lines(); }

    // Declared first and therefore destroyed last, after the host and the fakes whose work runs on
    // it.
    std::unique_ptr<async::Runtime> runtime = agent::testing::make_runtime();
    // Answers what no test scripted with an empty object.
    std::shared_ptr<FakeEngine> daemon = std::make_shared<FakeEngine>(json::value(json::object()));
    event_hub::EventHub hub = seeded_hub();
    std::shared_ptr<RecordingCaptureHost> capture = std::make_shared<RecordingCaptureHost>();
    std::shared_ptr<ScriptedBlobStore> blob_store = std::make_shared<ScriptedBlobStore>();
    std::shared_ptr<AgentApiHost> host;
};

// Delete, pause and resume each ask `daemon.task.get` first and make the change second. Rename and
// address change send a single call and leave it to the daemon to refuse an unknown task.
TEST_F(AgentApiHostTest, TaskOperationsWriteTheirParamsInOrderAndCheckExistenceFirst) {
    protocol::CreateTaskRequest request;
    request.url = "https://files.example/a.iso";
    script("daemon.task.create", json::value(json::object{{"taskId", "t1"}}));
    auto created = run(host->create_task(request));
    ASSERT_TRUE(created.ok()) << created.error().display();
    EXPECT_EQ(created.value(), "t1");
    // The check before the deletion gets the default empty object and passes: existence is judged
    // by whether the daemon refuses the lookup, not by what the answer holds.
    EXPECT_TRUE(run(host->delete_task("t1", true)).ok());
    EXPECT_TRUE(run(host->pause_task("t1")).ok());
    EXPECT_TRUE(run(host->resume_task("t1")).ok());
    EXPECT_TRUE(run(host->rename_task("t1", "b.iso")).ok());
    EXPECT_TRUE(run(host->change_task_url("t1", "https://x.example/b")).ok());
    EXPECT_TRUE(run(host->pause_all()).ok());
    EXPECT_TRUE(run(host->resume_all()).ok());
    // Create wraps the whole request and adds "unattended":false beside it. Members that nobody
    // set are still written, as null or as their default, so the daemon sees the same shape for
    // each request.
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
        R"(daemon.task.create {"request":{"url":"https://files.example/a.iso","fileName":"","saveDir":"","segments":0,"cookies":"","referrer":"","proxyUrl":"","userAgent":"","queueId":"","checksum":"","ignoreTlsErrors":false,"headers":null,"torrentB64":null,"method":null,"body":null,"audioUrl":null,"startPaused":false,"httpUser":"","httpPassword":"","saveSiteAuth":false},"unattended":false})",
        R"(daemon.task.get {"taskId":"t1"})",
        R"(daemon.task.delete {"taskId":"t1","deleteFiles":true})",
        R"(daemon.task.get {"taskId":"t1"})",
        R"(daemon.task.pause {"taskId":"t1"})",
        R"(daemon.task.get {"taskId":"t1"})",
        R"(daemon.task.resume {"taskId":"t1"})",
        R"(daemon.task.rename {"taskId":"t1","fileName":"b.iso"})",
        R"(daemon.task.changeUrl {"taskId":"t1","url":"https://x.example/b"})",
        R"(daemon.task.pauseAll {})",
        R"(daemon.task.resumeAll {})",
    }));
}

TEST_F(AgentApiHostTest, AFailedExistenceCheckEndsTheOperationBeforeTheChange) {
    using Operation = std::function<net::awaitable<Result<void, ApiHostError>>()>;
    // Functions rather than ready coroutines, so that each operation is made and run only when its
    // turn comes, after the refusal for its lookup has been queued.
    const std::vector<std::pair<std::string, Operation>> rows = {
        {"delete", [&] { return host->delete_task("gone", false); }},
        {"pause", [&] { return host->pause_task("gone"); }},
        {"resume", [&] { return host->resume_task("gone"); }},
    };
    for (const auto& [name, operation] : rows) {
        // The daemon's own wording, "task gone not found", does not reach the caller: a not_found
        // refusal always shows the fixed text "not found".
        script("daemon.task.get", Err(refusal(RpcErrorCode::not_found, "task gone not found")));
        auto outcome = run(operation());
        ASSERT_FALSE(outcome.ok()) << name;
        EXPECT_EQ(kind_and_text(outcome.error()), "NotFound not found") << name;
    }
    // Three lookups and nothing else: no delete, pause or resume was sent once its lookup had been
    // refused.
    EXPECT_EQ(daemon_lines(), std::vector<std::string>(3, R"(daemon.task.get {"taskId":"gone"})"));
}

// The refusal's text is looked up first, in a set that depends on the kind of edit, and the code
// decides only when the text is not in that set. "invalid-name" with the code `internal` is
// therefore a BadRequest for a rename but stays Internal for an address change, where a name plays
// no part.
TEST_F(AgentApiHostTest, RenameAndAddressChangeRefusalsAreReadByTextThenByCode) {
    struct Row {
        TaskEdit edit;
        std::string message;
        RpcErrorCode code;
        std::string expected;
    };
    // Many rows pair a text with a code that would give another kind, which shows which of the two
    // decided. "invalid-url" with `unavailable` gives BadRequest for an address change, so the
    // text won. "task-completed" with `unavailable` gives Unavailable for a rename, so the text
    // was not in that edit's set and the code was used.
    const std::vector<Row> rows = {
        {TaskEdit::rename, "not-found", RpcErrorCode::internal, "NotFound not found"},
        {TaskEdit::change_url, "not-found", RpcErrorCode::internal, "NotFound not found"},
        {TaskEdit::rename, "invalid-name", RpcErrorCode::internal, "BadRequest invalid-name"},
        {TaskEdit::change_url, "invalid-name", RpcErrorCode::internal, "Internal invalid-name"},
        {TaskEdit::change_url, "invalid-url", RpcErrorCode::unavailable, "BadRequest invalid-url"},
        {TaskEdit::rename, "invalid-url", RpcErrorCode::invalid_argument, "BadRequest invalid-url"},
        {TaskEdit::rename, "task-active", RpcErrorCode::internal, "Conflict task-active"},
        {TaskEdit::change_url, "task-active", RpcErrorCode::internal, "Conflict task-active"},
        {TaskEdit::change_url, "task-completed", RpcErrorCode::internal, "Conflict task-completed"},
        {TaskEdit::rename, "task-completed", RpcErrorCode::unavailable, "Unavailable app shutting down"},
        {TaskEdit::rename, "bt-unsupported", RpcErrorCode::internal, "Conflict bt-unsupported"},
        {TaskEdit::change_url, "bt-unsupported", RpcErrorCode::internal, "Conflict bt-unsupported"},
        {TaskEdit::rename, "target-exists", RpcErrorCode::internal, "Conflict target-exists"},
        {TaskEdit::change_url, "target-exists", RpcErrorCode::not_found, "NotFound not found"},
        {TaskEdit::change_url, "protocol-unsupported", RpcErrorCode::internal, "Conflict protocol-unsupported"},
        {TaskEdit::rename, "protocol-unsupported", RpcErrorCode::internal, "Internal protocol-unsupported"},
        {TaskEdit::change_url, "protocol-mismatch", RpcErrorCode::internal, "Conflict protocol-mismatch"},
        {TaskEdit::rename, "protocol-mismatch", RpcErrorCode::conflict, "Conflict protocol-mismatch"},
        // Compared whole and with its case.
        {TaskEdit::rename, "Target-Exists", RpcErrorCode::internal, "Internal Target-Exists"},
        {TaskEdit::change_url, "invalid-url ", RpcErrorCode::internal, "Internal invalid-url "},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(kind_and_text(task_edit_error(row.edit, refusal(row.code, row.message))), row.expected)
            << row.message;
    }
    // A client failure without data (only a text) is looked up too.
    EXPECT_EQ(kind_and_text(task_edit_error(TaskEdit::rename, RpcErrorObject{.code = -32000, .message = "task-active", .data = {}})),
              "Conflict task-active");

    // Through the daemon: the same text refines rename but not the address change.
    script("daemon.task.rename", Err(refusal(RpcErrorCode::conflict, "target-exists")));
    // Reaches the same mapping through the host, which has to pass on the right kind of edit for
    // each operation.
    EXPECT_EQ(kind_and_text(run(host->rename_task("t1", "x")).error()), "Conflict target-exists");
    // With the text not in the set for address changes, invalid_argument gives BadRequest, and the
    // daemon's text is still the one shown.
    script("daemon.task.changeUrl", Err(refusal(RpcErrorCode::invalid_argument, "target-exists")));
    EXPECT_EQ(kind_and_text(run(host->change_task_url("t1", "u")).error()), "BadRequest target-exists");
}

// The answer has to be an object whose "taskId" is text. An empty id is accepted as it is and
// further members are ignored, while a number, null, a missing member or an answer that is no
// object all give the same error.
TEST_F(AgentApiHostTest, CreateNeedsATextTaskIdInAnObject) {
    // The two refusals at the end differ in what they show: invalid_argument keeps the daemon's
    // message, whereas unauthorized replaces "who" with a fixed text.
    const std::vector<std::pair<HostReply, std::string>> rows = {
        {json::value(json::object{{"taskId", ""}}), "ok "},
        {json::value(json::object{{"taskId", "t7"}, {"extra", 1}}), "ok t7"},
        {json::value(json::object{{"taskId", 5}}), "Internal daemon returned no taskId"},
        {json::value(json::object{{"taskId", nullptr}}), "Internal daemon returned no taskId"},
        {json::value(json::object{}), "Internal daemon returned no taskId"},
        {json::value(json::array{"t1"}), "Internal daemon returned no taskId"},
        {Err(refusal(RpcErrorCode::invalid_argument, "invalid params: url is required")),
         "BadRequest invalid params: url is required"},
        {Err(refusal(RpcErrorCode::unauthorized, "who")), "Unauthorized unauthorized"},
    };
    for (const auto& [reply, expected] : rows) {
        script("daemon.task.create", reply);
        // Success is written as "ok " and the id, so an accepted empty id appears as "ok " with
        // nothing after it and cannot be mistaken for a failure.
        auto created = run(host->create_task(protocol::CreateTaskRequest{.url = "u"}));
        EXPECT_EQ(created.ok() ? "ok " + created.value() : kind_and_text(created.error()), expected);
    }
}

// Everything here is answered from the seeded hub or from the host's own parts.
TEST_F(AgentApiHostTest, ReadingOperationsCopyTheHubAndNeverCallTheDaemon) {
    auto tasks = run(host->list_tasks()).value();
    // Fatal when it fails, because the next lines index into the list.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].task_id, "Alpha");
    EXPECT_EQ(tasks[1].task_id, "beta");
    EXPECT_EQ(run(host->get_task("beta")).value()->task_id, "beta");
    // Ids match whole and with their case, so "alpha" does not find "Alpha". An unknown task is a
    // successful answer that holds no value, not an error; the caller has to look inside the
    // result.
    EXPECT_FALSE(run(host->get_task("alpha")).value().has_value());
    EXPECT_FALSE(run(host->get_task("")).value().has_value());
    auto queues = run(host->list_queues()).value();
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].name, "Main");
    // The hub was seeded with "b.key" first; the answer is a map, so the order in which the values
    // were given is lost.
    EXPECT_EQ(run(host->config_values()), (std::map<std::string, std::string>{{"a.key", "1"}, {"b.key", "2"}}));
    EXPECT_EQ(run(host->ui_language()), std::nullopt);
    EXPECT_EQ(run(host->link_identity()), std::nullopt);
    EXPECT_TRUE(run(host->task_index_snapshot()).value().empty());
    // The point of the test: after all these reads, not one call has been recorded. The default
    // answer would have hidden such a call from the checks above.
    EXPECT_TRUE(daemon_lines().empty());
}

TEST_F(AgentApiHostTest, TheLanguageAndLinkIdentityGivenAtStartAreAnswered) {
    const api::LinkIdentity identity{.fingerprint = "ab", .name = "desk", .protocol = 2, .control = 1, .platform = ""};
    // The language is present but empty, which must stay different from no language at all: the
    // expected answer is an optional holding "", not an empty optional.
    AgentApiHost with_language(AgentApiHostParts{.ui_language = std::string(),
                                                 .daemon = daemon,
                                                 .hub = hub,
                                                 .capture = capture,
                                                 .task_events = task_events::TaskEventHub::create(),
                                                 .link_identity = [identity] { return std::optional(identity); }});
    EXPECT_EQ(run(with_language.ui_language()), std::optional<std::string>(""));
    EXPECT_EQ(run(with_language.link_identity()), std::optional(identity));
}

// The first attempt uses the hub's revision 5. The refusal names 8, so the same values are sent
// again with 8. The second refusal names 9, but there is no third attempt and its error goes to
// the caller.
TEST_F(AgentApiHostTest, AStaleConfigurationIsRetriedOnceWithTheDaemonsRevision) {
    // Just two refusals are queued. A third attempt would get the default answer and succeed, so
    // the failed outcome by itself already rules it out.
    script("daemon.config.patch", Err(refusal(RpcErrorCode::conflict, "stale revision", 8)));
    script("daemon.config.patch", Err(refusal(RpcErrorCode::conflict, "still stale", 9)));
    auto patched = run(host->patch_config({{"z", "1"}, {"a", "2"}}));
    ASSERT_FALSE(patched.ok());
    EXPECT_EQ(kind_and_text(patched.error()), "Conflict still stale");
    // Both attempts carry the whole set of values, in key order: "a" comes before "z" although the
    // test gave "z" first.
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
                                  R"(daemon.config.patch {"expectedRevision":5,"values":{"a":"2","z":"1"}})",
                                  R"(daemon.config.patch {"expectedRevision":8,"values":{"a":"2","z":"1"}})",
                              }));
}

// A retry needs both a conflict and a revision in the refusal. The first case has the conflict
// without a revision, the second has a revision under another code, and each ends after one call.
// The third has both and succeeds on its second attempt.
TEST_F(AgentApiHostTest, AConfigurationConflictWithoutRevisionIsNotRetried) {
    script("daemon.config.patch", Err(refusal(RpcErrorCode::conflict, "stale revision")));
    EXPECT_EQ(kind_and_text(run(host->patch_config({})).error()), "Conflict stale revision");
    script("daemon.config.patch", Err(refusal(RpcErrorCode::invalid_argument, "bad key", 3)));
    EXPECT_EQ(kind_and_text(run(host->patch_config({})).error()), "BadRequest bad key");
    // The retry with revision 6 finds no further scripted reply, so the default empty object
    // answers it, and that counts as success.
    script("daemon.config.patch", Err(refusal(RpcErrorCode::conflict, "stale revision", 6)));
    EXPECT_TRUE(run(host->patch_config({})).ok());
    // The third patch starts from 5 again: the hub has not changed, and a revision learned from a
    // refusal serves only the retry inside the same call.
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
                                  R"(daemon.config.patch {"expectedRevision":5,"values":{}})",
                                  R"(daemon.config.patch {"expectedRevision":5,"values":{}})",
                                  R"(daemon.config.patch {"expectedRevision":5,"values":{}})",
                                  R"(daemon.config.patch {"expectedRevision":6,"values":{}})",
                              }));
}

// Each operation makes one call, and an answer of the wrong shape ends it as an internal error
// without asking again.
TEST_F(AgentApiHostTest, SiteLoginsAreOneCallEachAndUnreadableAnswersFail) {
    script("daemon.siteAuth.list", json::value(json::array{json::object{{"site", "a.example"}, {"user", "ann"}}}));
    auto listed = run(host->list_site_auth());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].user, "ann");
    // One login as a bare object has all the right members, yet the list must be an array, so it
    // is refused and not read as a list of one.
    script("daemon.siteAuth.list", json::value(json::object{{"site", "a.example"}, {"user", "ann"}}));
    EXPECT_EQ(kind_and_text(run(host->list_site_auth()).error()), "Internal invalid daemon result");

    // Null is how the daemon says that no login is stored. It gives a success without a value,
    // unlike the object without "pass" further down, which is unreadable.
    script("daemon.siteAuth.get", json::value(nullptr));
    EXPECT_EQ(run(host->get_site_auth("a.example")).value(), std::nullopt);
    script("daemon.siteAuth.get", json::value(json::object{{"site", "a.example"}, {"user", "ann"}, {"pass", "pw"}}));
    EXPECT_EQ(run(host->get_site_auth("a.example")).value()->pass, "pw");
    script("daemon.siteAuth.get", json::value(json::object{{"site", "a.example"}, {"user", "ann"}}));
    EXPECT_EQ(kind_and_text(run(host->get_site_auth("a.example")).error()), "Internal invalid daemon result");

    // The password goes out with the request but is not needed in the answer, which holds only the
    // site and the user.
    script("daemon.siteAuth.save", json::value(json::object{{"site", "a.example"}, {"user", "ann"}}));
    auto saved = run(host->save_site_auth(api::SiteAuthSaveRequest{"a.example", "ann", "pw"}));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value().site, "a.example");
    script("daemon.siteAuth.delete", Err(refusal(RpcErrorCode::not_found, "no such site")));
    EXPECT_EQ(kind_and_text(run(host->delete_site_auth("b.example")).error()), "NotFound not found");

    // Three get calls for three answers, the unreadable one included, so a bad answer does not
    // lead to a second request.
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
                                  R"(daemon.siteAuth.list {})",
                                  R"(daemon.siteAuth.list {})",
                                  R"(daemon.siteAuth.get {"site":"a.example"})",
                                  R"(daemon.siteAuth.get {"site":"a.example"})",
                                  R"(daemon.siteAuth.get {"site":"a.example"})",
                                  R"(daemon.siteAuth.save {"site":"a.example","user":"ann","pass":"pw"})",
                                  R"(daemon.siteAuth.delete {"site":"b.example"})",
                              }));
}

// The engine's answers of these operations are read from their text, as the engine wrote them on
// the link: a repeated member, which a parsed value would hide, makes the answer unreadable.
TEST_F(AgentApiHostTest, ARepeatedMemberMakesTheEnginesAnswerUnreadable) {
    // Generic because the operations return results of different types; only success or the
    // error's kind and text matter here.
    const auto outcome = [](const auto& result) { return result.ok() ? std::string("ok") : kind_and_text(result.error()); };
    const std::string invalid = "Internal invalid daemon result";
    // The answers are kept as raw text because building a `json::value` would already have merged
    // the repeated members. Several operations also have a row without the repeat, which shows
    // that the rest of the answer is acceptable and the repeat alone causes the failure. In the
    // login list the repeat is in the second entry, and it fails the whole list.
    const struct {
        const char* name;
        const char* method;
        const char* answer;
        std::function<std::string()> call;
        std::string expected;
    } rows[] = {
        {"saved login", "daemon.siteAuth.save", R"({"site":"a","user":"u"})",
         [&] { return outcome(run(host->save_site_auth({"a", "u", "p"}))); }, "ok"},
        {"saved login, user twice", "daemon.siteAuth.save", R"({"site":"a","user":"u","user":"v"})",
         [&] { return outcome(run(host->save_site_auth({"a", "u", "p"}))); }, invalid},
        {"stored login, pass twice", "daemon.siteAuth.get", R"({"site":"a","user":"u","pass":"p","pass":"q"})",
         [&] { return outcome(run(host->get_site_auth("a"))); }, invalid},
        {"no stored login", "daemon.siteAuth.get", "null",
         [&] { return outcome(run(host->get_site_auth("a"))); }, "ok"},
        {"listed login, site twice", "daemon.siteAuth.list", R"([{"site":"a","user":"u"},{"site":"a","site":"b","user":"u"}])",
         [&] { return outcome(run(host->list_site_auth())); }, invalid},
        {"plugin sign-in, status twice", "daemon.plugin.auth", R"({"status":"ok","sessionId":"s","status":"challenge"})",
         [&] { return outcome(run(host->plugin_auth(api::PluginAuthRequest{.identity = "p", .action = "login"}))); },
         invalid},
        {"installed plugin, identity twice", "daemon.plugin.install", R"({"identity":"p","identity":"q"})",
         [&] { return outcome(run(host->install_plugin({'P', 'K'}))); }, invalid},
        {"installed plugin", "daemon.plugin.install", R"({"identity":"p"})",
         [&] { return outcome(run(host->install_plugin({'P', 'K'}))); }, "ok"},
        {"feed check, feedTitle twice", "daemon.rss.validate",
         R"({"url":"u","feedTitle":"F","items":[],"error":null,"feedTitle":"G"})",
         [&] { return outcome(run(host->validate_rss(api::RssValidateRequest{.url = "u"}))); }, invalid},
        {"feed check", "daemon.rss.validate", R"({"url":"u","feedTitle":"F","items":[],"error":"e"})",
         [&] { return outcome(run(host->validate_rss(api::RssValidateRequest{.url = "u"}))); }, "ok"},
    };
    for (const auto& row : rows) {
        // Names the row in each failure reported until the end of this pass, since all rows share
        // the same check.
        SCOPED_TRACE(row.name);
        // Hands the engine the text as written, not a parsed value, and has to come before
        // `row.call()`, which runs the operation.
        daemon->on_text(row.method, row.answer);
        EXPECT_EQ(row.call(), row.expected);
    }
}

// The address is checked for being blank, but what goes to capture is the text as received. The
// failures that capture reports are then turned into host errors.
TEST_F(AgentApiHostTest, AnExternalDownloadNeedsAUsableUrlAndMapsCaptureFailures) {
    // The last text ends in the UTF-8 bytes of U+3000, the ideographic space, so white space
    // beyond ASCII counts as blank too.
    for (const std::string blank : {"", " \t\n \n", "\r\n\xe3\x80\x80"}) {
        EXPECT_EQ(kind_and_text(run(host->submit_external_download({.url = blank})).error()), "BadRequest url is required");
    }
    // A blank address is refused before capture is asked, so nothing has been recorded yet.
    EXPECT_TRUE(capture->submitted.empty());
    EXPECT_TRUE(run(host->submit_external_download({.url = "\nhttps://a.example/f"})).ok());
    // The leading newline is still there: blankness is judged on the text without white space, but
    // the address is not rewritten.
    ASSERT_EQ(capture->submitted, std::vector<std::string>{"\nhttps://a.example/f"});
    EXPECT_EQ(capture->modes, std::vector<ports::SubmitMode>{ports::SubmitMode::bridge});

    // A full queue and a daemon timeout both mean "try later" and give Unavailable with its fixed
    // text. Other daemon failures follow their code: invalid_argument gives BadRequest, for
    // instance, with a general message. A platform failure is Internal and shows its own detail,
    // "disk gone".
    const std::vector<std::pair<CaptureConfirmError, std::string>> rows = {
        {CaptureConfirmError::of(CaptureErrc::queue_full), "Unavailable app shutting down"},
        {CaptureConfirmError::daemon_failed({.code = RpcErrorCode::invalid_argument}), "BadRequest daemon capture create failed"},
        {CaptureConfirmError::daemon_failed({.code = RpcErrorCode::conflict}), "Conflict daemon capture create failed"},
        {CaptureConfirmError::daemon_failed({.code = RpcErrorCode::internal}), "Internal daemon capture create failed"},
        {CaptureConfirmError::daemon_failed({.code = RpcErrorCode::timeout}), "Unavailable app shutting down"},
        {CaptureConfirmError::daemon_failed({.code = RpcErrorCode::not_found}), "NotFound not found"},
        {CaptureConfirmError::of(CaptureErrc::cannot_create_group), "Internal capture cannot create the selected group"},
        {CaptureConfirmError{CaptureErrc::platform, std::nullopt, "disk gone"}, "Internal disk gone"},
    };
    // The recording host keeps returning the last answer it was given, so each row replaces it
    // before its call.
    for (const auto& [failure, expected] : rows) {
        capture->answer = Err(failure);
        EXPECT_EQ(kind_and_text(run(host->submit_external_download({.url = "https://a.example/f"})).error()), expected);
    }
}

// Pause, resume and delete look for the group in the hub, without a call to the daemon, and send
// the change only when it is there. Tasks differ: their check is a daemon call of its own.
TEST_F(AgentApiHostTest, GroupOperationsSendEveryMemberAndCheckTheMirrorFirst) {
    // The "error" inside a preview is part of a successful answer. It must reach the caller as
    // data and not turn the operation into a failure.
    script("daemon.group.resolvePreview",
           json::value(json::object{{"name", "n"}, {"sourceUrl", "https://a.example/d"}, {"error", "nothing"}, {"items", json::array()}}));
    auto preview = run(host->resolve_preview(protocol::ResolvePreviewRequest{.url = "https://a.example/d"}));
    ASSERT_TRUE(preview.ok()) << preview.error().display();
    EXPECT_EQ(preview.value().error, "nothing");
    script("daemon.group.create", json::value(json::object{{"groupId", "g2"}}));
    // The negative segment count, and the negative size just below, are sent on unchanged: the
    // host neither clamps nor refuses them, so judging them is left to the daemon.
    protocol::CreateGroupRequest request{.source_url = "https://a.example/d", .segments = -1};
    request.items.push_back(protocol::GroupItemRequest{.resolver_item = "r", .file_name = "f", .rel_path = "", .size = -5});
    EXPECT_EQ(run(host->create_group(request)).value(), "g2");
    // An "id" does not stand in for "groupId"; without that member the answer is unreadable.
    script("daemon.group.create", json::value(json::object{{"id", "g3"}}));
    EXPECT_EQ(kind_and_text(run(host->create_group(protocol::CreateGroupRequest{})).error()), "Internal invalid daemon result");

    // The list comes from the hub, so it adds no line to the recorded calls.
    EXPECT_EQ(run(host->list_groups()).value().size(), 1u);
    EXPECT_TRUE(run(host->pause_group("g1")).ok());
    EXPECT_TRUE(run(host->resume_group("g1")).ok());
    EXPECT_TRUE(run(host->delete_group("g1", false)).ok());
    // Group ids are compared as they are: another case or a leading space makes an unknown group.
    for (const std::string unknown : {"G1", " g1", "g9"}) {
        EXPECT_EQ(kind_and_text(run(host->pause_group(unknown)).error()), "NotFound not found");
        EXPECT_EQ(kind_and_text(run(host->resume_group(unknown)).error()), "NotFound not found");
        EXPECT_EQ(kind_and_text(run(host->delete_group(unknown, true)).error()), "NotFound not found");
    }
    // "g1" passes the check in the hub, so this refusal comes from the daemon call itself and is
    // mapped by its code. The fixed text for Unavailable replaces the daemon's message.
    script("daemon.group.pause", Err(refusal(RpcErrorCode::unavailable, "daemon unavailable")));
    EXPECT_EQ(kind_and_text(run(host->pause_group("g1")).error()), "Unavailable app shutting down");

    // Nine operations on unknown groups ran in the loop above and none of them left a line here.
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
        R"(daemon.group.resolvePreview {"url":"https://a.example/d","cookies":"","referrer":"","userAgent":"","extraHeaders":{}})",
        R"(daemon.group.create {"sourceUrl":"https://a.example/d","groupName":"","saveDir":"","queueId":"","segments":-1,"cookies":"","referrer":"","userAgent":"","proxyUrl":"","extraHeaders":{},"ignoreTlsErrors":false,"startPaused":false,"items":[{"resolverItem":"r","fileName":"f","relPath":"","size":-5}]})",
        R"(daemon.group.create {"sourceUrl":"","groupName":"","saveDir":"","queueId":"","segments":0,"cookies":"","referrer":"","userAgent":"","proxyUrl":"","extraHeaders":{},"ignoreTlsErrors":false,"startPaused":false,"items":[]})",
        R"(daemon.group.pause {"groupId":"g1"})",
        R"(daemon.group.resume {"groupId":"g1"})",
        R"(daemon.group.delete {"groupId":"g1","deleteFiles":false})",
        R"(daemon.group.pause {"groupId":"g1"})",
    }));
}

// A source with url "u" and every other member at its default, as the daemon receives it.
std::string full_rss_source(std::string_view source_id) {
    // Most defaults are empty, zero or false. The exceptions are "providerId", which is "rss", and
    // the four switches that start as true: "enabled", "autoDownload", "sendReferer" and
    // "notifyOnDownload".
    return R"({"sourceId":")" + std::string(source_id) +
           R"(","providerId":"rss","providerConfig":"","url":"u","name":"","enabled":true,"autoDownload":true,)"
           R"("startPaused":false,"queueId":"","saveDir":"","intervalMinutes":0,"includePattern":"","excludePattern":"",)"
           R"("useRegex":false,"smartEpisode":false,"sizeMinBytes":0,"sizeMaxBytes":0,"sendReferer":true,)"
           R"("notifyOnDownload":true,"maxPerFetch":0,"cookies":"","userAgent":"","proxyUrl":"","lastFetchAt":0,)"
           R"("lastSuccessAt":0,"lastError":"","failCount":0,"seeded":false,"position":0,"unreadCount":0})";
}

// The source id of an update comes from the route, whatever the body says. Lists and items must be
// arrays with readable entries, and each operation makes a single call even when its answer cannot
// be read.
TEST_F(AgentApiHostTest, RssOperationsAreOneCallEachWithTheRouteIdWinning) {
    // A complete feed item, used both for the item list and for the feed check, so that a failure
    // in either cannot come from an incomplete item.
    const json::value item = json::object{{"sourceId", "s1"}, {"guid", "g"}, {"title", "t"}, {"link", ""},
                                          {"enclosureUrl", ""}, {"enclosureLength", 0}, {"pubDate", 0}, {"fetchedAt", 0},
                                          {"status", 0}, {"taskId", ""}, {"episodeKey", ""}, {"reason", ""}};
    // The id and the address are enough for a source in an answer, the other members being
    // optional. The next answer leaves out "url" and is refused.
    script("daemon.rss.listSources", json::value(json::array{json::object{{"sourceId", "s1"}, {"url", "u"}}}));
    EXPECT_EQ(run(host->list_rss_sources()).value().at(0).url, "u");
    script("daemon.rss.listSources", json::value(json::array{json::object{{"sourceId", "s1"}}}));
    EXPECT_EQ(kind_and_text(run(host->list_rss_sources()).error()), "Internal invalid daemon result");
    // As with tasks, an empty id is passed on as success, and an id that is not text gives an
    // error that names the missing member.
    script("daemon.rss.createSource", json::value(json::object{{"sourceId", ""}}));
    EXPECT_EQ(run(host->create_rss_source(protocol::RssSourceDto{.source_id = "mine", .url = "u"})).value(), "");
    script("daemon.rss.createSource", json::value(json::object{{"sourceId", 4}}));
    EXPECT_EQ(kind_and_text(run(host->create_rss_source(protocol::RssSourceDto{.url = "u"})).error()),
              "Internal daemon returned no sourceId");
    // The body's "other" is replaced by "s1", and in the next call the body's empty id is filled
    // in the same way. Both calls therefore send the same text.
    EXPECT_TRUE(run(host->update_rss_source("s1", protocol::RssSourceDto{.source_id = "other", .url = "u"})).ok());
    EXPECT_TRUE(run(host->update_rss_source("s1", protocol::RssSourceDto{.url = "u"})).ok());
    EXPECT_TRUE(run(host->delete_rss_source("s1")).ok());
    EXPECT_TRUE(run(host->refresh_rss_source("s1")).ok());
    script("daemon.rss.getItems", json::value(json::array{item}));
    EXPECT_EQ(run(host->rss_items("s1")).value().at(0).guid, "g");
    script("daemon.rss.getItems", json::value(json::object{}));
    EXPECT_EQ(kind_and_text(run(host->rss_items("s1")).error()), "Internal invalid daemon result");
    EXPECT_TRUE(run(host->rss_item_action("s1", api::RssItemActionRequest{.action = "download", .guid = "g"})).ok());
    // An "error" in the check's answer is a finding about the feed and arrives as data beside the
    // items.
    script("daemon.rss.validate",
           json::value(json::object{{"url", "u"}, {"feedTitle", "F"}, {"items", json::array{item}}, {"error", "partly broken"}}));
    auto checked = run(host->validate_rss(api::RssValidateRequest{.url = "u"}));
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked.value().error, "partly broken");
    // Only "error" is missing here. The member must be present for the answer to be readable, so
    // leaving it out is not a way to say that the feed is fine.
    script("daemon.rss.validate", json::value(json::object{{"url", "u"}, {"feedTitle", "F"}, {"items", json::array()}}));
    EXPECT_EQ(kind_and_text(run(host->validate_rss(api::RssValidateRequest{})).error()), "Internal invalid daemon result");
    script("daemon.rss.deleteSource", Err(refusal(RpcErrorCode::not_found, "no source")));
    EXPECT_EQ(kind_and_text(run(host->delete_rss_source("s9")).error()), "NotFound not found");

    // The sequence also shows what is sent for unset members: a feed check for an empty request
    // still names the provider "rss", and an empty address is passed on to the daemon unchecked.
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
        R"(daemon.rss.listSources {})",
        R"(daemon.rss.listSources {})",
        "daemon.rss.createSource " + full_rss_source("mine"),
        "daemon.rss.createSource " + full_rss_source(""),
        "daemon.rss.updateSource " + full_rss_source("s1"),
        "daemon.rss.updateSource " + full_rss_source("s1"),
        R"(daemon.rss.deleteSource {"sourceId":"s1"})",
        R"(daemon.rss.refreshSource {"sourceId":"s1"})",
        R"(daemon.rss.getItems {"sourceId":"s1"})",
        R"(daemon.rss.getItems {"sourceId":"s1"})",
        R"(daemon.rss.itemAction {"sourceId":"s1","guid":"g","action":"download"})",
        R"(daemon.rss.validate {"providerId":"rss","providerConfig":"","url":"u","cookies":"","userAgent":"","proxyUrl":""})",
        R"(daemon.rss.validate {"providerId":"rss","providerConfig":"","url":"","cookies":"","userAgent":"","proxyUrl":""})",
        R"(daemon.rss.deleteSource {"sourceId":"s9"})",
    }));
}

// Apart from the package upload, each operation is one daemon call whose parameters follow a fixed
// order of members.
TEST_F(AgentApiHostTest, PluginOperationsAreOneCallEachWithEveryMemberInOrder) {
    // Replies are queued by method, so the order of these lines need not match the order of the
    // calls below.
    script("daemon.plugin.auth", json::value(json::object{{"status", "challenge"}, {"sessionId", "s1"}}));
    script("daemon.plugin.install", json::value(json::object{{"identity", "p.one"}}));
    script("daemon.plugin.installDev", json::value(json::object{{"identity", "p.dev"}}));
    script("daemon.plugin.marketInstall", json::value(json::object{{"identity", "p.market"}}));
    // Both lists need a scripted array: the default answer is an object, and a list operation
    // would reject it as unreadable.
    script("daemon.plugin.list", json::value(json::array()));
    script("daemon.plugin.marketList", json::value(json::array()));
    EXPECT_TRUE(run(host->list_plugins()).value().empty());
    // An empty identity is not checked by the host; it goes to the daemon as it is.
    EXPECT_TRUE(run(host->set_plugin_enabled("", false)).ok());
    EXPECT_TRUE(run(host->uninstall_plugin("p.one")).ok());
    // Settings are sent in key order, and the empty value of "a" is kept, since it is a value and
    // not a removal. The call after this one has no entries at all and is sent all the same.
    EXPECT_TRUE(run(host->update_plugin_settings("p.one", {{"b", "2"}, {"a", ""}})).ok());
    EXPECT_TRUE(run(host->update_plugin_settings("p.one", {})).ok());
    EXPECT_TRUE(run(host->plugin_auth(api::PluginAuthRequest{.identity = "p.one", .action = "login"})).ok());
    // Installing takes two steps: the package bytes are posted to the blob store, and the id from
    // that answer, "b1", goes into the install call. The result is the plugin's identity from the
    // second answer.
    EXPECT_EQ(run(host->install_plugin({'P', 'K'})).value(), "p.one");
    EXPECT_EQ(run(host->install_dev_plugin(api::InstallPluginDevRequest{.dir_path = "/src/p"})).value(), "p.dev");
    EXPECT_TRUE(run(host->ignore_plugin_retry("t1")).ok());
    EXPECT_TRUE(run(host->market_list()).value().empty());
    EXPECT_EQ(run(host->market_install("m1")).value(), "p.market");
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
        R"(daemon.plugin.list {})",
        R"(daemon.plugin.setEnabled {"identity":"","enabled":false})",
        R"(daemon.plugin.uninstall {"identity":"p.one"})",
        R"(daemon.plugin.updateSettings {"identity":"p.one","entries":{"a":"","b":"2"}})",
        R"(daemon.plugin.updateSettings {"identity":"p.one","entries":{}})",
        R"(daemon.plugin.auth {"identity":"p.one","action":"login","site":"","authRef":"","sessionId":"","input":""})",
        R"(daemon.plugin.install {"blobId":"b1"})",
        R"(daemon.plugin.installDev {"dirPath":"/src/p"})",
        R"(daemon.plugin.ignoreRetry {"taskId":"t1"})",
        R"(daemon.plugin.marketList {})",
        R"(daemon.plugin.marketInstall {"pluginId":"m1"})",
    }));
    // The package went to the plugin blob store as it was given.
    EXPECT_EQ(blob_store->posts, std::vector<std::string>{"http://127.0.0.1:9/blobs/plugins PK"});
}

// Components that an install reports as missing are remembered under the plugin's identity until
// they are asked for. Reading the list removes it, so a second reader gets nothing.
TEST_F(AgentApiHostTest, MissingComponentsAreKeptPerIdentityAndTakenOnce) {
    script("daemon.plugin.install", json::value(json::object{{"identity", "p"}, {"missingComponents", json::array{"ffmpeg", "node"}}}));
    script("daemon.plugin.marketInstall", json::value(json::object{{"identity", "p"}, {"missingComponents", json::array{"yt"}}}));
    script("daemon.plugin.installDev", json::value(json::object{{"identity", "q"}}));
    using Names = std::vector<std::string>;
    // An identity that was never installed gives an empty list, not an error.
    EXPECT_EQ(run(host->plugin_missing_components("never")), Names{});
    ASSERT_TRUE(run(host->install_plugin({'x'})).ok());
    // A second install of the same identity before anyone took the list replaces it.
    ASSERT_TRUE(run(host->market_install("m")).ok());
    ASSERT_TRUE(run(host->install_dev_plugin(api::InstallPluginDevRequest{.dir_path = "d"})).ok());
    // Just "yt" is left: the second install replaced "ffmpeg" and "node" and did not add to them.
    EXPECT_EQ(run(host->plugin_missing_components("p")), Names{"yt"});
    EXPECT_EQ(run(host->plugin_missing_components("p")), Names{});
    // The answer for "q" had no "missingComponents" at all, which is a valid install with nothing
    // missing. "P" is empty for another reason: identities are compared with their case.
    EXPECT_EQ(run(host->plugin_missing_components("q")), Names{});
    EXPECT_EQ(run(host->plugin_missing_components("P")), Names{});
}

// An install answer is read completely before anything is remembered, so a failed one leaves no
// list of components behind.
TEST_F(AgentApiHostTest, UnreadableInstallAndAuthAnswersFailAndStoreNothing) {
    // "identity" is required. "missingComponents" may be left out, but when present it must be an
    // array of texts: null and a number inside the array both make the whole answer unreadable.
    // Refusals keep their own kinds.
    const std::vector<std::pair<HostReply, std::string>> installs = {
        {json::value(json::object{{"missingComponents", json::array{"a"}}}), "Internal invalid daemon result"},
        {json::value(json::object{{"identity", "p"}, {"missingComponents", nullptr}}), "Internal invalid daemon result"},
        {json::value(json::object{{"identity", "p"}, {"missingComponents", json::array{1}}}), "Internal invalid daemon result"},
        {json::value("p"), "Internal invalid daemon result"},
        {Err(refusal(RpcErrorCode::not_found, "no such plugin")), "NotFound not found"},
        {Err(refusal(RpcErrorCode::conflict, "already installed")), "Conflict already installed"},
    };
    for (const auto& [reply, expected] : installs) {
        script("daemon.plugin.marketInstall", reply);
        auto installed = run(host->market_install("m"));
        ASSERT_FALSE(installed.ok()) << expected;
        EXPECT_EQ(kind_and_text(installed.error()), expected);
    }
    // Two of the unreadable answers named the identity "p", so a list stored too early would be
    // found here.
    EXPECT_TRUE(run(host->plugin_missing_components("p")).empty());

    struct AuthRow {
        json::object answer;
        std::string expected;  // the reply written back, or the failure
    };
    // "status" and "sessionId" must be present as text. A missing "message" becomes empty text,
    // but a null one is refused. "challenge", "challengeType" and "authRef" may be missing or
    // null, and both are written back as null. The second answer has its members in another order
    // and one too many; the reply has the fixed order and drops the extra one.
    const std::vector<AuthRow> auths = {
        {{{"status", "ok"}, {"sessionId", "s"}},
         R"({"status":"ok","sessionId":"s","challenge":null,"challengeType":null,"message":"","authRef":null})"},
        {{{"authRef", "r"}, {"message", "m"}, {"challenge", nullptr}, {"challengeType", "otp"}, {"sessionId", "s"}, {"status", "wait"}, {"more", 1}},
         R"({"status":"wait","sessionId":"s","challenge":null,"challengeType":"otp","message":"m","authRef":"r"})"},
        {{{"status", "ok"}, {"sessionId", nullptr}}, "Internal invalid daemon result"},
        {{{"status", "ok"}}, "Internal invalid daemon result"},
        {{{"status", "ok"}, {"sessionId", "s"}, {"message", nullptr}}, "Internal invalid daemon result"},
    };
    for (const auto& row : auths) {
        script("daemon.plugin.auth", json::value(row.answer));
        auto answered = run(host->plugin_auth(api::PluginAuthRequest{}));
        // Success is compared in its written form, which tells null from empty text and pins the
        // order of the members.
        EXPECT_EQ(answered.ok() ? json::serialize(answered.value().to_value()) : kind_and_text(answered.error()), row.expected);
    }

    // An array wrapped in an object is not unwrapped. In the market list an entry that has only
    // its id is not enough, and it fails the whole list.
    script("daemon.plugin.list", json::value(json::object{{"plugins", json::array()}}));
    EXPECT_EQ(kind_and_text(run(host->list_plugins()).error()), "Internal invalid daemon result");
    script("daemon.plugin.marketList", json::value(json::array{json::object{{"pluginId", "x"}}}));
    EXPECT_EQ(kind_and_text(run(host->market_list()).error()), "Internal invalid daemon result");
}

// Statuses 400, 413 and 415 speak about the package that was sent, so they become a BadRequest
// with the prefix "plugin package rejected". The others, such as 401 for the credential or 500 for
// the service, are not the caller's doing and become Internal without that prefix.
TEST_F(AgentApiHostTest, ARefusedPluginPackageIsTheClientsFaultOnlyForWhatItIs) {
    using HttpReply = daemon_client::HttpAnswer;
    struct Row {
        Result<HttpReply, std::string> answer;
        std::string expected;
    };
    // The body of a refusal is not shown: "too large" appears nowhere in the expected text. A 200
    // with an empty "blobId" counts as having none, although an empty task id is accepted
    // elsewhere, because the install call could not refer to such a blob. A transport failure has
    // no status and carries its own text.
    const std::vector<Row> rows = {
        {HttpReply{.status = 413, .body = "too large"}, "BadRequest plugin package rejected: daemon blob upload rejected with HTTP 413"},
        {HttpReply{.status = 400, .body = ""}, "BadRequest plugin package rejected: daemon blob upload rejected with HTTP 400"},
        {HttpReply{.status = 415, .body = ""}, "BadRequest plugin package rejected: daemon blob upload rejected with HTTP 415"},
        {HttpReply{.status = 500, .body = ""}, "Internal daemon blob upload rejected with HTTP 500"},
        {HttpReply{.status = 401, .body = ""}, "Internal daemon blob upload rejected with HTTP 401"},
        {HttpReply{.status = 200, .body = R"({"blobId":""})"}, "Internal daemon blob upload response has no blobId"},
        {Err(std::string("connection refused")), "Internal daemon blob upload transport failed: connection refused"},
    };
    // The answer is replaced before each install; otherwise the store would go on giving the
    // previous one.
    for (const auto& row : rows) {
        blob_store->answer = row.answer;
        auto installed = run(host->install_plugin({'z'}));
        ASSERT_FALSE(installed.ok()) << row.expected;
        EXPECT_EQ(kind_and_text(installed.error()), row.expected);
    }
    // No install call follows a failed upload.
    EXPECT_TRUE(daemon_lines().empty());
}

// The creation time is a text that is compared as a signed 64-bit number, and whatever cannot be
// read counts as 0. Compared as plain text, "5" would wrongly come before "1700000000001".
TEST(AgentApiHostOrder, NewestFirstByTheNumericCreationTime) {
    struct Row {
        std::string a;
        std::string b;
        bool a_first;
    };
    // Several pairs stand in both directions, because a sort needs a strict order: where both
    // times are equal, as in "5a" and "", neither comes first. 9223372036854775808 is one more
    // than the largest signed 64-bit value, reads as 0 and so loses to 1, while
    // -9223372036854775808 still fits. The space in " 5" makes it unreadable, so it too is 0.
    const std::vector<Row> rows = {
        {"1700000000002", "1700000000001", true},
        {"1700000000001", "1700000000002", false},
        {"5", "", true},
        {"", "5", false},
        {"5a", "", false},   // a letter reads as 0
        {"", "5a", false},
        {"+7", "6", true},   // a plus sign is no sign
        {"-0", "", false},   // minus zero is 0
        {"-1", "", false},
        {"", "-1", true},
        {"+", "-1", true},   // a sign alone reads as 0
        {"9223372036854775808", "1", false},  // out of range reads as 0
        {"-9223372036854775808", "-9223372036854775807", false},
        {"-9223372036854775807", "-9223372036854775808", true},
        {" 5", "1", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(task_created_order(hub_task("a", row.a), hub_task("b", row.b)), row.a_first) << row.a << " vs " << row.b;
    }
    std::vector<protocol::TaskDto> tasks = {hub_task("x", ""), hub_task("y", "3"), hub_task("z", "x"), hub_task("w", "9")};
    // The times read as 0, 3, 0 and 9, so "w" and "y" lead. "x" and "z" tie at 0 and keep their
    // given order, which only a stable sort promises.
    std::stable_sort(tasks.begin(), tasks.end(), task_created_order);
    std::vector<std::string> order;
    for (const auto& task : tasks) order.push_back(task.task_id);
    EXPECT_EQ(order, (std::vector<std::string>{"w", "y", "x", "z"}));
}

// The whole path of a download while the daemon was never reached: capture's creation call waits
// for the first link on the clock, gives up, and the listener answers 503 with one warning.
TEST(AgentApiHostRouter, ADaemonNeverReachedAnswersAppShuttingDownThroughTheRouter) {
    ClientHarness h;
    // Set before `start`, so that the client's very first attempt to connect already finds no
    // daemon.
    h.daemon->behaviour.open = daemon_client::fakes::Behaviour::Open::not_running;
    h.start();
    protocol::AgentSnapshot snapshot;
    snapshot.preferences.values[std::string(event_hub::preferences::kSilentDownloadKey)] = json::value(true);
    event_hub::EventHub hub(event_hub::AgentStateTables(std::move(snapshot)));
    // Capture and the host each get an engine object of their own, but both stand on the harness's
    // one client and so wait for the same link and the same clock.
    auto capture_context = std::make_shared<capture::CaptureContext>(
        hub, std::make_shared<daemon_client::DaemonClientEngine>(*h.client),
        std::make_shared<agent::capture::PendingCaptures>(), std::make_shared<agent::capture::CaptureOutcomes>());
    auto host = std::make_shared<AgentApiHost>(
        AgentApiHostParts{.ui_language = std::nullopt,
                          .daemon = std::make_shared<daemon_client::DaemonClientEngine>(*h.client),
                          .hub = hub,
                          .capture = std::make_shared<capture::PipelineCaptureHost>(capture_context),
                          .task_events = task_events::TaskEventHub::create(),
                          .link_identity = {}});
    api::LocalApiConfig config;
    config.version = "1.0.0";
    config.token = std::make_shared<api::CurrentTokenCell>(std::string());
    config.toggles = std::make_shared<api::ApiEndpointToggles>(
        api::EndpointToggles{.takeover = true, .jsonrpc = true, .api = true, .mcp = true, .cors = false});
    auto group = api::api_server::router(host, std::move(config));

    // Capturing starts before the request is handled, so that the warning written on the way is
    // among the records counted at the end.
    log::ScopedCapture logs;
    http::HttpRequest request;
    request.method = "POST";
    request.target = "/download";
    request.body = R"({"url":"https://files.example/a.iso"})";
    request.headers.add("Host", "127.0.0.1:17800");
    request.headers.add("x-quorvale-client", "extension");
    request.peer.ip = http::IpAddress::v4(127, 0, 0, 1);
    // Spawned and not waited for: the answer depends on the manual clock, which this thread has to
    // move in the meantime. Blocking here would leave nobody to advance it.
    auto handled = h.spawn(group->handle(std::move(request)));

    // The call waits for a first link until 30 s after it was made: the clock is moved a second at
    // a time until the answer comes, and it must not come sooner.
    const auto started = h.clock.now();
    // Small steps show when the answer came to within a second, and they give the request real
    // time to reach its wait before much of the 30 seconds has gone. Each step waits up to 50 ms
    // of real time. The bound of 120 steps ends the loop after about six real seconds when no
    // answer comes.
    for (int step = 0; step < 120 && !handled.is_finished(); ++step) {
        h.clock.advance(std::chrono::seconds(1));
        daemon_client::fakes::eventually([&] { return handled.is_finished(); }, std::chrono::milliseconds(50));
    }
    // Has to stop the test on failure, because the blocking join below would hang on a request
    // that never ends.
    ASSERT_TRUE(handled.is_finished());
    EXPECT_GE(h.clock.now() - started, std::chrono::seconds(30));
    auto outcome = handled.join_blocking();
    ASSERT_TRUE(outcome.ok());
    // The handler's outcome can hold other kinds of answer than a plain response, so the kind is
    // checked before status and body are read.
    auto* response = std::get_if<http::HttpResponse>(&outcome.value());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 503u);
    EXPECT_EQ(response->body, R"({"success":false,"message":"app shutting down"})");
    // Counted and not just looked for, because one failed request must not be logged by several
    // layers. Other warnings, such as those about the link, are filtered out by level and message.
    std::size_t warnings = 0;
    for (const auto& record : logs.records()) {
        if (record.level == log::Level::warn && record.message == "local API host unavailable") ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    // The daemon saw no request at all: the 503 comes from the wait for a link running out, not
    // from a call that was sent and then failed.
    EXPECT_TRUE(h.daemon->requests().empty());
}

}  // namespace
}  // namespace quorvale::agent::api_host
