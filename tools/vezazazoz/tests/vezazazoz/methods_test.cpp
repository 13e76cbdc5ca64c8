// methods_test.cpp: the daemon methods behind the agent's task edits, site logins, link probes,
// folder listings, connection tests, plugin calls and components, and the files finished
// transfers leave on disk.
#include "vezazazoz/methods.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/testing/temp_files.hpp"
#include "daemon_client/method_names.hpp"
#include "protocol/diagnostics.hpp"
#include "protocol/gateway_results.hpp"
#include "vezazazoz/task_files.hpp"

namespace quorvale::vezazazoz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace status = protocol::task_status;

// Holds one engine on a manual clock and a scratch folder. The engine is built on first use, so a
// test can edit scenario_ beforehand, or edit it later and reset engine_ to have the next call
// build a new one. Time moves only when a test advances clock_, and tasks are then driven by
// tick().
class MethodsTest : public ::testing::Test {
protected:
    MethodsTest() { scenario_.transfer_time = 1000ms; }

    // Go through this accessor rather than engine_, which is null until the first call and again
    // after a reset.
    Engine& engine() {
        if (!engine_) {
            engine_ = std::make_unique<Engine>(
                clock_, scenario_, EngineOptions{.data_dir = data(), .save_dir = downloads(), .default_size = 1000});
        }
        return *engine_;
    }
    // Neither folder is created here; a test that puts files into one before the engine runs has
    // to create it itself.
    fs::path data() const { return folder_.path() / "data"; }
    fs::path downloads() const { return folder_.path() / "downloads"; }

    // The result as compact JSON, or "error <message>".
    std::string call(std::string_view method, json::object params) {
        // Errors come back as text too, so a single string comparison covers both outcomes and a
        // failure prints the message.
        auto result = call_method(engine(), method, json::value(std::move(params)));
        return result.ok() ? json::serialize(result.value()) : "error " + result.error().message;
    }

    // With size 0 the hint is left out of the request altogether. The checks use EXPECT because
    // ASSERT needs a void function; a failed creation therefore yields an empty id.
    std::string create(json::object request, std::int64_t size = 0) {
        json::object params{{"request", std::move(request)}};
        if (size > 0) params.emplace("hintFileSize", size);
        auto created = call_method(engine(), "daemon.task.create", json::value(std::move(params)));
        EXPECT_TRUE(created.ok());
        return created.ok() ? std::string(created.value().at("taskId").as_string()) : std::string();
    }

    // Returns a copy taken at the time of the call, so ask again after each tick.
    json::object task(const std::string& id) { return engine().get_task(id).value().as_object(); }

    // Three rounds of one second outlast the 1000 ms transfer time. Short steps with a tick after
    // each let a task pass through its states, as a single tick after a long jump might not.
    void finish() {
        for (int i = 0; i < 3; ++i) {
            clock_.advance(1s);
            engine().tick();
        }
    }

    // Members are destroyed in reverse order, so engine_ goes first, while the clock, the scenario
    // and the folder it was given still exist. Keep engine_ last.
    test_files::TempDir folder_;
    async::ManualClock clock_;
    Scenario scenario_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(MethodsTest, TheEngineAnswersEveryDaemonMethodTheAgentCalls) {
    std::vector<std::string_view> missing;
    // The agent's own method table drives the check, so a method added there without an engine
    // handler fails here. All gaps are gathered before the assertion, so one run names them all.
    for (const auto& method : agent::daemon_client::kDaemonMethods) {
        if (find_method(method.name) == nullptr) missing.push_back(method.name);
    }
    std::string listed;
    for (auto name : missing) listed += std::string(name) + " ";
    EXPECT_TRUE(missing.empty()) << "the stand-in engine answers \"Method not found\" to: " << listed;
}

TEST_F(MethodsTest, AFinishedTransferLeavesItsFileAtItsSizeUnderAFreeName) {
    fs::create_directories(downloads());
    // This file takes the plain name before either task starts, so both transfers have to look for
    // a free one.
    test_files::write_file(downloads() / "clip.mp4", "the user's own file");
    const auto first = create({{"url", "https://files.example/clip.mp4"}}, 100);
    // 3 MiB is large enough to cross several 1 MiB boundaries, which the content check below
    // relies on.
    const auto second = create({{"url", "https://files.example/clip.mp4"}}, 3 * 1024 * 1024);
    finish();
    ASSERT_EQ(task(first).at("status"), status::kCompleted);
    EXPECT_EQ(task(first).at("fileName"), "clip (1).mp4") << "an existing file is never overwritten";
    // Both tasks share one URL. The second must avoid the name given to the first as well as the
    // file on disk, hence (2).
    EXPECT_EQ(task(second).at("fileName"), "clip (2).mp4");
    EXPECT_EQ(test_files::read_file(downloads() / "clip.mp4"), "the user's own file");

    const std::string small = test_files::read_file(downloads() / "clip (1).mp4");
    ASSERT_EQ(small.size(), 100u);
    // The content repeats the alphabet: offset 25 is 'z' and offset 26 starts again at 'a', so 28
    // characters show the wrap.
    EXPECT_EQ(small.substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
    const std::string large = test_files::read_file(downloads() / "clip (2).mp4");
    ASSERT_EQ(large.size(), 3u * 1024 * 1024);
    // The offsets are the first byte, both sides of the first 1 MiB boundary and the last byte. 1
    // MiB is not a multiple of 26 (1048576 leaves 22), so a pattern restarted at that boundary
    // would give 'a' in place of the expected letter.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1024 * 1024 - 1}, std::size_t{1024 * 1024}, large.size() - 1}) {
        EXPECT_EQ(large[at], task_files::content_byte(at)) << "at " << at;
    }
    // The size on disk is compared with the size the task was created with, 100 bytes in both
    // cases.
    EXPECT_EQ(call("daemon.task.verify", {{"taskId", first}}),
              R"({"taskId":")" + first + R"(","ok":true,"fileMissing":false,"expectedBytes":100,"actualBytes":100})");

    // Deleting a task removes its file only on request: the first task's file goes and the second
    // one's stays.
    EXPECT_EQ(call("daemon.task.delete", {{"taskId", first}, {"deleteFiles", true}}), "{}");
    EXPECT_FALSE(fs::exists(downloads() / "clip (1).mp4"));
    EXPECT_EQ(call("daemon.task.delete", {{"taskId", second}, {"deleteFiles", false}}), "{}");
    EXPECT_TRUE(fs::exists(downloads() / "clip (2).mp4"));
}

TEST_F(MethodsTest, AFileThatCannotBeWrittenFailsTheTask) {
    fs::create_directories(downloads());
    test_files::write_file(downloads() / "blocker", "a file where a folder should be");
    // The save folder lies below a regular file, so it cannot be created whatever rights the test
    // runs with. A folder made read-only would not stop root.
    const auto id = create({{"url", "https://files.example/a.zip"}, {"saveDir", (downloads() / "blocker" / "in").string()}});
    finish();
    // The creation itself succeeds; the write failure surfaces later, as the state of the task.
    EXPECT_EQ(task(id).at("status"), status::kError);
    EXPECT_NE(task(id).at("errorMessage").as_string().find("could not write"), json::string::npos);
}

TEST_F(MethodsTest, RenameAndUrlChangeAnswerTheWordsTheAgentMaps) {
    // Three tasks cover the states the table needs: one that transfers, one that is held back, and
    // one whose scheme is not http.
    const auto running = create({{"url", "https://files.example/run.bin"}});
    const auto paused = create({{"url", "https://files.example/p.bin"}, {"startPaused", true}});
    const auto ftp = create({{"url", "ftp://files.example/f.bin"}, {"startPaused", true}});
    // 1 ms is far below the 1000 ms transfer time, so after two ticks the first task is
    // downloading but cannot have finished.
    clock_.advance(1ms);
    engine().tick();
    engine().tick();
    ASSERT_EQ(task(running).at("status"), status::kDownloading);
    struct Row {
        const char* method;
        json::object params;
        std::string expected;
    };
    // The rows share the three tasks and run in order. "run.bin" is refused because the running
    // task has that name, and the accepted rename and URL change come last for the paused task, so
    // the refusals before them act on its original state. An unreadable URL, an unknown scheme and
    // a change from ftp to https each have their own word.
    const Row rows[] = {
        {"daemon.task.rename", {{"taskId", "nope"}, {"fileName", "x"}}, "error not-found"},
        {"daemon.task.rename", {{"taskId", paused}, {"fileName", "../x"}}, "error invalid-name"},
        {"daemon.task.rename", {{"taskId", paused}, {"fileName", ""}}, "error invalid-name"},
        {"daemon.task.rename", {{"taskId", paused}, {"fileName", "run.bin"}}, "error target-exists"},
        {"daemon.task.rename", {{"taskId", running}, {"fileName", "y.bin"}}, "error task-active"},
        {"daemon.task.rename", {{"taskId", paused}, {"fileName", "renamed.bin"}}, "{}"},
        {"daemon.task.changeUrl", {{"taskId", "nope"}, {"url", "https://a.example/x"}}, "error not-found"},
        {"daemon.task.changeUrl", {{"taskId", paused}, {"url", "not a url"}}, "error invalid-url"},
        {"daemon.task.changeUrl", {{"taskId", paused}, {"url", "gopher://a.example/x"}}, "error protocol-unsupported"},
        {"daemon.task.changeUrl", {{"taskId", ftp}, {"url", "https://a.example/x"}}, "error protocol-mismatch"},
        {"daemon.task.changeUrl", {{"taskId", running}, {"url", "https://a.example/x"}}, "error task-active"},
        {"daemon.task.changeUrl", {{"taskId", paused}, {"url", "https://mirror.example/p.bin"}}, "{}"},
    };
    for (const auto& row : rows) {
        // call takes its parameters by value, so row.params is still intact for the failure
        // message.
        EXPECT_EQ(call(row.method, row.params), row.expected) << row.method << " " << json::serialize(row.params);
    }
    // Only the two accepted rows may have left a trace on the paused task.
    EXPECT_EQ(task(paused).at("fileName"), "renamed.bin");
    EXPECT_EQ(task(paused).at("url"), "https://mirror.example/p.bin");

    finish();
    ASSERT_EQ(task(running).at("status"), status::kCompleted);
    // Completion changes the answers: a new URL is refused for a different reason than during the
    // transfer, while a rename is now allowed.
    EXPECT_EQ(call("daemon.task.changeUrl", {{"taskId", running}, {"url", "https://a.example/x"}}), "error task-completed");
    EXPECT_EQ(call("daemon.task.rename", {{"taskId", running}, {"fileName", "done.bin"}}), "{}");
    EXPECT_TRUE(fs::exists(downloads() / "done.bin")) << "a finished file moves with its task's name";
    EXPECT_FALSE(fs::exists(downloads() / "run.bin"));
}

TEST_F(MethodsTest, SiteLoginsAreReadWithTheirPasswordAndDeleted) {
    // An unknown site is an ordinary answer when reading, null rather than an error, but deleting
    // one is an error.
    EXPECT_EQ(call("daemon.siteAuth.get", {{"site", "example.com"}}), "null");
    // The answer to a save leaves the password out; only the get call returns it.
    EXPECT_EQ(call("daemon.siteAuth.save", {{"site", "example.com"}, {"user", "ann"}, {"pass", "pw"}}),
              R"({"site":"example.com","user":"ann"})");
    EXPECT_EQ(call("daemon.siteAuth.get", {{"site", "example.com"}}), R"({"site":"example.com","user":"ann","pass":"pw"})");
    EXPECT_EQ(call("daemon.siteAuth.delete", {{"site", "example.com"}}), "{}");
    EXPECT_EQ(call("daemon.siteAuth.get", {{"site", "example.com"}}), "null");
    EXPECT_EQ(call("daemon.siteAuth.delete", {{"site", "example.com"}}), "error no login for example.com");
    // A missing parameter is reported by name, which keeps it apart from a site without a login.
    EXPECT_EQ(call("daemon.siteAuth.get", {}), "error invalid params: site is required");
}

TEST_F(MethodsTest, ALinkProbeJudgesALinkByItsName) {
    struct Row {
        const char* url;
        const char* verdict;
        const char* file_name;
        const char* mime;
        std::int64_t total;
    };
    // The file name is the last path segment without query and fragment, with its case kept:
    // "Setup.EXE?x=1#top" gives "Setup.EXE". Pages and bare hosts are not resources, and an
    // extension the engine does not know yields "unknown" with an empty type. A resource reports
    // 1000 bytes, the default_size given to the engine.
    const Row rows[] = {
        {"https://files.example/pub/Setup.EXE?x=1#top", "resource", "Setup.EXE", "application/octet-stream", 1000},
        {"https://files.example/movie.mp4", "resource", "movie.mp4", "video/mp4", 1000},
        {"https://files.example/index.html", "notResource", "", "text/html", 0},
        {"https://files.example/", "notResource", "", "text/html", 0},
        {"https://files.example", "notResource", "", "text/html", 0},
        {"https://files.example/data.xyz", "unknown", "", "", 0},
    };
    for (const auto& row : rows) {
        auto result = call_method(engine(), "daemon.link.probe", json::value(json::object{{"url", row.url}}));
        ASSERT_TRUE(result.ok()) << row.url;
        // The answer is read back through the protocol's own type, so a missing or misnamed field
        // fails here and not only in the agent.
        auto probe = protocol::LinkProbeResult::from_value(result.value());
        ASSERT_TRUE(probe.ok()) << json::serialize(result.value());
        EXPECT_EQ(protocol::wire_name(probe.value().verdict), row.verdict) << row.url;
        // The final URL repeats the request in full, query and fragment included, since no
        // redirect is played.
        EXPECT_EQ(probe.value().final_url, row.url);
        EXPECT_EQ(probe.value().file_name, row.file_name) << row.url;
        EXPECT_EQ(probe.value().mime, row.mime) << row.url;
        // The wire type is unsigned and the table's is signed; the cast keeps the comparison
        // between equal types.
        EXPECT_EQ(probe.value().total_bytes, static_cast<std::uint64_t>(row.total)) << row.url;
    }
    // Only http and https are probed, so a local path is turned away before any judgement by name.
    EXPECT_EQ(call("daemon.link.probe", {{"url", "file:///etc/passwd"}}), "error invalid params: url must be an http or https URL");
}

TEST_F(MethodsTest, AFolderListingStaysInsideTheEnginesOwnFolders) {
    fs::create_directories(downloads() / "sub");
    test_files::write_file(downloads() / "b.txt", "12345");
    fs::create_directories(data());
    // Without a path the engine lists its two root folders, downloads first and data second, which
    // is not alphabetical order. The agent starts browsing from here.
    EXPECT_EQ(call("daemon.fs.list", {}),
              R"({"path":"","entries":[{"name":"downloads","path":")" + downloads().string() +
                  R"(","isDir":true,"size":0},{"name":"data","path":")" + data().string() + R"(","isDir":true,"size":0}]})");
    // Entries carry full paths that can be passed back as the next path. Folders report size 0,
    // and the file its 5 bytes.
    EXPECT_EQ(call("daemon.fs.list", {{"path", downloads().string()}}),
              R"({"path":")" + downloads().string() + R"(","entries":[{"name":"b.txt","path":")" +
                  (downloads() / "b.txt").string() + R"(","isDir":false,"size":5},{"name":"sub","path":")" +
                  (downloads() / "sub").string() + R"(","isDir":true,"size":0}]})");
    EXPECT_EQ(call("daemon.fs.list", {{"path", "/etc"}}), "error not a folder of this daemon: /etc");
    // As text this path begins with the downloads folder, yet it leads above the scratch folder. A
    // plain prefix comparison would accept it, so the path has to be normalised before it is
    // compared with the roots.
    const std::string escape = (downloads() / ".." / ".." ).string();
    EXPECT_EQ(call("daemon.fs.list", {{"path", escape}}), "error not a folder of this daemon: " + escape);
    // A relative path is a parameter error, even when it matches the name of a root.
    EXPECT_EQ(call("daemon.fs.list", {{"path", "downloads"}}), "error invalid params: path must be an absolute path");
    // A path inside the roots that names a file passes the folder check and then fails because
    // there is nothing to list.
    EXPECT_EQ(call("daemon.fs.list", {{"path", (downloads() / "b.txt").string()}}),
              "error no folder " + (downloads() / "b.txt").string());
}

TEST_F(MethodsTest, ConnectionTestsSucceedUnlessTheScenarioScriptsAFailure) {
    EXPECT_EQ(call("daemon.webhook.test", {{"url", "https://hooks.example/x"}}), R"({"ok":true,"error":""})");
    EXPECT_EQ(call("daemon.config.proxyTest", {{"proxyUrl", "socks5://127.0.0.1:1080"}}), R"({"ok":true,"error":""})");
    EXPECT_EQ(call("daemon.webhook.test", {{"url", "ftp://hooks.example"}}),
              "error invalid params: url must be an http or https URL");
    // The proxy test accepts more schemes than the webhook test, and its message lists them.
    EXPECT_EQ(call("daemon.config.proxyTest", {{"proxyUrl", "mailto:x"}}),
              "error invalid params: proxyUrl must be an http, https, socks4 or socks5 URL");
    scenario_.webhook_test_error = "connection refused";
    scenario_.proxy_test_error = "proxy answered 407";
    // Dropping the engine makes the next call build one from the changed scenario.
    engine_.reset();
    // A failed connection is still a successful call: the failure travels in "ok" and "error" of
    // the result. An RPC error is kept for bad parameters, as above.
    EXPECT_EQ(call("daemon.webhook.test", {{"url", "https://hooks.example/x"}}), R"({"ok":false,"error":"connection refused"})");
    // proxyUrl may be left out, unlike the url of the webhook test.
    EXPECT_EQ(call("daemon.config.proxyTest", {}), R"({"ok":false,"error":"proxy answered 407"})");
}

TEST_F(MethodsTest, TheTaskListIsPagedByCursorAndLimit) {
    std::vector<std::string> ids;
    // The ids are kept in creation order, which is the order the list has to follow.
    for (int i = 0; i < 5; ++i) ids.push_back(create({{"url", "https://p.example/" + std::to_string(i)}}));
    // The ids of one page, in order.
    const auto page = [&](json::object params) {
        auto listed = call_method(engine(), "daemon.task.list", json::value(std::move(params)));
        std::vector<std::string> out;
        // An error becomes a one-element page, so the same lambda serves the error cases at the
        // end.
        if (!listed.ok()) return std::vector<std::string>{"error " + listed.error().message};
        for (const auto& task : listed.value().as_array()) out.emplace_back(task.at("taskId").as_string());
        return out;
    };
    EXPECT_EQ(page({}), ids);
    // A null cursor means the start of the list, the same as leaving it out.
    EXPECT_EQ(page({{"cursor", nullptr}, {"limit", 2}}), (std::vector<std::string>{ids[0], ids[1]}));
    // The cursor is the id of the last task already seen, and that task is not repeated: after
    // ids[1], a limit of 2 gives ids[2] and ids[3].
    EXPECT_EQ(page({{"cursor", ids[1]}, {"limit", 2}}), (std::vector<std::string>{ids[2], ids[3]}));
    EXPECT_EQ(page({{"cursor", ids[3]}, {"limit", 2}}), (std::vector<std::string>{ids[4]}));
    // A cursor at the last task gives an empty page, which is how a caller that keeps paging
    // learns it is done.
    EXPECT_EQ(page({{"cursor", ids[4]}, {"limit", 2}}), std::vector<std::string>{});
    EXPECT_EQ(page({{"cursor", ids[2]}}), (std::vector<std::string>{ids[3], ids[4]}));
    // An unknown cursor yields an empty page, neither an error nor a restart from the beginning.
    EXPECT_EQ(page({{"cursor", "no-such-task"}, {"limit", 2}}), std::vector<std::string>{});
    EXPECT_EQ(page({{"limit", 0}}), std::vector<std::string>{});
    EXPECT_EQ(page({{"cursor", 7}}).front().substr(0, 6), "error ");
    // Zero is a valid limit and gives nothing, but a negative one is an error, as is a cursor that
    // is not a string.
    EXPECT_EQ(page({{"limit", -1}}).front().substr(0, 6), "error ");
}

TEST_F(MethodsTest, TaskCreationForAScriptedDirectoryIsRefusedOrUnavailable) {
    auto scripted = parse_scenario(R"({"refuseSaveDir": "/refused", "unavailableSaveDir": "/offline"})");
    ASSERT_TRUE(scripted.ok()) << scripted.error().display();
    scenario_ = scripted.value();
    // The scenario was replaced as a whole, which also drops the fixture's transfer time; no
    // transfer is awaited in this test.
    engine_.reset();
    const auto attempt = [&](std::string_view dir) {
        json::object request{{"url", "https://a.example/f.bin"}, {"saveDir", dir}};
        auto created = call_method(engine(), "daemon.task.create", json::value{{"request", std::move(request)}});
        if (created.ok()) return std::string("created");
        using protocol::RpcErrorCode;
        // The error's data is optional. Without it the code counts as internal, so attempt reports
        // "other" rather than failing on an empty value.
        const auto code = created.error().data ? created.error().data->code : RpcErrorCode::internal;
        return std::string(code == RpcErrorCode::invalid_argument ? "invalidArgument"
                           : code == RpcErrorCode::unavailable    ? "unavailable"
                                                                  : "other");
    };
    EXPECT_EQ(attempt("/refused"), "invalidArgument");
    EXPECT_EQ(attempt("/offline"), "unavailable");
    // A refused creation must leave no task behind; every attempt uses this host, so its absence
    // from the list proves it.
    EXPECT_EQ(call("daemon.task.list", {}).find("a.example"), std::string::npos);
    // The scripted folder is matched exactly, not as a prefix, so a folder below it is accepted.
    EXPECT_EQ(attempt("/refused/sub"), "created");
    EXPECT_EQ(attempt(""), "created");
    // An empty folder in the script is rejected at parsing. Requests may carry an empty saveDir,
    // as the line above shows, so the two must not be able to match.
    EXPECT_FALSE(parse_scenario(R"({"refuseSaveDir": ""})").ok());
}

TEST_F(MethodsTest, TheEgressPlanFollowsTheScenario) {
    const json::object asked{{"url", "https://rules.example/dist/official.json"}, {"verifiedPayload", true}};
    // Without a scripted plan the URL comes back unchanged, with no plugin, headers or proxy.
    EXPECT_EQ(call("daemon.egress.plan", asked), R"({"url":"https://rules.example/dist/official.json"})");
    auto scripted = parse_scenario(R"({"egressPlan": {"proxy": {"url": "127.0.0.1:3128", "noProxy": "a.example"},
        "plugin": {"id": "mirror", "base": "http://127.0.0.1:9/m/", "headers": {"b": "2", "a": "1"}}}})");
    ASSERT_TRUE(scripted.ok()) << scripted.error().display();
    scenario_ = scripted.value();
    engine_.reset();
    EXPECT_EQ(call("daemon.egress.plan", asked),
              R"({"url":"http://127.0.0.1:9/m/official.json","plugin":"mirror","headers":{"b":"2","a":"1"},)"
              R"("proxy":{"url":"127.0.0.1:3128","noProxy":"a.example"}})");
    // A scripted error replaces the plan, and its text becomes the message of the call.
    scenario_ = parse_scenario(R"({"egressPlan": {"error": "planner offline"}})").value();
    engine_.reset();
    EXPECT_EQ(call("daemon.egress.plan", asked), "error planner offline");
}

TEST_F(MethodsTest, PluginCommandsAndFunctionsReachOnlyEnabledInstalledPlugins) {
    // Installing takes two steps: the package is stored as a blob first, and the install call then
    // refers to it by id.
    const std::string blob = engine().store_blob(R"({"identity":"p.one","version":"1"})");
    ASSERT_NE(call("daemon.plugin.install", {{"blobId", blob}}).find(R"("identity":"p.one")"), std::string::npos);
    // The engine runs no plugin code but echoes the name and arguments, which lets a caller check
    // what arrived.
    EXPECT_EQ(call("daemon.plugin.command", {{"identity", "p.one"}, {"command", "sync"}, {"args", {{"a", 1}}}}),
              R"({"value":{"command":"sync","args":{"a":1}}})");
    // Arguments left out show up as null, so the "args" field is present either way.
    EXPECT_EQ(call("daemon.plugin.invoke", {{"identity", "p.one"}, {"name", "resolve"}}),
              R"({"value":{"name":"resolve","args":null}})");
    EXPECT_EQ(call("daemon.plugin.invoke", {{"identity", "p.two"}, {"name", "resolve"}}), "error no plugin p.two");
    EXPECT_EQ(call("daemon.plugin.command", {{"identity", "p.one"}}), "error invalid params: command is required");
    // Disabling keeps the plugin installed, so the next call reports it as disabled and not as
    // missing.
    ASSERT_EQ(call("daemon.plugin.setEnabled", {{"identity", "p.one"}, {"enabled", false}}), "{}");
    EXPECT_EQ(call("daemon.plugin.command", {{"identity", "p.one"}, {"command", "sync"}}), "error plugin p.one is disabled");
}

TEST_F(MethodsTest, ComponentsInstallByVersionAndShowInTheProbe) {
    // Versions are listed newest first.
    EXPECT_EQ(call("daemon.component.listVersions", {{"name", "ffmpeg"}}), R"(["7.1","7.0","6.1"])");
    EXPECT_EQ(call("daemon.component.listVersions", {{"name", "nope"}}), "error no component nope");
    // Called without any parameters, and reduced to the component list so that the rest of the
    // probe cannot disturb the comparison.
    auto probe = [&] { return json::serialize(call_method(engine(), "daemon.diagnostics.probe", std::nullopt).value().at("components")); };
    EXPECT_EQ(probe(), "[]");
    // A version has to be one of those listed; the failed install leaves no entry behind, as the
    // one-element probe below confirms.
    EXPECT_EQ(call("daemon.component.install", {{"name", "ffmpeg"}, {"version", "5.0"}}), "error no version 5.0 of ffmpeg");
    const std::string installed = call("daemon.component.install", {{"name", "ffmpeg"}, {"version", "7.0"}});
    auto entry = protocol::ComponentProbeDto::from_value(json::parse(installed));
    ASSERT_TRUE(entry.ok()) << installed;
    EXPECT_EQ(entry.value().name, "ffmpeg");
    EXPECT_EQ(entry.value().output, "ffmpeg 7.0");
    EXPECT_TRUE(entry.value().error.empty());
    EXPECT_TRUE(entry.value().managed);
    // The probe must show exactly the entry that the install returned, so both answers have to be
    // built alike.
    EXPECT_EQ(probe(), "[" + installed + "]");
    // 7.0 is installed while 7.1 is the newest, so a fix that simply installed the latest version
    // would fail here.
    EXPECT_EQ(call("daemon.diagnostics.fixComponent", {{"name", "ffmpeg"}}), installed) << "fixing keeps the installed version";
    // This component was not installed before, so the fix has to install it and choose a version
    // on its own.
    EXPECT_NE(call("daemon.diagnostics.fixComponent", {{"name", "yt-dlp"}}).find(R"("output":"yt-dlp 2025.01.15")"),
              std::string::npos);
    EXPECT_EQ(call("daemon.diagnostics.fixComponent", {{"name", "nope"}}), "error no component nope");
}

TEST_F(MethodsTest, TheEngineDescribesItselfAndFailsTheMethodsTheScenarioNames) {
    EXPECT_EQ(call("system.ping", {}), R"("pong")");
    create({{"url", "https://files.example/a.bin"}});
    EXPECT_EQ(call("daemon.diagnostics.describe", {}),
              R"({"service":{"serviceVersion":"0.6.3-standin"},"tasks":1,"queues":1,"configRevision":1,"logDir":")" +
                  (data() / "logs").string() + R"("})");
    // The engine is not rebuilt here, so it has to see this change through the scenario it was
    // given. A copy taken at construction would miss it.
    scenario_.fail_methods = {"system.ping", "daemon.diagnostics.fixComponent"};
    EXPECT_EQ(call("system.ping", {}), "error scripted failure of system.ping");
    EXPECT_EQ(call("daemon.diagnostics.fixComponent", {{"name", "ffmpeg"}}),
              "error scripted failure of daemon.diagnostics.fixComponent");
    // Methods not named keep working, and the task created earlier is still counted, since the
    // engine is the same one.
    EXPECT_NE(call("daemon.diagnostics.describe", {}).find("\"tasks\":1"), std::string::npos);
}

}  // namespace
}  // namespace quorvale::vezazazoz
