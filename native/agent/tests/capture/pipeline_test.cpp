// pipeline_test.cpp: the capture entry against an in-process fake daemon: line expansion, the
// category route, the choice between creating at once and parking, the queue's all-or-nothing
// admission, the events it publishes and the outcome record.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../gateway/gateway_test_support.hpp"
#include "capture/pipeline.hpp"
#include "gateway/capture_rpc.hpp"

namespace quorvale::agent::capture {
namespace {

using agent::testing::FakeEngine;
using protocol::DownloadRequest;

// Fields not named here keep their defaults, so a test sets only what it is about and can compare
// whole requests with ==.
DownloadRequest download(std::string url, std::string filename = {}, std::string save_dir = {}) {
    DownloadRequest out;
    out.url = std::move(url);
    out.filename = std::move(filename);
    out.save_dir = std::move(save_dir);
    return out;
}

// A category as the settings hold it.
json::object category(std::string id, std::int64_t position, std::string save_dir, json::array extensions,
                      std::optional<std::string> builtin_type = std::nullopt, std::string match_mode = "extension",
                      std::string pattern = {}, bool visible = true) {
    json::object out{{"id", id},
                     {"name", id},
                     {"matchMode", match_mode},
                     {"extensions", std::move(extensions)},
                     {"regexPattern", pattern},
                     {"position", position},
                     {"visible", visible},
                     {"saveDir", save_dir}};
    // The key is left out when there is no built-in type, rather than written as null.
    if (builtin_type) out["builtinType"] = *builtin_type;
    return out;
}

event_hub::preferences::PreferenceValues with_categories(json::array categories) {
    event_hub::preferences::PreferenceValues values;
    values["custom_categories"] = std::move(categories);
    return values;
}

// Video to /v, other to /o: the route most cases below use.
json::array video_and_other() {
    // The blanks around "/o" are deliberate: the tests expect "/o" back, which shows that building
    // the route trims the folder.
    return json::array{category("video", 0, "/v", {"mp4"}), category("other", 1, " /o ", {}, "other")};
}

// Runs the capture entry with a fake daemon, a real queue and a real event hub. A test calls
// use_preferences first, because context_ and events_ are empty until then. Calling it again swaps
// the settings and the event receiver but keeps the daemon, the queue, the outcomes and the
// counters, so tests that loop over rows compare against counts taken before each submission.
class CapturePipelineTest : public ::testing::Test {
protected:
    CapturePipelineTest() {
        daemon_->on("daemon.task.create", [this](const std::optional<json::value>&) -> Result<json::value, protocol::RpcErrorData> {
            // Refused calls are numbered too, so the number is that of the attempt. With fail_at_
            // = 2 the first call gets "task-1" and the second is refused.
            const int n = ++created_;
            if (n == fail_at_) return Err(gateway::testing::error_data(protocol::RpcErrorCode::conflict));
            return json::value(json::object{{"taskId", "task-" + std::to_string(n)}});
        });
    }

    // A fresh context whose hub holds `values` as the agent's preferences.
    void use_preferences(event_hub::preferences::PreferenceValues values) {
        protocol::AgentSnapshot snapshot;
        snapshot.preferences.values = std::move(values);
        event_hub::EventHub hub{event_hub::AgentStateTables(std::move(snapshot))};
        context_ = std::make_shared<CaptureContext>(hub, daemon_, pending_, outcomes_);
        context_->set_task_windows([this](std::string id) {
            std::lock_guard lock(windows_mutex_);
            windows_.push_back(std::move(id));
        });
        // The subscription starts once the context exists and replaces the earlier receiver, so
        // published() sees only events sent after this point.
        events_.emplace(context_->hub.subscribe());
    }

    // Drives the submission on runtime_ and hands back its result, so the test can check the
    // queue, the daemon's calls and the events right after it.
    Result<json::value, CaptureConfirmError> submit_all(std::vector<DownloadRequest> requests, SubmitMode mode) {
        return gateway::testing::run(*runtime_, run_submission(context_, std::move(requests), mode));
    }
    // Takes a single request, but its URL may hold several lines and so become several tasks or
    // queue entries.
    Result<json::value, CaptureConfirmError> submit_one(DownloadRequest request, SubmitMode mode) {
        return gateway::testing::run(*runtime_, submit(context_, std::move(request), mode));
    }

    // Lists the parameters of the create calls the daemon received, the refused ones included, so
    // a test can see where a batch stopped.
    std::vector<json::value> task_creations() {
        std::vector<json::value> out;
        for (auto& call : daemon_->calls_of("daemon.task.create")) out.push_back(*call.params);
        return out;
    }

    // The agent events published so far, in order, as {tag, data written as JSON}.
    std::vector<std::pair<std::string, std::string>> published() {
        std::vector<std::pair<std::string, std::string>> out;
        // Reads until the receiver has nothing more to give, which empties it: a second call
        // returns only what was published in between. std::get throws if a frame holds anything
        // but an agent event.
        for (;;) {
            auto frame = events_->try_recv();
            if (!frame.ok()) break;
            const auto& event = std::get<protocol::AgentEvent>(frame.value()->event.event);
            std::string text;
            event.write_json(text);
            out.emplace_back(std::string(event.tag()), std::move(text));
        }
        return out;
    }

    std::size_t queued() {
        return gateway::testing::run(*runtime_, pending_->list()).size();
    }

    // Puts entries straight into the queue under its lock, without a submission. The capacity
    // check is not run and no event is published, so a test can start close to the limit with an
    // empty event list.
    void fill_queue(std::size_t count) {
        // The queue and the count are passed as parameters, not captured: a coroutine keeps its
        // parameters in its own frame, while captures would live in the lambda object.
        auto body = [](std::shared_ptr<PendingCaptures> pending, std::size_t n) -> net::awaitable<void> {
            auto queue = co_await pending->lock();
            for (std::size_t i = 0; i < n; ++i) {
                queue.entries().push_back(pending_entry(download("https://h/" + std::to_string(i)), std::nullopt, 1));
            }
        };
        gateway::testing::run(*runtime_, body(pending_, count));
    }

    int created_ = 0;
    // Number of the create call the daemon refuses with a conflict. Calls count from 1, so 0
    // refuses none.
    int fail_at_ = 0;
    std::shared_ptr<FakeEngine> daemon_ = std::make_shared<FakeEngine>();
    std::shared_ptr<PendingCaptures> pending_ = std::make_shared<PendingCaptures>();
    std::shared_ptr<CaptureOutcomes> outcomes_ = std::make_shared<CaptureOutcomes>();
    std::shared_ptr<CaptureContext> context_;
    std::optional<event_hub::EventReceiver> events_;
    std::mutex windows_mutex_;
    std::vector<std::string> windows_;
    // Declared last and therefore destroyed first: the runtime goes away before the daemon, the
    // queue and the window list that its work refers to.
    std::unique_ptr<async::Runtime> runtime_ = gateway::testing::make_runtime();
};

// A URL is split only when at least two of its lines are not blank; the pieces are then trimmed
// and blank lines dropped. "a\r\n\n  b  " gives "a" and "b", while "\n  a \n\n" has one such line
// and comes back with its blanks. A carriage return counts as part of a line ending only before a
// line feed.
TEST(CaptureLineExpansion, Table) {
    const struct {
        const char* name;
        const char* url;
        std::vector<std::string> urls;  // after expansion
    } cases[] = {
        {"CRLF, blank line and padded line", "a\r\n\n  b  ", {"a", "b"}},
        {"one line among blanks kept whole", "\n  a \n\n", {"\n  a \n\n"}},
        {"single line untouched", " https://h/x ", {" https://h/x "}},
        {"only blanks kept whole", " \r\n \n", {" \r\n \n"}},
        {"empty kept", "", {""}},
        {"three links", "u1\nu2\r\nu3", {"u1", "u2", "u3"}},
        {"carriage return inside a line stays", "a\rb\nc", {"a\rb", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRequest request = download(c.url, "name.bin", "/dir");
        request.referrer = "https://ref";
        request.cookies = "k=v";
        request.headers = protocol::HeaderMap{{"X-A", "1"}};
        request.file_size = 10;
        request.method = "POST";
        request.mime_type = "text/plain";
        request.audio_url = "https://audio";
        const auto out = expand_lines({request});
        std::vector<std::string> urls;
        for (const auto& one : out) urls.push_back(one.url);
        EXPECT_EQ(urls, c.urls);
        // A request that was not split must come back equal in all fields, file name and size
        // included.
        if (out.size() == 1) {
            EXPECT_EQ(out[0], request);
            continue;
        }
        // What describes a single file or its transfer (name, size, method, type, audio address,
        // body) is dropped from the split requests, since it cannot hold for several links.
        // Folder, referrer, cookies and headers apply to all the links and are copied.
        for (const auto& one : out) {
            EXPECT_EQ(one.filename, "");
            EXPECT_EQ(one.save_dir, "/dir");
            EXPECT_EQ(one.referrer, "https://ref");
            EXPECT_EQ(one.cookies, "k=v");
            EXPECT_EQ(one.headers, request.headers);
            EXPECT_FALSE(one.file_size || one.method || one.mime_type || one.audio_url || one.body);
        }
    }
    // Every request of a submission is expanded in order.
    const auto two = expand_lines({download("a\nb"), download("c")});
    // The first request gives two entries and the second gives one, so "c" lands at index 2.
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[2].url, "c");
}

// A route exists as soon as a visible category has a folder. Without a folder for "other",
// categories lacking a folder are left out, as they would change nothing. With one, they stay as
// rules with an empty folder, because they must keep their files from falling through to "other".
TEST(CaptureRouteBuilding, Table) {
    const struct {
        const char* name;
        std::optional<json::value> setting;  // nullopt: absent
        bool routed;
        std::string other_dir;
        std::vector<std::string> rule_dirs;
    } cases[] = {
        {"absent setting: built-ins without folders route nothing", std::nullopt, false, "", {}},
        {"unusable setting falls back to the built-ins", json::value("not json"), false, "", {}},
        {"one category with a folder", json::array{category("v", 0, " /v ", {"mp4"}), category("d", 1, "", {"pdf"})},
         true, "", {"/v"}},
        {"other folder makes every visible category a rule",
         json::array{category("v", 0, "/v", {"mp4"}), category("d", 1, "", {"pdf"}), category("o", 2, "/o", {}, "other")},
         true, "/o", {"/v", ""}},
        {"hidden categories and all are skipped",
         json::array{category("a", 0, "/a", {}, "all"), category("h", 1, "/h", {"x"}, std::nullopt, "extension", "", false),
                     category("o", 2, "/o", {}, "other")},
         true, "/o", {}},
        {"hidden other gives no other folder",
         json::array{category("o", 0, "/o", {}, "other", "extension", "", false), category("d", 1, "", {"pdf"})},
         false, "", {}},
        {"sorted by position", json::array{category("late", 5, "/late", {"b"}), category("early", -1, "/early", {"a"})},
         true, "", {"/early", "/late"}},
        {"setting given as text", json::value(json::serialize(json::array{category("v", 0, "/v", {"mp4"})})), true, "", {"/v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        event_hub::preferences::PreferenceValues values;
        // An absent setting leaves the key out altogether, which is a different case from a key
        // with an unusable value.
        if (c.setting) values["custom_categories"] = *c.setting;
        const auto route = build_route(values);
        // The assertion must stop the test here when the two differ, as the lines below read
        // through the optional.
        ASSERT_EQ(route.has_value(), c.routed);
        if (!route) continue;
        EXPECT_EQ(route->other_dir, c.other_dir);
        std::vector<std::string> dirs;
        for (const auto& rule : route->rules) dirs.push_back(rule.save_dir);
        EXPECT_EQ(dirs, c.rule_dirs);
    }
}

// Rules are tried before the "other" folder. An empty chosen folder means the download went
// through the route but got no folder; nullopt means the route was not applied at all.
TEST(CaptureRouting, ChoosesTheFolderPerDownload) {
    const auto plain = build_route(with_categories(video_and_other()));
    auto with_txt = video_and_other();
    // This category claims "txt" without naming a folder, so "notes.txt" gets "" here, although
    // the plain route sends it to "/o".
    with_txt.push_back(category("text", 2, "", {"txt"}));
    const auto txt_claimed = build_route(with_categories(with_txt));
    // There is no "other" folder in this route, so a name that matches no rule gives "". The
    // unclosed pattern must neither make building the route fail nor match its own text.
    const auto patterns = build_route(with_categories(json::array{
        category("reports", 0, "/r", {}, std::nullopt, "regex", "^report-\\d+"),
        category("broken", 1, "/b", {}, std::nullopt, "regex", "[unclosed"),
        category("docs", 2, "/d", {".TXT"}), category("archives", 3, "/z", {"gz"})}));
    ASSERT_TRUE(plain && txt_claimed && patterns);

    const struct {
        const char* name;
        // The last row binds this reference to a temporary made from std::nullopt. Brace
        // initialization of an aggregate keeps that temporary alive as long as the array itself.
        const std::optional<CaptureRoute>& route;
        DownloadRequest request;
        std::optional<std::string> chosen;  // nullopt: not routed
    } cases[] = {
        {"extension in capitals", plain, download("https://h/x", "clip.MP4"), "/v"},
        {"unclaimed name to other", plain, download("https://h/x", "notes.txt"), "/o"},
        // Neither the file name nor the URL's last segment holds a dot: no folder, not even other's.
        {"name without a full stop gets no folder", plain, download("https://h/x", "notes"), ""},
        {"claimed by a category without folder", txt_claimed, download("https://h/x", "notes.txt"), ""},
        {"name taken from the URL path", plain, download("https://h/media/clip%2Emp4?x=1", "clip"), "/v"},
        {"own folder is never routed", plain, download("https://h/x", "clip.mp4", " /mine "), std::nullopt},
        {"blank own folder is routed", plain, download("https://h/x", "clip.mp4", " \t "), "/v"},
        {"pattern matches ignoring case", patterns, download("https://h/x", "REPORT-12 final.pdf"), "/r"},
        {"pattern is anchored as written", patterns, download("https://h/x", "my report-12"), ""},
        {"extension entry with a dot and capitals", patterns, download("https://h/x", "readme.txt"), "/d"},
        {"last part of a double extension", patterns, download("https://h/x", "archive.tar.gz"), "/z"},
        {"broken pattern matches nothing", patterns, download("https://h/x", "[unclosed"), ""},
        {"no route at all", std::nullopt, download("https://h/x", "clip.mp4"), std::nullopt},
    };
    // The URL serves only when the file name has no extension: "clip" has none, so the last path
    // segment "clip%2Emp4" is decoded to "clip.mp4" without its query and matches the video rule.
    // For "archive.tar.gz" just "gz" counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = route_item(c.request, c.route);
        ASSERT_EQ(item.has_value(), c.chosen.has_value());
        if (!item) continue;
        EXPECT_EQ(item->save_dir, *c.chosen);
        // An item carries the whole route along with its chosen folder, so the daemon can apply
        // the same rules itself.
        EXPECT_EQ(item->route, c.route->wire());
    }
}

// immediate creates and prompt parks whatever the settings say; bridge creates only with silent
// download on. A created task is unattended in immediate mode, or in bridge mode when selection is
// skipped too.
TEST_F(CapturePipelineTest, ModeAndSilentMatrix) {
    const struct {
        const char* name;
        SubmitMode mode;
        bool silent_download;
        bool skip_selection;
        bool created;
        bool unattended;
    } cases[] = {
        {"direct ignores the settings", SubmitMode::immediate, false, false, true, true},
        {"direct with silent on", SubmitMode::immediate, true, false, true, true},
        {"follow preferences, silent off, parks", SubmitMode::bridge, false, true, false, false},
        {"follow preferences, silent on", SubmitMode::bridge, true, false, true, false},
        {"follow preferences, silent on, skip selection", SubmitMode::bridge, true, true, true, true},
        {"confirm parks even when silent", SubmitMode::prompt, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = with_categories(video_and_other());
        values["download.silent_download"] = c.silent_download;
        values["download.silent_skip_selection"] = c.skip_selection;
        values["download.remember_last_save_dir"] = true;
        // The padding shows that the remembered folder is trimmed: the daemon is expected to get
        // "/last".
        values["download.last_save_dir"] = " /last ";
        use_preferences(std::move(values));
        // The fake daemon keeps its calls from one row to the next, so each row compares with the
        // count before its own submission.
        const std::size_t creations_before = task_creations().size();

        auto result = submit_one(download("https://h/clip.mp4", "clip.mp4"), c.mode);
        ASSERT_TRUE(result.ok()) << result.error().display();
        const auto creations = task_creations();
        if (!c.created) {
            EXPECT_EQ(creations.size(), creations_before);
            // The key of the reply tells the two results apart: "transactionIds" for parked
            // captures, "taskIds" for created tasks.
            ASSERT_TRUE(result->as_object().contains("transactionIds"));
            continue;
        }
        ASSERT_EQ(creations.size(), creations_before + 1);
        ASSERT_TRUE(result->as_object().contains("taskIds"));
        const auto& params = creations.back().as_object();
        EXPECT_EQ(params.at("unattended").as_bool(), c.unattended);
        if (c.mode == SubmitMode::immediate) {
            // No folder, no route.
            EXPECT_EQ(params.at("request").at("saveDir"), json::value(""));
            EXPECT_FALSE(params.contains("categoryRoute"));
        } else {
            // The remembered folder goes as the folder, the route with it; the folder the route
            // chose is the daemon's to apply.
            EXPECT_EQ(params.at("request").at("saveDir"), json::value("/last"));
            EXPECT_EQ(json::serialize(params.at("categoryRoute")),
                      R"({"rules":[{"matchMode":"extension","extensions":["mp4"],"saveDir":"/v"}],"otherDir":"/o"})");
        }
    }
}

// Checks the field names the daemon is sent, such as filename as "fileName" and audio_url as
// "audioUrl". The size travels beside the request as "hintFileSize", not inside it.
TEST_F(CapturePipelineTest, CreatedTaskCarriesTheRequest) {
    use_preferences({});
    DownloadRequest request = download("https://h/a", "a.bin", "/own");
    request.referrer = "https://ref";
    request.cookies = "k=v";
    request.headers = protocol::HeaderMap{{"X-A", "1"}};
    request.file_size = 42;
    request.method = "POST";
    request.audio_url = "https://h/audio";
    request.mime_type = "application/x";
    auto result = submit_one(request, SubmitMode::immediate);
    ASSERT_TRUE(result.ok());
    const auto params = task_creations().at(0).as_object();
    const auto& sent = params.at("request").as_object();
    EXPECT_EQ(sent.at("url"), json::value("https://h/a"));
    EXPECT_EQ(sent.at("fileName"), json::value("a.bin"));
    EXPECT_EQ(sent.at("saveDir"), json::value("/own"));
    EXPECT_EQ(sent.at("referrer"), json::value("https://ref"));
    EXPECT_EQ(sent.at("cookies"), json::value("k=v"));
    EXPECT_EQ(json::serialize(sent.at("headers")), R"({"X-A":"1"})");
    EXPECT_EQ(sent.at("method"), json::value("POST"));
    EXPECT_EQ(sent.at("audioUrl"), json::value("https://h/audio"));
    EXPECT_EQ(params.at("hintFileSize"), json::value(42));

    // A size that is not positive is no hint.
    request.file_size = -1;
    ASSERT_TRUE(submit_one(request, SubmitMode::immediate).ok());
    EXPECT_FALSE(task_creations().back().as_object().contains("hintFileSize"));
}

// The preferences hold no categories, so no route is built and the remembered folder is the only
// source of a default. "a" has no folder and gets "/last"; "b" keeps "/own".
TEST_F(CapturePipelineTest, DefaultFolderOnlyForDownloadsWithoutOne) {
    // No route: the remembered folder fills only a blank folder.
    event_hub::preferences::PreferenceValues values;
    values["download.silent_download"] = true;
    values["download.remember_last_save_dir"] = true;
    values["download.last_save_dir"] = "/last";
    use_preferences(values);
    ASSERT_TRUE(submit_all({download("https://h/a", "a"), download("https://h/b", "b", "/own")}, SubmitMode::bridge).ok());
    const auto creations = task_creations();
    ASSERT_EQ(creations.size(), 2u);
    EXPECT_EQ(creations[0].at("request").at("saveDir"), json::value("/last"));
    EXPECT_EQ(creations[1].at("request").at("saveDir"), json::value("/own"));
    EXPECT_FALSE(creations[0].as_object().contains("categoryRoute"));
}

// A submission of one request opens a task window and publishes the start of the task; both use
// the id the daemon returned.
TEST_F(CapturePipelineTest, SingleCreatedTaskOpensAWindowAndIsAnnounced) {
    use_preferences({});
    auto result = submit_one(download("https://h/a"), SubmitMode::immediate);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(json::serialize(*result), R"({"taskIds":["task-1"]})");
    EXPECT_EQ(windows_, (std::vector<std::string>{"task-1"}));
    const auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, R"({"type":"captureTasksStarted","data":["task-1"]})");
}

TEST_F(CapturePipelineTest, MultiLineSubmissionCreatesOneTaskPerLine) {
    use_preferences({});
    // The blank line between the links makes no task and the blank after the second link is
    // trimmed, so exactly two create calls are made.
    auto result = submit_one(download("https://h/a\r\n\nhttps://h/b "), SubmitMode::immediate);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(json::serialize(*result), R"({"taskIds":["task-1","task-2"]})");
    // Several requests: announced together, no task window.
    EXPECT_TRUE(windows_.empty());
    const auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, R"({"type":"captureTasksStarted","data":["task-1","task-2"]})");
}

TEST_F(CapturePipelineTest, FailureInABatchStopsItAndKeepsTheDaemonError) {
    use_preferences({});
    // The first create succeeds and the second is refused, so the error returned must be that of
    // the second call.
    fail_at_ = 2;
    auto result = submit_all({download("https://h/1"), download("https://h/2"), download("https://h/3")},
                             SubmitMode::immediate);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(gateway::rpc_error::from_capture_error(result.error()).code, protocol::RpcErrorCode::conflict);
    // rfind with position 0 tests for a prefix: the text must begin this way, while the daemon's
    // own message may follow.
    EXPECT_EQ(result.error().display().rfind("daemon capture create failed: ", 0), 0u) << result.error().display();
    EXPECT_EQ(task_creations().size(), 2u);  // the third was never tried
    // One task was created, which is fewer than two: nothing is announced.
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(windows_.empty());
}

TEST_F(CapturePipelineTest, SingleFailureAnnouncesNothing) {
    use_preferences({});
    fail_at_ = 1;
    EXPECT_FALSE(submit_one(download("https://h/1"), SubmitMode::immediate).ok());
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(windows_.empty());
}

// A reply that is not an object with a task id does not fail the submission. Its place in the
// result holds null, so the results still line up with the requests, and without ids there is
// nothing to announce.
TEST_F(CapturePipelineTest, ReplyWithoutTaskIdGivesNull) {
    use_preferences({});
    // Replaces the handler set by the fixture, so created_ and fail_at_ play no part in this test.
    daemon_->on("daemon.task.create", [](const std::optional<json::value>&) -> Result<json::value, protocol::RpcErrorData> {
        return json::value(json::array{});
    });
    auto result = submit_all({download("https://h/1"), download("https://h/2")}, SubmitMode::immediate);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(json::serialize(*result), R"({"taskIds":[null,null]})");
    EXPECT_TRUE(published().empty());
}

TEST_F(CapturePipelineTest, ParkedCaptureShowsWhatTheUserConfirms) {
    use_preferences(with_categories(video_and_other()));
    DownloadRequest request = download("https://h/clip.mp4", "clip.mp4");
    request.referrer = "https://ref";
    request.file_size = -5;
    // The cookie header counts towards has_cookies whatever its spelling and is left out of the
    // listed names. The other headers are shown by name alone, without their values.
    request.headers = protocol::HeaderMap{{"x-b", "1"}, {"Accept", "2"}, {"COOKIE", "  s=1 "}, {"X-A", "3"}};
    auto result = submit_one(request, SubmitMode::prompt);
    ASSERT_TRUE(result.ok());
    const std::string id(result->at("transactionIds").at(0).as_string());

    const auto listed = gateway::testing::run(*runtime_, pending_->list());
    ASSERT_EQ(listed.size(), 1u);
    const auto& dto = listed[0];
    EXPECT_EQ(dto.transaction_id, id);
    EXPECT_EQ(id.size(), 36u);
    // In the text form of a UUID the third group starts at index 14 (8 + 1 + 4 + 1), and its first
    // digit is the version, so this asks for a random, version 4 id in lower-case hex.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(dto.url, "https://h/clip.mp4");
    EXPECT_EQ(dto.file_name, "clip.mp4");
    EXPECT_EQ(dto.referrer, "https://ref");
    EXPECT_EQ(dto.save_dir, "/v");  // the routed folder
    // The submitted size of -5 is shown as 0.
    EXPECT_EQ(dto.file_size, 0);
    EXPECT_TRUE(dto.has_cookies);
    EXPECT_EQ(dto.header_names, (std::vector<std::string>{"Accept", "X-A", "x-b"}));
    // The bound is in milliseconds: a time written in seconds would be about a thousand times too
    // small and fail here.
    EXPECT_GT(dto.created_at_unix_ms, 1'600'000'000'000);

    // Clients learn of it with the whole list.
    const auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "pendingCapturesChanged");
    EXPECT_NE(events[0].second.find(id), std::string::npos);
    EXPECT_TRUE(daemon_->calls_of("daemon.task.create").empty());
}

// Cookies may come from the cookie text or from a header named "cookie" in any spelling. Either
// must hold more than blanks, and the name must match in full, so "Cookie2" does not count.
TEST(CapturePendingEntry, CookiesAndFolders) {
    const struct {
        const char* name;
        std::string cookies;
        std::optional<protocol::HeaderMap> headers;
        bool has_cookies;
    } cases[] = {
        {"no cookies", "", std::nullopt, false},
        {"blank cookie text", " \t", std::nullopt, false},
        {"cookie text", "a=1", std::nullopt, true},
        {"blank cookie header", "", protocol::HeaderMap{{"Cookie", "  "}}, false},
        {"cookie header", "", protocol::HeaderMap{{"cOOkie", "a"}}, true},
        {"header named like a cookie", "", protocol::HeaderMap{{"Cookie2", "a"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRequest request = download("https://h/x", "", " /own ");
        request.cookies = c.cookies;
        request.headers = c.headers;
        const auto entry = pending_entry(request, std::nullopt, 7);
        EXPECT_EQ(entry.dto.has_cookies, c.has_cookies);
        EXPECT_EQ(entry.dto.save_dir, " /own ");  // the request's own, as submitted
        EXPECT_EQ(entry.dto.created_at_unix_ms, 7);
        // The entry keeps the submitted request unchanged next to what is shown to the user, so a
        // later confirmation can still use the cookies and headers that the list merely hints at.
        EXPECT_EQ(entry.download, request);
        EXPECT_FALSE(entry.route.has_value());
        EXPECT_EQ(entry.group_permit, nullptr);
    }
    // A route that chose nothing still shows the empty choice, and travels with the entry.
    ItemRoute empty_choice{protocol::CategoryRoute{{}, "/o"}, ""};
    const auto routed = pending_entry(download("https://h/x", "", ""), empty_choice, 0);
    EXPECT_EQ(routed.dto.save_dir, "");
    ASSERT_TRUE(routed.route.has_value());
    EXPECT_EQ(routed.route->other_dir, "/o");
}

// Room is checked for the whole expanded submission before anything is queued. Queueing one of two
// links would leave the caller with an error and a stray entry.
TEST_F(CapturePipelineTest, QueueAdmissionIsAllOrNothing) {
    use_preferences({});
    fill_queue(999);
    // 999 + 2 > 1000: neither is queued, nothing published.
    auto two = submit_one(download("https://h/a\nhttps://h/b"), SubmitMode::prompt);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().display(), "capture confirmation queue is full");
    // A full queue can empty again, so the error is marked as worth retrying, unlike the one for
    // an invalid address.
    const auto code = gateway::rpc_error::from_capture_error(two.error());
    EXPECT_EQ(code.code, protocol::RpcErrorCode::unavailable);
    EXPECT_TRUE(code.retryable);
    EXPECT_EQ(queued(), 999u);
    EXPECT_TRUE(published().empty());

    // One fits: the queue holds 1,000.
    ASSERT_TRUE(submit_one(download("https://h/c"), SubmitMode::prompt).ok());
    EXPECT_EQ(queued(), 1000u);
    // The 1,001st is refused.
    auto full = submit_one(download("https://h/d"), SubmitMode::bridge);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().display(), "capture confirmation queue is full");
    EXPECT_EQ(queued(), 1000u);
    // The one event belongs to the submission that fitted; the refused one added none.
    EXPECT_EQ(published().size(), 1u);
}

// The ids in the reply stand in the order of the requests and match the queue entry for entry, so
// a caller can tell which capture is which.
TEST_F(CapturePipelineTest, BatchParksInOrder) {
    use_preferences({});
    auto result = submit_all({download("https://h/1"), download("https://h/2")}, SubmitMode::bridge);
    ASSERT_TRUE(result.ok());
    const auto& ids = result->at("transactionIds").as_array();
    ASSERT_EQ(ids.size(), 2u);
    const auto listed = gateway::testing::run(*runtime_, pending_->list());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].transaction_id, ids[0].as_string());
    EXPECT_EQ(listed[1].url, "https://h/2");
    EXPECT_NE(ids[0], ids[1]);
}

TEST(CaptureOutcomeRing, DropsTheOldestAfter1024) {
    CaptureOutcomes outcomes;
    // These records fill the ring exactly, so "tx-0" is still found. Record 1,025 then pushes it
    // out, while "tx-1" stays and the size remains 1,024.
    for (int i = 0; i < 1024; ++i) outcomes.record("tx-" + std::to_string(i), CaptureOutcome::created);
    EXPECT_EQ(outcomes.lookup("tx-0"), CaptureOutcome::created);
    outcomes.record("tx-1024", CaptureOutcome::failed);
    EXPECT_EQ(outcomes.size(), 1024u);
    EXPECT_FALSE(outcomes.lookup("tx-0").has_value());
    EXPECT_EQ(outcomes.lookup("tx-1"), CaptureOutcome::created);
    EXPECT_EQ(outcomes.lookup("tx-1024"), CaptureOutcome::failed);
    // The newest record of an id wins.
    outcomes.record("tx-5", CaptureOutcome::declined);
    EXPECT_EQ(outcomes.lookup("tx-5"), CaptureOutcome::declined);
}

}  // namespace
}  // namespace quorvale::agent::capture

namespace quorvale::agent::capture {
namespace {

// A user name that is not empty removes all spellings of the authorization header and leaves a
// single "Authorization". An empty user changes nothing, even with a password given. Blanks in the
// user and colons in the password go into the credentials as they are, and an empty password is
// allowed.
TEST(CaptureBasicAuth, ReplacesAuthorizationOnlyWithAUser) {
    const struct {
        const char* name;
        protocol::HeaderMap headers;
        const char* user;
        const char* password;
        protocol::HeaderMap expected;
    } cases[] = {
        {"capitals replaced", {{"AUTHORIZATION", "Bearer x"}, {"X-A", "1"}}, "u", "p",
         {{"Authorization", "Basic dTpw"}, {"X-A", "1"}}},
        {"every spelling replaced", {{"authorization", "a"}, {"Authorization", "b"}}, "user", "",
         {{"Authorization", "Basic dXNlcjo="}}},
        {"empty user keeps the headers", {{"authorization", "Bearer x"}}, "", "p", {{"authorization", "Bearer x"}}},
        {"user not trimmed", {}, " u", "p:q", {{"Authorization", "Basic IHU6cDpx"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // add_basic_auth changes the map it is given, so it works on a copy of the row's headers.
        auto headers = c.headers;
        protocol::add_basic_auth(headers, c.user, c.password);
        EXPECT_EQ(headers, c.expected);
    }
}

}  // namespace
}  // namespace quorvale::agent::capture

namespace quorvale::agent::capture {
namespace {

TEST_F(CapturePipelineTest, HugeLineListsAreRefusedOrCreatedOneAtATime) {
    use_preferences({});
    // 200,000 links with a large cookie: far more than the queue holds, refused without a copy
    // of the cookie per link.
    std::string links;
    for (int i = 0; i < 200'000; ++i) links += "https://h/" + std::to_string(i) + "\n";
    DownloadRequest request = download(links);
    // A copy for each link would need 200,000 x 512 KiB, close to 98 GiB. The size of the expanded
    // submission therefore has to be worked out before the lines become separate requests.
    request.cookies = std::string(512 * 1024, 'c');
    auto parked = submit_one(request, SubmitMode::prompt);
    ASSERT_FALSE(parked.ok());
    EXPECT_EQ(parked.error().display(), "capture confirmation queue is full");
    EXPECT_EQ(queued(), 0u);

    // Created at once, each link in turn; the first refusal ends the list.
    fail_at_ = 3;
    auto created = submit_one(std::move(request), SubmitMode::immediate);
    ASSERT_FALSE(created.ok());
    const auto creations = task_creations();
    ASSERT_EQ(creations.size(), 3u);
    EXPECT_EQ(creations[1].at("request").at("url"), json::value("https://h/1"));
    // Two created of many: announced together.
    const auto events = published();
    // The submission as a whole failed, yet the two tasks created before the refusal exist and are
    // still announced.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, R"({"type":"captureTasksStarted","data":["task-1","task-2"]})");
}

}  // namespace
}  // namespace quorvale::agent::capture

namespace quorvale::agent::capture {
namespace {

// The check for room and the insertion must happen under one hold of the queue's lock. If the lock
// were released in between, two submissions could both see the last two places and both take them.
TEST_F(CapturePipelineTest, ConcurrentSubmissionsNeverOverfillTheQueue) {
    use_preferences({});
    fill_queue(990);
    // Twenty submissions of two links each race for ten places: each fits whole or not at all.
    std::vector<async::JoinHandle<Result<json::value, CaptureConfirmError>>> racing;
    for (int i = 0; i < 20; ++i) {
        // All twenty are started before the first join, so they compete on the runtime. Each holds
        // its own share of the context and its own request.
        racing.push_back(async::spawn(runtime_->executor(),
                                      run_submission(context_, {download("https://h/a" + std::to_string(i) + "\nhttps://h/b")},
                                                     SubmitMode::prompt)));
    }
    int admitted = 0;
    for (auto& each : racing) {
        auto joined = each.join_blocking();
        ASSERT_TRUE(joined.ok());
        if (joined.value().ok()) {
            ++admitted;
        } else {
            EXPECT_EQ(joined.value().error().display(), "capture confirmation queue is full");
        }
    }
    // Ten places divided by two links gives five, whichever submissions win. Fewer would mean that
    // places were wasted, more that the limit was broken.
    EXPECT_EQ(admitted, 5);
    EXPECT_EQ(queued(), 1000u);
}

}  // namespace
}  // namespace quorvale::agent::capture

namespace quorvale::agent::capture {
namespace {

// One submission and whether it may pass. The requests form a list so that a row can put a bad
// address behind a good one.
struct AddressRow {
    const char* name;
    std::vector<DownloadRequest> requests;
    bool capturable;
};

// One address that may not be captured refuses the whole submission, in every mode, before the
// daemon or the queue sees any of it.
TEST_F(CapturePipelineTest, AddressesThatMayNotBeCapturedRefuseTheSubmission) {
    const std::string head = "https://h/";
    // Padded to exactly the limit, so that adding one "a" makes the shortest address that is too
    // long.
    const std::string longest = head + std::string(protocol::kMaxCaptureUrlBytes - head.size(), 'a');
    // The limit holds for each line, not for the whole text: two longest lines together pass.
    // Blanks around an address and line endings are ignored, but a control character within it is
    // refused, including a tab or a carriage return with no line feed after it. The NUL row gives
    // its length, 13, because a plain literal would end at the NUL.
    const AddressRow rows[] = {
        {"the longest address", {download(longest)}, true},
        {"one byte longer", {download(longest + "a")}, false},
        {"a long line among short ones", {download("https://h/1\n" + longest + "a\nhttps://h/2")}, false},
        {"long lines each within the limit", {download(longest + "\r\n" + longest)}, true},
        {"NUL", {download(std::string("https://h/a\0b", 13))}, false},
        {"escape", {download("https://h/a\x1b[2Jb")}, false},
        {"DEL", {download("https://h/a\x7f")}, false},
        {"tab inside", {download("https://h/a\tb")}, false},
        {"carriage return inside a line", {download("https://h/a\rSet-Cookie: x\nhttps://h/b")}, false},
        {"a single address between blank lines", {download("\n\t https://h/a \r\n")}, true},
        {"a single address ending in a control that is no blank", {download("https://h/a\x01")}, false},
        {"lines ended by CR LF", {download("https://h/a\r\nhttps://h/b\r\n")}, true},
        {"the second of a batch", {download("https://h/a"), download("https://h/b\x01")}, false},
    };
    for (const auto mode : {SubmitMode::immediate, SubmitMode::bridge, SubmitMode::prompt}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(static_cast<int>(mode)));
            // Gives each row a fresh context and receiver, but the queue and the daemon's calls
            // carry over from earlier rows, hence the counts taken before submitting.
            use_preferences({});
            (void)published();
            const std::size_t created_before = task_creations().size();
            const std::size_t queued_before = queued();
            auto outcome = submit_all(row.requests, mode);
            if (row.capturable) {
                EXPECT_TRUE(outcome.ok()) << outcome.error().display();
                continue;
            }
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().display(), "capture url is invalid");
            const auto error = gateway::rpc_error::from_capture_error(outcome.error());
            // The error is tied to "url" and is not retryable: the same address would be refused
            // again.
            EXPECT_EQ(error, gateway::testing::error_data(protocol::RpcErrorCode::invalid_argument, false, "url"));
            // In the batch row the first address is valid, and it too must leave no task, entry or
            // event. All addresses are therefore checked before the first one is acted on.
            EXPECT_EQ(task_creations().size(), created_before);
            EXPECT_EQ(queued(), queued_before);
            EXPECT_TRUE(published().empty());
        }
    }
}

TEST_F(CapturePipelineTest, TheQueueHoldsAtMostSixteenMebibytes) {
    use_preferences({});
    DownloadRequest heavy = download("https://h/heavy");
    // The URL's 15 bytes are taken off the cookie, so URL and cookie together weigh exactly 4 MiB
    // and four such entries make 16 MiB.
    heavy.cookies = std::string(4 * 1024 * 1024 - heavy.url.size(), 'c');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(submit_one(heavy, SubmitMode::prompt).ok()) << i;
    EXPECT_EQ(queued(), 4u);
    // Full to the byte: one more byte is refused as a full queue is.
    auto full = submit_one(download("h"), SubmitMode::prompt);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().display(), "capture confirmation queue is full");
    EXPECT_EQ(queued(), 4u);

    // Each line takes the cookies along: two lines of a 9 MiB cookie are refused whole, before
    // any copy is made, even with the queue empty.
    auto drain = [](std::shared_ptr<PendingCaptures> pending) -> net::awaitable<void> {
        auto queue = co_await pending->lock();
        // Emptying the entries must also free their bytes. Otherwise the next refusal would come
        // from the old load and not from the size of the new submission.
        queue.entries().clear();
    };
    gateway::testing::run(*runtime_, drain(pending_));
    DownloadRequest lines = download("https://h/a\nhttps://h/b");
    // One copy of 9 MiB would fit, but two lines make 18 MiB, more than 16. The weight has to be
    // counted per line, not per request.
    lines.cookies = std::string(9 * 1024 * 1024, 'c');
    auto doubled = submit_one(lines, SubmitMode::prompt);
    ASSERT_FALSE(doubled.ok());
    EXPECT_EQ(doubled.error().display(), "capture confirmation queue is full");
    EXPECT_EQ(queued(), 0u);
    // Created at once, the same lines are not bound by the queue.
    EXPECT_TRUE(submit_one(lines, SubmitMode::immediate).ok());
}

}  // namespace
}  // namespace quorvale::agent::capture
