// capture_test.cpp: the capture methods end to end over the dispatcher: submit, list, preview,
// resolve (accept and decline), the association gate, the torrent-file submission and the
// category routing of an accepted capture, against an in-process fake daemon.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log_capture.hpp"
#include "base/testing/temp_files.hpp"
#include "gateway/capture_rpc.hpp"
#include "gateway/dispatch.hpp"
#include "gateway_test_support.hpp"
#include "protocol/group_create.hpp"

namespace quorvale::agent::gateway::testing {
namespace {

// Runs the capture methods through the real dispatcher on an in-process runtime, with the daemon
// and the capture host replaced by fakes. A test sends JSON text through call() and then looks at
// the traces it left: the requests the fake daemon recorded, the submissions the fake host
// received, the recorded outcomes, and the events and tables of the hub. GoogleTest builds a new
// fixture for each test, so the task counter, the queue and the event sequence start afresh.
// park() is the usual first step, leaving a capture that waits for agent.capture.resolve.
class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() {
        // Numbers the tasks from 1, so the first creation in a test answers "task-1". A test that
        // needs a failure registers its own handler under the same name.
        daemon_->on("daemon.task.create", [this](const std::optional<json::value>&) -> Result<json::value, RpcErrorData> {
            return json::value(json::object{{"taskId", "task-" + std::to_string(++created_)}});
        });
        daemon_->on("daemon.group.resolvePreview", [](const std::optional<json::value>& params) -> Result<json::value, RpcErrorData> {
            protocol::ResolvePreviewResponse response;
            response.name = "listing";
            // Echoes the address it was asked for, so a test can tell from the answer which one
            // the gateway sent on.
            response.source_url = std::string(params->at("url").as_string());
            // In order: id, name, path and size, then the variants with id, label and size.
            response.items.push_back({"i1", "a.bin", "dir/a.bin", 10, {{"v1", "HD", 9}}});
            return response.to_value();
        });
        services_.daemon = daemon_;
        // The hub starts with empty tables and no events, which is what lets published() serve as
        // a count.
        services_.hub.emplace(event_hub::AgentStateTables{});
        // The same queue that host_ was built on, so a capture submitted through the host is the
        // one that list, preview and resolve find.
        services_.captures = captures_;
        services_.capture_outcomes = outcomes_;
        services_.capture_host = host_;
    }

    // Takes the params as JSON text; std::nullopt sends a request without params, which is not the
    // same as an empty object. The dispatch runs to its end on the runtime before this returns, so
    // its effects can be checked at once.
    RpcOutcome call(std::string method, std::optional<std::string> params) {
        std::optional<json::value> value;
        if (params) value = json::parse(*params);
        auto context = context_for(ClientPrincipal{ClientPrincipal::AgentToken{}}, true);
        return run(*runtime_, dispatch(request(std::move(method), std::move(value)), services_, context));
    }

    // The sequence starts at 0 in each test, so it equals the number of events published so far.
    std::uint64_t published() { return services_.hub->lock().sequence(); }
    // The temporary lock lives until the end of the full expression, so the tables cannot change
    // while the size is read.
    std::size_t pending_in_tables() { return services_.hub->lock().tables().view().pending_captures.size(); }

    json::value last_task_create() {
        auto calls = daemon_->calls_of("daemon.task.create");
        // A missing call is reported here and a null value returned, since back() on an empty list
        // would be undefined behaviour.
        EXPECT_FALSE(calls.empty());
        return calls.empty() ? json::value() : *calls.back().params;
    }

    // Submits a capture without "silent", so that it waits in the queue, and returns its
    // transaction id. The url is pasted into the JSON text unescaped and must not contain quotes
    // or backslashes.
    std::string park(std::string url = "https://example.com/a.zip") {
        auto submitted = call("agent.capture.submit",
                              R"({"request":{"url":")" + url + R"(","filename":"a.zip","cookies":"c=1"}})");
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a string.
        EXPECT_TRUE(submitted.ok()) << text_of(submitted);
        return std::string(submitted.value().at("transactionIds").at(0).as_string());
    }

    int created_ = 0;
    GatewayServices services_;
    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    // Declared before host_, whose initialiser uses it; members are initialised in the order of
    // declaration.
    std::shared_ptr<agent::capture::PendingCaptures> captures_ = std::make_shared<agent::capture::PendingCaptures>();
    std::shared_ptr<agent::capture::CaptureOutcomes> outcomes_ = std::make_shared<agent::capture::CaptureOutcomes>();
    std::shared_ptr<FakeCaptureHost> host_ = std::make_shared<FakeCaptureHost>(captures_);
    // Declared last and so destroyed first, while the services and fakes that its work may use
    // still exist.
    std::unique_ptr<async::Runtime> runtime_ = make_runtime();
};

TEST_F(CaptureTest, SubmitListPreviewAndAccept) {
    // A "silent" that is no Boolean counts as absent: the capture waits for the prompt.
    auto submitted = call("agent.capture.submit", R"({"request":{"url":"https://example.com/a.zip","filename":"a.zip",)"
                                                  R"("headers":{"Authorization":"Bearer x"}},"silent":"yes"})");
    ASSERT_TRUE(submitted.ok()) << text_of(submitted);
    EXPECT_EQ(json::serialize(submitted.value()), R"({"transactionIds":["tx-1"]})");
    ASSERT_EQ(host_->submitted.size(), 1u);
    EXPECT_EQ(host_->submitted[0].second, ports::SubmitMode::prompt);

    auto listed = call("agent.capture.list", std::nullopt);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().as_array().size(), 1u);
    EXPECT_EQ(listed.value().at(0).at("transactionId"), "tx-1");
    EXPECT_EQ(listed.value().at(0).at("url"), "https://example.com/a.zip");

    // The request names another address and a login. The address must be ignored in favour of the
    // captured one, while the login is used.
    const std::string preview_params =
        R"({"transactionId":"tx-1","request":{"url":"https://elsewhere/","httpUser":"u","httpPassword":"p"}})";
    auto preview = call("agent.capture.preview", preview_params);
    ASSERT_TRUE(preview.ok()) << text_of(preview);
    EXPECT_EQ(json::serialize(preview.value()),
              R"({"name":"listing","sourceUrl":"https://example.com/a.zip","error":"",)"
              R"("items":[{"id":"i1","name":"a.bin","path":"dir/a.bin","size":10,"variants":[{"id":"v1","label":"HD","size":9}]}]})");
    // Previewing again shows that a preview does not use up the capture, and the two recorded
    // calls show that the daemon is asked each time.
    ASSERT_TRUE(call("agent.capture.preview", preview_params).ok());
    const auto previews = daemon_->calls_of("daemon.group.resolvePreview");
    ASSERT_EQ(previews.size(), 2u);
    // The capture's own address, and the form's Basic credentials over the captured authorization.
    EXPECT_EQ(previews[0].params->at("url"), "https://example.com/a.zip");
    // Base64 of "u:p", the user and password of the form. It replaces the "Bearer x" that was
    // captured with the download.
    EXPECT_EQ(previews[0].params->at("extraHeaders").at("Authorization"), "Basic dTpw");
    EXPECT_EQ(call("agent.capture.list", std::nullopt).value().as_array().size(), 1u);
    // A preview only reads: the capture is still listed and no event went out.
    EXPECT_EQ(published(), 0u);

    // As in the preview, the client cannot change the address, but the directory it chose is taken
    // over.
    auto resolved = call("agent.capture.resolve",
                         R"({"transactionId":"tx-1","accepted":true,"request":{"url":"ignored","saveDir":"/mine"}})");
    ASSERT_TRUE(resolved.ok()) << text_of(resolved);
    EXPECT_EQ(json::serialize(resolved.value()), R"({"taskId":"task-1"})");
    const auto task = last_task_create();
    EXPECT_EQ(task.at("request").at("url"), "https://example.com/a.zip");
    EXPECT_EQ(task.at("request").at("saveDir"), "/mine");
    EXPECT_TRUE(call("agent.capture.list", std::nullopt).value().as_array().empty());
    EXPECT_EQ(outcomes_->lookup("tx-1"), agent::capture::CaptureOutcome::created);
    // The acceptance publishes one event, and the tables it leaves no longer show the capture.
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(pending_in_tables(), 0u);
}

TEST_F(CaptureTest, DeclineRemovesAndRecords) {
    const std::string id = park();
    // A second capture, so the test can tell the removal of one from the emptying of the queue.
    park("https://example.com/b.zip");
    auto declined = call("agent.capture.resolve", R"({"transactionId":")" + id + R"(","accepted":false})");
    ASSERT_TRUE(declined.ok());
    EXPECT_EQ(json::serialize(declined.value()), R"({"accepted":false})");
    EXPECT_TRUE(daemon_->calls_of("daemon.task.create").empty());
    EXPECT_EQ(outcomes_->lookup(id), agent::capture::CaptureOutcome::declined);
    // Neither of the two submissions published anything through this fake host; the one event
    // comes from the decline.
    EXPECT_EQ(published(), 1u);
    // The other capture stays, and the published list says so.
    EXPECT_EQ(pending_in_tables(), 1u);
}

TEST_F(CaptureTest, UnknownTransactionPublishesNothing) {
    for (const char* method : {"agent.capture.resolve", "agent.capture.preview"}) {
        SCOPED_TRACE(method);
        // Both methods get the same complete params, so the refusal can only come from the unknown
        // id.
        auto outcome = call(method, R"({"transactionId":"nope","accepted":true,"request":{"url":"u"}})");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::not_found));
    }
    EXPECT_EQ(published(), 0u);
    // An outcome is not recorded for an id that was never queued.
    EXPECT_FALSE(outcomes_->lookup("nope"));
}

// A final error from the daemon ends the capture: it leaves the queue with the outcome "failed",
// and the client gets the daemon's error unchanged. The next test shows the retryable counterpart.
TEST_F(CaptureTest, FailedCreationStillRemovesTheCapture) {
    const std::string id = park();
    daemon_->on("daemon.task.create", [](const auto&) -> Result<json::value, RpcErrorData> {
        return Err(error_data(RpcErrorCode::conflict, false, "url"));
    });
    auto outcome = call("agent.capture.resolve", R"({"transactionId":")" + id + R"(","accepted":true})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::conflict, false, "url"));
    EXPECT_EQ(outcomes_->lookup(id), agent::capture::CaptureOutcome::failed);
    EXPECT_TRUE(call("agent.capture.list", std::nullopt).value().as_array().empty());
}

// Parks three captures and accepts the middle one, because only there can "back in its place" be
// told from "appended at the end".
TEST_F(CaptureTest, CreationThatMaySucceedLaterKeepsTheCaptureInItsPlace) {
    park("https://example.com/1.zip");
    const std::string second = park("https://example.com/2.zip");
    park("https://example.com/3.zip");
    // Stays empty if the daemon is never asked, so the later comparison with 2 also proves that
    // the creation was tried.
    std::optional<std::size_t> shown_while_creating;
    daemon_->on("daemon.task.create", [&](const auto&) -> Result<json::value, RpcErrorData> {
        // Runs in the middle of the resolve, the only moment at which the temporary hiding can be
        // seen.
        shown_while_creating = pending_in_tables();
        return Err(error_data(RpcErrorCode::unavailable, true));
    });
    const auto urls = [&] {
        std::vector<std::string> out;
        const auto listed = call("agent.capture.list", std::nullopt);
        for (const auto& entry : listed.value().as_array()) out.emplace_back(entry.at("url").as_string());
        return out;
    };
    auto outcome = call("agent.capture.resolve", R"({"transactionId":")" + second + R"(","accepted":true})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::unavailable, true));
    EXPECT_EQ(shown_while_creating, 2u) << "hidden while its task is created";
    EXPECT_EQ(urls(), (std::vector<std::string>{"https://example.com/1.zip", "https://example.com/2.zip",
                                                "https://example.com/3.zip"}));
    EXPECT_EQ(pending_in_tables(), 3u) << "shown again";
    EXPECT_FALSE(outcomes_->lookup(second)) << "no outcome while it may still be created";

    daemon_->on("daemon.task.create", [](const auto&) -> Result<json::value, RpcErrorData> {
        return json::value(json::object{{"taskId", "task-later"}});
    });
    // The same id works again, since the failed attempt left neither an outcome nor a gap in the
    // queue.
    outcome = call("agent.capture.resolve", R"({"transactionId":")" + second + R"(","accepted":true})");
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    EXPECT_EQ(outcomes_->lookup(second), agent::capture::CaptureOutcome::created);
    EXPECT_EQ(urls(), (std::vector<std::string>{"https://example.com/1.zip", "https://example.com/3.zip"}));
}

TEST_F(CaptureTest, ResolveWhileAGroupIsCreatedIsAConflict) {
    const std::string id = park();
    // Lives outside the block below, so the permit stays taken after the queue has been unlocked.
    agent::capture::GroupPermitHold hold;
    {
        // The lock is held for this block only; the call that follows needs the queue itself.
        auto queue = run(*runtime_, captures_->lock());
        auto found = queue.find(id);
        found->group_permit = std::make_shared<agent::capture::GroupPermit>();
        hold = found->group_permit->try_acquire();
    }
    // Even a decline is refused while the permit is held. The error is marked retryable and the
    // capture stays, so the same call succeeds after the release.
    auto outcome = call("agent.capture.resolve", R"({"transactionId":")" + id + R"(","accepted":false})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::conflict, true));
    EXPECT_EQ(call("agent.capture.list", std::nullopt).value().as_array().size(), 1u);
    hold.release();
    EXPECT_TRUE(call("agent.capture.resolve", R"({"transactionId":")" + id + R"(","accepted":false})").ok());
}

TEST_F(CaptureTest, CategoryRouteWithTheRememberedDirectory) {
    // The remembered directory is trimmed and wins over the configured /downloads, because
    // remembering is switched on.
    host_->settings.preferences = {{"download.remember_last_save_dir", true}, {"download.last_save_dir", " /remembered "}};
    host_->settings.daemon_config = {{"default_save_dir", "/downloads"}};
    // One rule sends mp4 files to /videos, and /other is the route's fallback. The route only has
    // to be passed on here, as the captured a.zip matches no rule.
    host_->route = protocol::CategoryRoute{{{"extension", {"mp4"}, "", "/videos"}}, "/other"};

    struct Case {
        const char* name;
        // Begins with a comma because it is pasted behind "accepted":true; left empty, it adds
        // nothing to the object.
        std::string request;  // members of the client's request, if any
        std::string save_dir;
        bool routed;
    };
    // A saveDir that merely repeats a rule's directory or the default, spaces aside, does not
    // count as a choice: the task gets /remembered and keeps the route. Only /my-own is taken as
    // the user's decision, and then the route is dropped.
    const Case cases[] = {
        {"no request", "", "/remembered", true},
        {"the route's rule directory", R"(,"request":{"url":"u","saveDir":"/videos"})", "/remembered", true},
        {"the default directory", R"(,"request":{"url":"u","saveDir":" /remembered"})", "/remembered", true},
        {"a directory of the user's own", R"(,"request":{"url":"u","saveDir":"/my-own"})", "/my-own", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new capture, since an accepted one is gone from the queue.
        const std::string id = park();
        auto outcome = call("agent.capture.resolve", R"({"transactionId":")" + id + R"(","accepted":true)" + c.request + "}");
        ASSERT_TRUE(outcome.ok()) << text_of(outcome);
        const auto task = last_task_create();
        EXPECT_EQ(task.at("request").at("saveDir"), json::value(c.save_dir));
        EXPECT_EQ(task.as_object().contains("categoryRoute"), c.routed);
    }
}

TEST_F(CaptureTest, SilentSubmissionCreatesAtOnce) {
    // The download stands at the top level here, without a "request" around it; submit accepts
    // both forms.
    auto outcome = call("agent.capture.submit", R"({"url":"https://example.com/x","silent":true})");
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    // The answer names tasks and not transactions. This id comes from the fake host, while the
    // fixture's daemon handler would have said "task-1".
    EXPECT_EQ(json::serialize(outcome.value()), R"({"taskIds":["task-now"]})");
    ASSERT_EQ(host_->submitted.size(), 1u);
    EXPECT_EQ(host_->submitted[0].first.url, "https://example.com/x");
    EXPECT_EQ(host_->submitted[0].second, ports::SubmitMode::immediate);
}

TEST_F(CaptureTest, FullQueueIsRetryable) {
    // Fills the queue directly, without the gateway, up to its capacity, so the next submission is
    // the first one too many. It is refused as retryable because resolving a capture makes room
    // again.
    for (std::size_t i = 0; i < agent::capture::PendingCaptures::kCapacity; ++i) {
        agent::capture::PendingCapture capture;
        capture.transaction_id = "pre-" + std::to_string(i);
        ASSERT_TRUE(run(*runtime_, captures_->push(std::move(capture))).ok());
    }
    auto outcome = call("agent.capture.submit", R"({"request":{"url":"https://example.com/x"}})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::unavailable, true));
}

TEST_F(CaptureTest, AssociationGate) {
    // Created before the first call, so that the log line of the ignored open is caught.
    log::ScopedCapture logs;
    protocol::AgentPreferencesDto prefs;
    // Only the first is a Boolean true. The text "true" for ed2k must not switch that association
    // off.
    prefs.values = {{"magnet_assoc_user_disabled", true}, {"ed2k_assoc_user_disabled", "true"}};
    // The gate reads the preferences from the hub, so they are published there and not set on the
    // fake host.
    services_.hub->publish(protocol::AgentEvent::preferences_changed(std::move(prefs)));
    auto ignored = call("agent.capture.submit", R"({"request":{"url":"magnet:?xt=1"},"association":"magnet"})");
    ASSERT_TRUE(ignored.ok());
    EXPECT_EQ(json::serialize(ignored.value()), R"({"ignored":true})");
    EXPECT_EQ(logs.count("association turned off by user; ignoring system open"), 1u);
    EXPECT_TRUE(host_->submitted.empty());

    // Names in the wrong case, unknown names, numbers and objects are errors, not "no
    // association", so they cannot slip past the user's setting.
    for (const char* association : {R"("ftp")", R"("Magnet")", "1", R"({"ed2k":1})", R"({"ed2k":null})",
                                    R"({"ed2k":null,"magnet":null})"}) {
        SCOPED_TRACE(association);
        auto unknown = call("agent.capture.submit",
                            std::string(R"({"request":{"url":"ftp://x"},"association":)") + association + "}");
        ASSERT_FALSE(unknown.ok());
        EXPECT_EQ(unknown.error(), error_data(RpcErrorCode::invalid_argument));
    }

    // A preference that is no Boolean true, another association, or none (absent or null, as an
    // opened plain link carries it) lets the download through.
    EXPECT_TRUE(call("agent.capture.submit", R"({"request":{"url":"ed2k://x"},"association":"ed2k"})").ok());
    // The gate goes by the association and not by the address: a magnet link opened as "torrent"
    // passes although magnet is switched off.
    EXPECT_TRUE(call("agent.capture.submit", R"({"request":{"url":"magnet:?xt=2"},"association":"torrent"})").ok());
    EXPECT_TRUE(call("agent.capture.submit", R"({"request":{"url":"magnet:?xt=3"}})").ok());
    EXPECT_TRUE(call("agent.capture.submit", R"({"request":{"url":"https://x.example/a"},"association":null})").ok());
    // The four calls just above. The ignored magnet link and the six refused values never reached
    // the host.
    EXPECT_EQ(host_->submitted.size(), 4u);
}

TEST_F(CaptureTest, UnreadableDownload) {
    log::ScopedCapture logs;
    // Without a url there is nothing to download, so the request is refused and logged once before
    // the host sees it.
    auto outcome = call("agent.capture.submit", R"({"request":{"filename":"no url"}})");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), error_data(RpcErrorCode::invalid_argument));
    EXPECT_EQ(logs.count("rejected capture request"), 1u);
    EXPECT_TRUE(host_->submitted.empty());
}

// Follows the order of the submission: the file is read, its bytes are posted to the daemon, and
// the task is created with the blob id from that reply.
TEST_F(CaptureTest, TorrentFileBecomesATaskFromItsBlob) {
    test_files::TempDir dir;
    // The name has two dots, to show that only the last extension is cut: "a.b.torrent" becomes
    // "a.b".
    const auto path = dir.path() / "a.b.torrent";
    test_files::write_file(path, "d8:announce0:e");
    daemon_->post_reply = [](const std::string&, const std::string&) -> Result<daemon_client::HttpAnswer, std::string> {
        return daemon_client::HttpAnswer{200, R"({"blobId":"blob-1"})"};
    };
    // A saveDir and a queueId made of spaces must arrive as empty strings, and "silent" turns into
    // the task's "unattended".
    auto outcome = call("agent.capture.submitTorrentFile",
                        R"({"path":")" + path.string() + R"(","silent":true,"saveDir":"  ","queueId":" ","startPaused":true})");
    ASSERT_TRUE(outcome.ok()) << text_of(outcome);
    EXPECT_EQ(json::serialize(outcome.value()), R"({"taskId":"task-1"})");
    ASSERT_EQ(daemon_->posts.size(), 1u);
    EXPECT_EQ(daemon_->posts[0].url, "http://127.0.0.1:17801/blobs/torrents");
    // The length of "d8:announce0:e", so the file was sent whole.
    EXPECT_EQ(daemon_->posts[0].body_size, 14u);
    const auto task = last_task_create();
    // The address holds only the file's name, without its directory; the content is found through
    // torrentBlobId.
    EXPECT_EQ(task.at("request").at("url"), "torrent-file://a.b.torrent");
    EXPECT_EQ(task.at("request").at("fileName"), "a.b");
    EXPECT_EQ(task.at("request").at("saveDir"), "");
    EXPECT_EQ(task.at("request").at("queueId"), "");
    EXPECT_EQ(task.at("request").at("startPaused"), true);
    EXPECT_EQ(task.at("torrentBlobId"), "blob-1");
    EXPECT_EQ(task.at("unattended"), true);
}

TEST_F(CaptureTest, TorrentFileRefusals) {
    struct Case {
        const char* name;
        std::string params;
        RpcErrorData error;
    };
    // The error names "path" when the path is missing, is not text or cannot be read. A null
    // "silent" is refused here, whereas agent.capture.submit takes a "silent" of the wrong type as
    // absent.
    const Case cases[] = {
        {"no path", R"({"silent":true})", error_data(RpcErrorCode::invalid_argument, false, "path")},
        {"path not text", R"({"path":5})", error_data(RpcErrorCode::invalid_argument, false, "path")},
        {"silent null", R"({"path":"/x.torrent","silent":null})", error_data(RpcErrorCode::invalid_argument)},
        {"missing file", R"({"path":"/nonexistent/x.torrent"})", error_data(RpcErrorCode::invalid_argument, false, "path")},
        {"bad association", R"({"path":"/x.torrent","association":"web"})", error_data(RpcErrorCode::invalid_argument)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = call("agent.capture.submitTorrentFile", c.params);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), c.error);
    }
    // Each refusal comes before the upload, so no blob is left at the daemon without a task.
    EXPECT_TRUE(daemon_->posts.empty());
    EXPECT_TRUE(daemon_->calls().empty());
}

TEST(TorrentNames, LastComponentAndStem) {
    struct Case {
        const char* path;
        const char* component;
        const char* stem;
    };
    // Trailing slashes are skipped, so "/in/dir/" gives "dir". A leading dot does not start an
    // extension, hence ".torrent" keeps its whole name, while "a." loses its final dot. For ".."
    // and "/" there is no last component and both results are empty.
    const Case cases[] = {
        {"/in/a.b.torrent", "a.b.torrent", "a.b"},
        {"/in/.torrent", ".torrent", ".torrent"},
        {"/in/plain", "plain", "plain"},
        {"/in/dir/", "dir", "dir"},
        {"/in/a./", "a.", "a"},
        {"/in/..", "", ""},
        {"/", "", ""},
        {"relative.torrent", "relative.torrent", "relative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto component = capture::last_path_component(c.path);
        EXPECT_EQ(component, c.component);
        EXPECT_EQ(capture::file_stem(component), c.stem);
    }
    // Asked directly, because in the table ".." is already turned into an empty component before
    // it gets to file_stem.
    EXPECT_EQ(capture::file_stem(".."), "..");
}

}  // namespace
}  // namespace quorvale::agent::gateway::testing
