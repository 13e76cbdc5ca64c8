// reports_test.cpp: the status report of a bound remote task: its body, which repeats are not
// sent, and what each answer of the cloud does to the binding and the local download, the
// conflict handling included.
#include <gtest/gtest.h>

#include "bindings_rig.hpp"

namespace quorvale::agent::remote::reports_tests {
namespace {

using namespace rbind;
using protocol::task_status::kDownloading;

// The remote task and the local one in bound_setup() share this address, the name a.iso and the
// folder /dl, so the two sides of the binding agree from the start.
const std::string kUrl = "https://example.invalid/a.iso";
const std::string kStatusPath = "/api/v1/tasks/rt-1/status";
const std::string kListPath = "/api/v1/tasks/remote";

// The usual starting point: remote task rt-1 bound to local task t-1, which the daemon also knows.
// Tests that expect a daemon call look for t-1 in it, and those that expect an ended binding look
// for rt-1 missing from the map.
RigSetup bound_setup() {
    RigSetup setup;
    setup.remote_tasks = {remote_task("rt-1", kUrl, "a.iso", "/dl")};
    setup.bindings = {{"rt-1", "t-1"}};
    setup.daemon_tasks = {local_task("t-1", kUrl, "a.iso", "/dl")};
    return setup;
}

// Fixes the remote id to rt-1 and lets a test leave out the error and the local task. The
// parameters are taken by value because a coroutine keeps such copies in its own frame; references
// to temporaries could dangle once the report suspends.
net::awaitable<RemoteResult<void>> report(std::shared_ptr<const RemoteContext> context, std::uint64_t generation,
                                          RemoteTaskStatus status, std::optional<std::string> error = std::nullopt,
                                          std::optional<protocol::TaskDto> local = std::nullopt) {
    // The awaitable can only be moved, so once it has a name it needs std::move to be awaited.
    auto reporting = report_status(std::move(context), generation, "rt-1", status, std::move(error), std::move(local));
    co_return co_await std::move(reporting);
}

// Pins the exact text of the body, first straight from status_report_body() and then as the server
// receives it, so both the builder and the sending path are covered.
TEST(RemoteStatusReport, BodyHasFiveMembersInOrder) {
    protocol::TaskDto local = local_task("t-1", kUrl, "a.iso", "/dl");
    local.total_bytes = 2048;
    local.downloaded_bytes = 1024;
    // The edge cases of a local task: a total of -1 is passed on as it is, a downloaded count of
    // -5 is raised to 0, and an empty file name stays an empty string instead of becoming null.
    protocol::TaskDto odd = local_task("t-2", kUrl, "", "/dl");
    odd.total_bytes = -1;
    odd.downloaded_bytes = -5;
    struct Row {
        RemoteTaskStatus status;
        std::optional<std::string> error;
        std::optional<protocol::TaskDto> local;
        const char* body;
    };
    // Without a local task its three members are still present, as null. The same goes for a
    // missing error, so the body has five members whatever is known.
    const Row rows[] = {
        {RemoteTaskStatus::downloading, std::nullopt, local,
         R"({"status":"downloading","totalBytes":2048,"downloadedBytes":1024,"fileName":"a.iso","error":null})"},
        {RemoteTaskStatus::failed, "local task disappeared", std::nullopt,
         R"({"status":"failed","totalBytes":null,"downloadedBytes":null,"fileName":null,"error":"local task disappeared"})"},
        {RemoteTaskStatus::paused, std::nullopt, odd,
         R"({"status":"paused","totalBytes":-1,"downloadedBytes":0,"fileName":"","error":null})"},
        {RemoteTaskStatus::canceled, std::nullopt, std::nullopt,
         R"({"status":"canceled","totalBytes":null,"downloadedBytes":null,"fileName":null,"error":null})"},
    };
    // Compared as serialized text, so that a changed member order fails as well as a changed
    // value.
    for (const auto& row : rows) EXPECT_EQ(json::serialize(status_report_body(row.status, row.error, row.local)), row.body);

    // The same body on the wire, to the percent-encoded id.
    RigSetup setup;
    // The id holds a space and a slash on purpose. Left as it is, the slash would add a segment to
    // the path; encoded, the id becomes rt%201%2Fx and remains one segment.
    setup.bindings = {{"rt 1/x", "t-1"}};
    BindingsRig rig(std::move(setup));
    rig.answers.script("/api/v1/tasks/rt%201%2Fx/status", {});
    auto sent = rig.run(report_status(rig.context, rig.generation, "rt 1/x", RemoteTaskStatus::downloading, std::nullopt, local));
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    // Only the request path uses the encoded id. The record of reported statuses is keyed by the
    // raw one, like the bindings.
    EXPECT_EQ(rig.record().last_reported_statuses.at("rt 1/x"), RemoteTaskStatus::downloading);
    ASSERT_EQ(rig.server.requests().size(), 1u);
    const auto request = rig.server.requests().front();
    EXPECT_EQ(request.target, "/api/v1/tasks/rt%201%2Fx/status");
    // The report above was given the same status, error and local task as the first row, so the
    // wire body has to match that row's text.
    EXPECT_EQ(request.body, rows[0].body);
    EXPECT_EQ(request.headers.at("authorization"), "Bearer at-1");
}

// A report counts as a repeat when its status equals the last one reported for the task. The error
// text and the byte counts play no part, so a second failure with another text is not sent.
TEST(RemoteStatusReport, OnlyAChangedStatusIsSentAgain) {
    struct Row {
        const char* name;
        // The reports are made in this order within one session, so each is judged against what
        // those before it left in the record.
        std::vector<std::pair<RemoteTaskStatus, std::optional<std::string>>> reports;
        std::vector<std::string> sent_statuses;
    };
    // In the second row downloading is sent twice, because paused has replaced it as the last
    // status by then. Only the latest status is compared, not the whole history.
    const Row rows[] = {
        {"same status twice", {{RemoteTaskStatus::downloading, {}}, {RemoteTaskStatus::downloading, {}}}, {"downloading"}},
        {"paused between",
         {{RemoteTaskStatus::downloading, {}}, {RemoteTaskStatus::paused, {}}, {RemoteTaskStatus::downloading, {}}},
         {"downloading", "paused", "downloading"}},
        {"another error text", {{RemoteTaskStatus::failed, "first"}, {RemoteTaskStatus::failed, "second"}}, {"failed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, since statuses recorded in one row would otherwise suppress
        // reports in the next.
        BindingsRig rig(bound_setup());
        protocol::TaskDto local = local_task("t-1", kUrl, "a.iso", "/dl");
        for (const auto& [status, error] : row.reports) {
            local.downloaded_bytes += 100;  // new byte counts alone never cause a report
            auto sent = rig.run(report(rig.context, rig.generation, status, error, local));
            // A suppressed repeat returns success too, so this result cannot tell whether a
            // request went out. The bodies collected below do.
            ASSERT_TRUE(sent.ok()) << sent.error().display();
        }
        std::vector<std::string> statuses;
        for (const auto& body : rig.status_bodies("rt-1")) {
            statuses.emplace_back(json::parse(body).as_object().at("status").as_string());
        }
        EXPECT_EQ(statuses, row.sent_statuses);
    }
}

// What each answer leaves behind: the log, the binding, the daemon calls, and whether the status
// counts as reported (then the same report is not sent again).
TEST(RemoteStatusReport, EachAnswerSettlesTheBindingItsWay) {
    // ok is the result handed to the caller, not the cloud's verdict: 403 and 404 are refusals,
    // yet the report succeeds because they settle what happens to the binding. Only an answer that
    // settles nothing, here 500, comes back as an error.
    struct Row {
        const char* name;
        RemoteTaskStatus status;
        int answer;
        bool ok;
        std::vector<std::string> log;
        bool bound_after;
        std::vector<std::string> daemon;
        bool recorded;
    };
    // The refusals differ in what they do to the local download. After 403 the binding goes but
    // the download is left alone; after 404 the daemon is also told to delete the local task, with
    // deleteFiles false so that data on disk is kept. A 500 leaves both in place.
    const Row rows[] = {
        {"accepted downloading", RemoteTaskStatus::downloading, 200, true, {}, true, {}, true},
        {"accepted terminal status ends the binding", RemoteTaskStatus::completed, 200, true, {}, false, {}, true},
        {"403", RemoteTaskStatus::downloading, 403, true,
         {"INFO remote task no longer accepts reports from this device task=rt-1"}, false, {}, false},
        {"404", RemoteTaskStatus::downloading, 404, true,
         {"INFO remote task no longer exists in VodaVuroz task=rt-1",
          "INFO remote task was canceled or deleted in VodaVuroz; removing the local task task=rt-1 local=t-1"},
         false, {R"(daemon.task.delete {"taskId":"t-1","deleteFiles":false})"}, false},
        {"500", RemoteTaskStatus::downloading, 500, false, {}, true, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BindingsRig rig(bound_setup());
        // Meant for the first report only. The second one further down has to succeed even in the
        // 500 row, where it is sent again.
        rig.answers.script(kStatusPath, {{row.answer, R"({"code":"x","message":"refused here"})"}});
        auto sent = rig.run(report(rig.context, rig.generation, row.status));
        EXPECT_EQ(sent.ok(), row.ok);
        if (!sent.ok()) {
            EXPECT_EQ(sent.error().kind, RemoteError::Kind::cloud);
            ASSERT_TRUE(sent.error().cloud.has_value());
            EXPECT_EQ(sent.error().cloud->status, row.answer);
            // The text shown for a cloud error is the message from the answer, without the code or
            // the status number.
            EXPECT_EQ(sent.error().display(), "refused here");
        }
        EXPECT_EQ(rig.remote_log(), row.log);
        EXPECT_EQ(rig.bindings().contains("rt-1"), row.bound_after);
        EXPECT_EQ(rig.daemon_lines(), row.daemon);
        const auto saved = rig.saved_bindings();
        // Bindings are written out only when they change, so a saved document exists exactly in
        // the rows that lose the binding. With the single binding gone, that document is an empty
        // object.
        EXPECT_EQ(saved.has_value(), !row.bound_after);
        if (saved) {
            EXPECT_EQ(json::serialize(*saved), "{}");
        }

        // Repeating the report makes the record visible from outside: one request in all if the
        // first status was recorded, two if not. After 403 and 404 the second request still goes
        // out although the binding is gone, so a missing binding does not by itself stop a report.
        auto again = rig.run(report(rig.context, rig.generation, row.status));
        EXPECT_TRUE(again.ok());
        EXPECT_EQ(rig.status_bodies("rt-1").size(), row.recorded ? 1u : 2u);
    }
}

// Reports completed on purpose: had it been accepted, it would have ended the binding. The
// surviving binding and the empty record therefore show that the report stopped before any of its
// effects.
TEST(RemoteStatusReport, AStaleSessionSendsNothing) {
    BindingsRig rig(bound_setup());
    rig.end_session();
    auto sent = rig.run(report(rig.context, rig.generation, RemoteTaskStatus::completed));
    ASSERT_FALSE(sent.ok());
    ASSERT_TRUE(sent.error().cloud.has_value());
    // The error has the form of a cloud error although no request was made. Callers recognize an
    // ended session by this code, not by a status from the server.
    EXPECT_EQ(sent.error().cloud->code, "session_changed");
    EXPECT_EQ(rig.server.request_count(), 0u);
    EXPECT_TRUE(rig.bindings().contains("rt-1"));
    EXPECT_TRUE(rig.record().last_reported_statuses.empty());
    EXPECT_TRUE(rig.remote_log().empty());
}

// A conflict re-reads the list: a task the cloud still runs loses only its binding, and the
// status it holds counts as reported.
TEST(RemoteStatusConflict, TaskStillRunningKeepsItsDownload) {
    BindingsRig rig(bound_setup());
    // The 409 alone does not decide anything. It makes the report fetch the task list, so a
    // conflict test scripts two answers, one for the status path and one for the list.
    rig.answers.script(kStatusPath, {{409, R"({"code":"task_state_conflict","message":"no"})"}});
    // The list says downloading while the report says paused. The differing values show below
    // which of the two ends up in the record.
    rig.answers.script(kListPath, {{200, R"({"tasks":[{"id":"rt-1","fromDevice":"phone-1","toDevice":"device-1",)"
                                         R"("url":"https://example.invalid/a.iso","fileName":"a.iso","saveDir":"/dl",)"
                                         R"("status":"downloading","downloadedBytes":0,"speed":0,"progress":0}]})"}});
    auto sent = rig.run(report(rig.context, rig.generation, RemoteTaskStatus::paused));
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_TRUE(rig.bindings().empty());
    EXPECT_TRUE(rig.daemon_lines().empty());
    // The cloud's status is recorded, not the refused one. Had paused been stored here, the later
    // report of paused would be taken for a repeat and dropped.
    EXPECT_EQ(rig.record().last_reported_statuses.at("rt-1"), RemoteTaskStatus::downloading);

    // The status the cloud holds is not sent again; another one is.
    ASSERT_TRUE(rig.run(report(rig.context, rig.generation, RemoteTaskStatus::downloading)).ok());
    // Still the one request that met the conflict: downloading equals the recorded status, so it
    // is held back. Paused differs from it and brings the count to two.
    EXPECT_EQ(rig.status_bodies("rt-1").size(), 1u);
    ASSERT_TRUE(rig.run(report(rig.context, rig.generation, RemoteTaskStatus::paused)).ok());
    EXPECT_EQ(rig.status_bodies("rt-1").size(), 2u);
}

// Gone: listed as canceled, or missing from the answer (then kept in the list only for its grace).
TEST(RemoteStatusConflict, TaskGoneRemovesTheDownloadAndCountsAsCanceled) {
    // The first answer omits the task altogether, the second lists it as canceled. Both have to
    // lead to the same result.
    const char* answers[] = {R"({"tasks":[]})",
                             R"({"tasks":[{"id":"rt-1","toDevice":"device-1","url":"https://example.invalid/a.iso",)"
                             R"("fileName":"a.iso","status":"canceled"}]})"};
    for (const char* listed : answers) {
        SCOPED_TRACE(listed);
        BindingsRig rig(bound_setup());
        rig.answers.script(kStatusPath, {{409, R"({"code":"task_state_conflict","message":"no"})"}});
        rig.answers.script(kListPath, {{200, listed}});
        auto sent = rig.run(report(rig.context, rig.generation, RemoteTaskStatus::downloading));
        ASSERT_TRUE(sent.ok()) << sent.error().display();
        EXPECT_TRUE(rig.bindings().empty());
        // As with a 404, the local task is removed from the daemon but its files stay on disk.
        EXPECT_EQ(rig.daemon_lines(), std::vector<std::string>{R"(daemon.task.delete {"taskId":"t-1","deleteFiles":false})"});
        // Canceled is recorded for both answers, even though the report said downloading and the
        // empty list names no status at all.
        EXPECT_EQ(rig.record().last_reported_statuses.at("rt-1"), RemoteTaskStatus::canceled);
    }
}

// Without the list it is unknown whether the task still runs, so the binding and the download are
// both kept. The status is not recorded either, which leaves a later report of it free to go out.
// The caller still gets success; the failure shows only in the log.
TEST(RemoteStatusConflict, AFailedRefreshChangesNothing) {
    BindingsRig rig(bound_setup());
    rig.answers.script(kStatusPath, {{409, R"({"code":"task_state_conflict","message":"no"})"}});
    rig.answers.script(kListPath, {{503, R"({"code":"down","message":"try later"})"}});
    auto sent = rig.run(report(rig.context, rig.generation, RemoteTaskStatus::downloading));
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_EQ(rig.remote_log(),
              std::vector<std::string>{"WARN refreshing tasks after a status conflict failed task=rt-1 error=try later"});
    EXPECT_EQ(rig.bindings(), (std::map<std::string, std::string>{{"rt-1", "t-1"}}));
    EXPECT_TRUE(rig.record().last_reported_statuses.empty());
    EXPECT_TRUE(rig.daemon_lines().empty());
}

// The session ends once the conflict has settled the binding: the status is not recorded, and the
// one line says why.
TEST(RemoteStatusConflict, SessionEndingBeforeTheRecordDropsIt) {
    BindingsRig rig(bound_setup());
    rig.answers.script(kStatusPath, {{409, R"({"code":"task_state_conflict","message":"no"})"}});
    // Paused counts as a task that the cloud still has, so the conflict drops the binding. The
    // status would be recorded next, and that is the step the ended session prevents.
    rig.answers.script(kListPath, {{200, R"({"tasks":[{"id":"rt-1","toDevice":"device-1","status":"paused"}]})"}});
    // Declared after the rig it works on, so it is destroyed first.
    SessionEndsAt ending(rig, "conflict record");
    auto sent = rig.run(report(rig.context, rig.generation, RemoteTaskStatus::downloading));
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_EQ(rig.remote_log(), std::vector<std::string>{"DEBUG discarding stale status conflict "
                                                         "error=account-scoped response belongs to an ended session"});
    // The binding was removed before the session ended and is not brought back. Only the write to
    // the record is given up.
    EXPECT_TRUE(rig.bindings().empty());
    EXPECT_TRUE(rig.record().last_reported_statuses.empty());
}

}  // namespace
}  // namespace quorvale::agent::remote::reports_tests
