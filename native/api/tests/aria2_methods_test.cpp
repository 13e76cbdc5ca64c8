// The aria2 method table over a host with a task table: adding downloads, task and bulk actions,
// global options, the status and listing methods and the removal of finished results.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "aria2/records.hpp"
#include "aria2_test_support.hpp"
#include "base/log_capture.hpp"

namespace quorvale::api {
namespace {

using testing::Aria2Host;
using testing::task_of;

// Sends aria2 calls through the JSON-RPC layer to a fake host, then checks both the reply and what
// the host recorded. Tests build their own fixture, so the lists of created, paused, resumed and
// deleted tasks and of config patches start empty. Within one test those lists keep growing, so
// the indexes and sizes checked depend on the calls made before them. A test that needs tasks,
// speeds or config values puts them in the host before it makes the call.
struct Aria2MethodsFixture {
    std::string call(std::string_view method, std::string_view params, std::string token = {}) {
        // The params text is pasted in as it stands, so it must already be valid JSON; the doubled
        // braces are fmt's escape for literal ones. The token is not added to the params here: a
        // test that passes one writes the "token:" element itself.
        std::string body = fmt::format(R"({{"id":1,"method":"{}","params":{}}})", method, params);
        return testing::rpc(*runtime, host, std::move(body), std::move(token));
    }
    // The result or the error message of one call.
    std::string outcome(std::string_view method, std::string_view params, std::string token = {}) {
        // An error comes back as its bare message, but a result is serialised again as JSON. A
        // string result therefore keeps its quotes, which is why the tests expect "OK" with quotes
        // and error texts without.
        const auto reply = protocol::json_text::parse_value(call(method, params, std::move(token))).value().as_object();
        if (const auto* error = reply.if_contains("error")) return std::string(error->at("message").as_string());
        std::string out;
        protocol::json_writer::value(out, reply.at("result"));
        return out;
    }

    std::unique_ptr<async::Runtime> runtime = testing::api_runtime();
    std::shared_ptr<Aria2Host> host = std::make_shared<Aria2Host>();
};

TEST(Aria2Methods, AddUriBuildsTheTaskCreationRequest) {
    Aria2MethodsFixture fixture;
    // The blank string and the number in the URI list are passed over, and the URI after them is
    // used with its spaces trimmed. The second array sits where the options belong, not among the
    // URIs, so its text never becomes a URL.
    EXPECT_EQ(fixture.outcome("aria2.addUri", R"([["  ",5," https://files.example/x.iso "],["ignored"]])"), R"("0f8b0a3e1c2d4e5f")");
    ASSERT_EQ(fixture.host->created.size(), 1u);
    const auto& plain = fixture.host->created[0];
    EXPECT_EQ(plain.url, "https://files.example/x.iso");
    EXPECT_FALSE(plain.torrent_b64);
    EXPECT_EQ(plain.queue_id, "");
    EXPECT_FALSE(plain.save_site_auth);

    // Option values may be strings even for numbers and switches, so "split":"4" must arrive as 4,
    // while pause is given here as a JSON boolean. No token is configured, yet "x.bin" passes
    // because it is a plain file name.
    const std::string options =
        R"([["http://a"],{"out":"x.bin","split":"4","header":["Cookie: c=1","X-Y: z"],"referer":"http://r",)"
        R"("all-proxy":"http://p","user-agent":"ua","checksum":"md5=0","check-certificate":"false","pause":true,)"
        R"("http-user":"u","http-passwd":"pw"}])";
    EXPECT_EQ(fixture.outcome("aria2.addUri", options), R"("0f8b0a3e1c2d4e5f")");
    const auto& full = fixture.host->created.at(1);
    EXPECT_EQ(full.file_name, "x.bin");
    EXPECT_EQ(full.segments, 4);
    EXPECT_EQ(full.cookies, "c=1");
    EXPECT_EQ(full.referrer, "http://r");
    EXPECT_EQ(full.proxy_url, "http://p");
    EXPECT_EQ(full.user_agent, "ua");
    EXPECT_EQ(full.checksum, "md5=0");
    // The sense is inverted on the way: check-certificate "false" sets ignore_tls_errors to true.
    EXPECT_TRUE(full.ignore_tls_errors);
    EXPECT_TRUE(full.start_paused);
    EXPECT_EQ(full.http_user, "u");
    EXPECT_EQ(full.http_password, "pw");
    // The Cookie line went into cookies and must not be repeated here, so X-Y is the one header
    // left.
    EXPECT_EQ(full.headers, (std::optional<protocol::HeaderMap>{{{"X-Y", "z"}}}));

    // An options parameter of another kind is no options.
    EXPECT_EQ(fixture.outcome("aria2.addUri", R"([["http://a"],["dir","/x"]])"), R"("0f8b0a3e1c2d4e5f")");
    struct Refusal {
        std::string params;
        std::string message;
    };
    // The rows run from a missing parameter through a wrong type to a list with no usable URI. The
    // last has a good URI and is refused for its gid option alone.
    const std::vector<Refusal> refusals = {
        {"[]", "The parameter at 0 is required but missing."},
        {R"(["http://a"])", "The parameter at 0 has wrong type."},
        {"[[]]", "URI is not provided."},
        {R"([[" ","\t"]])", "URI is not provided."},
        {R"([["http://a"],{"gid":"0123"}])", "GID reservation is not supported"},
    };
    for (const auto& row : refusals) EXPECT_EQ(fixture.outcome("aria2.addUri", row.params), row.message) << row.params;
    // Three accepted calls came before or between the refusals: the plain one, the one with full
    // options and the one whose options were an array. A refusal that reached the host would raise
    // this count.
    EXPECT_EQ(fixture.host->created.size(), 3u);
}

// Without a token, a non-empty dir is refused, and each refused out here either holds a slash or
// backslash or is exactly "..". Two dots inside a name are harmless, so "x..y.bin" passes, as does
// an empty dir. With the token, both dir and a nested out are accepted.
TEST(Aria2Methods, WithoutATokenNoClientChoosesWhereFilesGo) {
    Aria2MethodsFixture fixture;
    struct Row {
        std::string params;
        std::string token;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {R"([["http://a"],{"dir":"/etc"}])", "", "changing dir requires an rpc token"},
        {R"([["http://a"],{"out":"/etc/cron.d/x"}])", "", "changing out requires an rpc token"},
        {R"([["http://a"],{"out":"../../x"}])", "", "changing out requires an rpc token"},
        {R"([["http://a"],{"out":"a\\b"}])", "", "changing out requires an rpc token"},
        {R"([["http://a"],{"out":".."}])", "", "changing out requires an rpc token"},
        {R"([["http://a"],{"out":"x..y.bin","dir":""}])", "", R"("0f8b0a3e1c2d4e5f")"},
        {R"([["http://a"],{"dir":"/data","out":"sub/x"}])", "tok", R"("0f8b0a3e1c2d4e5f")"},
    };
    for (const auto& row : rows) {
        auto params = row.params;
        if (!row.token.empty()) params.insert(1, R"("token:tok",)");
        EXPECT_EQ(fixture.outcome("aria2.addUri", params, row.token), row.outcome) << row.params;
    }
    // Two of the seven rows are accepted. They are recorded in row order, so index 1 is the row
    // with the token.
    ASSERT_EQ(fixture.host->created.size(), 2u);
    EXPECT_EQ(fixture.host->created[1].save_dir, "/data");
    EXPECT_EQ(fixture.host->created[1].file_name, "sub/x");

    // addTorrent takes its options as the third parameter, after the URI list, and the same rule
    // on dir applies there.
    EXPECT_EQ(fixture.outcome("aria2.addTorrent", R"(["dGVzdA==",[],{"dir":"/x"}])"), "changing dir requires an rpc token");
    // A dir that is not a string is refused as well, rather than being skipped like other options
    // of the wrong type.
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"([{"dir":5}])"), "changing dir requires an rpc token");
    // The token element is taken off before the parameters are counted, so the options object is
    // read as parameter 0.
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"(["token:t",{"dir":"/x"}])", "t"), R"("OK")");
    EXPECT_EQ(fixture.host->created.size(), 2u);
    ASSERT_EQ(fixture.host->patches.size(), 1u);
    EXPECT_EQ(fixture.host->patches[0], (std::map<std::string, std::string>{{"default_save_dir", "/x"}}));
}

TEST(Aria2Methods, AddTorrentPassesTheTextUnchanged) {
    Aria2MethodsFixture fixture;
    // The torrent text reaches the host with its outer spaces. Options are read from the third
    // parameter, so the object in the second place has no effect on the file name.
    EXPECT_EQ(fixture.outcome("aria2.addTorrent", R"([" dGVzdA== ",{"out":"ignored"},{"out":"t.torrent"}])"),
              R"("0f8b0a3e1c2d4e5f")");
    ASSERT_EQ(fixture.host->created.size(), 1u);
    EXPECT_EQ(fixture.host->created[0].url, "");
    EXPECT_EQ(fixture.host->created[0].torrent_b64, std::optional<std::string>(" dGVzdA== "));
    EXPECT_EQ(fixture.host->created[0].file_name, "t.torrent");
    // Text of spaces alone counts as no torrent, although spaces around real text are kept.
    EXPECT_EQ(fixture.outcome("aria2.addTorrent", R"([" "])"), "No Torrent to download.");
    EXPECT_EQ(fixture.outcome("aria2.addTorrent", "[[]]"), "The parameter at 0 has wrong type.");
}

TEST(Aria2Methods, TaskActionsAnswerTheCanonicalGid) {
    Aria2MethodsFixture fixture;
    // The two ids share the seven digits "0f8b0a3" and part at the eighth, so eight digits pick
    // one task and seven match both.
    fixture.host->tasks = {task_of("0f8b0a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b", 1), task_of("0f8b0a3f-0000-4000-8000-000000000000", 2)};
    // The reply carries the task's full 16-digit GID in lower case, not the short or dashed form
    // that the client sent.
    EXPECT_EQ(fixture.outcome("aria2.pause", R"(["0F8B0A3E"])"), R"("0f8b0a3e1c2d4e5f")");
    EXPECT_EQ(fixture.outcome("aria2.forcePause", R"(["0f8b0a3e-1"])"), R"("0f8b0a3e1c2d4e5f")");
    EXPECT_EQ(fixture.outcome("aria2.unpause", R"(["0f8b0a3f"])"), R"("0f8b0a3f00004000")");
    EXPECT_EQ(fixture.outcome("aria2.remove", R"(["0f8b0a3f"])"), R"("0f8b0a3f00004000")");
    EXPECT_EQ(fixture.outcome("aria2.forceRemove", R"(["0f8b0a3"])"), "GID 0f8b0a3 is not unique");
    EXPECT_EQ(fixture.outcome("aria2.pause", "[]"), "The parameter at 0 is required but missing.");
    EXPECT_EQ(fixture.outcome("aria2.pause", "[7]"), "The parameter at 0 has wrong type.");
    // The host is given whole task ids, not GIDs. The first task appears twice because pause and
    // forcePause end in the same host call.
    EXPECT_EQ(fixture.host->paused, (std::vector<std::string>{fixture.host->tasks[0].task_id, fixture.host->tasks[0].task_id}));
    EXPECT_EQ(fixture.host->resumed, std::vector<std::string>{fixture.host->tasks[1].task_id});
    // Only the remove call is recorded; the ambiguous forceRemove failed before it reached the
    // host.
    EXPECT_EQ(fixture.host->deleted, std::vector<std::string>{fixture.host->tasks[1].task_id});

    // The stray parameter is ignored, and the plain and forced forms raise the same counter, hence
    // 2 below.
    EXPECT_EQ(fixture.outcome("aria2.pauseAll", "[1]"), R"("OK")");
    EXPECT_EQ(fixture.outcome("aria2.forcePauseAll", "[]"), R"("OK")");
    EXPECT_EQ(fixture.host->pause_all_calls, 2);
    EXPECT_EQ(fixture.outcome("aria2.unpauseAll", "[]"), "app shutting down");
    // These answer OK without looking up the GID: "nogid" matches no task and still gives no
    // error.
    for (std::string_view method : {"aria2.changeOption", "aria2.saveSession"}) EXPECT_EQ(fixture.outcome(method, R"(["nogid",{}])"), R"("OK")");
    for (std::string_view method : {"aria2.getPeers", "aria2.getServers"}) EXPECT_EQ(fixture.outcome(method, "[]"), "[]");
    const std::string session = fixture.outcome("aria2.getSessionInfo", "[]");
    EXPECT_EQ(session, fmt::format(R"({{"sessionId":"{}"}})", aria2::session_id()));
    // The session id must stay the same from one call to the next.
    EXPECT_EQ(fixture.outcome("aria2.getSessionInfo", "[]"), session);
}

TEST(Aria2Methods, GlobalOptionsReadAndChange) {
    Aria2MethodsFixture fixture;
    // With no host config, defaults fill every key, and numbers and switches are written as
    // strings.
    EXPECT_EQ(fixture.outcome("aria2.getGlobalOption", "[]"),
              R"({"dir":"","max-concurrent-downloads":"5","max-overall-download-limit":"0","max-overall-upload-limit":"0",)"
              R"("split":"5","user-agent":"aria2/1.37.0","remote-time":"false","max-connection-per-server":"1",)"
              R"("min-split-size":"20M","continue":"false","max-download-limit":"0","max-upload-limit":"0",)"
              R"("timeout":"60","connect-timeout":"60","retry-wait":"0","max-tries":"5"})");
    // Reading passes stored values on as they are, so even text that is no number appears under
    // split. Values are normalised only when a client changes them.
    fixture.host->config = {{"default_save_dir", "/dl"}, {"default_segments", "not normalised"}};
    const std::string changed = fixture.outcome("aria2.getGlobalOption", "[]");
    EXPECT_NE(changed.find(R"("dir":"/dl")"), std::string::npos);
    EXPECT_NE(changed.find(R"("split":"not normalised")"), std::string::npos);

    // An unknown key and a value that is not a string are both skipped. Nothing is left to change,
    // so the host gets no patch, yet the answer is OK.
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"([{"unknown":"1","split":5}])"), R"("OK")");
    EXPECT_TRUE(fixture.host->patches.empty());
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"([{"split":"x5"}])"), "The value x5 is invalid for --split.");
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"([])"), "The parameter at 0 is required but missing.");
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"(["x"])"), "The parameter at 0 has wrong type.");
    // The option names become the host's own keys and the values are normalised: 2M is 2 * 1024 *
    // 1024 = 2097152, and " true" loses its space.
    EXPECT_EQ(fixture.outcome("aria2.changeGlobalOption", R"([{"max-overall-upload-limit":"2M","remote-time":" true"}])"), R"("OK")");
    // A count of one also shows that the refused "x5" sent no patch.
    ASSERT_EQ(fixture.host->patches.size(), 1u);
    EXPECT_EQ(fixture.host->patches[0],
              (std::map<std::string, std::string>{{"upload_limit_bytes", "2097152"}, {"use_server_time", "true"}}));
}

TEST(Aria2Methods, StatusAndListings) {
    Aria2MethodsFixture fixture;
    auto& tasks = fixture.host->tasks;
    // Statuses 1 and 5 count as active, 0 and 2 as waiting, 3 and 4 as stopped, and 7 falls in
    // none of the three listings. The first digit of each id is unique, so one character is enough
    // as a GID below.
    const std::vector<std::pair<std::string, std::int32_t>> table = {
        {"a0000000-0000-4000-8000-000000000000", 0}, {"b0000000-0000-4000-8000-000000000000", 1},
        {"c0000000-0000-4000-8000-000000000000", 2}, {"d0000000-0000-4000-8000-000000000000", 5},
        {"e0000000-0000-4000-8000-000000000000", 3}, {"f0000000-0000-4000-8000-000000000000", 7},
        {"10000000-0000-4000-8000-000000000000", 4}, {"20000000-0000-4000-8000-000000000000", 0},
    };
    for (const auto& [id, status] : table) tasks.push_back(task_of(id, status));
    // The "gone" entry belongs to no task; it is there for the totals checked by getGlobalStat.
    fixture.host->speeds = SpeedMap{{"b0000000-0000-4000-8000-000000000000", {.download = 50, .upload = 2}},
                                    {"gone", {.download = 100, .upload = -3}}};

    EXPECT_EQ(fixture.outcome("aria2.tellStatus", R"(["b",["gid","status","downloadSpeed","nothing"]])"),
              R"({"gid":"b000000000004000","status":"active","downloadSpeed":"50"})");
    // The keys must be an array; a lone string is no filter, so the whole record comes back.
    const std::string whole = fixture.outcome("aria2.tellStatus", R"(["b","gid"])");
    EXPECT_NE(whole.find(R"("files":)"), std::string::npos) << whole;
    EXPECT_EQ(fixture.outcome("aria2.getUris", R"(["a",1])"), R"([{"uri":"https://files.example/a.bin","status":"used"}])");
    EXPECT_EQ(fixture.outcome("aria2.getFiles", R"(["a"])").substr(0, 13), R"([{"index":"1")");
    EXPECT_EQ(fixture.outcome("aria2.getOption", R"(["a"])"), R"({"dir":"/downloads","out":"a.bin"})");

    EXPECT_EQ(fixture.outcome("aria2.tellActive", R"([["gid","status"]])"),
              R"([{"gid":"b000000000004000","status":"active"},{"gid":"d000000000004000","status":"active"}])");
    // The waiting tasks are a, c and 2, in table order. Offset -1 starts at the last one and walks
    // backwards, giving 2 and then c. A negative offset is valid but a negative count is not, and
    // 18446744073709551615 is refused because it does not fit a signed 64-bit integer.
    const std::vector<std::pair<std::string, std::string>> listings = {
        {R"([0,10,["gid","status"]])", R"([{"gid":"a000000000004000","status":"waiting"},{"gid":"c000000000004000","status":"paused"},)"
                                      R"({"gid":"2000000000004000","status":"waiting"}])"},
        {R"([-1,2,["gid"]])", R"([{"gid":"2000000000004000"},{"gid":"c000000000004000"}])"},
        {R"([0,0])", "[]"},
        {R"([0,-1])", "The integer parameter at 1 has invalid value: the value must be greater than or equal to 0."},
        {R"([1.5,2])", "The parameter at 0 has wrong type."},
        {R"(["0",2])", "The parameter at 0 has wrong type."},
        {R"([18446744073709551615,2])", "The parameter at 0 has wrong type."},
        {R"([0])", "The parameter at 1 is required but missing."},
        {R"([0,"1"])", "The parameter at 1 has wrong type."},
        {R"([])", "The parameter at 0 is required but missing."},
    };
    for (const auto& [params, outcome] : listings) EXPECT_EQ(fixture.outcome("aria2.tellWaiting", params), outcome) << params;
    // The task with status 7 is left out here, although its status word is "error".
    EXPECT_EQ(fixture.outcome("aria2.tellStopped", R"([0,5,["gid","errorCode"]])"),
              R"([{"gid":"e000000000004000","errorCode":"0"},{"gid":"1000000000004000","errorCode":"1"}])");

    // Speeds are summed over the speed map, not the task table: 50 + 100 = 150 down and 2 - 3 = -1
    // up, with the negative sum kept. The counts cover seven of the eight tasks, since status 7 is
    // in no group.
    EXPECT_EQ(fixture.outcome("aria2.getGlobalStat", "[]"),
              R"({"downloadSpeed":"150","uploadSpeed":"-1","numActive":"2","numWaiting":"3","numStopped":"2","numStoppedTotal":"2"})");
    // With no tasks left, the stale entry still counts towards the total.
    tasks.clear();
    fixture.host->speeds = SpeedMap{{"stale", {.download = 100, .upload = 0}}};
    EXPECT_EQ(fixture.outcome("aria2.getGlobalStat", "[]"),
              R"({"downloadSpeed":"100","uploadSpeed":"0","numActive":"0","numWaiting":"0","numStopped":"0","numStoppedTotal":"0"})");
}

TEST(Aria2Methods, RemovingFinishedResults) {
    Aria2MethodsFixture fixture;
    auto& host = *fixture.host;
    host.tasks = {task_of("a0000000-0000-4000-8000-000000000000", 0), task_of("e0000000-0000-4000-8000-000000000000", 3),
                  task_of("f0000000-0000-4000-8000-000000000000", 4), task_of("10000000-0000-4000-8000-000000000000", 3)};
    // A waiting task is not a finished result, so it is refused and the host is not asked to
    // delete it. The message names the full GID, not the "a" that was sent.
    EXPECT_EQ(fixture.outcome("aria2.removeDownloadResult", R"(["a"])"), "Could not remove download result of GID#a000000000004000");
    EXPECT_TRUE(host.deleted.empty());
    EXPECT_EQ(fixture.outcome("aria2.removeDownloadResult", R"(["1"])"), R"("OK")");
    // The fake host records the deletion but keeps the task in its table, so the purge below finds
    // it again.
    EXPECT_EQ(host.deleted, std::vector<std::string>{host.tasks[3].task_id});

    host.deleted.clear();
    // The failure is set on the first finished task, so the purge has to carry on past it to reach
    // the other two.
    host.delete_failures.emplace(host.tasks[1].task_id, ApiHostError::conflict("task-active"));
    // The capture must exist before the purge, or the warning would be missed.
    log::ScopedCapture capture;
    EXPECT_EQ(fixture.outcome("aria2.purgeDownloadResult", "[]"), "task-active");
    // The waiting task is untouched, and the failed one is not recorded as deleted. The caller
    // gets the error only after the remaining tasks have been tried.
    EXPECT_EQ(host.deleted, (std::vector<std::string>{host.tasks[2].task_id, host.tasks[3].task_id}));
    ASSERT_EQ(capture.count("purging stopped download result failed"), 1u);
    // Other records may be captured too, so the loop checks only the one with this message.
    for (const auto& record : capture.records()) {
        if (record.message != "purging stopped download result failed") continue;
        EXPECT_EQ(record.level, log::Level::warn);
        EXPECT_EQ(record.target, "quorvale_api::jsonrpc");
        EXPECT_EQ(record.field("task_id"), host.tasks[1].task_id);
        EXPECT_EQ(record.field("error"), "task-active");
    }
    // With the failure removed, the same purge succeeds, so the earlier error leaves nothing
    // behind.
    host.delete_failures.clear();
    EXPECT_EQ(fixture.outcome("aria2.purgeDownloadResult", "[]"), R"("OK")");
}

}  // namespace
}  // namespace quorvale::api
