// accept_test.cpp: a download dispatched to this device becomes an engine task, bound and
// reported accepted, or is reported failed with the reason; which dispatched folders are taken.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>

#include "remote/event_rules.hpp"
#include "events_rig.hpp"

namespace quorvale::agent::remote {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using protocol::RemoteTaskStatus;
using protocol::RpcErrorCode;
using protocol::RpcErrorObject;
using events_rig::EventsRig;
using events_rig::EventsLog;
using events_rig::events_task;

// Builds the error the fake engine answers with. The numeric code is the same domain code each
// time, and the reason that sets one refusal apart from another sits in data.code, so tests vary
// only that and the message.
RpcErrorObject accept_refusal(RpcErrorCode code, std::string message) {
    return RpcErrorObject{.code = protocol::kDomainErrorCode, .message = std::move(message), .data = protocol::RpcErrorData{.code = code}};
}

// Gives the JSON parameters of each create call the engine received, in call order, and drops
// calls of other kinds. Its size therefore counts creation attempts, retries in the default folder
// included.
std::vector<std::string> accept_creates(EventsRig& rig) {
    std::vector<std::string> out;
    for (auto& line : rig.daemon_lines()) {
        // rfind with position 0 matches only at the start of the line. The prefix with its
        // trailing space is 19 characters long, so substr(19) leaves the bare JSON; changing the
        // prefix means changing that number.
        if (line.rfind("daemon.task.create ", 0) == 0) out.push_back(line.substr(19));
    }
    return out;
}

// The request member of each daemon.task.create.
std::vector<json::object> accept_requests(EventsRig& rig) {
    std::vector<json::object> out;
    for (auto& params : accept_creates(rig)) out.push_back(json::parse(params).at("request").as_object());
    return out;
}

// Makes one pass over the pending dispatches under the session generation current at the call, so
// the pass is not stale when it starts. A test for a stale session has to pass an older generation
// itself.
void accept_run(EventsRig& rig) { rig.run(accept_pending_dispatches(rig.context, rig.generation())); }

// Surrounding blanks are trimmed before the path is judged, and blank text counts as no folder. A
// ".." is refused only as a whole path component, also between backslashes, so "/a/..b/c." passes
// while "/data/.." does not. The row with an embedded NUL gives its length of 4 explicitly,
// because a plain literal would end at "/a" and be accepted.
TEST(RemoteAcceptRules, UsableSaveDirTakesOnlyPlainAbsolutePaths) {
    struct Row {
        std::string text;
        std::optional<std::string> usable;
    };
    const std::vector<Row> rows = {
        {"/home/u/Downloads", "/home/u/Downloads"},
        {"  /home/u/x \t", "/home/u/x"},
        {"/a/..b/c.", "/a/..b/c."},
        {"/", "/"},
        {"C:\\Downloads", std::nullopt},
        {"relative/dir", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/data/../etc", std::nullopt},
        {"/data/..", std::nullopt},
        {"/data\\..\\etc", std::nullopt},
        {"//server/share", std::nullopt},
        {"/\\server\\share", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(usable_save_dir(row.text), row.usable) << row.text;
}

// The check has to follow links rather than compare text. "in/new" stays allowed because its link
// ends inside the root, while "out/new" leaves it and "veiled/new" lands in a hidden folder under
// an ordinary name. A link without a target is refused as well, since where it leads cannot be
// confirmed.
TEST(RemoteAcceptRules, DispatchedFoldersStayInsideTheRootsAndOutOfHiddenOnes) {
    test_files::TempDir top;
    const fs::path root = top.path() / "home";
    const fs::path outside = top.path() / "elsewhere";
    fs::create_directories(root / "sub");
    fs::create_directories(root / ".hidden");
    fs::create_directories(outside);
    fs::create_symlink(outside, root / "out");
    fs::create_symlink(root / "sub", root / "in");
    fs::create_symlink(root / ".hidden", root / "veiled");
    fs::create_symlink(top.path() / "missing", root / "dangling");
    // This sibling shares the text prefix of the root "home", so a comparison that ignored
    // component borders would let "homex/a" through.
    fs::create_directories(top.path() / "homex");
    const std::string r = root.string();
    struct Row {
        std::string dir;
        bool allowed;
    };
    const std::vector<Row> rows = {
        {r, true},
        {r + "/new/deeper", true},
        {r + "/sub", true},
        {r + "//sub", true},
        {r + "/in/new", true},
        {r + "/.hidden", false},
        {r + "/sub/.config/x", false},
        {r + "/./sub", false},
        {r + "/sub\\.x", false},
        {r + "/out", false},
        {r + "/out/new", false},
        {r + "/veiled/new", false},
        {r + "/dangling", false},
        {r + "/dangling/new", false},
        {top.path().string() + "/homex/a", false},
        {outside.string(), false},
        {"/etc/cron.d", false},
        {"/", false},
    };
    // The folder text is streamed on failure, because one loop covers all rows and the line number
    // alone would not tell which row broke.
    for (const auto& row : rows) EXPECT_EQ(save_dir_within_roots(row.dir, {r}), row.allowed) << row.dir;
    // A root of "/" or one that is not absolute lets nothing in; a second root is tried too.
    EXPECT_FALSE(save_dir_within_roots("/tmp/x", {"/", "", "tmp"}));
    // Roots are tidied like folders: the second one here has blanks around it and a trailing slash
    // and still matches. The first root does not contain the folder, so the search must go on past
    // it.
    EXPECT_TRUE(save_dir_within_roots(outside.string() + "/x", {r, "  " + outside.string() + "/ "}));
    // Nothing was created by the check.
    EXPECT_FALSE(fs::exists(root / "new"));
}

// Of the three tasks only "a" is both addressed to this device and still pending, so just one
// create call and one status report may appear. The other two would show up as extra requests if
// either condition were dropped.
TEST(RemoteAccept, ADispatchBecomesAnEngineTaskBoundAndReportedAccepted) {
    auto task = events_task("a");
    task.file_name = "  movie.mkv ";
    EventsRig rig({task, events_task("other-device", "other"), events_task("done", "device-1", RemoteTaskStatus::completed)});
    // The reply is queued before the pass runs. The id in it, "t-9", is what the binding must hold
    // afterwards.
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"t-9"})"));
    rig.cloud_server.serve("/api/v1/tasks/a/status", 200, R"({"task":{"id":"a"}})");
    // Moves the clock off its starting value, so the binding timestamp checked below matches only
    // if it was read from this clock during the pass.
    rig.clock.advance(std::chrono::seconds(42));
    accept_run(rig);
    const auto requests = accept_requests(rig);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("url"), json::value("https://example.invalid/a.bin"));
    // The blanks around the dispatched name are gone by the time the engine sees it.
    EXPECT_EQ(requests[0].at("fileName"), json::value("movie.mkv"));
    // An empty saveDir leaves the choice of folder to the engine's default.
    EXPECT_EQ(requests[0].at("saveDir"), json::value(""));
    EXPECT_EQ(rig.cloud_requests(), std::vector<std::string>{R"(/api/v1/tasks/a/status {"status":"accepted"})"});
    const auto state = rig.state();
    EXPECT_EQ(state.remote_bindings, (std::map<std::string, std::string>{{"a", "t-9"}}));
    // The binding must be on disk as well as in memory, otherwise a restart would forget it and
    // the task would be created a second time.
    EXPECT_EQ(state::AgentState::from_json(rig.state_file()).value().remote_bindings, state.remote_bindings);
    // The record is copied out while its lock is held, so the checks below read a stable value.
    // The context comes in as a parameter, which the coroutine frame keeps for itself, and not as
    // a capture, which would live only as long as the lambda.
    auto record = rig.run([](ContextPtr context) -> net::awaitable<RemoteSessionRecord> {
        auto locked = co_await context->record->lock();
        co_return *locked;
    }(rig.context));
    EXPECT_EQ(record.binding_timestamps.at("a"), rig.clock.now());
    EXPECT_EQ(record.last_reported_statuses.at("a"), RemoteTaskStatus::accepted);
    // The remote task itself waits for the cloud's own status event.
    EXPECT_EQ(state.remote_tasks[0].status, RemoteTaskStatus::pending);
    // A bound task is never created twice.
    accept_run(rig);
    // The count covers both passes, so one create call in total means the second pass skipped the
    // bound task.
    EXPECT_EQ(accept_creates(rig).size(), 1u);
}

// Replies are used up in task order, so a, b and c get the empty id, the number and the array in
// turn. An empty string is still a valid id: it is bound as "" and reported accepted. A taskId of
// another type, or an answer that is not an object, counts as no id, which leaves the task unbound
// and reported failed.
TEST(RemoteAccept, AnEmptyTaskIdIsALocalTaskAndOtherAnswersFail) {
    EventsRig rig({events_task("a"), events_task("b"), events_task("c")});
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":""})"));
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":7})"));
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"(["t-1"])"));
    for (const char* id : {"a", "b", "c"}) rig.cloud_server.serve(std::string("/api/v1/tasks/") + id + "/status", 200, "{}");
    accept_run(rig);
    EXPECT_EQ(rig.state().remote_bindings, (std::map<std::string, std::string>{{"a", ""}}));
    const std::vector<std::string> expected = {
        R"(/api/v1/tasks/a/status {"status":"accepted"})",
        R"(/api/v1/tasks/b/status {"status":"failed","error":"daemon returned no taskId"})",
        R"(/api/v1/tasks/c/status {"status":"failed","error":"daemon returned no taskId"})",
    };
    EXPECT_EQ(rig.cloud_requests(), expected);
}

// The URL holds only blanks, so the failure is decided before any engine call. It is still
// reported to the cloud and noted in the session record, but no binding is made.
TEST(RemoteAccept, ABlankUrlIsReportedFailedWithoutAskingTheEngine) {
    auto task = events_task("a");
    task.url = " \t ";
    EventsRig rig({task});
    rig.cloud_server.serve("/api/v1/tasks/a/status", 200, "{}");
    accept_run(rig);
    EXPECT_TRUE(accept_creates(rig).empty());
    EXPECT_EQ(rig.cloud_requests(),
              std::vector<std::string>{R"(/api/v1/tasks/a/status {"status":"failed","error":"dispatched task has no URL"})"});
    EXPECT_TRUE(rig.state().remote_bindings.empty());
    auto record = rig.run([](ContextPtr context) -> net::awaitable<RemoteSessionRecord> {
        auto locked = co_await context->record->lock();
        co_return *locked;
    }(rig.context));
    EXPECT_EQ(record.last_reported_statuses.at("a"), RemoteTaskStatus::failed);
}

// Unavailability is treated as temporary, unlike other engine errors: no failed report, no binding
// and only an INFO line, so the task stays pending for the next pass. Reporting failed here would
// give up a download the engine could take moments later.
TEST(RemoteAccept, AnUnavailableEngineReportsNothingAndTheTaskIsTriedAgain) {
    test_files::TempDir engine_dir;
    auto task = events_task("a");
    // Task a asks for a folder of its own, which is the case where another engine error would lead
    // to a second attempt in the default folder. With such a retry the count below would be 3
    // instead of 2.
    task.save_dir = (engine_dir.path() / "wanted").string();
    EventsRig rig({task, events_task("b")});
    rig.set_engine_save_dir(engine_dir.path().string());
    EventsLog log;
    rig.daemon->push_reply_for("daemon.task.create", Err(accept_refusal(RpcErrorCode::unavailable, "daemon link is down")));
    rig.daemon->push_reply_for("daemon.task.create", Err(accept_refusal(RpcErrorCode::unavailable, "daemon link is down")));
    accept_run(rig);
    // One attempt each: no retry in the default folder while the engine is away.
    EXPECT_EQ(accept_creates(rig).size(), 2u);
    EXPECT_TRUE(rig.cloud_requests().empty());
    EXPECT_TRUE(rig.state().remote_bindings.empty());
    EXPECT_EQ(log.starting("INFO daemon is unavailable").size(), 2u);
    EXPECT_TRUE(log.starting("WARN").empty());
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"t-1"})"));
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"t-2"})"));
    rig.cloud_server.serve("/api/v1/tasks/a/status", 200, "{}");
    rig.cloud_server.serve("/api/v1/tasks/b/status", 200, "{}");
    accept_run(rig);
    EXPECT_EQ(rig.state().remote_bindings, (std::map<std::string, std::string>{{"a", "t-1"}, {"b", "t-2"}}));
}

// The limit counts characters, not bytes. The message is 600 two-byte characters, 1200 bytes, and
// the cut keeps 512 of them, which is the 1024 bytes compared below. Cutting by bytes would keep
// half as many and could split a character, leaving invalid UTF-8 in the report.
TEST(RemoteAccept, ALongFailureIsCutTo512Characters) {
    EventsRig rig({events_task("a")});
    std::string message;
    for (int i = 0; i < 600; ++i) message += "\xC3\xA9";  // é, two bytes each
    rig.daemon->push_reply_for("daemon.task.create", Err(accept_refusal(RpcErrorCode::internal, message)));
    rig.cloud_server.serve("/api/v1/tasks/a/status", 200, "{}");
    accept_run(rig);
    const auto requests = rig.cloud_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = json::parse(requests[0].body);
    EXPECT_EQ(body.at("status"), json::value("failed"));
    EXPECT_EQ(std::string(body.at("error").as_string()), message.substr(0, 1024));
    // The euro sign takes three bytes but counts as one character, so a limit of 3 keeps five
    // bytes. The literal is split before "cd" because c and d are hex digits and would otherwise
    // be read as part of the \xAC escape.
    EXPECT_EQ(cut_to_characters("ab\xE2\x82\xAC" "cd", 3), "ab\xE2\x82\xAC");
    // Text exactly at the limit comes back whole.
    EXPECT_EQ(cut_to_characters("abc", 3), "abc");
    EXPECT_EQ(cut_to_characters("", 0), "");
}

// Three routes through the fallback. Task a gets its folder made, is refused by the engine and
// succeeds in the default folder. Task b has a bad file name, so it fails in the requested folder
// and again in the default. Task c names no folder, so it fails once without a retry.
TEST(RemoteAccept, ARequestedFolderIsCreatedAndAFailureThereIsRetriedOnceInTheDefault) {
    test_files::TempDir engine_dir;
    auto task = events_task("a");
    task.save_dir = "  " + (engine_dir.path() / "from-phone" / "films").string() + " ";
    auto named = events_task("b");
    named.save_dir = (engine_dir.path() / "b-dir").string();
    named.file_name = "../a.mkv";
    auto unnamed = events_task("c");
    unnamed.file_name = "a/b.mkv";
    EventsRig rig({task, named, unnamed});
    rig.set_engine_save_dir(engine_dir.path().string());
    EventsLog log;
    // The two scripted replies both go to task a, first the refusal and then the retry. Tasks b
    // and c fail on their names before reaching the engine and use none.
    rig.daemon->push_reply_for("daemon.task.create", Err(accept_refusal(RpcErrorCode::invalid_argument, "no room there")));
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"t-1"})"));
    for (const char* id : {"a", "b", "c"}) rig.cloud_server.serve(std::string("/api/v1/tasks/") + id + "/status", 200, "{}");
    accept_run(rig);
    const std::string wanted = (engine_dir.path() / "from-phone" / "films").string();
    // The folder stays in place even though the engine refused it; neither "from-phone" nor
    // "films" existed before, so both levels were made.
    EXPECT_TRUE(fs::is_directory(wanted));
    const auto requests = accept_requests(rig);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at("saveDir"), json::value(wanted));
    EXPECT_EQ(requests[1].at("saveDir"), json::value(""));
    EXPECT_EQ(rig.state().remote_bindings, (std::map<std::string, std::string>{{"a", "t-1"}}));
    // A name that is not a plain file name fails before any folder is made, and again in the default one.
    EXPECT_FALSE(fs::exists(engine_dir.path() / "b-dir"));
    const std::vector<std::string> expected = {
        R"(/api/v1/tasks/a/status {"status":"accepted"})",
        R"(/api/v1/tasks/b/status {"status":"failed","error":"dispatched file name is not a plain file name"})",
        R"(/api/v1/tasks/c/status {"status":"failed","error":"dispatched file name is not a plain file name"})",
    };
    EXPECT_EQ(rig.cloud_requests(), expected);
    const std::vector<std::string> retries = {
        "WARN creating the task in the requested directory failed; retrying with the default directory error=no room there",
        "WARN creating the task in the requested directory failed; retrying with the default directory "
        "error=dispatched file name is not a plain file name",
    };
    // Only a and b log a retry, since c had no requested folder to fall back from.
    EXPECT_EQ(log.starting("WARN creating"), retries);
    // The final failure is logged for b and c only; a ended up accepted.
    EXPECT_EQ(log.starting("WARN accepting dispatched task failed").size(), 2u);
}

// An unusable folder does not fail the task: it is created with an empty saveDir and accepted.
// Refusals are logged so the user's lost choice can be traced, but a blank folder means none was
// asked for and is passed over silently, which the logged flag records per row.
TEST(RemoteAccept, FoldersOutsideTheRootsGoToTheDefaultWithoutCreatingAnything) {
    test_files::TempDir engine_dir;
    test_files::TempDir elsewhere;
    // Gives a path that looks to be inside the engine's folder but ends outside it.
    fs::create_symlink(elsewhere.path(), engine_dir.path() / "link");
    struct Row {
        std::string save_dir;
        bool logged;
    };
    const std::vector<Row> rows = {
        {(elsewhere.path() / "x").string(), true},
        {(engine_dir.path() / ".config" / "x").string(), true},
        {(engine_dir.path() / "link" / "x").string(), true},
        {(engine_dir.path() / "a" / ".." / "b").string(), true},
        {"C:\\Downloads", true},
        {"//server/share", true},
        {"   ", false},
        {"", false},
    };
    std::vector<protocol::RemoteTaskDto> tasks;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        tasks.push_back(events_task("t" + std::to_string(i)));
        tasks.back().save_dir = rows[i].save_dir;
    }
    EventsRig rig(tasks);
    rig.set_engine_save_dir(engine_dir.path().string());
    EventsLog log;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"l)" + std::to_string(i) + R"("})"));
        rig.cloud_server.serve("/api/v1/tasks/t" + std::to_string(i) + "/status", 200, "{}");
    }
    accept_run(rig);
    // One shared expectation for all rows. The size check after it is needed, because this loop
    // would pass with no requests at all.
    for (const auto& request : accept_requests(rig)) EXPECT_EQ(request.at("saveDir"), json::value(""));
    EXPECT_EQ(accept_requests(rig).size(), rows.size());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].logged) continue;
        // The log shows the folder as it was dispatched, and the lines come in task order, so the
        // list is compared whole.
        expected.push_back("INFO dispatched save directory is not usable on this device; using the default directory task=t" +
                           std::to_string(i) + " save_dir=" + rows[i].save_dir);
    }
    EXPECT_EQ(log.starting("INFO dispatched save directory"), expected);
    // The link row would have made "x" in here if the link had been followed when creating
    // folders.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(fs::exists(engine_dir.path() / ".config"));
    EXPECT_FALSE(fs::exists(engine_dir.path() / "b"));
}

// The two answers are handled differently. A 404 says the remote task is gone, so the engine task
// just created is deleted and its binding dropped. A 500 says nothing about the task, so the
// binding to t-busy stays and only a warning is logged; dropping it would lead to a second engine
// task on the next pass.
TEST(RemoteAccept, AnswersToTheAcceptedReport) {
    EventsRig rig({events_task("gone"), events_task("busy")});
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"t-gone"})"));
    rig.daemon->push_reply_for("daemon.task.create", json::parse(R"({"taskId":"t-busy"})"));
    rig.cloud_server.serve("/api/v1/tasks/gone/status", 404, R"({"code":"task_not_found","message":"no such task"})");
    rig.cloud_server.serve("/api/v1/tasks/busy/status", 500, R"({"code":"boom","message":"broken"})");
    EventsLog log;
    accept_run(rig);
    // 404: the local task just made goes again, with its binding.
    const auto lines = rig.daemon_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"(daemon.task.delete {"taskId":"t-gone","deleteFiles":false})"),
              lines.end());
    EXPECT_EQ(rig.state().remote_bindings, (std::map<std::string, std::string>{{"busy", "t-busy"}}));
    EXPECT_EQ(log.starting("INFO accepted task no longer exists in VodaVuroz"),
              std::vector<std::string>{"INFO accepted task no longer exists in VodaVuroz task=gone"});
    EXPECT_EQ(log.starting("WARN reporting accepted status failed").size(), 1u);
}

// The generation is captured before the session ends and then handed to the pass, as happens when
// work was queued under an earlier sign-in. The pass must notice the mismatch before it touches
// the engine or the cloud, and leave nothing but one DEBUG line.
TEST(RemoteAccept, NothingIsAcceptedForAnEndedSession) {
    EventsRig rig({events_task("a")});
    const std::uint64_t old = rig.generation();
    ASSERT_TRUE(rig.run(rig.context->client.end_session(std::nullopt, std::nullopt)).ok());
    EventsLog log;
    rig.run(accept_pending_dispatches(rig.context, old));
    EXPECT_TRUE(accept_creates(rig).empty());
    EXPECT_TRUE(rig.cloud_requests().empty());
    // Counts every captured line, so a warning or a second message would fail the test too. It is
    // an ASSERT because the next check reads element 0.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("DEBUG discarding stale pending dispatches error=", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace quorvale::agent::remote
